#pragma once
// The "proxy-event" messages: what the proxy tells the application's windows.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis::proxy {

// {"event_id":…,"data":…}
std::string serialize_proxy_event(std::string_view event_id, std::string_view data);
// {"port":"7777"}
std::string started_event_data(std::uint16_t port);

// Sends "proxy-event" to every window through APP_HANDLE; false when the shell could not send
// it. An unset APP_HANDLE stops the process.
bool emit_proxy_event(std::string_view event_id, std::string_view data);
// The same with the text serialize_proxy_event made.
bool emit_proxy_event_text(std::string event_text);

}  // namespace orvalis::proxy
