/*
 * Turns a Firebase upload batch's protobuf bytes into compact JSON in two steps that share one
 * size limit. parse_measurement_batch runs decode_batch over a wire::Reader that carries a Budget
 * for that limit, and maps every exception to a BatchError. The serialize_* functions then walk
 * the Batch through bundles, events, properties, parameters and items with a JsonWriter under the
 * same limit, writing each key by hand in ascending byte order. decode_measurement_batch chains
 * the two steps and lets no exception out.
 */
#include "proxy/measurement_batch.hpp"

#include "proxy/batch_decoder.hpp"
#include "proxy/json_writer.hpp"
#include "proxy/wire_reader.hpp"

#include <exception>
#include <string>

namespace orvalis::proxy {

namespace {

std::string too_large_text(std::size_t limit) {
  return "batch decodes to more than " + std::to_string(limit) + " bytes";
}

// Writes the key "parameters" and the list; the keys of every object below are in ascending
// byte order, written out by hand.
void serialize_parameters(JsonWriter& w, const std::vector<Parameter>& list) {
  // Items hold parameters of their own, so this recurses once per level of nesting.
  w.raw("\"parameters\":");
  w.array(list, [&](const Parameter& p) {
    w.raw("{\"double_value\":");
    w.number(p.double_value);
    w.raw(",\"float_value\":");
    // The float is widened to double before it is printed, so 0.1f appears as 0.10000000149011612,
    // the shortest form of that double.
    w.number(p.float_value ? std::optional<double>(*p.float_value) : std::nullopt);
    w.raw(",\"int_value\":");
    w.integer(p.int_value);
    w.raw(",\"items\":");
    w.array(p.items, [&](const Item& item) {
      w.raw("{");
      serialize_parameters(w, item.parameters);
      w.raw("}");
    });
    w.raw(",\"name\":");
    w.string(p.name);
    w.raw(",\"string_value\":");
    w.string(p.string_value);
    w.raw("}");
  });
}

void serialize_event(JsonWriter& w, const Event& e) {
  // The keys are name, parameters, previous_timestamp_millis, timestamp_millis, which is their
  // byte order.
  w.raw("{\"name\":");
  w.string(e.name);
  w.raw(",");
  serialize_parameters(w, e.parameters);
  w.raw(",\"previous_timestamp_millis\":");
  w.integer(e.previous_timestamp_millis);
  w.raw(",\"timestamp_millis\":");
  w.integer(e.timestamp_millis);
  w.raw("}");
}

void serialize_property(JsonWriter& w, const Property& p) {
  w.raw("{\"int_value\":");
  w.integer(p.int_value);
  w.raw(",\"name\":");
  w.string(p.name);
  w.raw(",\"set_timestamp_millis\":");
  w.integer(p.set_timestamp_millis);
  w.raw(",\"string_value\":");
  w.string(p.string_value);
  w.raw("}");
}

void serialize_bundle(JsonWriter& w, const Bundle& b) {
  auto text = [&](const char* key, std::string_view v) {
    // Each key literal carries its own leading brace or comma, so the order of these calls is the
    // order of the text.
    w.raw(key);
    w.string(v);
  };
  auto integer = [&](const char* key, auto v) {
    w.raw(key);
    w.integer(v);
  };
  // Every field is written even when it is zero or empty: an unset string shows as "" and an unset
  // number as 0, never as null.
  text("{\"app_id\":", b.app_id);
  text(",\"app_instance_id\":", b.app_instance_id);
  text(",\"app_version\":", b.app_version);
  integer(",\"app_version_major\":", b.app_version_major);
  integer(",\"app_version_minor\":", b.app_version_minor);
  integer(",\"app_version_patch\":", b.app_version_patch);
  integer(",\"bundle_sequential_index\":", b.bundle_sequential_index);
  integer(",\"config_version\":", b.config_version);
  text(",\"consent_diagnostics\":", b.consent_diagnostics);
  text(",\"consent_signals\":", b.consent_signals);
  text(",\"core_platform_services\":", b.core_platform_services);
  text(",\"device_model\":", b.device_model);
  integer(",\"end_timestamp_millis\":", b.end_timestamp_millis);
  // events and user_properties are written at their sorted places among the scalar keys.
  w.raw(",\"events\":");
  w.array(b.events, [&](const Event& e) { serialize_event(w, e); });
  text(",\"firebase_instance_id\":", b.firebase_instance_id);
  text(",\"gmp_app_id\":", b.gmp_app_id);
  integer(",\"gmp_version\":", b.gmp_version);
  integer(",\"is_dma_region\":", b.is_dma_region);
  text(",\"os_version\":", b.os_version);
  text(",\"platform\":", b.platform);
  integer(",\"protocol_version\":", b.protocol_version);
  text(",\"reseteable_device_id\":", b.reseteable_device_id);
  integer(",\"start_timestamp_millis\":", b.start_timestamp_millis);
  integer(",\"time_zone_offset_minutes\":", b.time_zone_offset_minutes);
  integer(",\"upload_timestamp_millis\":", b.upload_timestamp_millis);
  integer(",\"uploading_gmp_version\":", b.uploading_gmp_version);
  w.raw(",\"user_properties\":");
  w.array(b.user_properties, [&](const Property& p) { serialize_property(w, p); });
  w.raw("}");
}

}  // namespace

std::size_t batch_output_limit(std::size_t input_size) {
  constexpr std::size_t ceiling = 16u << 20, floor = 64u << 10, ratio = 64;
  // The test comes before the multiply, so 64 * input_size cannot overflow. The ceiling is reached
  // past (16 MiB - 64 KiB) / 64 = 261120 input bytes, while 1000 bytes give 65536 + 64000 =
  // 129536.
  if (input_size > (ceiling - floor) / ratio) return ceiling;
  return floor + ratio * input_size;
}

std::variant<Batch, BatchError> parse_measurement_batch(std::string_view bytes, std::size_t limit) {
  try {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The Budget carries the limit into the reader; when it runs out, that surfaces here as
    // wire::TooLarge.
    wire::Budget budget(limit);
    wire::Reader r(data, data, data + bytes.size(), budget);
    Batch batch;
    decode_batch(r, batch);
    return batch;
  } catch (const wire::Malformed& m) {
    // A malformed batch gives the reader's message followed by " at byte " and the offset.
    return BatchError{std::string(m.what) + " at byte " + std::to_string(m.offset)};
  } catch (const wire::TooLarge&) {
    return BatchError{too_large_text(limit)};
  } catch (const std::exception& e) {
    // Anything else, such as an allocation failure, gives its what() text.
    return BatchError{e.what()};
  }
}

std::string measurement_batch_json(const Batch& batch) {
  // With the largest size_t as the limit the writer never throws TooLarge, so value() always finds
  // a string.
  return measurement_batch_json(batch, static_cast<std::size_t>(-1)).value();
}

std::optional<std::string> measurement_batch_json(const Batch& batch, std::size_t limit) {
  try {
    std::string out;
    JsonWriter w(out, limit);
    w.raw("{\"bundles\":");
    w.array(batch.bundles, [&](const Bundle& b) { serialize_bundle(w, b); });
    w.raw("}");
    return out;
  } catch (const JsonWriter::TooLarge&) {
    // Whatever was already written is dropped along with the local string.
    return std::nullopt;
  }
}

std::variant<std::string, BatchError> decode_measurement_batch(std::string_view bytes,
                                                               std::size_t limit) {
  auto parsed = parse_measurement_batch(bytes, limit);
  // A parse error is returned as it is; otherwise the JSON step runs under the same limit the
  // parse used.
  if (auto* error = std::get_if<BatchError>(&parsed)) return std::move(*error);
  try {
    auto json = measurement_batch_json(std::get<Batch>(parsed), limit);
    // A text past the limit gets the same message as a parse past it.
    if (!json) return BatchError{too_large_text(limit)};
    return std::move(*json);
  } catch (const std::exception& e) {
    // Catches exceptions from writing, such as a failed allocation while the string grows.
    return BatchError{e.what()};
  }
}

}  // namespace orvalis::proxy
