/*
 * Implements the mDNS pairing discovery. Avahi callbacks on the responder's thread turn browse and
 * resolve results into BrowseEvents sent through a BrowseChannel, and a detached receiving thread
 * drains that channel in run_mdns_discovery. The first resolved service with a usable address is
 * emitted to the window as a JSON array of address, port and host name, and the responder is then
 * shut down, which closes the channel and ends the loop. A "stop_mdns_service" listener can shut
 * the responder down earlier. discover_network_devices only posts browse_pairing_devices to the
 * executor, so the command replies before any Avahi work starts.
 */
#include "mdns_discovery.hpp"

#include "commands.hpp"
#include "core/fatal.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvalis::mdns {

namespace {

void print_line(std::FILE* stream, const std::string& line) {
  // The newline is appended so line and terminator go out in one fputs call, and the flush makes
  // each line visible at once even when the stream is a buffered pipe.
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

void report_shutdown_error(const std::exception& e) {
  print_line(stderr, std::string("Error while shutting down mDNS service: ") + e.what());
}

}  // namespace

// --- channel ---

void BrowseChannel::send(BrowseEvent event) {
  {
    // The closed check and the push happen under one lock, so once close() has run no event can be
    // added; the queue then only shrinks, and receive() is sure to reach nullopt.
    std::lock_guard lock(mutex_);
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken receiver does not at once block on the
  // mutex; one event wakes one receiver.
  ready_.notify_one();
}

void BrowseChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // notify_all, because every waiting receiver must see the closed flag and return.
  ready_.notify_all();
}

std::optional<BrowseEvent> BrowseChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !events_.empty() || closed_; });
  // Reached with an empty queue only when the channel is closed; events still queued at close are
  // handed out first, so nullopt means closed and drained.
  if (events_.empty()) return std::nullopt;
  BrowseEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<BrowseEvent> BrowseChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // wait_for gives false on timeout; the empty check covers a wake caused by close. For example,
  // nothing within 100 ms gives nullopt, while a closed channel with two queued events still gives
  // both, one per call.
  if (!ready_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; }) ||
      events_.empty())
    return std::nullopt;
  BrowseEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// --- responder ---

// Avahi's callbacks; they run on the responder's thread with the poll's lock held.
struct ResponderCallbacks {
  // Scheduled with zero delay in create(), so it runs on the poll's own thread and names that
  // thread.
  static void name_thread(AvahiTimeout*, void*) {
    pthread_setname_np(pthread_self(), "mDNS_daemon");
  }

  static void client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    // Only failure is handled; every other client state is ignored.
    if (state != AVAHI_CLIENT_FAILURE) return;
    // The daemon went away: the run ends; the page just hears nothing.
    print_line(stderr,
               std::string("mDNS service failed: ") + avahi_strerror(avahi_client_errno(client)));
    // channel_ is null until browse() has run, and the client can report its state before then,
    // during avahi_client_new itself.
    if (self->channel_) self->channel_->close();
  }

  static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    // channel_ is set in browse() before the browser exists and under the poll's lock, so it is
    // non-null in every browser event.
    switch (event) {
      case AVAHI_BROWSER_NEW:
        // Only the name is filled in; run_mdns_discovery skips every event that is not
        // ServiceResolved.
        self->channel_->send({BrowseEvent::Kind::ServiceFound, {name, {}, 0, {}}});
        // One address per resolve, of the protocol the instance was seen on, so that an IPv4
        // address is not hidden behind an IPv6 one. A resolver that cannot start is passed over.
        avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol,
                                   name, type, domain, protocol, AvahiLookupFlags(0), resolved,
                                   self);
        break;
      case AVAHI_BROWSER_REMOVE:
        self->channel_->send({BrowseEvent::Kind::ServiceRemoved, {name, {}, 0, {}}});
        break;
      // Closing the channel ends the receiving loop; the Avahi objects remain until shutdown() or
      // the destructor releases them.
      case AVAHI_BROWSER_FAILURE:
        print_line(stderr, std::string("Failed to browse: ") +
                               avahi_strerror(
                                   avahi_client_errno(avahi_service_browser_get_client(browser))));
        self->channel_->close();
        break;
      default:
        break;
    }
  }

  // Called once per resolver, whether it found the service or failed; the resolver frees itself
  // here because its pointer is kept nowhere else.
  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                       AvahiResolverEvent event, const char* name, const char*, const char*,
                       const char* host_name, const AvahiAddress* address, std::uint16_t port,
                       AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address) {
      // Zeroed and sized to Avahi's longest address text, so the buffer always holds a terminated
      // string.
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, address);
      // Null name or host name becomes an empty string, since building a std::string from a null
      // pointer is undefined; each resolved event carries exactly one address.
      self->channel_->send({BrowseEvent::Kind::ServiceResolved,
                            {name ? name : "", host_name ? host_name : "", port, {text}}});
    }
    avahi_service_resolver_free(resolver);
  }
};

