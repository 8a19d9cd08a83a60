// Bodies stream through: a 1 GiB request and a 1 GiB response pass with memory that does not
// grow with them.
#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

constexpr long long gib = 1LL << 30;
constexpr long growth_limit_kib = 64 * 1024;

TEST(LargeBodies, OneGibibyteEachWayWithFlatMemory) {
  test::Runtime rt(4);
  test::Origin origin;
  test::Proxy proxy(rt);
  // Warm up, so the measured growth is the bodies' alone.
  ASSERT_EQ(test::curl(proxy.port(), {origin.url("/stream?n=1000000")}).status, 0);
  long before = test::peak_rss_kib();

  auto up = test::run_process({"sh", "-c",
                               "head -c " + std::to_string(gib) +
                                   " /dev/zero | curl -sS --max-time 120 -x http://127.0.0.1:" +
                                   std::to_string(proxy.port()) + " -H 'Expect:' -T - -X POST " +
                                   origin.url("/count")});
  ASSERT_EQ(up.status, 0) << up.err;
  auto counted = nlohmann::json::parse(up.out);
  EXPECT_EQ(counted["length"], gib);
  EXPECT_EQ(counted["nonzero_chunks"], 0);

  auto down =
      test::curl(proxy.port(), {"--max-time", "120", "-o", "/dev/null", "-w", "%{size_download}",
                                origin.url("/stream?n=" + std::to_string(gib))});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, std::to_string(gib));

  EXPECT_LT(test::peak_rss_kib() - before, growth_limit_kib);
}

}  // namespace
