// Sidecar processes started for a page: run to the end, or spawned with their output streamed
// to the page and their input written from it. Everything here runs on the main thread.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "bridge.hpp"
#include "callback_ref.hpp"
#include "webshell/utf8.hpp"

namespace webshell {

// A spawned sidecar process and its pipes.
struct Child : std::enable_shared_from_this<Child> {
  ShellCore* core = nullptr;
  GSubprocess* process = nullptr;
  int pid = 0;
  std::uint64_t window = 0;
  std::string command;  // the page's id for this process's events
  Utf8Stream out, err;
  // Counts stdout and stderr until each reaches end of stream or fails; "close" waits for this to
  // reach zero.
  int open_streams = 2;
  // Set, together with status, by the completion started in wait.
  bool exited = false;
  json status;
  struct Write {
    Request request;
    std::string data;
  };
  // Only the front entry is being written; push_back on a deque keeps references to existing
  // elements valid, so later queued writes never move the buffer in flight.
  std::deque<Write> writes;
  // True while one asynchronous write is outstanding, so bytes from successive requests reach
  // stdin in order.
  bool writing = false;

  // Drops the reference that g_subprocess_newv returned.
  ~Child() {
    if (process) g_object_unref(process);
  }

  // The event is dropped if the window that started the process is already gone.
  void event(const char* kind, json data) {
    if (Window* w = core->find(window))
      core->send(*w, {{"command", command}, {"kind", kind}, {"data", std::move(data)}});
  }

  void read(bool is_stdout) {
    GInputStream* s =
        is_stdout ? g_subprocess_get_stdout_pipe(process) : g_subprocess_get_stderr_pipe(process);
    // Each pending read holds a CallbackRef, which keeps the Child alive even after maybe_closed
    // removes it from core->children. The unary plus turns each captureless lambda into a plain
    // function pointer, and the two lambdas differ only in which stream they report.
    g_input_stream_read_bytes_async(
        s, 65536, G_PRIORITY_DEFAULT, nullptr,
        is_stdout
            ? +[](GObject* src, GAsyncResult* res, gpointer data) { on_read(src, res, data, true); }
            : +[](GObject* src, GAsyncResult* res,
                  gpointer data) { on_read(src, res, data, false); },
        CallbackRef<Child>::make(shared_from_this()));
  }

  static void on_read(GObject* src, GAsyncResult* res, gpointer data, bool is_stdout) {
    // Takes back the reference made when the read was started.
    std::shared_ptr<Child> self = CallbackRef<Child>::take(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &error);
    Utf8Stream& decoder = is_stdout ? self->out : self->err;
    const char* kind = is_stdout ? "stdout" : "stderr";
    gsize size = 0;
    const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    // A non-empty chunk is decoded, sent and followed by the next read; null or empty bytes mean
    // end of stream or an error.
    if (bytes && size > 0) {
      std::string text = decoder.feed(std::string_view(chunk, size));
      g_bytes_unref(bytes);
      if (!text.empty()) self->event(kind, text);
      self->read(is_stdout);
      return;
    }
    if (bytes) g_bytes_unref(bytes);
    if (error) {
      self->event("error", std::string(kind) + ": " + error->message);
      g_error_free(error);
    }
    // Flushes what the decoder held back: a lone lead byte left at end of stream comes out as one
    // replacement character.
    std::string rest = decoder.finish();
    if (!rest.empty()) self->event(kind, rest);
    // This stream is done whether it ended or failed.
    --self->open_streams;
    self->maybe_closed();
  }

  void wait() {
    g_subprocess_wait_async(
        process, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
          std::shared_ptr<Child> self = CallbackRef<Child>::take(data);
          // The error is ignored; the status is read from the process itself.
          g_subprocess_wait_finish(self->process, res, nullptr);
          self->exited = true;
          self->status = exit_status(self->process);
          self->maybe_closed();
        },
        CallbackRef<Child>::make(shared_from_this()));
  }

  // Exactly one of code and signal is filled when the process exited or was signalled; for
  // example, exit 3 gives {"code":3,"signal":null}.
  static json exit_status(GSubprocess* p) {
    json s = {{"code", nullptr}, {"signal", nullptr}};
    if (g_subprocess_get_if_exited(p))
      s["code"] = g_subprocess_get_exit_status(p);
    else if (g_subprocess_get_if_signaled(p))
      s["signal"] = g_subprocess_get_term_sig(p);
    return s;
  }

  // "close" comes after the last output and after the exit.
  void maybe_closed() {
    // Called by three completions, one for each stream and one for the exit, in any order; only
    // the last one gets past this check.
    if (!exited || open_streams > 0) return;
    event("close", status);
    // Removes the core's shared reference, so the pid no longer reaches write or kill.
    core->children.erase(pid);
  }

  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    const std::string& data = writes.front().data;
    g_output_stream_write_all_async(
        g_subprocess_get_stdin_pipe(process), data.data(), data.size(), G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::shared_ptr<Child> self = CallbackRef<Child>::take(data);
          GError* error = nullptr;
          // The entry is popped only after its write completes, and then the next one is started.
          Write done = std::move(self->writes.front());
          self->writes.pop_front();
          self->writing = false;
          if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, &error)) {
            self->core->reply(done.request, true, "null");
          } else {
            self->core->reply(done.request, false, error->message);
            g_error_free(error);
          }
          self->write_next();
        },
        CallbackRef<Child>::make(shared_from_this()));
  }
};