std::shared_ptr<Responder> Responder::create() {
  // The constructor is private, so make_shared cannot reach it. If a later step throws, r's
  // destructor calls release(), which frees whatever was created so far.
  std::shared_ptr<Responder> r(new Responder());
  r->poll_ = avahi_threaded_poll_new();
  if (!r->poll_) throw std::runtime_error("Failed to create daemon: out of memory");
  const AvahiPoll* api = avahi_threaded_poll_get(r->poll_);
  timeval now{};
  api->timeout_new(api, avahi_elapse_time(&now, 0, 0), ResponderCallbacks::name_thread, nullptr);
  int error = 0;
  r->client_ =
      avahi_client_new(api, AvahiClientFlags(0), ResponderCallbacks::client_state, r.get(), &error);
  if (!r->client_)
    throw std::runtime_error(std::string("Failed to create daemon: ") + avahi_strerror(error));
  if (avahi_threaded_poll_start(r->poll_) < 0)
    throw std::runtime_error("Failed to create daemon: no thread");
  // Set only once the thread is running, so release() never stops a thread that never started.
  r->started_ = true;
  return r;
}

Responder::~Responder() {
  std::lock_guard lock(shutdown_mutex_);
  // Takes the same lock as shutdown(), so the objects are released exactly once, by whichever of
  // the two comes first.
  if (!shut_down_) release();
}

std::shared_ptr<BrowseChannel> Responder::browse(std::string_view type, std::string_view domain) {
  // shutdown_mutex_ is held for the whole call, so a concurrent shutdown() cannot free the poll
  // between the check and the browser's creation.
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_) throw std::runtime_error("Failed to browse: the responder has shut down");
  // The poll's lock keeps callbacks off channel_ while it is being replaced and the browser is
  // being created.
  avahi_threaded_poll_lock(poll_);
  std::string error;
  if (browser_) {
    error = "a browse is already running";
  } else {
    channel_ = std::make_shared<BrowseChannel>();
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         std::string(type).c_str(), std::string(domain).c_str(),
                                         AvahiLookupFlags(0), ResponderCallbacks::browsed, this);
    if (!browser_) error = avahi_strerror(avahi_client_errno(client_));
  }
  // The copy is taken under the poll's lock, which guards channel_; the throw waits until after
  // the unlock so the lock is never held while unwinding.
  auto channel = channel_;
  avahi_threaded_poll_unlock(poll_);
  if (!error.empty()) throw std::runtime_error("Failed to browse: " + error);
  return channel;
}

void Responder::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  // A second call throws. Both the stop listener and the run call shutdown(), for instance when a
  // device is found and then stop is pressed, and each reports the error rather than passing it
  // on.
  if (shut_down_) throw std::runtime_error("the mDNS responder has already shut down");
  shut_down_ = true;
  release();
}

void Responder::release() {
  // The thread is stopped first, so no callback can run while the client is freed. The channel is
  // closed last, so the receiver wakes only after the Avahi objects are gone. Calling this on the
  // responder's own thread would make it join itself.
  if (started_) avahi_threaded_poll_stop(poll_);  // joins the thread
  if (client_) avahi_client_free(client_);        // with its browser and resolvers
  if (poll_) avahi_threaded_poll_free(poll_);
  client_ = nullptr;
  browser_ = nullptr;
  poll_ = nullptr;
  if (channel_) channel_->close();
}

// --- the run ---

std::optional<std::string> pick_device_address(const std::vector<std::string>& addresses) {
  auto it = std::find_if(addresses.begin(), addresses.end(),
                         [](const std::string& a) { return a.find('f') == std::string::npos; });
  if (it == addresses.end()) return std::nullopt;
  return *it;
}

