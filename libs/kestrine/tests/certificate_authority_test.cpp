/*
 * Tests the certificate authority that mints leaf certificates per host authority. Construction
 * must refuse any material other than a P-256 PKCS#8 key with its ECDSA-SHA256 certificate. Minted
 * leaves are checked field by field through OpenSSL and the openssl command line. The server
 * configuration cache is checked for case-insensitive keys, fixed lifetime, size bound and
 * concurrent misses. The resulting TLS configurations are then driven by real OpenSSL clients over
 * loopback. One test CA, generated once, is shared by the tests, and ManualClock lets cache tests
 * move time by hand.
 */
#include <kestrine/certificate_authority.hpp>

#include "leaf_certificate.hpp"
#include "support/tls_test_pki.hpp"
#include "tls_server.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <ctime>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrine;
using namespace kestrine::detail;
using namespace kestrine::test;

namespace {

// A function-local static, so the CA key pair and certificate are generated on first use only and
// every caller sees the same material.
const TestCa& test_ca() {
  static const TestCa ca = make_test_ca();
  return ca;
}

// `now` replaces the cache's clock and `entries` is its size limit. The key and certificate always
// come from the shared test CA.
CertAuthority make_authority(ServerConfigCache::Now now = &ServerConfigCache::Clock::now,
                             std::size_t entries = 1000) {
  return CertAuthority(test_ca().key.pkcs8_der(), test_ca().cert.der(), entries, std::move(now));
}

// d2i_X509 yields null on bad DER, which leaves the shared_ptr empty, so ASSERT_TRUE on the result
// catches a parse failure.
std::shared_ptr<X509> parse_der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free};
}

// The leaf that a configuration presents.
X509* leaf_of(const SharedServerConfig& config) { return config->leaf(); }

// Reads the serial through a BIGNUM as upper-case hex; a zero serial prints as "0", which the leaf
// test rejects. Both temporary allocations are freed before returning.
std::string serial_hex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Returns the raw bytes of the first commonName entry without decoding them, or an empty string
// when the subject has none.
std::string common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// Lists subjectAltName entries in certificate order. DNS names appear as their text and IP entries
// as "IP:" plus inet_ntop's form, with a 4-byte address read as IPv4 and anything else as IPv6.
// Other kinds get a placeholder. With no extension, `names` is null and the loop runs zero times.
std::vector<std::string> dns_names(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      std::array<char, INET6_ADDRSTRLEN> text{};
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text.data(),
                text.size());
      out.push_back(std::string("IP:") + text.data());
      continue;
    }
    if (n->type != GEN_DNS) {
      out.push_back("<not a DNS name>");
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Returns the stored time string as-is, so a test can tell UTCTime text from GeneralizedTime text
// by its length and digits.
std::string asn1_time_text(const ASN1_TIME* t) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
          static_cast<std::size_t>(ASN1_STRING_length(t))};
}

// timegm reads the fields as UTC, unlike mktime's local time. tm_year counts from 1900 and tm_mon
// from zero, hence the adjustments.
std::chrono::system_clock::time_point utc(int year, int month, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A clock the test moves by hand.
struct ManualClock {
  // The counter sits behind a shared_ptr so every closure handed out by now() reads the same value
  // after advance(). It is atomic because the cache may call the clock from several threads.
  std::shared_ptr<std::atomic<std::int64_t>> seconds =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // The closure holds its own reference to the counter, so it stays valid after this ManualClock
  // is gone. Time starts at the clock's epoch.
  ServerConfigCache::Now now() const {
    return [s = seconds] { return ServerConfigCache::Clock::time_point(std::chrono::seconds(*s)); };
  }
  void advance(std::int64_t by) const { *seconds += by; }
};

}  // namespace

// --- Construction -------------------------------------------------------------------------