namespace {

// The argument vector is the configured path followed by the page's arguments. Those arguments
// must already have passed valid_args, or get<std::string> throws.
GSubprocess* start_process(const SidecarConfig& sc, const json& args, std::string* error) {
  std::vector<std::string> argv{sc.path};
  for (const auto& a : args) argv.push_back(a.get<std::string>());
  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  GError* err = nullptr;
  // An argument vector, never a shell command line.
  GSubprocess* p = g_subprocess_newv(
      cargv.data(),
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                       G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &err);
  // On failure the result is null and *error holds the message.
  if (!p) {
    *error = err->message;
    g_error_free(err);
    // The page says it too, but only the log outlives the window.
    std::fprintf(stderr, "sidecar %s could not be started: %s\n", sc.path.c_str(), error->c_str());
  }
  return p;
}

// Requires an "args" array whose elements are all strings; an empty array passes.
bool valid_args(const json& msg) {
  auto it = msg.find("args");
  if (it == msg.end() || !it->is_array()) return false;
  for (const auto& a : *it)
    if (!a.is_string()) return false;
  return true;
}

}  // namespace

// ---- sidecar --------------------------------------------------------------------------------

GSubprocess* ShellCore::start_sidecar(const Request& r, const json& msg) {
  // Only names that have a sidecar configuration can be run.
  std::string name = string_of(msg, "program");
  const SidecarConfig* sc = sidecar(name);
  std::string error;
  GSubprocess* p = nullptr;
  if (!sc)
    error = "program not allowed: " + name;
  else if (!valid_args(msg))
    error = "the arguments must be a list of strings";
  else
    p = start_process(*sc, msg["args"], &error);
  // Every failure replies here, so callers return at once on null without replying again.
  if (!p) reply(r, false, error);
  return p;
}

Child* ShellCore::own_child(const Request& r, const json& msg) {
  auto it = msg.find("pid");
  // A missing or non-integer pid leads to the same "no such child process" reply.
  auto child =
      it != msg.end() && it->is_number_integer() ? children.find(it->get<int>()) : children.end();
  // Only a process this window started is reachable.
  if (child != children.end() && child->second->window == r.window) return child->second.get();
  reply(r, false, "no such child process");
  return nullptr;
}

void ShellCore::sidecar_execute(const Request& r, const json& msg) {
  GSubprocess* p = start_sidecar(r, msg);
  if (!p) return;
  // Carries the core and the request through the callback, which owns and frees it.
  struct Pending {
    ShellCore* core;
    Request r;
  };
  // An empty standard input, closed at once.
  GBytes* no_input = g_bytes_new(nullptr, 0);
  // communicate collects all of stdout and stderr and completes after the process ends.
  g_subprocess_communicate_async(
      p, no_input, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GSubprocess* p = G_SUBPROCESS(src);
        GBytes *out = nullptr, *err = nullptr;
        GError* error = nullptr;
        if (!g_subprocess_communicate_finish(p, res, &out, &err, &error)) {
          pending->core->reply(pending->r, false, error->message);
          g_error_free(error);
        } else {
          auto text = [](GBytes* b) {
            gsize n = 0;
            const char* d = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
            // A null buffer counts as empty, and invalid UTF-8 is replaced.
            return to_valid_utf8(std::string_view(d ? d : "", n));
          };
          // For example: {"code":0,"signal":null,"stdout":"hi\n","stderr":""}.
          json result = Child::exit_status(p);
          result["stdout"] = text(out);
          result["stderr"] = text(err);
          pending->core->reply(pending->r, true, dump(result));
        }
        if (out) g_bytes_unref(out);
        if (err) g_bytes_unref(err);
        // Run-to-end processes are never in children; this releases the reference from
        // start_process.
        g_object_unref(p);
      },
      new Pending{this, r});
  g_bytes_unref(no_input);
}

void ShellCore::sidecar_spawn(const Request& r, const json& msg) {
  GSubprocess* p = start_sidecar(r, msg);
  if (!p) return;
  // The children map shares ownership with the pending callbacks until "close".
  auto child = std::make_shared<Child>();
  child->core = this;
  child->process = p;
  // The identifier string is parsed as the pid, which keys children and is what the page passes to
  // write and kill.
  child->pid = std::atoi(g_subprocess_get_identifier(p));
  child->window = r.window;
  child->command = string_of(msg, "command");
  children[child->pid] = child;
  // The reply goes out before any output: both travel the same ordered way to the page.
  reply(r, true, std::to_string(child->pid));
  child->read(true);
  child->read(false);
  // Two reads and one wait: the three completions that maybe_closed counts.
  child->wait();
}

void ShellCore::sidecar_write(const Request& r, const json& msg) {
  if (Child* child = own_child(r, msg)) {
    // The request is queued with its data, so its reply goes out only after those bytes are
    // written, behind any earlier writes.
    child->writes.push_back({r, string_of(msg, "data")});
    child->write_next();
  }
}

void ShellCore::sidecar_kill(const Request& r, const json& msg) {
  if (Child* child = own_child(r, msg)) {
    // The reply does not wait for the exit; "close" follows once the wait and both streams finish.
    g_subprocess_force_exit(child->process);
    reply(r, true, "null");
  }
}

}  // namespace webshell