namespace {

// Shared by listen_for_stop and its listener. id is filled in once listen() returns, and fired is
// set by the first stop event.
struct StopListener {
  std::mutex mutex;
  AppHandle::ListenerId id = 0;
  bool fired = false;
};

// on_stop_mdns_service: runs at most once, then shuts this run's responder down.
void listen_for_stop(const std::shared_ptr<AppHandle>& window,
                     std::shared_ptr<Responder> responder) {
  auto state = std::make_shared<StopListener>();
  // Weak: the listener is kept by the very handle it would otherwise keep alive.
  std::weak_ptr<AppHandle> weak_window = window;
  auto on_stop_mdns_service = [weak_window, responder, state](const std::string&) {
    AppHandle::ListenerId id = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->fired) return;
      state->fired = true;
      id = state->id;
    }
    // unlisten only when the window is still alive and the id is known; if the event came before
    // the id was stored, listen_for_stop unlistens instead.
    if (auto w = weak_window.lock(); w && id) w->unlisten(id);
    try {
      responder->shutdown();
    } catch (const std::exception& e) {
      report_shutdown_error(e);
    }
  };
  // The listener may fire before this call returns, so fired is read back under the lock below.
  AppHandle::ListenerId id = window->listen("stop_mdns_service", on_stop_mdns_service);
  bool fired_before_id_was_known = false;
  {
    std::lock_guard lock(state->mutex);
    state->id = id;
    fired_before_id_was_known = state->fired;
  }
  if (fired_before_id_was_known) window->unlisten(id);
}

}  // namespace

void run_mdns_discovery(std::shared_ptr<AppHandle> window, std::shared_ptr<Responder> responder,
                        std::shared_ptr<BrowseChannel> channel) {
  listen_for_stop(window, responder);
  // Events queued before the shutdown took effect are still taken; the closed channel ends the run.
  while (auto event = channel->receive()) {
    // Found and removed events carry no address, so only resolved events are looked at.
    if (event->kind != BrowseEvent::Kind::ServiceResolved) continue;
    const ResolvedService& service = event->service;
    auto address = pick_device_address(service.addresses);
    // A service that has only link-local addresses is passed over; a later resolve of it, on
    // another interface or protocol, can still match.
    if (!address) continue;
    print_line(stdout, "mdns_device_found >> ");
    auto found = nlohmann::json::array({*address, std::to_string(service.port), service.host_name});
    // Announced names are outside input: never let a stray byte throw.
    if (!window->emit("mdns_device_found",
                      found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
      fatal("Failed to emit message");
    try {
      // The first usable device ends the run. A resolved event already queued behind it is still
      // emitted, and its shutdown() call throws and is reported.
      responder->shutdown();
      print_line(stdout, "ENDING DISCOVERY >> ");
    } catch (const std::exception& e) {
      report_shutdown_error(e);
    }
  }
}

// When create or browse throws, the message goes to standard error and the local responder is
// released as it goes out of scope.
std::optional<DiscoveryRun> browse_pairing_devices(std::shared_ptr<AppHandle> window) {
  std::shared_ptr<Responder> responder;
  std::shared_ptr<BrowseChannel> channel;
  try {
    responder = Responder::create();
    channel = responder->browse(kPairingServiceType, kLocalDomain);
  } catch (const std::exception& e) {
    print_line(stderr, e.what());
    return std::nullopt;
  }
  // The promise is shared with the thread, which sets it after the loop ends, so the future marks
  // the end of the receiving thread.
  auto done = std::make_shared<std::promise<void>>();
  DiscoveryRun run{done->get_future().share()};
  try {
    // The captures keep the window, responder and channel alive for as long as the detached thread
    // runs.
    std::thread([window, responder, channel, done] {
      pthread_setname_np(pthread_self(), "mdns-discovery");
      run_mdns_discovery(window, responder, channel);
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    print_line(stderr, std::string("Failed to start mDNS discovery: ") + e.what());
    return std::nullopt;
  }
  return run;
}

}  // namespace orvalis::mdns

namespace orvalis {

boost::asio::awaitable<CommandResult> discover_network_devices() {
  auto window = APP_HANDLE.get();
  if (!window) fatal("AppHandle not set");
  // The reply goes out at once; the browse starts as a task of its own. The executor is taken
  // in a statement of its own: GCC 12 destroys a temporary twice when the full-expression that
  // made it also suspends, and this lambda's copy of the handle dropped the handle's last
  // reference that way.
  auto executor = co_await boost::asio::this_coro::executor;
  // The DiscoveryRun that is returned is discarded, so nothing waits on the run's end.
  boost::asio::post(executor, [window] { mdns::browse_pairing_devices(window); });
  co_return CommandResult::reply();
}

}  // namespace orvalis
