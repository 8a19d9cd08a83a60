#pragma once
// The result of a command invoked from a page: a reply value (JSON text) or a rejection.
#include <string>
#include <utility>

namespace orvalis {

struct CommandResult {
  bool ok = true;
  std::string value_json = "null";  // the reply, as JSON text
  std::string error;                // the rejection's message

  static CommandResult reply(std::string json = "null") { return {true, std::move(json), {}}; }
  static CommandResult reject(std::string message) { return {false, "null", std::move(message)}; }
};

}  // namespace orvalis
