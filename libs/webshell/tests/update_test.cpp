/*
 * Tests the updater's pieces one at a time, with no network or display: parsing a release
 * description for one platform, ordering semantic versions, and filling endpoint placeholders. It
 * also covers checking minisign keys and signatures made by the test signer, replacing the program
 * file in place, and the fixed dialog texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webshell/update.hpp>

#include <filesystem>
#include <fstream>

#include "support/minisign_signer.hpp"

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webshell::update;
using webshell::testing::Signer;

// The "linux-x86_64" entry under platforms supplies url and signature; unknown keys such as
// "extra" are ignored.
TEST(ReleaseDescription, ReadsThePlatformEntryOrTheTopLevel) {
  std::string error;
  auto r = parse_release(R"({"version":"1.3.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",
    "platforms":{"darwin-x86_64":{"url":"https://u/mac","signature":"S1"},
                 "linux-x86_64":{"url":"https://u/linux","signature":"S2"}},"extra":[1,2]})",
                         "linux-x86_64", &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->version, "1.3.0");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->pub_date, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r->url, "https://u/linux");
  EXPECT_EQ(r->signature, "S2");

  // Without platforms the top-level url and signature are used, and a missing notes field reads as
  // empty.
  r = parse_release(R"({"name":"2.0.0","url":"https://u/any","signature":"S"})", "linux-x86_64",
                    &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->version, "2.0.0") << "\"name\" stands in for \"version\"";
  EXPECT_EQ(r->notes, "");
  EXPECT_EQ(r->url, "https://u/any");
}

TEST(ReleaseDescription, RejectsWhatCannotBeInstalled) {
  // Each must fail with a message: not JSON, not an object, no version, a non-string version, no
  // signature, no entry for this platform, platforms not an object, and a platform entry without a
  // signature.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"notes":"no version","url":"u","signature":"s"})",
      R"({"version":1,"url":"u","signature":"s"})",
      R"({"version":"1.3.0","url":"u"})",
      R"({"version":"1.3.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"1.3.0","platforms":"linux-x86_64","url":"u","signature":"s"})",
      R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"u"}}})",
  };
  for (const char* json : bad) {
    std::string error;
    EXPECT_FALSE(parse_release(json, "linux-x86_64", &error)) << json;
    EXPECT_FALSE(error.empty()) << json;
  }
}

// Numeric parts compare as numbers (1.10.0 after 1.9.9) and a pre-release sorts before its
// release. Numeric identifiers sort before alphanumeric ones, and a longer identifier list wins
// when the rest is equal. Build metadata is ignored.
TEST(Versions, SemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.2.4", "1.2.4", 0},
      {"1.2.5", "1.2.4", 1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.4-beta.1", "1.2.4", -1},
      {"1.2.4-alpha", "1.2.4-beta", -1},
      {"1.2.4-alpha.2", "1.2.4-alpha.10", -1},
      {"1.2.4-alpha.1", "1.2.4-alpha", 1},
      {"1.2.4-1", "1.2.4-alpha", -1},
      {"1.2.4+build.7", "1.2.4", 0},
      {"1.3.0-rc.1", "1.2.4", 1},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result.
    EXPECT_EQ(*compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // Rejected are missing or extra parts, a "v" prefix, leading zeros, non-numeric parts, and an
  // empty pre-release, identifier or build part.
  for (const char* bad :
       {"", "1.2", "1.2.3.4", "v1.2.4", "01.2.4", "1.2.x", "1.2.4-", "1.2.4-a..b", "1.2.4+"})
    EXPECT_FALSE(compare_versions(bad, "1.2.4")) << bad;
}

TEST(Endpoint, PlaceholdersAreDecodedAndFilled) {
  EXPECT_EQ(
      expand_endpoint("https://updates.example/api/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                      "%7B%7Bcurrent_version%7D%7D",
                      "linux", "x86_64", "1.2.4"),
      "https://updates.example/api/updates/linux/x86_64/1.2.4");
  // Raw braces work too, a placeholder may repeat, and malformed percent escapes are left as they
  // are.
  EXPECT_EQ(expand_endpoint("http://h/{{arch}}-{{arch}}?v={{current_version}}&bad=%zz%4", "linux",
                            "aarch64", "1.0.0"),
            "http://h/aarch64-aarch64?v=1.0.0&bad=%zz%4");
}

TEST(Signature, OnlyTheSignersUntamperedFileVerifies) {
  Signer signer, stranger;
  const std::string program =
      "\x7f"
      "ELF a new program build";
  std::string error;
  auto key = parse_public_key(signer.public_key_setting(), &error);
  ASSERT_TRUE(key) << error;
  // The key file is 113 bytes: a 39-character header, 16 hex digits, a newline, 56 base64
  // characters for the 42 raw bytes and a newline. Its base64 is 38 groups of 4, giving 152
  // characters.
  EXPECT_EQ(signer.public_key_setting().size(), 152u) << "the setting's usual length";

  EXPECT_TRUE(verify_signature(program, signer.sign(program), *key, &error)) << error;
  EXPECT_TRUE(verify_signature(program, signer.sign(program, "c", false), *key, &error))
      << "legacy: " << error;

  // A key with the signer's id but other key material: the forged signature must fail.
  Signer forger = stranger;
  forger.key_id = signer.key_id;
  struct Case {
    const char* what;
    std::string data, signature;
  } cases[] = {
      {"tampered file", program + "!", signer.sign(program)},
      {"other key", program, stranger.sign(program)},
      {"forged key id", program, forger.sign(program)},
      {"not base64", program, "***"},
      {"empty", program, ""},
      {"garbage file", program, webshell::testing::base64("untrusted comment: x\nAAAA\n")},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_FALSE(verify_signature(c.data, c.signature, *key, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(Signature, TheTrustedCommentIsCoveredToo) {
  Signer signer;
  auto key = parse_public_key(signer.public_key_setting(), nullptr);
  ASSERT_TRUE(key);
  const std::string data = "release";
  // Swap in the trusted comment of another signature of the same data.
  auto decode = [](const std::string& b64) {
    std::string out;
    std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int val = 0, bits = -8;
    for (char c : b64) {
      auto p = table.find(c);
      if (p == std::string::npos) continue;
      val = (val << 6) + static_cast<int>(p);
      bits += 6;
      if (bits >= 0) {
        out += static_cast<char>((val >> bits) & 0xff);
        bits -= 8;
      }
    }
    return out;
  };
  std::string file = decode(signer.sign(data, "timestamp:1"));
  auto pos = file.find("timestamp:1");
  // The replacement has the same length, so only the trusted comment changes and the global
  // signature no longer matches it.
  file.replace(pos, 11, "timestamp:2");
  std::string error;
  EXPECT_FALSE(verify_signature(data, webshell::testing::base64(file), *key, &error));
  EXPECT_NE(error.find("trusted comment"), std::string::npos) << error;
}

TEST(Signature, KeySettingMustBeAMinisignKeyFile) {
  std::string error;
  // An empty value, text that is not base64, base64 of text with no key file shape, and a key line
  // whose decoded bytes are far too short.
  for (std::string bad :
       {std::string(""), std::string("not base64!"), webshell::testing::base64("just text"),
        webshell::testing::base64("untrusted comment: k\n" + webshell::testing::base64("short") +
                                  "\n")}) {
    EXPECT_FALSE(parse_public_key(bad, &error)) << bad;
  }
}

struct TempDir {
  // Named by process id so concurrently running test processes use separate directories.
  fs::path path = fs::temp_directory_path() / ("webshell-install-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Install, ReplacesTheProgramFileInOneStepKeepingItsMode) {
  TempDir dir;
  fs::path program = dir.path / "orvalis";
  std::ofstream(program) << "old build";
  ::chmod(program.c_str(), 0750);
  std::string error;
  // The contents include a NUL, so they must be written as raw bytes of the given length.
  ASSERT_TRUE(install_file(program.string(), std::string("new\0build", 9), &error)) << error;
  EXPECT_EQ(webshell::testing::read_file(program), std::string("new\0build", 9));
  struct stat st {};
  ::stat(program.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
      << "no temporary file left";

  // A target whose directory does not exist fails with a message instead of creating the
  // directory.
  EXPECT_FALSE(install_file((dir.path / "missing" / "orvalis").string(), "x", &error));
  EXPECT_FALSE(error.empty());
}

TEST(Dialogs, TextsOfTheQuestions) {
  EXPECT_EQ(question_title("Orvalis"), "A new version of Orvalis is available! ");
  EXPECT_EQ(
      question_text("Orvalis", "1.3.0", "1.2.4", "Faster hits.\nFewer bugs."),
      "Orvalis 1.3.0 is now available -- you have 1.2.4.\n\nWould you like to install it now?\n\n"
      "Release Notes:\nFaster hits.\nFewer bugs.");
  EXPECT_EQ(restart_title, "Ready to Restart");
  EXPECT_EQ(restart_text,
            "The installation was successful, do you want to restart the application now?");
}

}  // namespace
