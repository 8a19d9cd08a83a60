/*
 * Serves files embedded as Brotli-compressed slices of one blob, found by path and decompressed on
 * first use. The constructor sorts a copy of the file list by path so get can binary-search it.
 * Each entry decompresses at most once, even across threads, and keeps its bytes in a shared
 * string that every returned Asset points at. resolve adds fallbacks on top of get, and
 * content_type_for picks the MIME type from the file name.
 */
#include "webshell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace webshell {

struct AssetTable::Entry {
  EmbeddedFile file;
  // once runs the decode a single time per entry; because bytes stays null after a failure, later
  // calls return nullopt without retrying or logging again.
  mutable std::once_flag once;
  mutable std::shared_ptr<const std::string> bytes;  // null when the data is corrupt
};

AssetTable::AssetTable(std::span<const EmbeddedFile> files, const unsigned char* blob)
    : entries_(std::make_unique<Entry[]>(files.size())), count_(files.size()), blob_(blob) {
  std::vector<EmbeddedFile> sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < sorted.size(); ++i) entries_[i].file = sorted[i];
}

AssetTable::~AssetTable() = default;

std::size_t AssetTable::size() const { return count_; }

std::optional<Asset> AssetTable::get(std::string_view path) const {
  const Entry* begin = entries_.get();
  const Entry* end = begin + count_;
  // Entries are in path order, so lower_bound finds the first entry whose path is not below the
  // request; anything but an exact match means the file is absent.
  const Entry* it = std::lower_bound(
      begin, end, path, [](const Entry& e, std::string_view p) { return e.file.path < p; });
  if (it == end || it->file.path != path) return std::nullopt;
  std::call_once(it->once, [&] {
    auto out = std::make_shared<std::string>(it->file.original_size, '\0');
    std::size_t decoded = out->size();
    auto rc = BrotliDecoderDecompress(it->file.size, blob_ + it->file.offset, &decoded,
                                      reinterpret_cast<std::uint8_t*>(out->data()));
    // Both the decoder result and the produced length must match the recorded original size; a
    // short output counts as corrupt.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS && decoded == it->file.original_size) {
      it->bytes = std::move(out);
    } else {
      std::fprintf(stderr, "embedded file %.*s does not decompress\n",
                   static_cast<int>(path.size()), path.data());
    }
  });
  if (!it->bytes) return std::nullopt;
  return Asset{std::string(path), std::string(content_type_for(path)), it->bytes};
}

// Tries the exact path, then the path with .html appended, then /index.html. For example, /about
// falls to /about.html, and an unknown /x/y ends at /index.html if that exists.
std::optional<Asset> AssetTable::resolve(std::string_view request_path) const {
  if (auto a = get(request_path)) return a;
  std::string html = std::string(request_path) + ".html";
  std::fprintf(stderr, "embedded file %.*s not found, trying %s\n",
               static_cast<int>(request_path.size()), request_path.data(), html.c_str());
  if (auto a = get(html)) return a;
  return get("/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},        {".mp4", "video/mp4"},
      {".webm", "video/webm"},      {".txt", "text/plain"},
      {".xml", "application/xml"},  {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // Only the last path segment is examined, and a leading dot marks a hidden name, not an
  // extension. So /a.b/c and /.env give octet-stream, while /img/Logo.PNG lowercases to .png and
  // gives image/png.
  if (dot != std::string_view::npos && dot != 0) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : types)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace webshell
