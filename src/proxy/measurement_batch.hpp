#pragma once
// The Firebase SDK's upload batch: protobuf bytes in, JSON text out.
// Reading is in wire_reader and batch_decoder, writing in json_writer; the JSON layout is here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvalis::proxy {

// The decoded batch. Text fields are views into the bytes it was parsed from.
struct Item;

struct Parameter {
  std::string_view name;
  std::optional<std::string_view> string_value;
  std::optional<std::uint64_t> int_value;
  std::optional<float> float_value;
  std::optional<double> double_value;
  std::vector<Item> items;
};

struct Item {
  std::vector<Parameter> parameters;
};

struct Event {
  std::vector<Parameter> parameters;
  std::string_view name;
  std::int64_t timestamp_millis = 0;
  std::int64_t previous_timestamp_millis = 0;
};

struct Property {
  std::uint64_t set_timestamp_millis = 0;
  std::string_view name;
  std::optional<std::string_view> string_value;
  std::optional<std::uint64_t> int_value;
};

struct Bundle {
  std::uint32_t protocol_version = 0;
  std::vector<Event> events;
  std::vector<Property> user_properties;
  std::uint64_t upload_timestamp_millis = 0;
  std::uint64_t start_timestamp_millis = 0;
  std::uint64_t end_timestamp_millis = 0;
  std::string_view platform;
  std::string_view os_version;
  std::string_view device_model;
  std::int32_t time_zone_offset_minutes = 0;
  std::string_view app_id;
  std::string_view app_version;
  std::uint32_t gmp_version = 0;
  std::uint32_t uploading_gmp_version = 0;
  std::string_view app_instance_id;
  std::uint32_t bundle_sequential_index = 0;
  std::string_view gmp_app_id;
  std::uint64_t config_version = 0;
  std::string_view reseteable_device_id;
  std::string_view firebase_instance_id;
  std::uint32_t app_version_major = 0;
  std::uint32_t app_version_minor = 0;
  std::uint32_t app_version_patch = 0;
  std::string_view consent_signals;
  std::string_view consent_diagnostics;
  std::uint32_t is_dma_region = 0;
  std::string_view core_platform_services;
};

struct Batch {
  std::vector<Bundle> bundles;
};

// Why a batch could not be decoded.
struct BatchError {
  std::string description;
};

// What a batch of `input_size` bytes may decode to: 64 KiB plus 64 bytes per input byte, at most
// 16 MiB. Real batches stay far below (about 10 bytes of JSON per byte); a hostile one (empty
// bundles cost 2 bytes each and give some 600 bytes of JSON) stops there.
std::size_t batch_output_limit(std::size_t input_size);

// Parses the batch; a malformed one gives the error, and so does one whose decoded lists would
// take more than `limit` bytes. Never throws.
std::variant<Batch, BatchError> parse_measurement_batch(
    std::string_view bytes, std::size_t limit = static_cast<std::size_t>(-1));

// The batch as compact JSON: keys in ascending byte order at every level, every Bundle key
// present, null for absent optional values and for non-finite floats.
std::string measurement_batch_json(const Batch& batch);
// The same, or nothing once the text would grow past `limit` bytes (it may stop at up to twice
// that).
std::optional<std::string> measurement_batch_json(const Batch& batch, std::size_t limit);

// Both steps: the batch's JSON text, or what made the batch malformed or too large for `limit`
// (both for the parsed lists and for the text). Never throws.
std::variant<std::string, BatchError> decode_measurement_batch(std::string_view bytes,
                                                               std::size_t limit);
inline std::variant<std::string, BatchError> decode_measurement_batch(std::string_view bytes) {
  return decode_measurement_batch(bytes, batch_output_limit(bytes.size()));
}

}  // namespace orvalis::proxy
