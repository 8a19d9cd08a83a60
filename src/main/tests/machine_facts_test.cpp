/*
 * Tests three things: parsing a platform UUID out of an ioreg-style report, the report built from
 * firmware and machine-id files when there is no ioreg, and get_machine_id, whose use of ioreg
 * depends on PATH. Fixture directories hold the files and ioreg programs that answer, print
 * nothing, or fail.
 */
#include "machine_facts.hpp"
#include "commands.hpp"
#include "support/run_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvalis {
namespace {

const std::string kFixtures = std::string(ORVALIS_TEST_DIR) + "/fixtures";

// PATH decides whether the machine has an ioreg.
class ScopedPath {
 public:
  // Saves PATH and restores it on destruction. An unset PATH comes back as an empty one rather
  // than unset.
  explicit ScopedPath(const std::string& path)
      : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(PlatformUuid, ReadsTheFirstMatchingLine) {
  struct Case {
    const char* label;
    std::string report;
    std::optional<std::string> uuid;
  };
  // The rules these cases pin down are as follows. The key is matched as a case-sensitive prefix,
  // so "IOPlatformUUIDExtra" matches but "IOPlatformuuid" does not. The value is the text after
  // the last "=", so "a=b" gives "b". White space, Unicode spaces included, and quotes are trimmed
  // from both ends, while inner ones stay. Each invalid byte sequence becomes U+FFFD: the lone
  // \xFF gives one, and the cut-off \xE2\x82 gives another.
  const Case cases[] = {
      {"usual form",
       "+-o Board\n    {\n      \"IOPlatformUUID\" = \"9A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\n    "
       "}\n",
       "9A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},
      {"spaces, tabs and quotes around, inside kept",
       " \t\"IOPlatformUUID\" =\t \" \"A B\"\t\" \r\n", "A B"},
      {"longer key matches, only the first line counts",
       "\"IOPlatformUUIDExtra\" = \"first\"\n\"IOPlatformUUID\" = \"second\"\n", "first"},
      {"text after the last =", "\"IOPlatformUUID\" = \"a=b\"\n", "b"},
      {"no = takes the whole line", "  IOPlatformUUID  \n", "IOPlatformUUID"},
      {"Unicode white space", "\"IOPlatformUUID\" =\xC2\xA0\"X-1\"\xE3\x80\x80\n", "X-1"},
      {"invalid UTF-8 reads as U+FFFD",
       "\"IOPlatformUUID\" = \"AB\xFF\xE2\x82"
       "CD\"",
       "AB\xEF\xBF\xBD\xEF\xBF\xBD"
       "CD"},
      {"last line without newline", "x\n\"IOPlatformUUID\" = \"Z\"", "Z"},
      {"no matching line", "\"IOPlatformSerialNumber\" = \"C02\"\n\"IOPlatformuuid\" = \"no\"\n",
       std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_platform_uuid(c.report), c.uuid);
  }
}

TEST(PlatformUuid, OwnReportFromFirmwareThenMachineId) {
  const std::string dir = kFixtures + "/machine_id/";
  struct Case {
    const char* label;
    std::string firmware;
    std::string machine_id;
    std::optional<std::string> uuid;
  };
  const Case cases[] = {
      {"firmware UUID, upper case", "product_uuid", "machine-id",
       "4C4C4544-0031-3510-8052-B4C04F4E3732"},
      {"unreadable firmware UUID: machine id in UUID form", "missing", "machine-id",
       "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"firmware placeholder text is no UUID", "product_uuid_placeholder", "machine-id",
       "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"malformed machine id", "missing", "machine-id_short", std::nullopt},
      {"neither", "missing", "missing", std::nullopt},
  };
  // The fixture directory has no ioreg, so read_machine_id must fall back to the files.
  ScopedPath no_ioreg(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlatformIdFiles files{dir + c.firmware, dir + c.machine_id};
    // The report built from the files must parse to the same UUID that read_machine_id returns,
    // and a miss must carry kNoPlatformUuid as its error.
    EXPECT_EQ(parse_platform_uuid(platform_expert_report_from(files)), c.uuid);
    MachineId id = read_machine_id(files);
    EXPECT_EQ(id.id, c.uuid);
    if (!c.uuid) {
      EXPECT_EQ(id.error, kNoPlatformUuid);
    }
  }
}

TEST(PlatformUuid, CommandAsksIoregWhereThereIsOne) {
  {
    ScopedPath path(kFixtures + "/ioreg/answers");
    CommandResult r = testing::run_command(get_machine_id);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value_json, "\"9A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"");
  }
  {
    ScopedPath path(kFixtures + "/ioreg/silent");
    CommandResult r = testing::run_command(get_machine_id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kNoPlatformUuid);
  }
  {
    ScopedPath path(kFixtures + "/ioreg/broken");
    CommandResult r = testing::run_command(get_machine_id);
    EXPECT_FALSE(r.ok);
    // rfind with position 0 only checks whether the error starts with that text.
    EXPECT_EQ(r.error.rfind("Failed to run ioreg: ", 0), 0u) << r.error;
  }
}

}  // namespace
}  // namespace orvalis
