// The shell's command interface, kept free of GTK (see webshell/command.hpp).
#include "webshell/command.hpp"

#include <mutex>

namespace webshell {

// Shared by every copy of a PagePromise, so any copy settles the same promise.
struct PagePromise::State {
  std::mutex mutex;
  bool done = false;
  Fn fn;
};

PagePromise::PagePromise(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

// Only the first settle calls fn; later ones return early. fn is moved out under the lock and
// called outside it, so a callback that blocks or settles again cannot deadlock.
void PagePromise::settle(bool ok, std::string text) const {
  Fn fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->done = true;
    fn = std::move(state_->fn);
  }
  fn(ok, std::move(text));
}

void PagePromise::resolve(std::string value_json) const { settle(true, std::move(value_json)); }
void PagePromise::reject(std::string message) const { settle(false, std::move(message)); }

std::optional<WindowHandle> WindowHandle::window(std::string_view label) const {
  // With no manager, or a label no window has, there is no handle.
  if (!manager_ || !manager_->exists(label)) return std::nullopt;
  return WindowHandle(std::string(label), manager_);
}
bool WindowHandle::close() const { return manager_ && manager_->close(label_); }
bool WindowHandle::show() const { return manager_ && manager_->show(label_); }

}  // namespace webshell
