// Ed25519 package signatures on OpenSSL (see signature.h).
#include "launcher/signature.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/unique_fd.h"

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
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  // One byte more than a signature, to see a file that is too long.
  std::string bytes(kSignatureSize + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done != kSignatureSize) return std::nullopt;
  bytes.resize(kSignatureSize);
  return bytes;
}

}  // namespace launcher
