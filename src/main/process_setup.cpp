#include "process_setup.hpp"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace orvalis {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      int opened = open("/dev/null", O_RDWR);
      if (opened != fd && opened >= 0) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Every proxied client holds a descriptor or two, and the default soft limit (often 1024) is
  // reached by a few hundred phones' worth of connections; the hard limit is what we may use.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
#if defined(__GLIBC__)
  // A fixed threshold keeps glibc from raising it after each large free: buffers of a megabyte and
  // more (big bodies, hostile ones among them) then come from their own mappings and go back to
  // the system when freed, instead of fragmenting the heap that resident memory is judged by.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A tunnel frees its TLS and socket buffers together as it ends. Above 128 KiB (the default)
  // glibc would hand the top of a worker's heap back at once, and the next tunnel would fault
  // it in again: a system call, page faults and a TLB flush on every CPU of the process, for
  // each few tunnels. The server's upkeep still gives freed memory back every few seconds.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
  pthread_setname_np(pthread_self(), "main");
}

}  // namespace orvalis
