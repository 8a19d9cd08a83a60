/*
 * Makes test keys and signatures in minisign's text format with libsodium, from a random 8-byte
 * key id and an Ed25519 key pair. The public-key file holds "Ed", the id and the key. A signature
 * file's first signature covers the data, or its BLAKE2b hash when prehashed. Its global signature
 * covers that signature followed by the trusted comment. Both outputs are base64 of the whole
 * file, the form the updater's settings take.
 */
#include "minisign_signer.hpp"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace webshell::testing {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {
std::string bytes(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace

Signer::Signer() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  crypto_sign_keypair(public_key.data(), secret_key.data());
  randombytes_buf(key_id.data(), key_id.size());
}

std::string Signer::public_key_setting() const {
  std::string raw = "Ed" + bytes(key_id.data(), 8) + bytes(public_key.data(), 32);
  // minisign names the key by its id, as a hexadecimal number.
  std::string id;
  // Bytes are printed from last to first, so the hex id reads as the little-endian number stored
  // in key_id.
  for (int i = 7; i >= 0; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", key_id[static_cast<std::size_t>(i)]);
    id += hex;
  }
  std::string file = "untrusted comment: minisign public key " + id + "\n" + base64(raw) + "\n";
  return base64(file);
}

std::string Signer::sign(std::string_view data, std::string_view trusted_comment,
                         bool prehashed) const {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = data.size();
  if (prehashed) {
    // When prehashed, the 64-byte BLAKE2b hash (crypto_generichash_BYTES_MAX) of the data is
    // signed instead of the data itself.
    crypto_generichash(digest, sizeof digest, message, len, nullptr, 0);
    message = digest;
    len = sizeof digest;
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, message, len, secret_key.data());
  // The global signature is over the 64-byte data signature followed by the comment, so changing
  // the comment breaks it.
  std::string comment_signed = bytes(sig, sizeof sig) + std::string(trusted_comment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(comment_signed.data()),
                       comment_signed.size(), secret_key.data());
  std::string file = "untrusted comment: signature from a test key\n" +
                     base64(std::string(prehashed ? "ED" : "Ed") + bytes(key_id.data(), 8) +
                            bytes(sig, sizeof sig)) +
                     "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                     base64(bytes(global, sizeof global)) + "\n";
  return base64(file);
}

}  // namespace webshell::testing
