// The package signature: Ed25519 over the whole package file, checked with
// OpenSSL against the publisher's public key before anything is unpacked.
//
// The signature is the file "<package>.sig" beside the package, 64 raw
// bytes; the key is the PEM file "update_key.pem" installed beside the
// programs.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace launcher {

inline constexpr std::size_t kSignatureSize = 64;
inline constexpr char kPublicKeyName[] = "update_key.pem";

class PublicKey {
 public:
  // The Ed25519 public key in the PEM file at `path`; nothing when the file
  // is missing, unreadable, or holds another kind of key.
  static std::optional<PublicKey> Load(const std::string& path);

  // True when `signature` (64 bytes) is this key's signature of `message`.
  bool Verifies(std::span<const unsigned char> message, std::span<const unsigned char> signature) const;

 private:
  struct KeyDelete {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
  };
  explicit PublicKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, KeyDelete> key_;
};

// The signature file's bytes; nothing unless it holds exactly 64 bytes.
std::optional<std::string> ReadSignature(const std::string& path);

}  // namespace launcher
