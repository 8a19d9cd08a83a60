/*
 * Checks the embedded asset table against the fixture tree on disk. Each file must come back
 * unchanged under its slash-prefixed relative path. Requests resolve to the file itself, to the
 * path plus ".html", or to the entry page. Decompressed bytes are shared between lookups, corrupt
 * data counts as absent, and content types follow the extension.
 */
#include <gtest/gtest.h>
#include <webshell/assets.hpp>

#include <filesystem>

namespace webshell {
const AssetTable& test_assets();
}

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
// Keys are formed relative to this root, so "fixtures/assets/a/b.js" on disk is looked up as
// "/a/b.js".
const fs::path fixture = fs::path(ORVALIS_TEST_DIR) / "fixtures" / "assets";

TEST(EmbeddedFiles, EveryFileComesBackByteForByte) {
  const auto& table = webshell::test_assets();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fixture)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(e.path(), fixture).generic_string();
    auto asset = table.get(key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(*asset->bytes, webshell::testing::read_file(e.path())) << key;
  }
  // Counting only regular files and comparing with size() also catches entries the table has that
  // the directory lacks.
  EXPECT_EQ(table.size(), files);
  EXPECT_TRUE(table.get("/.DS_Store")) << "hidden files are embedded too";
}

TEST(EmbeddedFiles, ResolvesLikeTheWebViewExpects) {
  const auto& table = webshell::test_assets();
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},   // path + ".html"
      {"/splash", "/index.html"},  // no such file: the interface's entry
      {"/", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/Index.html", "/index.html"},  // lookup is case-sensitive, so this falls back
  };
  for (const auto& c : cases) {
    auto asset = table.resolve(c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
    EXPECT_EQ(*asset->bytes, *table.get(c.served)->bytes) << c.request;
  }
}

TEST(EmbeddedFiles, DecompressesOnceAndKeepsTheResult) {
  const auto& table = webshell::test_assets();
  auto first = table.get("/fonts/nunito.woff2");
  auto second = table.get("/fonts/nunito.woff2");
  ASSERT_TRUE(first && second);
  // The same pointer from two lookups shows the decompressed bytes are kept and shared, not
  // rebuilt on each call.
  EXPECT_EQ(first->bytes.get(), second->bytes.get());
}

TEST(EmbeddedFiles, CorruptDataIsAMissNotACrash) {
  static const unsigned char blob[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0x02, 0x03};
  // A single entry over eight bytes that do not decompress, so get returns nothing and resolve's
  // fallback to the entry page finds nothing either.
  const webshell::EmbeddedFile files[] = {{"/index.html", 0, sizeof blob, 100}};
  webshell::AssetTable table(files, blob);
  EXPECT_FALSE(table.get("/index.html"));
  EXPECT_FALSE(table.resolve("/splash"));
  // An empty table has no entry page, so resolve has nothing to fall back to.
  webshell::AssetTable empty({}, nullptr);
  EXPECT_FALSE(empty.resolve("/index.html"));
}

TEST(EmbeddedFiles, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-4f2a.js", "text/javascript"},
      {"/assets/a.CSS", "text/css"},
      {"/logo.svg", "image/svg+xml"},
      {"/connect.png", "image/png"},
      {"/splash_loader.jpg", "image/jpeg"},
      {"/doh.mp3", "audio/mpeg"},
      {"/fonts/NunitoSans.woff2", "font/woff2"},
      {"/.DS_Store", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/a.b/noext", "application/octet-stream"},
      {"/app.js.map", "application/json"},
  };
  // The extension is matched regardless of case (".CSS"), and only the last name's final dot
  // counts: "/a.b/noext" has none, and "app.js.map" is judged by ".map".
  for (const auto& c : cases) EXPECT_EQ(webshell::content_type_for(c.path), c.type) << c.path;
}

}  // namespace
