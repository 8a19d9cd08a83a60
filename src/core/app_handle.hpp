#pragma once
// The process-wide handle to the running application: native code that is not a command
// (the proxy start-up, the request hook, mDNS discovery) sends events to the windows and
// listens for page events through it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

class AppHandle {
 public:
  using ListenerId = std::uint64_t;
  virtual ~AppHandle() = default;
  // Sends `event` with a JSON payload to every window's page; false when it could not be sent.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  // Calls `fn`, on any thread, with the JSON payload of every page event of that name.
  virtual ListenerId listen(std::string event,
                            std::function<void(std::string payload_json)> fn) = 0;
  virtual void unlisten(ListenerId id) = 0;
};

// A set-once cell. A second set stops the process.
class AppHandleCell {
 public:
  void set(std::shared_ptr<AppHandle> handle);
  // Null until set.
  std::shared_ptr<AppHandle> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> handle_;
};

extern AppHandleCell APP_HANDLE;

// An AppHandle that keeps every emitted event and lets the holder play page events;
// the stand-in for tests and the headless harness.
class RecordingAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };
  // Also called for every emitted event, after it was recorded (optional).
  std::function<void(const Event&)> on_emit;

  bool emit(std::string_view event, std::string payload_json) override;
  ListenerId listen(std::string event, std::function<void(std::string)> fn) override;
  void unlisten(ListenerId id) override;

  std::vector<Event> events() const;
  void clear();
  // Delivers a page event to the native listeners of that name.
  void deliver(std::string_view event, const std::string& payload_json);
  std::size_t listener_count() const;

 private:
  struct Listener {
    ListenerId id;
    std::string event;
    std::function<void(std::string)> fn;
  };
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Listener> listeners_;
  ListenerId next_id_ = 1;
};

}  // namespace orvalis
