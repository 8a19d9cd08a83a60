// The whole update check against a local server, with libsoup doing the HTTP as in the app.
#include <gtest/gtest.h>
#include <webshell/update.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webshell::update;
using webshell::testing::HttpServer;
using webshell::testing::Signer;

// The path the endpoint's placeholders expand to for target linux, this machine's arch and version
// 1.2.4; it is used to register and check the manifest request.
const std::string manifest_path = "/api/updates/linux/" + std::string(arch_name()) + "/1.2.4";

// What one check produced: each question asked, each restart requested, and the final outcome
// string.
struct Outcome {
  struct Question {
    std::string title, text;
  };
  std::vector<Question> questions;
  std::vector<std::string> restarts;
  std::string outcome;
};

class UpdateCheck : public ::testing::Test {
 protected:
  HttpServer server;
  Signer signer;
  // A per-process directory holding the program file the updater replaces, created before each
  // test and removed after it.
  fs::path dir = fs::temp_directory_path() / ("webshell-update-" + std::to_string(::getpid()));
  fs::path program = dir / "orvalis";
  // Thirteen bytes with an embedded NUL, so the length is given explicitly.
  const std::string new_build = std::string(
      "\x7f"
      "ELF\0new build",
      13);

  void SetUp() override {
    fs::create_directories(dir);
    std::ofstream(program) << "old build";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string installed() { return webshell::testing::read_file(program); }

  // Registers the download and a manifest naming `version`, notes "Better.", and a platforms entry
  // for this Linux arch that points at the download with the given signature.
  void offer(const std::string& version, const std::string& signature) {
    server.answer("/release.bin", {200, new_build});
    std::string platform = "linux-" + std::string(arch_name());
    server.answer(manifest_path, {200, R"({"version":")" + version +
                                           R"(","notes":"Better.","pub_date":"2024-05-01T00:00:00Z",
      "platforms":{")" + platform + R"(":{"url":")" +
                                           server.url("/release.bin") + R"(","signature":")" +
                                           signature + R"("}}})"});
  }

  // Runs one check to its end, answering each question with the next of `answers`.
  Outcome check(std::vector<bool> answers, std::string key = "") {
    Outcome run;
    std::mutex m;
    std::promise<void> done;
    // Settings: the app name, current version 1.2.4, the endpoint with percent-encoded
    // placeholders, the key (the signer's unless one is given) and the program path.
    Settings s{
        "Orvalis", "1.2.4",
        server.url("/api/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"),
        key.empty() ? signer.public_key_setting() : key, program.string()};
    Environment env;
    env.fetch = http_get;
    // Background work runs on detached threads, so the callbacks below may fire off the test
    // thread and share the mutex.
    env.background = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    env.ask = [&](std::string title, std::string text, std::function<void(bool)> answer) {
      bool yes;
      {
        std::lock_guard lock(m);
        run.questions.push_back({title, text});
        // Questions beyond the end of `answers` are answered no rather than read out of range.
        yes = run.questions.size() <= answers.size() && answers[run.questions.size() - 1];
      }
      answer(yes);
    };
    env.restart = [&](const std::string& path) {
      std::lock_guard lock(m);
      run.restarts.push_back(path);
    };
    env.finished = [&](std::string_view outcome) {
      {
        std::lock_guard lock(m);
        run.outcome = outcome;
      }
      // The test thread waits on this for at most 30 seconds, so a check that never finishes fails
      // instead of hanging.
      done.set_value();
    };
    check_for_update(s, env);
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return run;
  }
};

// Yes to install and yes to restart: the manifest and then the download are fetched, the file is
// replaced, and restart receives the program path.
TEST_F(UpdateCheck, ANewerSignedReleaseIsOfferedInstalledAndRestarted) {
  offer("1.3.0", signer.sign(new_build));
  Outcome run = check({true, true});
  EXPECT_EQ(run.outcome, "restarted");
  ASSERT_EQ(run.questions.size(), 2u);
  EXPECT_EQ(run.questions[0].title, "A new version of Orvalis is available! ");
  EXPECT_EQ(run.questions[0].text, question_text("Orvalis", "1.3.0", "1.2.4", "Better."));
  EXPECT_EQ(run.questions[1].title, "Ready to Restart");
  EXPECT_EQ(installed(), new_build);
  EXPECT_EQ(run.restarts, std::vector<std::string>{program.string()});
  EXPECT_EQ(server.requested(), (std::vector<std::string>{manifest_path, "/release.bin"}));
}

