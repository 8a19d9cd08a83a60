/*
 * Implements the set-once global handle cell and the recording handle. Each keeps its state behind
 * its own mutex. RecordingAppHandle's emit and deliver copy what they need while holding the lock
 * and run callbacks only after releasing it, so a callback can re-enter the same object without
 * deadlocking.
 */
#include "app_handle.hpp"

#include "core/fatal.hpp"

namespace orvalis {

AppHandleCell APP_HANDLE;

void AppHandleCell::set(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(mutex_);
  // A set with a null pointer leaves the cell empty, so a later set still succeeds; only a second
  // non-null handle aborts.
  if (handle_) fatal("AppHandle already set");
  handle_ = std::move(handle);
}

std::shared_ptr<AppHandle> AppHandleCell::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

bool RecordingAppHandle::emit(std::string_view event, std::string payload_json) {
  Event e{std::string(event), std::move(payload_json)};
  // The hook is copied out under the lock and called after the lock is released, so on_emit may
  // itself emit or call events().
  std::function<void(const Event&)> hook;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    hook = on_emit;
  }
  if (hook) hook(e);
  return true;
}

AppHandle::ListenerId RecordingAppHandle::listen(std::string event,
                                                 std::function<void(std::string)> fn) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so an id handed out is never given again after unlisten.
  ListenerId id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(fn)});
  return id;
}

void RecordingAppHandle::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingAppHandle::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void RecordingAppHandle::deliver(std::string_view event, const std::string& payload_json) {
  std::vector<std::function<void(std::string)>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_)
      if (l.event == event) targets.push_back(l.fn);
  }
  // Called without the lock: a listener may unlisten itself.
  for (auto& fn : targets) fn(payload_json);
}

std::size_t RecordingAppHandle::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace orvalis
