#include "socket_splice.hpp"

#include "limits.hpp"

#include "failure.hpp"
#include "stream.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrine::detail {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Room for what a socket has queued, so a large body moves in a few calls and its sender is not
// held up while the receiver catches up; the kernel may refuse and keep 64 KiB. Not more: the
// kernel caps a user's pipe pages, and past the cap every new pipe of that user gets two pages.
constexpr int pipe_bytes = 512 * 1024;
constexpr std::size_t spare_pipes_per_thread = 4;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  std::size_t capacity = 0;

  Pipe() = default;
  Pipe(Pipe&& o) noexcept
      : read_end(std::exchange(o.read_end, -1)),
        write_end(std::exchange(o.write_end, -1)),
        capacity(o.capacity) {}
  Pipe& operator=(Pipe&& o) noexcept {
    std::swap(read_end, o.read_end);
    std::swap(write_end, o.write_end);
    std::swap(capacity, o.capacity);
    return *this;
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool open() const { return read_end >= 0; }
};

// Emptied pipes are kept for the next body on the same thread: two system calls fewer each.
// A pipe that still holds bytes (a transfer that failed half-way) is closed instead.
thread_local std::vector<Pipe> spare_pipes;

Pipe new_pipe() {
  Pipe p;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return p;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return p;
}

Pipe take_pipe() {
  if (!spare_pipes.empty()) {
    Pipe p = std::move(spare_pipes.back());
    spare_pipes.pop_back();
    return p;
  }
  Pipe p = new_pipe();
  if (!p.open()) return p;
  int got = ::fcntl(p.write_end, F_SETPIPE_SZ, pipe_bytes);
  if (got <= 0) got = ::fcntl(p.write_end, F_GETPIPE_SZ);
  p.capacity = got > 0 ? static_cast<std::size_t>(got) : 65536;
  return p;
}

void give_back(Pipe p) {
  if (spare_pipes.size() < spare_pipes_per_thread) spare_pipes.push_back(std::move(p));
}

error_code last_errno() { return error_code(errno, boost::system::system_category()); }

bool sigpipe_ignored() {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// A splice into a socket whose peer has gone raises SIGPIPE (it has no MSG_NOSIGNAL). Where the
// process has not ignored the signal, it is blocked around the calls and a signal they raised
// is taken back before it is unblocked.
class PipeSignalGuard {
 public:
  explicit PipeSignalGuard(bool needed) {
    if (!needed) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
  }
  ~PipeSignalGuard() {
    if (!active_) return;
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec now{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t old_{};
  bool active_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

enum class Wait { None, Readable, Writable, Done };

// Splice honours only the sockets' own mode; Asio sets it on a socket's first wait, so this
// changes nothing for sockets that have been waited on.
error_code make_non_blocking(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  error_code ec;
  for (auto* s : {&from, &to})
    if (!s->native_non_blocking()) {
      s->native_non_blocking(true, ec);
      if (ec) break;
    }
  return ec;
}

}  // namespace

asio::awaitable<SpliceResult> splice_between(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                             std::uint64_t bytes,
                                             std::chrono::steady_clock::duration stall) {
  SpliceResult out;
  if ((out.ec = make_non_blocking(from, to))) co_return out;
  Pipe pipe = take_pipe();
  if (!pipe.open()) {
    out.unavailable = true;  // out of descriptors, say: the usual copy still works
    co_return out;
  }
  const bool guard_signal = !sigpipe_ignored();
  std::uint64_t left = bytes;  // still to read from `from`
  std::size_t held = 0;        // in the pipe
  error_code source_error;
  for (;;) {
    Wait wait = Wait::None;
    {
      // No suspension inside: the signal mask belongs to this thread only while it runs here.
      PipeSignalGuard guard(guard_signal);
      for (;;) {
        bool moved = false;
        if (left != 0 && held < pipe.capacity && !out.source_failed) {
          const auto want =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, pipe.capacity - held));
          ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, want,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            held += static_cast<std::size_t>(n);
            moved = true;
          } else if (n == 0) {
            out.source_failed = true;
            source_error = asio::error::eof;
          } else if (errno != EAGAIN && errno != EINTR) {
            out.source_failed = true;
            source_error = last_errno();
          }
        }
        if (held != 0) {
          const unsigned more = left != 0 ? SPLICE_F_MORE : 0;
          ssize_t n = ::splice(pipe.read_end, nullptr, to.native_handle(), nullptr, held,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
          if (n > 0) {
            held -= static_cast<std::size_t>(n);
            out.written += static_cast<std::uint64_t>(n);
            moved = true;
          } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (errno == EPIPE) guard.note_broken_pipe();
            out.ec = last_errno();
            co_return out;  // the pipe still holds bytes: it is closed, not kept
          }
        }
        if (held == 0 && (left == 0 || out.source_failed)) {
          wait = Wait::Done;
          break;
        }
        if (!moved) {
          // Bytes in the pipe wait for the destination; an empty pipe waits for the source.
          wait = held != 0 ? Wait::Writable : Wait::Readable;
          break;
        }
      }
    }
    if (wait == Wait::Done) break;
    // (Two awaits, not one on ?: — GCC 12 mishandles the temporaries of such expressions.)
    error_code ec;
    if (wait == Wait::Writable) {
      std::tie(ec) = co_await to.async_wait(asio::socket_base::wait_write, use_nothrow);
    } else if (stall == std::chrono::steady_clock::duration::max()) {
      std::tie(ec) = co_await from.async_wait(asio::socket_base::wait_read, use_nothrow);
    } else {
      // A source gone quiet is shut down: the wait ends, and the next splice sees its end.
      Deadline quiet(from.get_executor());
      quiet.arm(from, stall);
      std::tie(ec) = co_await from.async_wait(asio::socket_base::wait_read, use_nothrow);
    }
    if (ec) {
      out.ec = ec;
      if (wait == Wait::Readable) out.source_failed = true;
      co_return out;
    }
  }
  if (out.source_failed) out.ec = source_error;
  give_back(std::move(pipe));
  co_return out;
}

