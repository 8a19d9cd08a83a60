/*
 * Creates the proxy's certificate authority on first use and reads it back afterwards.
 * generate_ca_material builds an EC P-256 key and a self-signed version 3 CA certificate with a
 * random serial, and returns both as PEM text held in memory. load_or_create_ca_material generates
 * a new CA only when the ca folder is missing. It writes the files into a temporary folder and
 * renames that folder into place. If it loses that rename to another process, it reads the
 * winner's files instead.
 */
#include "proxy/ca_material.hpp"

#include <kestrine/openssl_owned.hpp>
#include <orvalis/settings.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvalis::proxy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyFile = "key.pem";
constexpr const char* kCertFile = "cert.pem";
// Ten years of 365 days: 10 × 365 × 24 × 3600 = 315,360,000 seconds, which fits in a 32-bit long.
constexpr long kCaValiditySeconds = 10L * 365 * 24 * 3600;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
// strerror(errno) is read here, so errno must still hold the failing call's code; write_file
// restores it after close for this reason.
[[noreturn]] void fail_errno(const std::string& what, const fs::path& path) {
  fail(what + " " + path.string() + ": " + std::strerror(errno));
}

using kestrine::BnPtr;
using kestrine::PkeyPtr;
using kestrine::X509Ptr;
using BioPtr = kestrine::Owned<BIO, BIO_free_all>;
using ExtPtr = kestrine::Owned<X509_EXTENSION, X509_EXTENSION_free>;

// The string copies the memory BIO's bytes because the BIO is freed right after the caller
// returns.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
  // Passing the string type itself (not an MBSTRING_ flag) keeps every attribute a UTF8String,
  // countryName included.
  if (!X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0))
    fail("cannot build the CA subject");
}

// The certificate is passed as both issuer and subject because it signs itself. The nodb context
// means the value string cannot refer to configuration sections.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail("cannot add a CA certificate extension");
}

// Parent folders that do not exist yet are made for the user alone.
void make_private_dirs(const fs::path& dir) {
  // Builds the path one component at a time, so "/a/b" tries "/", then "/a", then "/a/b". EEXIST
  // is ignored, so folders that already exist keep their own mode.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      fail_errno("cannot create", partial);
  }
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // The folder from mkdtemp is new, so O_EXCL only refuses a name that appeared meanwhile. The
  // fchmod that follows sets the exact mode, because open's mode is narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail_errno("cannot create", path);
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  // Short writes continue from `done` and EINTR retries. A write that returns 0 counts as failure,
  // so the loop cannot spin forever.
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close may change errno, so it is saved and restored so that the reported error is the one from
  // write or fsync.
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) fail_errno("cannot write", path);
}

// Syncing the directory makes its new entries durable. A directory that cannot be opened is
// skipped without an error.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// There is no error check: a missing or unreadable file yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

fs::path default_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored. When HOME is unset or empty, the passwd entry is used
  // instead.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "orvalis";
  const char* home = std::getenv("HOME");
  std::string home_dir = home && home[0] ? home : "";
  if (home_dir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
  }
  return fs::path(home_dir) / ".config" / "orvalis";
}

CaMaterial generate_ca_material() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate the CA key");

  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
    fail("cannot build the CA certificate");

  // The top bit is cleared so the DER INTEGER is positive without a leading zero byte. Bit 6 is
  // set so all 16 bytes are significant, which puts the first byte in 0x40–0x7F; for example, 0x05
  // becomes 0x45 and 0xFF becomes 0x7F.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("cannot draw the CA serial number");
  serial[0] &= 0x7F;  // a positive INTEGER
  serial[0] |= 0x40;  // of full length
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    fail("cannot set the CA serial number");

  // notBefore is set one minute in the past so that clients whose clocks run slightly behind still
  // accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCaValiditySeconds);

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string product(settings::product_name);
  add_utf8_entry(name, NID_commonName, product + " Local CA");
  add_utf8_entry(name, NID_organizationName, product);
  add_utf8_entry(name, NID_countryName, "XX");
  add_utf8_entry(name, NID_stateOrProvinceName, "Local");
  add_utf8_entry(name, NID_localityName, "Local");
  // The issuer is set to the same name as the subject, which makes the certificate self-signed.
  if (!X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get()))
    fail("cannot build the CA certificate");

  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Both extensions are critical; keyCertSign is what lets this certificate sign other
  // certificates.
  add_extension(cert.get(), NID_key_usage, "critical,keyCertSign");

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("cannot sign the CA certificate");

  CaMaterial out;
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    fail("cannot write the CA key");
  out.key_pem = bio_text(key_bio.get());
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()))
    fail("cannot write the CA certificate");
  // The trailing newlines are stripped next, as CaMaterial promises for cert_pem.
  out.cert_pem = bio_text(cert_bio.get());
  while (!out.cert_pem.empty() && out.cert_pem.back() == '\n') out.cert_pem.pop_back();
  return out;
}

CaMaterial load_or_create_ca_material(const fs::path& config_dir) {
  const fs::path ca_dir = config_dir / "ca";
  std::error_code ec;
  // An error while checking counts as "missing", so creation is attempted and any real problem
  // surfaces there.
  if (!fs::exists(ca_dir, ec)) {
    make_private_dirs(config_dir);
    // The temporary folder sits inside config_dir, on the same filesystem as ca, so the rename is
    // a single step.
    std::string tmpl = (config_dir / ".ca-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail_errno("cannot create a folder in", config_dir);
    const fs::path tmp(tmpl);
    try {
      CaMaterial made = generate_ca_material();
      write_file(tmp / kKeyFile, made.key_pem, 0600);
      write_file(tmp / kCertFile, made.cert_pem, 0644);
      sync_dir(tmp);
      // Renaming onto an existing non-empty folder fails with ENOTEMPTY or EEXIST; both codes
      // occur in practice.
      if (::rename(tmp.c_str(), ca_dir.c_str()) != 0) {
        // Another start made it first: use that one.
        if (errno != ENOTEMPTY && errno != EEXIST) fail_errno("cannot move the CA to", ca_dir);
        fs::remove_all(tmp, ec);
      } else {
        // Syncs the parent folder so that the rename itself survives a crash.
        sync_dir(config_dir);
        return made;
      }
    } catch (...) {
      // Every failure, including the ones raised by fail, removes the half-built folder before the
      // exception propagates.
      fs::remove_all(tmp, ec);
      throw;
    }
  }
  // Reached when the folder already existed or when another process's rename won.
  return {read_file(ca_dir / kKeyFile), read_file(ca_dir / kCertFile)};
}

}  // namespace orvalis::proxy
