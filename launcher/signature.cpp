// Ed25519 package signatures on OpenSSL (see signature.h).
#include "launcher/signature.h"

#include <openssl/pem.h>

#include <cstdio>

#include "update/file_io.h"

namespace launcher {
namespace {

struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

struct ContextDelete {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<PublicKey> PublicKey::Load(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::nullopt;
  EVP_PKEY* key = PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr);
  if (!key) return std::nullopt;
  PublicKey owner(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  return owner;
}

bool PublicKey::Verifies(std::span<const unsigned char> message, std::span<const unsigned char> signature) const {
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_MD_CTX, ContextDelete> context(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named.
  return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::string> ReadSignature(const std::string& path) {
  // One byte more than a signature, to see a file that is too long.
  std::optional<std::string> bytes = update::ReadFileHead(path, kSignatureSize + 1);
  if (!bytes || bytes->size() != kSignatureSize) return std::nullopt;
  return bytes;
}

}  // namespace launcher
