// Batch decoding of a realistic ~100 KB upload: our parse, our parse plus JSON, and libprotobuf
// parsing the same bytes into its generated classes.
#include "proxy/measurement_batch.hpp"

#include "measurement_batch.pb.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>

namespace {

// Events as an app's analytics SDK sends them: screen views, engagement, purchases with items.
std::string realistic_batch() {
  fixture::Batch batch;
  // A fixed seed and unsigned 32-bit arithmetic make every run build the same bytes; the first
  // next() is 12345 * 1664525 + 1013904223 mod 2^32 = 87628868.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  int bundle_index = 0;
  // The size is measured before each bundle is added, so the batch ends a little above 102400
  // bytes: the last bundle added is the one that crosses the mark.
  while (batch.ByteSizeLong() < 100 * 1024) {
    fixture::Bundle* b = batch.add_bundles();
    b->set_protocol_version(1);
    b->set_platform("ios");
    b->set_os_version("17.5.1");
    b->set_device_model("iPhone15,2");
    b->set_time_zone_offset_minutes(120);
    b->set_app_id("com.example.shop");
    b->set_app_version("4.2.0");
    b->set_gmp_version(110000);
    b->set_uploading_gmp_version(110000);
    b->set_app_instance_id("9F3C2B1A0D4E4F5A8B7C6D5E4F3A2B1C");
    b->set_bundle_sequential_index(static_cast<std::uint32_t>(bundle_index++));
    b->set_gmp_app_id("1:123456789012:ios:0a1b2c3d4e5f6a7b");
    // Of the bundle fields, only the upload time varies, by 0 to 99999 ms.
    b->set_upload_timestamp_millis(1718000000000 + next() % 100000);
    b->set_start_timestamp_millis(1717999000000);
    b->set_end_timestamp_millis(1718000000000);
    b->set_firebase_instance_id("eXaMpLeFiD0123456789ab");
    b->set_consent_signals("G111");
    for (const char* name : {"first_open_time", "ga_session_id", "ga_session_number", "_npa",
                             "lifetime_user_engagement", "user_tier"}) {
      fixture::Property* p = b->add_user_properties();
      p->set_name(name);
      p->set_set_timestamp_millis(1717000000000 + next() % 1000000);
      // The low bit picks the value type, and the int branch calls next() once more, so any change
      // to the number or order of next() calls changes every value after it.
      if (next() & 1)
        p->set_int_value(next());
      else
        p->set_string_value("gold");
    }
    for (int e = 0; e < 40; ++e) {
      fixture::Event* ev = b->add_events();
      static const char* const names[] = {"screen_view", "user_engagement", "select_content",
                                          "view_item",   "add_to_cart",     "purchase"};
      // kind is 0 to 5; kinds 3 to 5 (view_item, add_to_cart, purchase) also get currency, value
      // and three items below.
      int kind = static_cast<int>(next() % 6);
      ev->set_name(names[kind]);
      ev->set_timestamp_millis(1717999000000 + e * 1000);
      // Events sit one second apart, and each one's previous time is 500 ms before its own.
      ev->set_previous_timestamp_millis(1717999000000 + e * 1000 - 500);
      auto add = [&](const char* n) {
        fixture::Parameter* p = ev->add_parameters();
        p->set_name(n);
        return p;
      };
      add("_o")->set_string_value("auto");
      add("ga_session_id")->set_int_value(1717999000);
      add("ga_session_number")->set_int_value(next() % 100);
      add("engagement_time_msec")->set_int_value(next() % 60000);
      add("firebase_screen_class")->set_string_value("ProductDetailViewController");
      add("firebase_screen_id")->set_int_value(next());
      add("firebase_event_origin")->set_string_value("app");
      if (kind >= 3) {
        add("currency")->set_string_value("EUR");
        // Cents divided by 100 give values from 0.00 to 999.99.
        add("value")->set_double_value((next() % 100000) / 100.0);
        fixture::Parameter* items = add("items");
        for (int i = 0; i < 3; ++i) {
          fixture::Item* item = items->add_items();
          auto item_param = [&](const char* n) {
            fixture::Parameter* p = item->add_parameters();
            p->set_name(n);
            return p;
          };
          // Item ids run from SKU_0 to SKU_9999, and quantities below from 1 to 3.
          item_param("item_id")->set_string_value("SKU_" + std::to_string(next() % 10000));
          item_param("item_name")->set_string_value("Stan and Friends Tee");
          item_param("item_category")->set_string_value("Apparel");
          item_param("price")->set_double_value((next() % 10000) / 100.0);
          item_param("quantity")->set_int_value(1 + next() % 3);
          item_param("discount")->set_float_value(0.1f);
        }
      }
    }
  }
  return batch.SerializeAsString();
}

const std::string& bytes() {
  // Built on the first call and then kept, so every benchmark parses the very same bytes.
  static const std::string b = realistic_batch();
  return b;
}

void BM_OursParse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = orvalis::proxy::parse_measurement_batch(bytes());
    // A parse that does not yield a Batch marks the benchmark as failed with "malformed".
    if (!std::holds_alternative<orvalis::proxy::Batch>(parsed)) state.SkipWithError("malformed");
    // Keeps the result observable, so the parse is not optimised away.
    benchmark::DoNotOptimize(parsed);
  }
  // Throughput counts input bytes (iterations times batch size), so all four benchmarks report on
  // the same scale.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_OursParse);

void BM_OursParseAndJson(benchmark::State& state) {
  std::size_t json_size = 0;
  for (auto _ : state) {
    auto json = orvalis::proxy::decode_measurement_batch(bytes());
    if (!std::holds_alternative<std::string>(json)) state.SkipWithError("malformed");
    // Only the last iteration's JSON size outlives the loop, and it is reported as the json_bytes
    // counter.
    json_size = std::get<std::string>(json).size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
  state.counters["json_bytes"] = static_cast<double>(json_size);
}
BENCHMARK(BM_OursParseAndJson);

// A fresh message per batch, as one decode per captured upload would do.
void BM_LibprotobufParse(benchmark::State& state) {
  for (auto _ : state) {
    // Constructed inside the loop, so each iteration pays for building and freeing the message
    // tree.
    fixture::Batch batch;
    if (!batch.ParseFromString(bytes())) state.SkipWithError("libprotobuf rejected the batch");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
  // Reports the input size alongside the timing.
  state.counters["batch_bytes"] = static_cast<double>(bytes().size());
}
BENCHMARK(BM_LibprotobufParse);

// libprotobuf at its best: one message reused, so its strings and lists keep their memory.
void BM_LibprotobufParseReused(benchmark::State& state) {
  // Declared outside the loop, so each parse reuses the same message.
  fixture::Batch batch;
  for (auto _ : state) {
    if (!batch.ParseFromString(bytes())) state.SkipWithError("libprotobuf rejected the batch");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(BM_LibprotobufParseReused);

}  // namespace