TEST(CertAuthorityConstruction, RefusesMaterialThatIsNotAP256Pkcs8KeyWithItsEcdsaSha256Cert) {
  const TestCa& ca = test_ca();
  const TestKey other_p256 = make_ec_key("P-256");
  const TestKey p384 = make_ec_key("P-384");
  const TestKey rsa = make_rsa_key(2048);
  struct Case {
    const char* what;
    std::string key_der;
    std::string cert_der;
  };
  // Each case must throw ProxyError of kind Tls, covering bad encodings, a key of the wrong curve
  // or type, a certificate that does not match the key, and the wrong signature hash.
  const Case cases[] = {
      {"garbage key", "not a key", ca.cert.der()},
      {"empty key", "", ca.cert.der()},
      {"bare SEC1 key without PKCS#8", ca.key.sec1_der(), ca.cert.der()},
      {"PKCS#8 key followed by extra bytes", ca.key.pkcs8_der() + "x", ca.cert.der()},
      {"P-384 key", p384.pkcs8_der(), make_ca_cert(p384, "P384 CA", EVP_sha256()).der()},
      {"RSA key", rsa.pkcs8_der(), make_ca_cert(rsa, "RSA CA").der()},
      {"garbage certificate", ca.key.pkcs8_der(), "not a certificate"},
      {"PEM instead of DER", ca.key.pkcs8_der(), ca.cert.pem()},
      {"certificate of another key", other_p256.pkcs8_der(), ca.cert.der()},
      {"certificate signed with SHA-384", ca.key.pkcs8_der(),
       make_ca_cert(ca.key, "SHA384 CA", EVP_sha384()).der()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      CertAuthority authority(c.key_der, c.cert_der);
      ADD_FAILURE() << "accepted";
    } catch (const ProxyError& e) {
      EXPECT_EQ(e.kind(), ProxyError::Kind::Tls);
      // rfind at position 0 returns 0 only when the debug text starts with "Tls(", so this is a
      // prefix check.
      EXPECT_EQ(e.debug().rfind("Tls(", 0), 0u) << e.debug();
    }
  }
  // The genuine pair is accepted, which shows the refusals above come from the material rather
  // than from the constructor itself.
  EXPECT_NO_THROW(CertAuthority(ca.key.pkcs8_der(), ca.cert.der()));
}

// --- Leaf certificate -----------------------------------------------------------------------

TEST(LeafCertificate, CarriesExactlyTheFieldsOfTheTableAndServerAuth) {
  const TestCa& ca = test_ca();
  // Issued for an authority with a port at a fixed instant, 30 seconds past the minute, so the
  // validity strings below are exact.
  const auto der = issue_leaf_certificate(ca.key.pkcs8_der(), ca.cert.der(), "api.example.test:443",
                                          utc(2024, 2, 1, 12, 0, 30));
  auto leaf = parse_der(der);
  ASSERT_TRUE(leaf);

  EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.get());
  // The serial must be positive, at most eight bytes long and non-zero.
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // not V_ASN1_NEG_INTEGER
  EXPECT_LE(ASN1_STRING_length(serial), 8);
  EXPECT_NE(serial_hex(leaf.get()), "0");

  // The algorithm inside the signed part and the one beside the signature must both name ECDSA
  // with SHA-256.
  const X509_ALGOR* inner = X509_get0_tbs_sigalg(leaf.get());
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(nullptr, &outer, leaf.get());
  const ASN1_OBJECT* inner_oid = nullptr;
  const ASN1_OBJECT* outer_oid = nullptr;
  X509_ALGOR_get0(&inner_oid, nullptr, nullptr, inner);
  X509_ALGOR_get0(&outer_oid, nullptr, nullptr, outer);
  EXPECT_EQ(OBJ_obj2nid(inner_oid), NID_ecdsa_with_SHA256);
  EXPECT_EQ(OBJ_obj2nid(outer_oid), NID_ecdsa_with_SHA256);

  // The issuer is the CA's subject, byte for byte.
  auto name_der = [](X509_NAME* n) {
    const unsigned char* p = nullptr;
    std::size_t len = 0;
    X509_NAME_get0_der(n, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  };
  EXPECT_EQ(name_der(X509_get_issuer_name(leaf.get())),
            name_der(X509_get_subject_name(ca.cert.x509.get())));

  // notBefore is one minute before the issue time: 12:00:30 gives 11:59:30. notAfter is 365 days
  // later, which across a leap day lands one calendar day short of the same date.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(leaf.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(leaf.get())), "240201115930Z");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(leaf.get())), "250131115930Z");

  X509_NAME* subject = X509_get_subject_name(leaf.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_UTF8STRING);
  EXPECT_EQ(common_name(leaf.get()), "api.example.test");

  // The leaf carries the CA's own public key. X509_verify with that key then checks the CA's
  // signature over the leaf.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), ca.key.pkey.get()), 1);
  EXPECT_EQ(X509_verify(leaf.get(), ca.key.pkey.get()), 1);

  // Only subjectAltName and extendedKeyUsage, neither critical.
  ASSERT_EQ(X509_get_ext_count(leaf.get()), 2);
  std::vector<int> nids;
  for (int i = 0; i < 2; ++i) {
    X509_EXTENSION* ext = X509_get_ext(leaf.get(), i);
    nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(ext)));
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  }
  EXPECT_EQ(nids, (std::vector<int>{NID_subject_alt_name, NID_ext_key_usage}));
  // A DNS host gets only its DNS entry, with no IP entry beside it.
  EXPECT_EQ(dns_names(leaf.get()), std::vector<std::string>{"api.example.test"});
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(leaf.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
}

