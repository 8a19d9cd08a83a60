#pragma once
// The interface files compiled into the program: brotli-compressed at build time, looked up by
// path, each decompressed once on first use and kept.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace webshell {

struct EmbeddedFile {
  std::string_view path;      // "/index.html"
  std::size_t offset;         // into the blob
  std::size_t size;           // compressed size
  std::size_t original_size;  // decompressed size
};

struct Asset {
  std::string path;  // the file that answered
  std::string content_type;
  std::shared_ptr<const std::string> bytes;
};

class AssetTable {
 public:
  AssetTable(std::span<const EmbeddedFile> files, const unsigned char* blob);
  ~AssetTable();
  AssetTable(const AssetTable&) = delete;
  AssetTable& operator=(const AssetTable&) = delete;

  std::size_t size() const;
  // The file stored under exactly this path; nullopt when there is none or it does not decompress.
  std::optional<Asset> get(std::string_view path) const;
  // What the web view gets for a request path: the file, else path + ".html" (the miss noted on
  // standard error), else "/index.html".
  std::optional<Asset> resolve(std::string_view request_path) const;

 private:
  struct Entry;
  std::unique_ptr<Entry[]> entries_;
  std::size_t count_;
  const unsigned char* blob_;
};

// Content type for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace webshell
