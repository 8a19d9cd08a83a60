#pragma once
// What a native command sees of the shell: its invocation, the promise it settles and the
// windows it may close or show. Nothing here needs GTK, so code that only runs commands (and
// programs that run them without windows) links this part alone, `webshell_command`.
//
// Threads: WindowHandle and PagePromise may be used from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace webshell {

// The operations the shell offers on its windows, reachable from any thread.
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual bool exists(std::string_view label) = 0;
  // Requests to the main loop; false when the application no longer runs.
  virtual bool close(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
};

// A window by its label; cheap to copy. Without a manager no other window exists and close
// and show fail.
class WindowHandle {
 public:
  WindowHandle(std::string label, std::shared_ptr<WindowManager> manager)
      : label_(std::move(label)), manager_(std::move(manager)) {}
  const std::string& label() const { return label_; }
  // Another window of the same application, when one with that label exists.
  std::optional<WindowHandle> window(std::string_view label) const;
  bool close() const;
  bool show() const;

 private:
  std::string label_;
  std::shared_ptr<WindowManager> manager_;
};

// Settles one page promise; later calls are ignored. Cheap to copy.
class PagePromise {
 public:
  using Fn = std::function<void(bool ok, std::string text)>;
  explicit PagePromise(Fn fn);
  void resolve(std::string value_json) const;  // the reply, JSON text
  void reject(std::string message) const;

 private:
  void settle(bool ok, std::string text) const;
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  std::string args_json;
  WindowHandle window;
  PagePromise resolver;
};

}  // namespace webshell
