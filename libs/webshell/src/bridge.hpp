#pragma once
// The page bridge's message pieces, shared by everything that answers a page.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace webshell {

using json = nlohmann::json;

std::string dump(const json& j);
std::string string_of(const json& msg, const char* key);

// One page promise per request; `id` is the page's own.
struct Request {
  std::uint64_t window;
  std::string id;
};

}  // namespace webshell
