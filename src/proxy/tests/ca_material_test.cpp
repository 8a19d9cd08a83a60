#include "proxy/ca_material.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

using namespace orvalis::proxy;
using orvalis::test::read_file;
using orvalis::test::run_command;
using orvalis::test::TempDir;
namespace fs = std::filesystem;

namespace {

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string openssl(const std::string& args) {
  auto r = run_command("openssl " + args + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << args << "\n" << r.out;
  return r.out;
}

TEST(CaMaterial, FirstStartMakesAPrivateKeyAndACaCertificateForIt) {
  TempDir dir;
  const fs::path config = dir.path() / "nested" / "orvalis";
  CaMaterial ca = load_or_create_ca_material(config);
  const fs::path key = config / "ca" / "key.pem", cert = config / "ca" / "cert.pem";

  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_EQ(file_mode(config / "ca"), 0700u);
  EXPECT_EQ(file_mode(config), 0700u);
  EXPECT_EQ(read_file(key), ca.key_pem);
  EXPECT_EQ(read_file(cert), ca.cert_pem);

  // PKCS#8 EC P-256 in the form the start-up expects: five lines, 241 bytes.
  EXPECT_EQ(ca.key_pem.size(), 241u);
  EXPECT_TRUE(ca.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_NE(openssl("pkey -in " + key.string() + " -noout -text").find("NIST CURVE: P-256"),
            std::string::npos);
  // The certificate's lines are separated by line feeds with none after the last.
  EXPECT_TRUE(ca.cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(ca.cert_pem.ends_with("-----END CERTIFICATE-----"));

  std::string text = openssl("x509 -in " + cert.string() + " -noout -text");
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_NE(text.find("Certificate Sign"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_EQ(openssl("x509 -in " + cert.string() + " -noout -pubkey"),
            openssl("pkey -in " + key.string() + " -pubout"));
  EXPECT_NE(openssl("verify -CAfile " + cert.string() + " " + cert.string()).find(": OK"),
            std::string::npos);

  // Five subject attributes, every one a UTF8String (countryName too).
  std::string subject =
      openssl("x509 -in " + cert.string() + " -noout -subject -nameopt show_type,sep_multiline");
  for (const char* attr : {"CN=", "O=", "C=", "ST=", "L="})
    EXPECT_NE(subject.find(std::string(attr) + "UTF8STRING:"), std::string::npos)
        << attr << subject;
}

TEST(CaMaterial, LaterStartsReadTheSameCa) {
  TempDir dir;
  CaMaterial first = load_or_create_ca_material(dir.path());
  CaMaterial again = load_or_create_ca_material(dir.path());
  EXPECT_EQ(first.key_pem, again.key_pem);
  EXPECT_EQ(first.cert_pem, again.cert_pem);
  EXPECT_NE(generate_ca_material().key_pem, first.key_pem);
}

TEST(CaMaterial, HalfWrittenLeftoversOfACrashAreNeverUsed) {
  TempDir dir;
  fs::create_directories(dir.path() / ".ca-AbC123");
  orvalis::test::write_file(dir.path() / ".ca-AbC123" / "key.pem",
                            "-----BEGIN PRIVATE KEY-----\nMIGH");
  CaMaterial ca = load_or_create_ca_material(dir.path());
  EXPECT_EQ(ca.key_pem.size(), 241u);
  EXPECT_EQ(read_file(dir.path() / "ca" / "key.pem"), ca.key_pem);
}

TEST(CaMaterial, ConcurrentFirstStartsAgreeOnOneCa) {
  TempDir dir;
  std::vector<std::future<CaMaterial>> starts;
  for (int i = 0; i < 6; ++i)
    starts.push_back(
        std::async(std::launch::async, [&] { return load_or_create_ca_material(dir.path()); }));
  for (auto& s : starts) {
    CaMaterial ca = s.get();
    EXPECT_EQ(ca.key_pem, read_file(dir.path() / "ca" / "key.pem"));
    EXPECT_EQ(ca.cert_pem, read_file(dir.path() / "ca" / "cert.pem"));
  }
  // No temporary folder is left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "ca";
  EXPECT_EQ(entries, 0);
}

TEST(CaMaterial, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  orvalis::test::write_file(dir.path() / "file", "x");
  EXPECT_THROW(load_or_create_ca_material(dir.path() / "file" / "orvalis"), std::runtime_error);
}

class ConfigDirEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"})
      if (const char* v = std::getenv(name))
        saved_.emplace_back(name, v);
      else
        saved_.emplace_back(name, std::nullopt);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_)
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigDirEnv, XdgConfigHomeWhenAbsoluteElseHomeConfig) {
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* xdg;
    const char* expected;
  } cases[] = {
      {"/cfg", "/cfg/orvalis"},
      {nullptr, "/home/someone/.config/orvalis"},
      {"", "/home/someone/.config/orvalis"},
      {"relative/cfg", "/home/someone/.config/orvalis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(default_config_dir(), fs::path(c.expected));
  }
}

}  // namespace
