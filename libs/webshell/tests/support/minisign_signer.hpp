#pragma once
// A minisign key pair made in the test, and signatures in minisign's file format.
#include <array>
#include <string>
#include <string_view>

namespace webshell::testing {

struct Signer {
  Signer();  // a fresh key pair with a random key id
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};

  // The updater's key setting: base64 of the public key file.
  std::string public_key_setting() const;
  // Base64 of a signature file for `data`; prehashed ("ED") unless legacy ("Ed").
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:1700000000",
                   bool prehashed = true) const;
};

std::string base64(std::string_view bytes);

}  // namespace webshell::testing
