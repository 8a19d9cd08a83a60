// Release description, version order, minisign check and installation of a downloaded program.
#include "webshell/update.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace webshell::update {

namespace {

// Stores the message only when the caller asked for one and always returns false, so checks can
// end with return fail(...).
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::optional<std::string> string_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Decodes standard base64 while skipping spaces, CR, LF and tabs. Returns nullopt when libsodium
// cannot start or the text is not valid base64; the buffer is sized from the input and then shrunk
// to the decoded length.
std::optional<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on LF and strips a trailing CR. Text ending in a newline gives no empty last line, while
// two newlines in a row give an empty line between them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// core holds the three numbers; pre holds pre-release identifiers as views into the parsed text,
// so a Version must not outlive that text.
struct Version {
  unsigned long long core[3]{};
  std::vector<std::string_view> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool parse_number(std::string_view s, unsigned long long& out) {
  // Rejects empty text, non-digits, leading zeros such as 07, and values that overflow unsigned
  // long long.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::optional<Version> parse_version(std::string_view s) {
  Version v;
  // Build metadata after the + is dropped but must not be empty. Only then is the pre-release
  // after the first - split off, so in 1.0.0-rc.1+b-2 the hyphen in b-2 is ignored.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto build = s.substr(plus + 1);
    if (build.empty()) return std::nullopt;
    s = s.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    if (!parse_number(s.substr(0, dot), v.core[i])) return std::nullopt;
    s = i < 2 ? s.substr(dot + 1) : std::string_view{};
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    // Each pre-release identifier must be a non-empty run of ASCII letters, digits or hyphens. An
    // empty identifier, as in rc..1 or a trailing dot, fails.
    if (id.empty() ||
        id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            std::string_view::npos)
      return std::nullopt;
    if (numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    v.pre.push_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Numeric identifiers compare by value, done by length and then text since parsing forbids leading
// zeros, so 9 is below 10. A numeric identifier ranks below an alphanumeric one, and two
// alphanumeric ones compare by bytes.
int compare_identifiers(std::string_view a, std::string_view b) {
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Value of one hex digit, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The version comes from version, or else from name. With a platforms object, url and signature
// are read from the entry for the given platform, which must exist; without one, they come from
// the top level. notes and pub_date default to empty.
std::optional<Release> parse_release(std::string_view json, std::string_view platform,
                                     std::string* error) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    fail(error, "the release description is not a JSON object");
    return std::nullopt;
  }
  Release r;
  auto version = string_field(doc, "version");
  if (!version) version = string_field(doc, "name");
  if (!version) {
    fail(error, "the release description has no version");
    return std::nullopt;
  }
  r.version = *version;
  r.notes = string_field(doc, "notes").value_or("");
  r.pub_date = string_field(doc, "pub_date").value_or("");
  const nlohmann::json* source = &doc;
  if (auto it = doc.find("platforms"); it != doc.end()) {
    if (!it->is_object()) {
      fail(error, "the release description's platforms is not an object");
      return std::nullopt;
    }
    auto entry = it->find(std::string(platform));
    if (entry == it->end() || !entry->is_object()) {
      fail(error, "the release has nothing for " + std::string(platform));
      return std::nullopt;
    }
    source = &*entry;
  }
  auto url = string_field(*source, "url");
  auto signature = string_field(*source, "signature");
  if (!url || !signature) {
    fail(error, "the release description lacks url or signature");
    return std::nullopt;
  }
  r.url = *url;
  r.signature = *signature;
  return r;
}

// Returns nullopt when either side does not parse. For example, 1.2.0-alpha.2 against
// 1.2.0-alpha.10 has equal cores and equal alpha, then 2 below 10, giving -1. 1.0.0-rc.1 against
// 1.0.0 gives -1 because only the left has a pre-release.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release ranks below its release.
  if (va->pre.empty() || vb->pre.empty())
    return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
  // When all shared identifiers are equal, the shorter list ranks lower, so alpha is below
  // alpha.1.
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_identifiers(va->pre[i], vb->pre[i])) return c;
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// Percent escapes are decoded first, so an encoded placeholder is filled too. Each placeholder is
// then replaced, with the search resuming after the inserted value so a value containing a
// placeholder is not expanded again; ?arch={{arch}} on x86_64 becomes ?arch=x86_64.
std::string expand_endpoint(std::string_view endpoint, std::string_view target,
                            std::string_view arch, std::string_view current_version) {
  std::string decoded;
  for (std::size_t i = 0; i < endpoint.size(); ++i) {
    if (endpoint[i] == '%' && i + 2 < endpoint.size() && hex_value(endpoint[i + 1]) >= 0 &&
        hex_value(endpoint[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(endpoint[i + 1]) * 16 + hex_value(endpoint[i + 2]));
      i += 2;
    } else {
      decoded += endpoint[i];
    }
  }
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
  for (const auto& [key, value] : fills)
    for (auto pos = decoded.find(key); pos != std::string::npos;
         pos = decoded.find(key, pos + value.size()))
      decoded.replace(pos, key.size(), value);
  return decoded;
}

// The setting is the base64 of a minisign key file. Its second line is the base64 of 42 bytes,
// copied out by offset: a two-byte algorithm Ed, an 8-byte key id, then the 32-byte Ed25519 public
// key.
std::optional<PublicKey> parse_public_key(std::string_view setting, std::string* error) {
  auto file = base64_decode(setting);
  if (!file) {
    fail(error, "the updater's public key is not base64");
    return std::nullopt;
  }
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    fail(error, "the updater's public key is not a minisign key file");
    return std::nullopt;
  }
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    fail(error, "the updater's public key is not an Ed25519 minisign key");
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

bool verify_signature(std::string_view data, std::string_view signature_b64, const PublicKey& key,
                      std::string* error) {
  auto file = base64_decode(signature_b64);
  if (!file) return fail(error, "the signature is not base64");
  auto lines = lines_of(*file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(trusted_prefix))
    return fail(error, "the signature is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail(error, "the signature is not a minisign signature file");
  // The signature line decodes to 74 bytes: algorithm, 8-byte key id and 64-byte signature. ED
  // means it signs a 64-byte BLAKE2b hash of the data; Ed means it signs the data itself.
  bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0)
    return fail(error, "the signature uses an unknown algorithm");
  // A key id mismatch is reported before any cryptographic check.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail(error, "the signature was made with another key");

  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_len = data.size();
  if (prehashed) {
    crypto_generichash(digest, sizeof digest, message, message_len, nullptr, 0);
    message = digest;
    message_len = sizeof digest;
  }
  if (crypto_sign_verify_detached(sig_bytes, message, message_len, key.key.data()) != 0)
    return fail(error, "the signature does not match the file");

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so an
  // altered comment fails even when the file signature matches.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), 64);
  signed_comment += lines[2].substr(trusted_prefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail(error, "the signature's trusted comment does not match");
  return true;
}

// Writes the data to a hidden temporary file in the target's directory, gives it the target's
// current permission bits (0755 for a new file), syncs it and renames it over the target. The
// target is thus replaced whole or not at all.
bool install_file(const std::string& target, std::string_view data, std::string* error) {
  namespace fs = std::filesystem;
  fs::path path(target);
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0)
    return fail(error, "cannot create a file beside " + target + ": " + std::strerror(errno));
  // Closes and removes the temporary file, so no partial file is left beside the target.
  auto give_up = [&](const char* what) {
    std::string message = std::string(what) + " " + tmp + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(error, message);
  };
  // Retries on EINTR and resumes after short writes; a zero-byte write counts as failure so the
  // loop cannot spin.
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up("cannot write");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return give_up("cannot finish");
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string message = "cannot replace " + target + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(error, message);
  }
  // Syncing the directory makes the rename durable; failing to open it is not reported, since the
  // file is already in place.
  int dir =
      ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::string question_title(std::string_view product) {
  return "A new version of " + std::string(product) + " is available! ";
}

std::string question_text(std::string_view product, std::string_view new_version,
                          std::string_view current_version, std::string_view notes) {
  return std::string(product) + " " + std::string(new_version) + " is now available -- you have " +
         std::string(current_version) +
         ".\n\nWould you like to install it now?\n\nRelease Notes:\n" + std::string(notes);
}

std::string_view target_name() { return "linux"; }

// Chosen at compile time from the compiler's architecture macros; any other target gives unknown.
std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

}  // namespace webshell::update