TEST(LeafCertificate, OpensslVerifiesItForTlsServersUnderTheCa) {
  const TestCa& ca = test_ca();
  const auto leaf =
      parse_der(issue_leaf_certificate(ca.key.pkcs8_der(), ca.cert.der(), "shop.example.test:443"));
  const auto ca_file = write_temp_file("verify-ca.pem", ca.cert.pem());
  const auto leaf_file = write_temp_file("verify-leaf.pem", TestCert{leaf}.pem());
  // openssl verify checks the chain, the server-auth purpose and the hostname. Success is exit
  // code 0 together with ": OK" in its output.
  auto r = run_command(
      "openssl verify -purpose sslserver -verify_hostname "
      "shop.example.test -CAfile " +
      ca_file + " " + leaf_file);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(": OK"), std::string::npos) << r.output;

  // The text dump cross-checks the version, signature algorithm, subject, SAN, EKU and the named
  // curve as openssl itself reports them.
  auto text = run_command("openssl x509 -noout -text -in " + leaf_file).output;
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Subject: CN = shop.example.test"), std::string::npos);
  EXPECT_NE(text.find("DNS:shop.example.test"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
}

TEST(LeafCertificate, NamesTheHostOfTheAuthority) {
  const TestCa& ca = test_ca();
  struct Case {
    const char* authority;
    const char* host;
    const char* address;  // the IP-address entry beside the DNS name
  };
  // leaf_host drops userinfo up to the last '@' and drops the port, but keeps letter case and IPv6
  // brackets. Only a host that is a whole IP literal also gets an IP entry, printed without
  // brackets.
  const Case cases[] = {
      {"api.example.test:443", "api.example.test", nullptr},
      {"Api.Example.TEST:443", "Api.Example.TEST", nullptr},
      {"api.example.test", "api.example.test", nullptr},
      {"user:secret@api.example.test:8443", "api.example.test", nullptr},
      {"a@b@api.example.test:443", "api.example.test", nullptr},
      {"127.0.0.1:443", "127.0.0.1", "IP:127.0.0.1"},
      {"[::1]:443", "[::1]", "IP:::1"},
      {"user@[2001:db8::1]:8443", "[2001:db8::1]", "IP:2001:db8::1"},
      // Only a whole literal is an address.
      {"10.0.0.1.example.test:443", "10.0.0.1.example.test", nullptr},
      {"10.0.0:443", "10.0.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(leaf_host(c.authority), c.host);
    auto leaf = parse_der(issue_leaf_certificate(ca.key.pkcs8_der(), ca.cert.der(), c.authority));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(common_name(leaf.get()), c.host);
    std::vector<std::string> names{c.host};
    if (c.address) names.emplace_back(c.address);
    EXPECT_EQ(dns_names(leaf.get()), names);
  }
}

// Issued in 2049, so notAfter falls in 2050. From 2050 on, RFC 5280 requires GeneralizedTime with
// a four-digit year, while notBefore stays UTCTime.
TEST(LeafCertificate, ValidityUsesGeneralizedTimeFrom2050AndSerialsDiffer) {
  const TestCa& ca = test_ca();
  auto leaf = parse_der(issue_leaf_certificate(ca.key.pkcs8_der(), ca.cert.der(), "h.test:443",
                                               utc(2049, 6, 1, 12, 0, 30)));
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(leaf.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(leaf.get())), "490601115930Z");
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(leaf.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(leaf.get())), "20500601115930Z");

  auto again = parse_der(issue_leaf_certificate(ca.key.pkcs8_der(), ca.cert.der(), "h.test:443",
                                                utc(2049, 6, 1, 12, 0, 30)));
  // Identical inputs still give different serials, so serials are not derived from the host or the
  // time alone.
  EXPECT_NE(serial_hex(leaf.get()), serial_hex(again.get()));
}

