#pragma once
// Test keys and certificates made with OpenSSL, and a runner for the command-line peers
// (openssl, curl) that the TLS tests talk to.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::test {

struct TestKey {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string pkcs8_der() const;
  std::string sec1_der() const;  // EC keys only: the bare key structure, no PKCS#8 wrapper
  std::string pem() const;       // PKCS#8 PEM
};

// group: an OpenSSL group name such as "P-256" or "P-384".
TestKey make_ec_key(const char* group = "P-256");
TestKey make_rsa_key(int bits = 2048);

struct TestCert {
  std::shared_ptr<X509> x509;
  std::string der() const;
  std::string pem() const;
};

// A self-signed CA whose subject has five UTF8String attributes (CN, O, C, ST, L).
TestCert make_ca_cert(const TestKey& key, std::string_view common_name = "Kestrine Test CA",
                      const EVP_MD* digest = EVP_sha256());
// A server certificate for `host` (DNS name, or IP address when it parses as one).
TestCert make_server_cert(const TestKey& key, std::string_view host, const TestKey& ca_key,
                          const TestCert& ca);

// The proxy's CA material as the start-up hands it over.
struct TestCa {
  TestKey key;
  TestCert cert;
};
TestCa make_test_ca(std::string_view common_name = "Kestrine Test CA");

// A file under a per-process temporary folder; returns its path.
std::string write_temp_file(std::string_view name, std::string_view content);

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};
// Runs a shell command line with stdin from /dev/null.
CommandResult run_command(const std::string& command_line);
// A shell-quoted argument.
std::string shell_quote(std::string_view arg);

}  // namespace kestrine::test
