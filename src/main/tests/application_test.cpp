/*
 * Death tests for process start-up and the application's entry points. Each body runs in a child
 * process, so closed descriptors, a lowered limit, a failed run and a fatal second store never
 * reach the rest of the suite.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "application.hpp"
#include "core/app_handle.hpp"
#include "process_setup.hpp"

namespace {

// Compares the device number of fd with that of /dev/null and also requires a character device. A
// closed fd fails fstat, so it counts as not /dev/null.
bool is_dev_null(int fd) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
         S_ISCHR(a.st_mode);
}

TEST(ApplicationDeathTest, PrepareProcessMendsWhatTheParentLeftBroken) {
  // The "threadsafe" style re-runs the test binary up to this test to get the child, instead of
  // forking the process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child breaks what prepare_process mends, then exits with one bit per failed check. For
  // example, 2 means stderr is not /dev/null and 32 means the soft limit did not reach the hard
  // one. An exit of 18 would mean both stderr and the pipe check failed, so only 0 passes. The
  // pipe check returns EPIPE instead of killing the child only if SIGPIPE is really ignored.
  EXPECT_EXIT(
      {
        close(0);
        close(2);
        std::signal(SIGPIPE, SIG_DFL);
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        const rlim_t hard = files.rlim_max;
        files.rlim_cur = std::min<rlim_t>(hard, 64);
        setrlimit(RLIMIT_NOFILE, &files);
        orvalis::prepare_process();
        getrlimit(RLIMIT_NOFILE, &files);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        struct sigaction sa {};
        sigaction(SIGPIPE, nullptr, &sa);
        int fds[2];
        bool pipe_ok =
            pipe(fds) == 0 && close(fds[0]) == 0 && write(fds[1], "x", 1) == -1 && errno == EPIPE;
        _exit((is_dev_null(0) ? 0 : 1) | (is_dev_null(2) ? 0 : 2) |
              (sa.sa_handler == SIG_IGN ? 0 : 4) | (std::strcmp(name, "main") == 0 ? 0 : 8) |
              (pipe_ok ? 0 : 16) | (files.rlim_cur == hard && files.rlim_max == hard ? 0 : 32));
      },
      ::testing::ExitedWithCode(0), "");
}

// With neither display variable set, run_application must print that reason to stderr and exit
// with 1.
TEST(ApplicationDeathTest, AFailedRunSaysWhyAndStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        orvalis::run_application();
      },
      ::testing::ExitedWithCode(1), "error while running the application: cannot open the display");
}

TEST(ApplicationDeathTest, StoreAppHandleFillsTheCellOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only if the child dies printing "AppHandle already set". Codes 10-13 mark an earlier
  // failed check. Reaching _exit(0) means the second store did not stop the process, and that
  // fails too.
  EXPECT_DEATH(
      {
        if (orvalis::APP_HANDLE.get()) _exit(10);
        auto app =
            std::make_unique<webshell::App>(orvalis::application_config(orvalis::ui_assets()));
        if (!orvalis::store_app_handle(*app)) _exit(11);
        auto first = orvalis::APP_HANDLE.get();
        if (!first || first != orvalis::APP_HANDLE.get()) _exit(12);
        app.reset();
        // The handle reaches the shell: once the application is gone, nothing can be sent.
        if (first->emit("proxy-event", "{}")) _exit(13);
        webshell::App again(orvalis::application_config(orvalis::ui_assets()));
        orvalis::store_app_handle(again);  // a second store stops the process
        _exit(0);
      },
      "AppHandle already set");
}

}  // namespace