// Broken material reaching the minting path stops the process with its fixed message.
TEST(LeafCertificateDeathTest, BrokenMaterialStopsWithItsMessage) {
  // The threadsafe style re-runs the test binary for each death assertion, which is needed because
  // other tests in this binary start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TestCa& ca = test_ca();
  const TestKey other = make_ec_key("P-256");
  // Each pattern is anchored at the start of the dying process's error output and ends with the
  // newline, so the message must match exactly.
  EXPECT_DEATH(issue_leaf_certificate("garbage", ca.cert.der(), "h.test:443"),
               "^Failed to parse private key\n");
  EXPECT_DEATH(issue_leaf_certificate(ca.key.pkcs8_der(), "garbage", "h.test:443"),
               "^Failed to parse CA certificate\n");
  // A valid P-256 key that is not the CA certificate's key fails at the CA step, not at key
  // parsing.
  EXPECT_DEATH(issue_leaf_certificate(other.pkcs8_der(), ca.cert.der(), "h.test:443"),
               "^Failed to generate CA certificate\n");
  const auto p384 = make_ec_key("P-384");
  EXPECT_DEATH(
      issue_leaf_certificate(p384.pkcs8_der(), make_ca_cert(p384, "P384").der(), "h.test:443"),
      "^Failed to generate certificate\n");
  // This overload takes parsed key and certificate objects and returns an owning handle. Pairing
  // that leaf with an unrelated key makes building the configuration fail.
  const auto leaf = issue_leaf_certificate(ca.key.pkey.get(), ca.cert.x509.get(), "h.test:443");
  EXPECT_DEATH(build_server_config(leaf.get(), other.pkey.get()),
               "^Failed to build ServerConfig\n");
}

// --- Cache ----------------------------------------------------------------------------------

