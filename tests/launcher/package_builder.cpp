/*
 * Builds the inputs of the update tests: archives whose entries can be given unusual properties,
 * and signatures over files. WriteZip takes the entries through minizip's open, write and close
 * calls in turn. SignFile reads a file with ReadFile and passes the bytes to Sign. RawDeflate and
 * Crc32 supply the packed bytes and checksum for crafted entries, which minizip stores as given.
 * WriteZip and the signing methods report failure as false or an empty string, so callers have to
 * check the result.
 */
#include "package_builder.h"

#include <openssl/pem.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

namespace testing_support {
namespace {

// "Version made by": Unix, ZIP 2.0.
constexpr uLong kMadeOnUnix = (3 << 8) | 20;
constexpr uLong kMadeOnFat = 20;

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return in ? bytes : std::string();
}

std::uint32_t Crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string RawDeflate(std::string_view data) {
  z_stream z{};
  // Negative window bits leave out the zlib header and trailer. deflateBound is asked after this
  // call because its answer depends on these settings; with that much room a single deflate call
  // with Z_FINISH completes the stream.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = true;
  for (const ZipEntry& e : entries) {
    zip_fileinfo info{};
    // The Unix mode belongs in the upper 16 bits: 0100644 is 0x81A4 and is stored as 0x81A40000.
    info.external_fa = static_cast<uLong>(e.unixMode) << 16;
    bool raw = e.declaredSize.has_value();
    int method = e.deflate ? Z_DEFLATED : 0;
    // After a failure `ok` short-circuits the remaining entry calls. An encrypted entry needs the
    // CRC of its data already here, because the encryption header goes out before the data.
    ok = ok &&
         zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                 Z_BEST_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY, e.password,
                                 e.password ? Crc32(e.data) : 0, e.unixMode ? kMadeOnUnix : kMadeOnFat, 0, 1) == ZIP_OK;
    ok = ok &&
         (e.data.empty() || zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK);
    ok = ok && (raw ? zipCloseFileInZipRaw64(zip, *e.declaredSize, e.crc) : zipCloseFileInZip(zip)) == ZIP_OK;
  }
  // zipClose stands first so that it also runs after a failure and releases the archive.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

TestKey::TestKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (context && EVP_PKEY_keygen_init(context) == 1) EVP_PKEY_keygen(context, &key);
  EVP_PKEY_CTX_free(context);
  key_.reset(key);
}

bool TestKey::WritePublicKey(const std::string& path) const {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  bool ok = key_ && PEM_write_PUBKEY(file, key_.get()) == 1;
  // fclose stands first so that the file is closed even when writing the key failed; a failed
  // final flush counts as failure too.
  return std::fclose(file) == 0 && ok;
}

std::string TestKey::Sign(std::string_view message) const {
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest is null and the whole message goes in with one
  // call.
  bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_.get()) == 1 &&
            EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok ? signature : std::string();
}

bool TestKey::SignFile(const std::string& path, const std::string& signaturePath) const {
  std::string signature = Sign(ReadFile(path));
  if (signature.empty()) return false;
  std::ofstream(signaturePath, std::ios::binary | std::ios::trunc) << signature;
  return true;
}

}  // namespace testing_support
