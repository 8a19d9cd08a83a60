#include "proxy/proxy_event.hpp"

#include "core/app_handle.hpp"
#include "core/fatal.hpp"
#include "proxy/json_writer.hpp"

#include <nlohmann/json.hpp>

namespace orvalis::proxy {

std::string serialize_proxy_event(std::string_view event_id, std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8 + event_id.size() + 32);
  out.append("{\"event_id\":");
  append_json_string(out, event_id);
  out.append(",\"data\":");
  append_json_string(out, data);
  out.push_back('}');
  return out;
}

std::string started_event_data(std::uint16_t port) {
  return dump_json(nlohmann::json{{"port", std::to_string(port)}});
}

bool emit_proxy_event(std::string_view event_id, std::string_view data) {
  return emit_proxy_event_text(serialize_proxy_event(event_id, data));
}

bool emit_proxy_event_text(std::string event_text) {
  auto handle = APP_HANDLE.get();
  if (!handle) fatal("AppHandle not set");
  return handle->emit("proxy-event", std::move(event_text));
}

}  // namespace orvalis::proxy
