// Any bytes: either an error value or JSON text that parses.
#include "proxy/measurement_batch.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input is the batch; no leading byte is taken for options.
  auto result =
      orvalis::proxy::decode_measurement_batch({reinterpret_cast<const char*>(data), size});
  if (auto* json = std::get_if<std::string>(&result)) {
    if (!nlohmann::json::accept(*json)) {
      std::fprintf(stderr, "decoded batch is not valid JSON: %s\n", json->c_str());
      std::abort();
    }
  } else if (std::get<orvalis::proxy::BatchError>(result).description.empty()) {
    // Reached for an error whose description is empty: every error must say what went wrong.
    std::abort();
  }
  return 0;
}