TEST(ServerConfigCacheTest, AuthoritiesMatchIgnoringAsciiCaseOnly) {
  // This authority is used only for the hash check at the end. Each case below builds a fresh one
  // so the cache size starts at zero.
  auto authority = make_authority();
  struct Case {
    const char* first;
    const char* second;
    bool same_entry;
  };
  // Only ASCII case is folded. A missing port, userinfo or a different port makes a separate
  // entry, since the key is the authority text as given.
  const Case cases[] = {
      {"Api.Example.test:443", "api.EXAMPLE.test:443", true},
      {"api.example.test", "api.example.test:443", false},
      {"user@api.example.test:443", "api.example.test:443", false},
      {"api.example.test:443", "api.example.test:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    auto cache = make_authority();
    auto a = cache.gen_server_config(c.first);
    auto b = cache.gen_server_config(c.second);
    EXPECT_EQ(a == b, c.same_entry);
    EXPECT_EQ(cache.cache().size(), c.same_entry ? 1u : 2u);
    // The certificate keeps the letter case of whichever request minted it.
    EXPECT_EQ(common_name(leaf_of(b)), leaf_host(c.same_entry ? c.first : c.second));
    if (!c.same_entry) {
      EXPECT_NE(serial_hex(leaf_of(a)), serial_hex(leaf_of(b)));
    }
  }
  // The hash agrees with the comparison: many mixed-case forms land on one entry.
  auto one = authority.gen_server_config("mixed.example.test:443");
  for (const char* form :
       {"MIXED.example.test:443", "mixed.EXAMPLE.test:443", "MiXeD.ExAmPlE.TeSt:443"})
    EXPECT_EQ(authority.gen_server_config(form), one) << form;
}

TEST(ServerConfigCacheTest, EntriesExpireAFixedTimeAfterInsertionWhetherUsedOrNot) {
  ManualClock clock;
  auto authority = make_authority(clock.now());
  auto first = authority.gen_server_config("h.example.test:443");
  const auto serial = serial_hex(leaf_of(first));
  // One second short of the lifetime the test expects, the lookup still hits. The earlier lookup
  // did not push expiry back.
  clock.advance(15'768'000 - 1);
  EXPECT_EQ(authority.gen_server_config("h.example.test:443"), first);  // use does not extend it
  // At exactly the lifetime the entry counts as expired, so the next lookup mints a new leaf with
  // a new serial.
  clock.advance(1);
  auto renewed = authority.gen_server_config("h.example.test:443");
  EXPECT_NE(renewed, first);
  EXPECT_NE(serial_hex(leaf_of(renewed)), serial);
  // A configuration in use outlives its entry.
  EXPECT_NE(leaf_of(first), nullptr);
  EXPECT_EQ(authority.gen_server_config("h.example.test:443"), renewed);
}

TEST(ServerConfigCacheTest, HoldsAtMostItsLimitDroppingTheOldestInsertion) {
  ManualClock clock;
  // Built directly with room for 1000 entries and the default lifetime, so insert and get can be
  // driven without minting.
  ServerConfigCache cache(1000, ServerConfigCache::default_time_to_live, clock.now());
  auto minter = make_authority();
  auto config = minter.gen_server_config("a.example.test:443");
  for (int i = 0; i < 1000; ++i) {
    // Insertions are one second apart, so host0 is inserted at time 0 and host999 at time 999,
    // giving a strict order of age.
    cache.insert("host" + std::to_string(i) + ":443", config);
    clock.advance(1);
  }
  EXPECT_EQ(cache.size(), 1000u);
  // Re-inserting an existing key replaces it without dropping anything.
  auto replacement = minter.gen_server_config("b.example.test:443");
  // The upper-case key matches host0. Replacing it also renews its insertion time to 1000, so the
  // size stays at 1000.
  cache.insert("HOST0:443", replacement);
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_EQ(cache.get("host0:443"), replacement);
  cache.insert("host1000:443", config);
  EXPECT_EQ(cache.size(), 1000u);
  // Inserting host1000 into a full cache drops the oldest insertion, which is now host1.
  EXPECT_EQ(cache.get("host1:443"), nullptr);  // host0 was renewed, so host1 was the oldest
  EXPECT_EQ(cache.get("host0:443"), replacement);
  EXPECT_EQ(cache.get("host1000:443"), config);
  // Expired entries make room before anything live is dropped.
  clock.advance(15'768'000 - 500);
  cache.insert("fresh:443", config);
  EXPECT_LT(cache.size(), 1000u);
  EXPECT_EQ(cache.get("host999:443"), config);
  EXPECT_EQ(cache.get("host2:443"), nullptr);
}

// Eight threads miss on one authority at once, and each may mint its own leaf. The cache ends with
// one entry, and that entry must be one of the configurations the threads got.
TEST(ServerConfigCacheTest, ConcurrentMissesEachMintAndTheCacheKeepsOne) {
  auto authority = make_authority();
  constexpr int kThreads = 8;
  std::vector<SharedServerConfig> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { got[i] = authority.gen_server_config("race.example.test:443"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(authority.cache().size(), 1u);
  auto kept = authority.gen_server_config("race.example.test:443");
  EXPECT_NE(std::find(got.begin(), got.end(), kept), got.end());
  for (const auto& c : got) EXPECT_EQ(common_name(leaf_of(c)), "race.example.test");
}

// --- TLS server configuration with real clients -----------------------------------------------

namespace {

// Accepts TLS on loopback with the configuration for one authority, writes a line and closes.
class TlsLoopbackServer {
 public:
  // Binding to port 0 lets the system pick a free port. The accept loop is queued before the
  // thread starts running the context.
  explicit TlsLoopbackServer(SharedServerConfig config)
      : config_(std::move(config)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return so the join can finish; coroutines still pending on the context are
  // left unfinished.
  ~TlsLoopbackServer() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // handshakes_ is atomic because the server thread writes it while the test thread reads it.
  int handshakes() const { return handshakes_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));  // no delayed acknowledgements between flights
    asio::ssl::stream<tcp::socket> tls(std::move(socket), config_->context());
    config_->prepare(tls.native_handle());
    // Failed handshakes are swallowed so one refused client does not end this connection's task
    // with an exception. handshakes_ counts only completed handshakes.
    try {
      co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      ++handshakes_;
      co_await asio::async_write(tls, asio::buffer(std::string_view("hello\n")),
                                 asio::use_awaitable);
      co_await tls.async_shutdown(asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }

  SharedServerConfig config_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> handshakes_{0};
};

CommandResult s_client(const TlsLoopbackServer& server, const std::string& options) {
  return run_command("openssl s_client -connect " + server.address() + " " + options);
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

struct Handshake {
  bool reused = false;
  // Kept as a shared_ptr with SSL_SESSION_free, so it can be offered to later connections after
  // this one's SSL object is gone.
  std::shared_ptr<SSL_SESSION> session;  // the last one the server handed out
};

// One connection of an OpenSSL client at `version`, offering `offer` when given, read to its end.
Handshake connect_once(const TlsLoopbackServer& server, int version, SSL_SESSION* offer) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Equal minimum and maximum pin the connection to exactly one protocol version.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
  asio::ssl::stream<tcp::socket> tls(io, ctx);
  tls.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  tls.lowest_layer().set_option(tcp::no_delay(true));
  // Offering a session asks the server to resume it; reused tells whether the server accepted.
  if (offer) SSL_set_session(tls.native_handle(), offer);
  tls.handshake(asio::ssl::stream_base::client);
  std::string text;
  boost::system::error_code ec;
  // Reads until the server closes. The error is ignored because the end of the stream is expected,
  // and the read lets TLS 1.3 session messages arrive.
  asio::read(tls, asio::dynamic_buffer(text), ec);  // TLS 1.3 sessions come after the handshake
  // SSL_get1_session takes its own reference, which the shared_ptr's deleter releases.
  Handshake out{SSL_session_reused(tls.native_handle()) == 1,
                {SSL_get1_session(tls.native_handle()), SSL_SESSION_free}};
  // Closed without its close_notify, the connection would spoil the session for resumption.
  tls.shutdown(ec);
  return out;
}

}  // namespace

TEST(ServerConfigTls, NegotiatesOnlyHttp11ByAlpn) {
  auto authority = make_authority();
  TlsLoopbackServer server(authority.gen_server_config("alpn.example.test:443"));
  const auto ca_file = write_temp_file("alpn-ca.pem", test_ca().cert.pem());
  struct Case {
    const char* what;
    std::string options;
    std::string expect;
  };
  // Only http/1.1 is selectable. A client offering h2 alone gets a no_application_protocol alert,
  // and one offering no ALPN proceeds with none negotiated.
  const Case cases[] = {
      {"h2 then http/1.1", "-alpn h2,http/1.1", "ALPN protocol: http/1.1"},
      {"http/1.1 alone", "-alpn http/1.1", "ALPN protocol: http/1.1"},
      {"no ALPN extension", "", "No ALPN negotiated"},
      {"h2 alone", "-alpn h2", "alert no application protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = s_client(server, "-servername alpn.example.test -CAfile " + ca_file + " " + c.options);
    EXPECT_TRUE(contains(r.output, c.expect)) << r.output;
  }
}

TEST(ServerConfigTls, SendsTheLeafAloneAndVerifiesUnderTheCa) {
  auto authority = make_authority();
  TlsLoopbackServer server(authority.gen_server_config("chain.example.test:443"));
  const auto ca_file = write_temp_file("chain-ca.pem", test_ca().cert.pem());
  // -showcerts prints every certificate the server sent as a PEM block, so counting the BEGIN
  // markers gives the chain length.
  auto r = s_client(server,
                    "-showcerts -verify_return_error -verify_hostname chain.example.test "
                    "-CAfile " +
                        ca_file);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Verify return code: 0 (ok)")) << r.output;
  std::size_t certs = 0;
  for (auto at = r.output.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = r.output.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++certs;
  EXPECT_EQ(certs, 1u);
}

// The authority sets the leaf's public key from a copy of its own; the leaf must carry the
// CA's key exactly as the CA certificate encodes it (named curve, uncompressed point).
TEST(LeafCertificate, MintedByTheAuthorityCarriesTheCaPublicKeyAsTheCaCertificateEncodesIt) {
  auto authority = make_authority();
  // i2d allocates the output when given a null pointer. A length of zero or less yields an empty
  // string, so a failed encoding cannot compare equal to a good one.
  auto spki = [](X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    std::string out(reinterpret_cast<const char*>(der),
                    len > 0 ? static_cast<std::size_t>(len) : 0);
    OPENSSL_free(der);
    return out;
  };
  auto ca_cert = parse_der(test_ca().cert.der());
  for (const char* host : {"one.example.test:443", "two.example.test:8443"}) {
    SCOPED_TRACE(host);
    X509* leaf = leaf_of(authority.gen_server_config(host));
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(spki(leaf), spki(ca_cert.get()));
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf), test_ca().key.pkey.get()), 1);
    EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(ca_cert.get())), 1);
  }
}

TEST(ServerConfigTls, SpeaksTls12And13WithTheGivenGroupsAndSuites) {
  auto authority = make_authority();
  TlsLoopbackServer server(authority.gen_server_config("proto.example.test:443"));
  struct Case {
    const char* options;
    bool works;
    const char* expect;
  };
  // Expected: TLS 1.3 with its suites; TLS 1.2 only with ECDHE-ECDSA AEAD suites, AES-256-GCM
  // first; X25519, P-256 and P-384 groups. Refused: CBC-SHA256 under 1.2, TLS 1.1 even at security
  // level 0, and P-521.
  const Case cases[] = {
      {"-tls1_3", true, "TLSv1.3"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", true, "TLS_CHACHA20_POLY1305_SHA256"},
      {"-tls1_2", true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true, "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false, ""},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
      {"-groups X25519", true, "X25519"},
      {"-groups P-256", true, "prime256v1"},
      {"-groups P-384", true, "secp384r1"},
      {"-groups P-521", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const int before = server.handshakes();
    auto r = s_client(server, std::string("-servername proto.example.test ") + c.options);
    // s_client prints its own idea of the session even when the server refused it; the server's
    // count of handshakes tells what happened.
    for (int i = 0; i < 100 && server.handshakes() == before && c.works; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.handshakes() > before, c.works) << r.output;
    if (c.works) {
      EXPECT_TRUE(contains(r.output, c.expect)) << r.output;
    }
  }
}

TEST(ServerConfigTls, ResumesTls12SessionsFromItsCacheWithoutTickets) {
  auto authority = make_authority();
  TlsLoopbackServer server(authority.gen_server_config("resume.example.test:443"));
  const auto session = write_temp_file("resume.sess", "");
  // The first run saves the session to a file and must show a new session with no ticket. The
  // second run loads it and must be resumed, so resumption comes from the server's session cache.
  auto first = s_client(server, "-tls1_2 -servername resume.example.test -sess_out " + session);
  EXPECT_TRUE(contains(first.output, "New, TLSv1.2")) << first.output;
  EXPECT_FALSE(contains(first.output, "TLS session ticket:")) << first.output;
  auto second = s_client(server, "-tls1_2 -servername resume.example.test -sess_in " + session);
  EXPECT_TRUE(contains(second.output, "Reused, TLSv1.2")) << second.output;
}

// Configurations of one authority share a TLS context: a session resumes only with the
// configuration that made it, and the many sessions of one do not push out another's.
TEST(ServerConfigTls, SessionsResumeOnlyWithTheirConfigurationAndAreBoundedPerConfiguration) {
  auto authority = make_authority();
  TlsLoopbackServer a(authority.gen_server_config("a.example.test:443"));
  TlsLoopbackServer b(authority.gen_server_config("b.example.test:443"));
  // Repeats the whole sequence for TLS 1.2 and TLS 1.3.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    auto from_a = connect_once(a, version, nullptr);
    ASSERT_FALSE(from_a.reused);
    ASSERT_TRUE(from_a.session);
    // A session from a's configuration is refused by b, even though both come from one authority.
    EXPECT_FALSE(connect_once(b, version, from_a.session.get()).reused);
    auto first_b = connect_once(b, version, nullptr);
    EXPECT_TRUE(connect_once(b, version, first_b.session.get()).reused);
    // max_sessions fresh sessions on b push out first_b. a's earlier session still resumes
    // afterwards, which shows each configuration has its own bound.
    for (std::size_t i = 0; i < ServerConfig::max_sessions; ++i) connect_once(b, version, nullptr);
    EXPECT_FALSE(connect_once(b, version, first_b.session.get()).reused);
    EXPECT_TRUE(connect_once(a, version, from_a.session.get()).reused);
  }
}