TEST_F(UpdateCheck, DecliningTheRestartKeepsTheInstalledRelease) {
  offer("1.3.0", signer.sign(new_build));
  Outcome run = check({true, false});
  EXPECT_EQ(run.outcome, "installed");
  EXPECT_EQ(installed(), new_build);
  EXPECT_TRUE(run.restarts.empty());
}

TEST_F(UpdateCheck, AReleaseThatDoesNotVerifyIsNeverInstalled) {
  Signer stranger;
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
  } cases[] = {
      {"tampered", signer.sign(new_build + "tampered"), ""},
      {"signed by another key", stranger.sign(new_build), ""},
      {"checked against another key", signer.sign(new_build), stranger.public_key_setting()},
  };
  // Each case must end after the first question with a failure mentioning "not installed", leaving
  // the old file in place.
  for (const auto& c : cases) {
    offer("1.3.0", c.signature);
    Outcome run = check({true, true}, c.key);
    EXPECT_TRUE(run.outcome.starts_with("failed: ")) << c.what << ": " << run.outcome;
    EXPECT_NE(run.outcome.find("not installed"), std::string::npos)
        << c.what << ": " << run.outcome;
    EXPECT_EQ(installed(), "old build") << c.what;
    EXPECT_EQ(run.questions.size(), 1u) << c.what << ": no restart question";
  }
}

TEST_F(UpdateCheck, NothingIsAskedWithoutANewerRelease) {
  struct Case {
    const char* what;
    HttpServer::Answer manifest;
    std::string outcome_prefix;
  } cases[] = {
      {"same version", {200, R"({"version":"1.2.4","url":"u","signature":"s"})"}, "no update"},
      {"older version", {200, R"({"version":"1.2.3","url":"u","signature":"s"})"}, "no update"},
      {"pre-release of the current one",
       {200, R"({"version":"1.2.4-rc.1","url":"u","signature":"s"})"},
       "no update"},
      {"no content", {204, ""}, "no update"},
      {"server error", {500, "oops"}, "failed: "},
      {"not json", {200, "<html>"}, "failed: "},
      {"odd version", {200, R"({"version":"next","url":"u","signature":"s"})"}, "failed: "},
  };
  for (const auto& c : cases) {
    server.answer(manifest_path, c.manifest);
    Outcome run = check({true, true});
    EXPECT_TRUE(run.outcome.starts_with(c.outcome_prefix)) << c.what << ": " << run.outcome;
    EXPECT_TRUE(run.questions.empty()) << c.what;
  }
  EXPECT_EQ(installed(), "old build");
}

TEST_F(UpdateCheck, DecliningDownloadsNothing) {
  offer("1.3.0", signer.sign(new_build));
  // Declining the first question leaves the manifest as the only request made.
  Outcome run = check({false});
  EXPECT_EQ(run.outcome, "declined");
  EXPECT_EQ(server.requested(), std::vector<std::string>{manifest_path});
  EXPECT_EQ(installed(), "old build");
}

TEST_F(UpdateCheck, AFailedDownloadChangesNothing) {
  offer("1.3.0", signer.sign(new_build));
  // Overrides the download registered by offer.
  server.answer("/release.bin", {404, ""});
  Outcome run = check({true, true});
  EXPECT_TRUE(run.outcome.starts_with("failed: download")) << run.outcome;
  EXPECT_EQ(installed(), "old build");
}

TEST(HttpGet, UnreachableAndMalformedAddressesAreErrorsNotCrashes) {
  // A closed port, a string that is no URL, and a URL without a host must each come back as status
  // 0 with an error.
  for (const char* url : {"http://127.0.0.1:1/none", "not a url", "http://"}) {
    HttpResponse r = http_get(url);
    EXPECT_EQ(r.status, 0u) << url;
    EXPECT_FALSE(r.error.empty()) << url;
  }
}

}  // namespace