asio::awaitable<SpliceResult> splice_stream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                            std::size_t buffer, int burst_length, bool held) {
  SpliceResult out;
  if ((out.ec = make_non_blocking(from, to))) co_return out;
  // The pipe keeps its default slots: the bound is on the bytes it holds, not on the pieces,
  // so a source that sends in small segments still moves `buffer` bytes a call.
  Pipe pipe = new_pipe();
  if (!pipe.open()) {
    out.unavailable = true;
    co_return out;
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&cancel] { return cancel.cancelled() != asio::cancellation_type::none; };
  const bool guard_signal = !sigpipe_ignored();
  int burst = 0;
  for (;;) {
    ssize_t n;
    do
      n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, buffer,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
      burst = 0;
      // The source has nothing more now: what was written waits for nothing.
      if (held) push_written(to);
      held = false;
      if (cancelled()) {
        out.ec = asio::error::operation_aborted;
        co_return out;
      }
      std::tie(out.ec) = co_await from.async_wait(asio::socket_base::wait_read, use_nothrow);
      if (out.ec) {
        out.source_failed = true;
        co_return out;
      }
      continue;
    }
    if (n == 0) break;
    if (n < 0) {
      out.ec = last_errno();
      out.source_failed = true;
      co_return out;
    }
    // The whole piece leaves before the next read: the pipe never holds more than `buffer`.
    auto left = static_cast<std::size_t>(n);
    while (left != 0) {
      ssize_t w;
      {
        PipeSignalGuard guard(guard_signal);
        do
          w = ::splice(pipe.read_end, nullptr, to.native_handle(), nullptr, left,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE);
        while (w < 0 && errno == EINTR);
        if (w < 0 && errno == EPIPE) guard.note_broken_pipe();
      }
      if (w > 0) {
        left -= static_cast<std::size_t>(w);
        out.written += static_cast<std::uint64_t>(w);
        held = true;
        continue;
      }
      if (w == 0) {
        out.ec = asio::error::broken_pipe;  // a write that takes nothing
        co_return out;
      }
      if (errno != EAGAIN) {
        out.ec = last_errno();
        co_return out;
      }
      burst = 0;
      if (cancelled()) {
        out.ec = asio::error::operation_aborted;
        co_return out;
      }
      std::tie(out.ec) = co_await to.async_wait(asio::socket_base::wait_write, use_nothrow);
      if (out.ec) co_return out;
    }
    if (++burst == burst_length) {
      burst = 0;
      // Other tasks get their turn, and a cancellation by the other direction is seen.
      co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
      if (cancelled()) {
        out.ec = asio::error::operation_aborted;
        co_return out;
      }
    }
  }
  if (held) push_written(to);
  if (cancelled()) out.ec = asio::error::operation_aborted;
  co_return out;
}

}  // namespace kestrine::detail
