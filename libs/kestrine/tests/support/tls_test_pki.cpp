/*
 * Makes throwaway keys and X.509 certificates with OpenSSL for the TLS tests, and runs shell
 * commands for the command-line peers. Keys are wrapped in a shared_ptr that frees them with
 * EVP_PKEY_free. Certificates start from new_cert, which gives a random positive serial and a
 * validity starting an hour back, then get their subject, issuer and extensions before they are
 * signed. Each OpenSSL failure that goes through check throws std::runtime_error prefixed "test
 * PKI: ". DER and PEM output is copied into a std::string and the OpenSSL buffer freed.
 */
#include "support/tls_test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestrine::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Takes ownership of the memory BIO: it is freed after its contents are copied, so callers must
// not touch it again.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The output pointer starts null, so the i2d_* call allocates the buffer itself; it is freed with
// OPENSSL_free once copied. A length of zero or below throws.
template <class F>
std::string der_of(F&& encode) {
  unsigned char* der = nullptr;
  int len = encode(&der);
  check(len > 0, "DER encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* p) {
  check(p != nullptr, "key generation");
  return {p, EVP_PKEY_free};
}

void add_utf8_entry(X509_NAME* name, const char* field, std::string_view value) {
  check(X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) == 1,
        "name entry");
}

// The context names issuer and subject so that values such as "hash" can be worked out from their
// keys.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> new_cert(const TestKey& key, long days) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  // Eight random bytes; clearing the top bit keeps the DER INTEGER positive, and setting the low
  // bit makes the first byte non-zero, so the serial is never zero and always spans eight bytes
  // (0xff becomes 0x7f, 0x00 becomes 0x01).
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdated by an hour, the certificate is already valid for a peer whose clock runs somewhat
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Seconds from now: 30 days give 2,592,000 s, the CA's 3650 days give 315,360,000 s.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key.pkey.get());
  return cert;
}

}  // namespace

std::string TestKey::pkcs8_der() const {
  return der_of([&](unsigned char** out) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey.get());
    check(info != nullptr, "PKCS#8");
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return len;
  });
}

std::string TestKey::sec1_der() const {
  return der_of([&](unsigned char** out) {
    // i2d_PrivateKey writes an EC key as the bare ECPrivateKey structure.
    return i2d_PrivateKey(pkey.get(), out);
  });
}

// Null cipher and passphrase: the key is written unencrypted.
std::string TestKey::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PKCS8PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bio_text(bio);
}

// own throws when generation fails, for example on a group name OpenSSL does not know.
TestKey make_ec_key(const char* group) { return {own(EVP_EC_gen(group))}; }

TestKey make_rsa_key(int bits) { return {own(EVP_RSA_gen(static_cast<unsigned int>(bits)))}; }

std::string TestCert::der() const {
  return der_of([&](unsigned char** out) { return i2d_X509(x509.get(), out); });
}

std::string TestCert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, x509.get()) == 1, "certificate PEM");
  return bio_text(bio);
}

TestCert make_ca_cert(const TestKey& key, std::string_view common_name, const EVP_MD* digest) {
  auto cert = new_cert(key, 3650);
  X509_NAME* name = X509_get_subject_name(cert.get());
  add_utf8_entry(name, "CN", common_name);
  add_utf8_entry(name, "O", "Kestrine Tests");
  add_utf8_entry(name, "C", "NL");
  add_utf8_entry(name, "ST", "Noord-Holland");
  add_utf8_entry(name, "L", "Haarlem");
  // Issuer equal to subject, with the signature below made by the same key, makes the CA
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.pkey.get(), digest) > 0, "CA signature");
  return {cert};
}

TestCert make_server_cert(const TestKey& key, std::string_view host, const TestKey& ca_key,
                          const TestCert& ca) {
  auto cert = new_cert(key, 30);
  add_utf8_entry(X509_get_subject_name(cert.get()), "CN", host);
  // The leaf's issuer is the CA's subject, and the CA is the issuer context for its extensions.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.x509.get()));
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(std::string(host).c_str());
  const std::string san = (ip ? "IP:" : "DNS:") + std::string(host);
  ASN1_OCTET_STRING_free(ip);
  add_ext(cert.get(), ca.x509.get(), NID_subject_alt_name, san.c_str());
  add_ext(cert.get(), ca.x509.get(), NID_ext_key_usage, "serverAuth");
  // The leaf is signed with SHA-256 whatever digest its CA used.
  check(X509_sign(cert.get(), ca_key.pkey.get(), EVP_sha256()) > 0, "server signature");
  return {cert};
}

TestCa make_test_ca(std::string_view common_name) {
  TestKey key = make_ec_key("P-256");
  TestCert cert = make_ca_cert(key, common_name);
  return {key, cert};
}

std::string write_temp_file(std::string_view name, std::string_view content) {
  // The folder is made once per process, on the first call; the process id in its name keeps
  // parallel test processes apart, and the exit handler rebuilds the same path and removes it,
  // ignoring errors.
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("kestrine-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("kestrine-tls-" + std::to_string(::getpid())),
          ec);
    });
    return d;
  }();
  auto path = dir / std::string(name);
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is returned; an existing file of that name is overwritten.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

CommandResult run_command(const std::string& command_line) {
  CommandResult result;
  // stderr joins stdout in the pipe, and stdin reads /dev/null, so a command that asks for input
  // sees end of file at once.
  FILE* pipe = ::popen(("exec 2>&1 </dev/null; " + command_line).c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe))
    result.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  // Only a normal exit gives an exit code; a command ended by a signal, or a failed popen, leaves
  // -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Inside single quotes only the quote itself needs care: each one becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace kestrine::test
