#include "proxy/measurement_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The largest single allocation while `track_allocations` is set.
static std::atomic<bool> track_allocations{false};
static std::atomic<std::size_t> largest_allocation{0};

void* operator new(std::size_t n) {
  if (track_allocations.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_allocation.load();
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using orvalis::proxy::BatchError;
using orvalis::proxy::decode_measurement_batch;

// --- a few wire-format pieces for hand-made batches --------------------------------------------

std::string varint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
std::string key(std::uint64_t field, int wire) {
  return varint(field << 3 | static_cast<unsigned>(wire));
}
std::string ld(std::uint32_t field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}
std::string vint(std::uint32_t field, std::uint64_t v) { return key(field, 0) + varint(v); }
std::string f32(std::uint32_t field, float f) {
  char b[4];
  std::memcpy(b, &f, 4);
  return key(field, 5) + std::string(b, 4);
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Wrappers: the bytes as the content of a Bundle, an Event or a Parameter of a Batch.
std::string in_bundle(const std::string& b) { return ld(1, b); }
std::string in_event(const std::string& e) { return in_bundle(ld(2, e)); }
std::string in_param(const std::string& p) { return in_event(ld(1, p)); }

// A parameter of an event with `levels` Item levels below it; `deepest` is the content of the
// parameter at the bottom.
std::string items_deep(int levels, const std::string& deepest) {
  std::string p = deepest;
  for (int i = 0; i < levels; ++i) p = ld(6, ld(6, p));
  return in_param(p);
}

std::string hex_decode(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// --- against the reference encoder -------------------------------------------------------------

struct Fixture {
  std::string name, bytes, json;
};

std::vector<Fixture> reference_fixtures() {
  std::string command = "/usr/bin/python3 " ORVALIS_TEST_DIR "/fixtures/make_batches.py";
  FILE* p = popen(command.c_str(), "r");
  std::string text;
  char buf[65536];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (!p || pclose(p) != 0) return {};
  std::vector<Fixture> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    out.push_back({line.substr(0, t1), hex_decode(line.substr(t1 + 1, t2 - t1 - 1)),
                   hex_decode(line.substr(t2 + 1))});
  }
  return out;
}

TEST(MeasurementBatch, MatchesTheReferenceEncoderByteForByte) {
  auto fixtures = reference_fixtures();
  ASSERT_GE(fixtures.size(), 9u) << "the reference encoder did not run";
  for (const auto& f : fixtures) {
    auto result = decode_measurement_batch(f.bytes);
    if (auto* error = std::get_if<BatchError>(&result)) {
      ADD_FAILURE() << f.name << ": " << error->description;
      continue;
    }
    EXPECT_EQ(std::get<std::string>(result), f.json) << f.name;
  }
}

TEST(MeasurementBatch, WidensFloatsAndReadsIntValueUnsigned) {
  // Written out by hand: a 32-bit 0.1 widened, -1 and -120 as ten-byte varints.
  std::string bytes =
      in_bundle(vint(12, static_cast<std::uint64_t>(-120)) +
                ld(2, ld(1, ld(1, "v") + f32(4, 0.1f) + vint(3, static_cast<std::uint64_t>(-1)))));
  auto result = decode_measurement_batch(bytes);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  const std::string& json = std::get<std::string>(result);
  EXPECT_NE(json.find("\"parameters\":[{\"double_value\":null,\"float_value\":0.10000000149011612,"
                      "\"int_value\":18446744073709551615,\"items\":[],\"name\":\"v\","
                      "\"string_value\":null}]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"time_zone_offset_minutes\":-120,"), std::string::npos) << json;
}

// --- malformed batches and the limits --------------------------------------------------------

struct WireCase {
  const char* what;
  std::string bytes;
  bool valid;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.what; }

class WireTable : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTable, MalformedBatchesGiveAnError) {
  const WireCase& c = GetParam();
  auto result = decode_measurement_batch(c.bytes);
  if (c.valid) {
    EXPECT_TRUE(std::holds_alternative<std::string>(result))
        << std::get<BatchError>(result).description;
  } else {
    ASSERT_TRUE(std::holds_alternative<BatchError>(result)) << std::get<std::string>(result);
    EXPECT_FALSE(std::get<BatchError>(result).description.empty());
  }
}

const std::string kFourBytes = "\x01\x02\x03\x04";

INSTANTIATE_TEST_SUITE_P(
    Wire, WireTable,
    ::testing::Values(
        // Wire types of listed fields.
        WireCase{"float_value as a varint", in_param(vint(4, 1)), false},
        WireCase{"double_value as 32 bits", in_param(key(5, 5) + kFourBytes), false},
        WireCase{"protocol_version as text", in_bundle(ld(1, "x")), false},
        WireCase{"events as a varint", in_bundle(vint(2, 1)), false},
        WireCase{"bundles as 32 bits", key(1, 5) + kFourBytes, false},
        WireCase{"item parameters as a varint", in_param(ld(6, vint(6, 1))), false},
        WireCase{"property int_value as text", in_bundle(ld(3, ld(4, "1"))), false},
        WireCase{"a listed field as a group", in_bundle(key(8, 3) + key(8, 4)), false},
        // Lengths and truncation.
        WireCase{"length beyond the body", key(1, 2) + varint(10) + "abc", false},
        WireCase{"text running past its bundle", ld(1, key(14, 2) + varint(5) + "ab") + "cdefgh",
                 false},
        WireCase{"fixed64 cut short", in_bundle(key(7, 1) + kFourBytes), false},
        WireCase{"float cut short", in_param(key(4, 5) + "\x01\x02"), false},
        WireCase{"key cut short", "\x80", false},
        WireCase{"varint cut short", in_bundle(key(4, 0) + "\x80"), false},
        // Varints and keys.
        WireCase{"eleven-byte varint", in_bundle(key(4, 0) + repeat("\x80", 10) + "\x01"), false},
        WireCase{"tenth varint byte above 1", in_bundle(key(4, 0) + repeat("\xFF", 9) + "\x02"),
                 false},
        WireCase{"tenth varint byte of 1", in_bundle(key(4, 0) + repeat("\xFF", 9) + "\x01"), true},
        WireCase{"key wider than 32 bits", varint((1ull << 32) | 0x08) + varint(1), false},
        WireCase{"field number 0", std::string("\x00\x01", 2), false},
        WireCase{"wire type 6", key(2, 6) + varint(1), false},
        WireCase{"wire type 7", in_bundle(key(9, 7)), false},
        // Text.
        WireCase{"overlong UTF-8", in_bundle(ld(14, "\xC0\xAF")), false},
        WireCase{"UTF-16 surrogate", in_bundle(ld(14, "\xED\xA0\x80")), false},
        WireCase{"byte 0xFF", in_bundle(ld(9, "ok\xFF")), false},
        WireCase{"sequence cut off", in_bundle(ld(10, "\xE2\x82")), false},
        WireCase{"above U+10FFFF", in_bundle(ld(14, "\xF4\x90\x80\x80")), false},
        WireCase{"overlong three-byte form in a parameter", in_param(ld(2, "\xE0\x80\x80")), false},
        WireCase{"stray continuation byte in an event name", in_event(ld(2, "a\x80")), false},
        WireCase{"bad property value", in_bundle(ld(3, ld(3, "\xC3"))), false},
        WireCase{"largest code point", in_bundle(ld(14, "\xF4\x8F\xBF\xBF")), true},
        WireCase{"bad UTF-8 in a skipped field", in_bundle(ld(11, "\xFF")), true},
        // Groups.
        WireCase{"end-group at the top", key(5, 4), false},
        WireCase{"end-group in a parameter", in_param(key(9, 4)), false},
        WireCase{"end-group of another group", in_bundle(key(100, 3) + key(101, 4)), false},
        WireCase{"group ending outside its message", ld(1, key(100, 3)) + key(100, 4), false},
        WireCase{"group never ended", key(9, 3) + vint(1, 1), false},
        WireCase{
            "nested groups",
            in_bundle(key(100, 3) + key(2, 3) + vint(1, 5) + key(2, 4) + ld(3, "x") + key(100, 4)),
            true},
        WireCase{"100 nested groups", repeat(key(5, 3), 100) + repeat(key(5, 4), 100), true},
        WireCase{"101 nested groups", repeat(key(5, 3), 101) + repeat(key(5, 4), 101), false},
        // Depth budget: a parameter fits at most 48 Item levels below an event's parameter.
        WireCase{"parameter 48 item levels down", items_deep(48, ld(1, "leaf")), true},
        WireCase{"empty item 49 levels down", items_deep(48, ld(6, "")), true},
        WireCase{"parameter 49 item levels down", items_deep(49, ld(1, "leaf")), false},
        WireCase{"empty parameter 49 item levels down", items_deep(49, ""), false}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Lists are sized before they are filled; entries of the wrong wire type must not count, or
// a small body of them reserves room for a huge list before it is refused.
TEST(MeasurementBatch, AHostileBodyCannotReserveFarMoreThanItsOwnSize) {
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::string>>{
           // One good entry, then thousands with its number and another wire type.
           {"events as varints", in_bundle(ld(2, "") + repeat(vint(2, 1), 30000))},
           {"bundles as 32 bits", ld(1, "") + repeat(key(1, 5) + kFourBytes, 12000)},
           {"parameters as varints", in_event(ld(1, "") + repeat(vint(1, 1), 30000))}}) {
    SCOPED_TRACE(what);
    largest_allocation = 0;
    track_allocations = true;
    auto result = decode_measurement_batch(bytes);
    track_allocations = false;
    EXPECT_TRUE(std::holds_alternative<BatchError>(result));
    EXPECT_LT(largest_allocation.load(), bytes.size() * 4) << "for " << bytes.size() << " bytes";
  }
}

// Empty entries cost two bytes each and decode to tens or hundreds of bytes of JSON: past the
// output limit the decoder gives up (the hit then falls back to base64) instead of building it.
TEST(MeasurementBatch, ABatchDecodingPastItsOutputLimitIsRefusedInBoundedMemory) {
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"empty bundles", repeat(ld(1, ""), 400000)},
           {"empty events", in_bundle(repeat(ld(2, ""), 400000))},
           {"empty parameters", in_event(repeat(ld(1, ""), 400000))},
           {"escaped text", in_event(ld(2, std::string(3 << 20, '\x01')))}}) {
    SCOPED_TRACE(what);
    largest_allocation = 0;
    track_allocations = true;
    auto result = decode_measurement_batch(bytes);
    track_allocations = false;
    ASSERT_TRUE(std::holds_alternative<BatchError>(result));
    EXPECT_NE(std::get<BatchError>(result).description.find("more than"), std::string::npos);
    EXPECT_LT(largest_allocation.load(), std::size_t{40} << 20);
  }
  EXPECT_EQ(orvalis::proxy::batch_output_limit(0), std::size_t{64} << 10);
  EXPECT_EQ(orvalis::proxy::batch_output_limit(1000), (std::size_t{64} << 10) + 64000);
  EXPECT_EQ(orvalis::proxy::batch_output_limit(std::size_t{1} << 30), std::size_t{16} << 20);

  // Below the limit the same shapes still decode.
  auto few = decode_measurement_batch(repeat(ld(1, ""), 50));
  ASSERT_TRUE(std::holds_alternative<std::string>(few));
  EXPECT_GT(std::get<std::string>(few).size(), 50u * 500);
}

TEST(MeasurementBatch, ParsedTextViewsTheInputAndAnEmptyBodyIsAnEmptyBatch) {
  std::string bytes = in_event(ld(2, "screen_view"));
  auto parsed = orvalis::proxy::parse_measurement_batch(bytes);
  ASSERT_TRUE(std::holds_alternative<orvalis::proxy::Batch>(parsed));
  const auto& name = std::get<orvalis::proxy::Batch>(parsed).bundles.at(0).events.at(0).name;
  EXPECT_EQ(name, "screen_view");
  EXPECT_EQ(name.data(), bytes.data() + bytes.size() - name.size());

  auto empty = decode_measurement_batch({});
  ASSERT_TRUE(std::holds_alternative<std::string>(empty));
  EXPECT_EQ(std::get<std::string>(empty), "{\"bundles\":[]}");
}

}  // namespace
