#pragma once
// Discovery of Android wireless-debugging pairing services over mDNS. Each run has its own
// responder (an Avahi client on its own threaded poll, the thread "mDNS_daemon"), one browse
// whose events reach the run's receiving thread through a channel, and one listener for
// "stop_mdns_service". The run reports the first usable device as "mdns_device_found".
#include "core/app_handle.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiThreadedPoll;

namespace orvalis::mdns {

inline constexpr std::string_view kPairingServiceType = "_adb-tls-pairing._tcp";
inline constexpr std::string_view kLocalDomain = "local";

struct ResolvedService {
  std::string name;
  std::string host_name;  // the SRV target, as announced
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // text forms
};

struct BrowseEvent {
  enum class Kind { ServiceFound, ServiceResolved, ServiceRemoved };
  Kind kind = Kind::ServiceFound;
  ResolvedService service;  // only the name is set unless resolved
};

// Carries browse events from the responder's thread to a receiver; closed on shutdown.
class BrowseChannel {
 public:
  void send(BrowseEvent event);  // dropped once closed
  void close();
  // The next event; nullopt once the channel is closed and drained.
  std::optional<BrowseEvent> receive();
  // As receive(), but also nullopt when nothing came within `timeout`.
  std::optional<BrowseEvent> receive_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BrowseEvent> events_;
  bool closed_ = false;
};

class Responder {
 public:
  // Connects to the system's avahi-daemon and starts the responder's thread.
  // Throws std::runtime_error("Failed to create daemon: ...").
  static std::shared_ptr<Responder> create();
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Starts the one browse of this responder; every found instance is resolved once per
  // interface and protocol, to an address of that protocol.
  // Throws std::runtime_error("Failed to browse: ...").
  std::shared_ptr<BrowseChannel> browse(std::string_view type, std::string_view domain);

  // Stops the thread, releases the daemon's objects and closes the channel. Any thread but
  // the responder's own. Throws std::runtime_error once already shut down.
  void shutdown();

 private:
  Responder() = default;
  void release();

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  std::shared_ptr<BrowseChannel> channel_;  // guarded by the poll's lock
  std::mutex shutdown_mutex_;
  bool started_ = false;
  bool shut_down_ = false;

  friend struct ResponderCallbacks;
};

// The first address whose text has no lower-case "f": this passes over link-local IPv6
// addresses (fe80::/10) and takes any IPv4 one.
std::optional<std::string> pick_device_address(const std::vector<std::string>& addresses);

// Ends when its receiving thread ends.
struct DiscoveryRun {
  std::shared_future<void> finished;
};

// Creates the responder, starts the browse for pairing services and the receiving thread.
// A failure is written to standard error and gives nullopt; nothing else happens then.
std::optional<DiscoveryRun> browse_pairing_devices(std::shared_ptr<AppHandle> window);

// The receiving thread's body.
void run_mdns_discovery(std::shared_ptr<AppHandle> window, std::shared_ptr<Responder> responder,
                        std::shared_ptr<BrowseChannel> channel);

}  // namespace orvalis::mdns
