// Update packages made by the tests: ZIP archives written with minizip's
// writer (including the odd ones a hostile or broken publisher might make)
// and test-made Ed25519 keys that sign them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct ZipEntry {
  std::string name{};
  std::string data{};
  bool deflate = false;
  // The Unix mode in the external attributes (made on Unix); 0 writes an
  // entry made on another system, without one.
  unsigned unixMode = 0100644;
  // Encrypts the entry with this password.
  const char* password = nullptr;
  // A crafted entry: `data` is written as the packed bytes as they stand,
  // and the directory announces this size and `crc`.
  std::optional<std::uint64_t> declaredSize{};
  std::uint32_t crc = 0;
};

// Writes the archive; false when minizip refused something.
bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

// The whole file at `path` in one read (fast for large files); empty when
// it cannot be read.
std::string ReadFile(const std::string& path);

// `data` deflated without a zlib header, as a ZIP entry holds it.
std::string RawDeflate(std::string_view data);
std::uint32_t Crc32(std::string_view data);

class TestKey {
 public:
  // A new Ed25519 key pair.
  TestKey();
  // The public key as PEM, the form the launcher reads.
  bool WritePublicKey(const std::string& path) const;
  // The 64-byte signature of `message`.
  std::string Sign(std::string_view message) const;
  // Writes the signature of the file at `path` to `signaturePath`.
  bool SignFile(const std::string& path, const std::string& signaturePath) const;

 private:
  struct KeyDelete {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyDelete> key_;
};

}  // namespace testing_support
