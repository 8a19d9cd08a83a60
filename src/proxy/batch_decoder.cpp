/*
 * Reads a batch in protobuf wire format into Batch, Bundle, Event, Property, Parameter and Item
 * values through wire::Reader. Each decoder loops over keys until its reader is done, checks the
 * wire type with expect, handles the fields it knows and skips the rest with the current budget.
 * Nested messages are read through Reader::nested, which hands the callback an inner reader and
 * budget. Parameters can hold items that hold parameters again, so the recursion goes only as deep
 * as that budget allows. Lists are sized from a count on their first element, and memory is
 * charged to the reader before any list grows.
 */
#include "proxy/batch_decoder.hpp"

namespace orvalis::proxy {

using wire::Key;
using wire::kFixed32;
using wire::kFixed64;
using wire::kLengthDelimited;
using wire::kVarint;
using wire::Reader;

namespace {

// Sizes a list when its first element is met, at the key that starts at `at`.
template <class T>
void reserve_once(std::vector<T>& list, const Reader& r, const unsigned char* at,
                  std::uint32_t field) {
  // A non-zero capacity means the list was already sized.
  if (list.capacity() != 0) return;
  // Counting starts at the current element's key, so that element is included.
  std::size_t n = r.count(field, at);
  // The charge comes before the reserve, so a batch over its limit can throw before the
  // allocation.
  r.charge(n * sizeof(T));
  list.reserve(n);
}

// A new element at the end of `list`; growth past what was reserved is charged as well.
template <class T>
T& add(std::vector<T>& list, const Reader& r) {
  // Only a full list is charged again: at 4 of 4, the charge is 5 * sizeof(T).
  if (list.size() == list.capacity()) r.charge((list.capacity() + 1) * sizeof(T));
  return list.emplace_back();
}

// Declared ahead because decode_item and decode_parameter call each other.
void decode_parameter(Reader& r, int budget, std::vector<Parameter>& list);

void decode_item(Reader& r, int budget, Item& item) {
  while (!r.done()) {
    const unsigned char* at = r.mark();
    Key k = r.key();
    // An Item keeps only its field-6 parameters.
    if (k.field == 6) {
      r.expect(k, kLengthDelimited);
      reserve_once(item.parameters, r, at, 6);
      decode_parameter(r, budget, item.parameters);
    } else {
      r.skip(k, budget);
    }
  }
}

// One length-delimited Parameter, appended to `list`.
void decode_parameter(Reader& r, int budget, std::vector<Parameter>& list) {
  r.nested(budget, [&](Reader& in, int inner) {
    // The element is appended inside nested, so the inner reader is charged for it.
    Parameter& p = add(list, in);
    while (!in.done()) {
      const unsigned char* at = in.mark();
      Key k = in.key();
      switch (k.field) {
        case 1:
          in.expect(k, kLengthDelimited);
          p.name = in.text();
          break;
        case 2:
          in.expect(k, kLengthDelimited);
          p.string_value = in.text();
          break;
        case 3:
          in.expect(k, kVarint);
          p.int_value = in.varint();
          break;
        case 4:
          in.expect(k, kFixed32);
          p.float_value = in.fixed<float>();
          break;
        case 5:
          in.expect(k, kFixed64);
          p.double_value = in.fixed<double>();
          break;
        case 6:
          in.expect(k, kLengthDelimited);
          reserve_once(p.items, in, at, 6);
          // Each item is its own nested message and gets the inner budget.
          in.nested(inner, [&](Reader& item, int b) { decode_item(item, b, add(p.items, item)); });
          break;
        default:
          in.skip(k, inner);
      }
    }
  });
}

void decode_event(Reader& r, int budget, Event& e) {
  while (!r.done()) {
    const unsigned char* at = r.mark();
    Key k = r.key();
    switch (k.field) {
      case 1:
        r.expect(k, kLengthDelimited);
        // Only field 1 is counted, so the name and timestamps do not change the reserved size.
        reserve_once(e.parameters, r, at, 1);
        decode_parameter(r, budget, e.parameters);
        break;
      case 2:
        r.expect(k, kLengthDelimited);
        e.name = r.text();
        break;
      case 3:
        r.expect(k, kVarint);
        // The unsigned varint is converted to signed, so 2^64-1 reads as -1.
        e.timestamp_millis = static_cast<std::int64_t>(r.varint());
        break;
      case 4:
        r.expect(k, kVarint);
        e.previous_timestamp_millis = static_cast<std::int64_t>(r.varint());
        break;
      default:
        r.skip(k, budget);
    }
  }
}

void decode_property(Reader& r, int budget, Property& p) {
  // Property has no lists, so no key position is needed.
  while (!r.done()) {
    Key k = r.key();
    switch (k.field) {
      case 1:
        r.expect(k, kVarint);
        p.set_timestamp_millis = r.varint();
        break;
      case 2:
        r.expect(k, kLengthDelimited);
        p.name = r.text();
        break;
      case 3:
        r.expect(k, kLengthDelimited);
        p.string_value = r.text();
        break;
      case 4:
        r.expect(k, kVarint);
        p.int_value = r.varint();
        break;
      default:
        r.skip(k, budget);
    }
  }
}

void decode_bundle(Reader& r, int budget, Bundle& b) {
  auto u32 = [&](const Key& k, std::uint32_t& field) {
    r.expect(k, kVarint);
    // A value of 2^32+5 is stored as 5.
    field = static_cast<std::uint32_t>(r.varint());  // the low 32 bits
  };
  auto u64 = [&](const Key& k, std::uint64_t& field) {
    r.expect(k, kVarint);
    field = r.varint();
  };
  auto text = [&](const Key& k, std::string_view& field) {
    r.expect(k, kLengthDelimited);
    field = r.text();
  };
  while (!r.done()) {
    const unsigned char* at = r.mark();
    Key k = r.key();
    switch (k.field) {
      case 1:
        u32(k, b.protocol_version);
        break;
      case 2:
        r.expect(k, kLengthDelimited);
        reserve_once(b.events, r, at, 2);
        // Each event is read by its own nested reader with the budget passed down.
        r.nested(budget,
                 [&](Reader& in, int inner) { decode_event(in, inner, add(b.events, in)); });
        break;
      case 3:
        r.expect(k, kLengthDelimited);
        reserve_once(b.user_properties, r, at, 3);
        r.nested(budget, [&](Reader& in, int inner) {
          decode_property(in, inner, add(b.user_properties, in));
        });
        break;
      case 4:
        u64(k, b.upload_timestamp_millis);
        break;
      case 5:
        u64(k, b.start_timestamp_millis);
        break;
      case 6:
        u64(k, b.end_timestamp_millis);
        break;
      case 8:
        text(k, b.platform);
        break;
      case 9:
        text(k, b.os_version);
        break;
      case 10:
        text(k, b.device_model);
        break;
      case 12: {
        std::uint32_t low = 0;
        u32(k, low);
        // The low 32 bits are read as signed: -60 sent as a 64-bit varint leaves 0xFFFFFFC4, which
        // reads back as -60.
        b.time_zone_offset_minutes = static_cast<std::int32_t>(low);
        break;
      }
      case 14:
        text(k, b.app_id);
        break;
      case 16:
        text(k, b.app_version);
        break;
      case 17:
        u32(k, b.gmp_version);
        break;
      case 18:
        u32(k, b.uploading_gmp_version);
        break;
      case 21:
        text(k, b.app_instance_id);
        break;
      case 23:
        u32(k, b.bundle_sequential_index);
        break;
      case 25:
        text(k, b.gmp_app_id);
        break;
      case 26:
        u64(k, b.config_version);
        break;
      case 27:
        text(k, b.reseteable_device_id);
        break;
      case 30:
        text(k, b.firebase_instance_id);
        break;
      case 31:
        u32(k, b.app_version_major);
        break;
      case 32:
        u32(k, b.app_version_minor);
        break;
      case 33:
        u32(k, b.app_version_patch);
        break;
      case 52:
        text(k, b.consent_signals);
        break;
      case 71:
        text(k, b.consent_diagnostics);
        break;
      case 72:
        u32(k, b.is_dma_region);
        break;
      case 73:
        text(k, b.core_platform_services);
        break;
      default:
        r.skip(k, budget);
    }
  }
}

}  // namespace

// The top level starts from the full kDepthBudget and keeps only field 1, the bundles.
void decode_batch(Reader& r, Batch& batch) {
  while (!r.done()) {
    const unsigned char* at = r.mark();
    Key k = r.key();
    if (k.field == 1) {
      r.expect(k, kLengthDelimited);
      reserve_once(batch.bundles, r, at, 1);
      r.nested(wire::kDepthBudget,
               [&](Reader& in, int inner) { decode_bundle(in, inner, add(batch.bundles, in)); });
    } else {
      r.skip(k, wire::kDepthBudget);
    }
  }
}

}  // namespace orvalis::proxy
