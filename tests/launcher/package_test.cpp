// Reading the update package: entry names, entry descriptions and chunked
// reads, and the signature check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/package.h"
#include "launcher/signature.h"
#include "package_builder.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"

namespace launcher {
namespace {

using shell::testing_helpers::ReadAll;
using shell::testing_helpers::WriteAll;
using testing_support::TempDir;
using testing_support::ZipEntry;

// Repeatable bytes with no short period. i * 131 alone would repeat every 256 bytes; i / 7 shifts
// each round, so byte 0 is 0 but byte 256 is 36. A chunk read from the wrong offset therefore
// shows up in a comparison.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 131 + i / 7);
  return out;
}

// A drive and leading separators go, and so does everything up to the last ".." that a separator
// follows: "a/b/../../../c" leaves "c". In "a/.." nothing follows the dots, so the name stays as
// it is. Other backslashes are kept, as in "Windows\x.dll".
TEST(EntryNameTest, TheRulesMakeNamesRelative) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Windows\\x.dll", "Windows\\x.dll"},
      {"/../../x.exe", "x.exe"},
      {"..\\x.exe", "x.exe"},
      {"a\\..\\x.exe", "x.exe"},
      {"../../x", "x"},
      {"/etc/x", "etc/x"},
      {"C:\\x", "x"},
      {"a/../../x", "x"},
      {"//server/share/x", "server/share/x"},
      {"a/b/../../../c", "c"},
      {"x/..\\y", "y"},
      {"a/..", "a/.."},
      {"...", "..."},
      {"ZanthMediaServer", "ZanthMediaServer"},
      {"icons/lrg.png", "icons/lrg.png"},
      {"", ""},
  };
  for (const auto& [stored, relative] : cases) EXPECT_EQ(RelativeEntryName(stored), relative) << stored;
}

// This check is stricter than the rewriting above: "a/.." comes through RelativeEntryName
// unchanged and is refused here, as is a name with a backslash. Dots are refused when they form a
// whole component "." or "..", so "..." and ".hidden" pass. The longest accepted name has 259
// characters.
TEST(EntryNameTest, OnlyPlainRelativeNamesAreSafe) {
  const std::pair<std::string, bool> cases[] = {
      {"ZanthMediaServer", true},
      {"icons/lrg.png", true},
      {"sub/", true},  // a folder entry: refused later, when it cannot be written
      {"...", true},
      {".hidden", true},
      {"../../x", false},
      {"/etc/x", false},
      {"C:\\x", false},
      {"a/../../x", false},
      {"..", false},
      {"a/..", false},
      {"./x", false},
      {"a/./b", false},
      {"a//b", false},
      {"sub\\x", false},
      {"x\ny", false},
      {"", false},
      {std::string(259, 'a'), true},
      {std::string(260, 'a'), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeEntryName(name), safe) << name;
}

class PackageTest : public ::testing::Test {
 protected:
  // Writes the archive, maps it and opens the package on the mapped bytes. An empty result can
  // come from any of the three steps, so tests assert it before use.
  std::optional<Package> OpenWith(const std::vector<ZipEntry>& entries) {
    if (!testing_support::WriteZip(dir.File("p.zip"), entries)) return std::nullopt;
    file = MappedFile::Open(dir.File("p.zip"), 1 << 30);
    if (!file) return std::nullopt;
    return Package::Open(file->bytes());
  }
  TempDir dir;
  // Kept in the fixture rather than in OpenWith, so that the mapping outlives the package a test
  // opens on its bytes. Another OpenWith call replaces it.
  std::optional<MappedFile> file;
  std::array<char, kChunkSize> buffer{};
};

TEST_F(PackageTest, DescribesEntries) {
  std::optional<Package> p = OpenWith({
      {.name = "ZanthMediaServer", .data = Pattern(100), .unixMode = 0100755},
      {.name = "language_en.xml", .data = std::string(5000, 'a'), .deflate = true},
      {.name = "windows.txt", .data = "x", .unixMode = 0},
      {.name = "link", .data = "/etc", .unixMode = 0120777},
      {.name = "secret", .data = "s", .password = "pw"},
  });
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Count(), 5u);
  std::optional<EntryInfo> server = p->Entry(0), text = p->Entry(1), plain = p->Entry(2), link = p->Entry(3),
                           secret = p->Entry(4);
  ASSERT_TRUE(server && text && plain && link && secret);
  EXPECT_EQ(server->name, "ZanthMediaServer");
  EXPECT_EQ(server->size, 100u);
  // The file type bits are not part of `mode`: 0100755 comes back as 0755. The type shows in
  // `symlink` instead, which the link's 0120777 sets.
  EXPECT_EQ(server->mode, 0755u);
  EXPECT_FALSE(server->symlink);
  EXPECT_EQ(text->size, 5000u);
  EXPECT_LT(text->compressedSize, 100u);
  EXPECT_EQ(plain->mode, 0u);
  EXPECT_TRUE(link->symlink);
  EXPECT_TRUE(secret->encrypted);
  // Indexes run from 0 to Count() - 1, so with five entries 5 is the first one past the end and
  // gives an empty result.
  EXPECT_FALSE(p->Entry(5));
  // Backwards works too.
  EXPECT_EQ(p->Entry(0)->name, "ZanthMediaServer");
}

TEST_F(PackageTest, ReadsInChunks) {
  const std::string big = Pattern(20000);
  std::optional<Package> p = OpenWith(
      {{.name = "big", .data = big}, {.name = "empty"}, {.name = "exact", .data = Pattern(16384), .deflate = true}});
  ASSERT_TRUE(p);
  std::string got;
  std::vector<std::pair<ReadResult, std::size_t>> chunks;
  // Reads until the result is no longer More. The final chunk carries data as well, so its bytes
  // are appended before the result is tested: 20000 = 8192 + 8192 + 3616.
  for (;;) {
    Chunk c = p->Read(0, buffer);
    chunks.emplace_back(c.result, c.size);
    got.append(buffer.data(), c.size);
    if (c.result != ReadResult::More) break;
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<ReadResult, std::size_t>>{
                        {ReadResult::More, 8192}, {ReadResult::More, 8192}, {ReadResult::End, 3616}}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 20000 bytes of binary data.
  EXPECT_TRUE(got == big);
  Chunk empty = p->Read(1, buffer);
  EXPECT_EQ(empty.result, ReadResult::End);
  EXPECT_EQ(empty.size, 0u);
  // Two full chunks end exactly with the second.
  EXPECT_EQ(p->Read(2, buffer).result, ReadResult::More);
  // 16384 is twice 8192. End has to come together with the second full chunk, not with an extra
  // empty one after it.
  Chunk last = p->Read(2, buffer);
  EXPECT_EQ(last.result, ReadResult::End);
  EXPECT_EQ(last.size, 8192u);
  // Switching back starts the entry over.
  Chunk again = p->Read(0, buffer);
  EXPECT_EQ(again.result, ReadResult::More);
  EXPECT_TRUE(std::string(buffer.data(), again.size) == big.substr(0, 8192));
}

TEST_F(PackageTest, DataThatCannotBeReadIsAnError) {
  const std::string data = Pattern(30000);
  std::string packed = testing_support::RawDeflate(data);
  std::string damaged = packed;
  // Inverts 100 bytes within the packed stream. The entry below still announces the size and CRC
  // of the intact data, so the packed bytes are the one thing wrong with it.
  for (std::size_t i = 100; i < 200; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  // The archive itself opens; the errors must come from reading the entries. "wrong-crc" has the
  // right length and a CRC that does not fit, while "longer-than-said" announces 10 bytes but
  // holds 100, with the CRC of all 100.
  std::optional<Package> p = OpenWith({
      {.name = "encrypted", .data = "secret", .password = "pw"},
      {.name = "damaged",
       .data = damaged,
       .deflate = true,
       .declaredSize = data.size(),
       .crc = testing_support::Crc32(data)},
      {.name = "wrong-crc", .data = "abc", .declaredSize = 3, .crc = 12345},
      {.name = "longer-than-said",
       .data = Pattern(100),
       .declaredSize = 10,
       .crc = testing_support::Crc32(Pattern(100))},
  });
  ASSERT_TRUE(p);
  for (std::uint64_t i = 0; i < p->Count(); ++i) {
    ReadResult result = ReadResult::More;
    // The error may come after some good chunks, so reading goes on while the result is More. The
    // largest entry, 30000 bytes, needs four chunks; the limit of 10 turns endless More results
    // into a failure instead of a hang.
    for (int guard = 0; guard < 10 && result == ReadResult::More; ++guard) result = p->Read(i, buffer).result;
    EXPECT_EQ(result, ReadResult::Error) << p->Entry(i)->name;
  }
}

TEST_F(PackageTest, OnlyArchivesOpen) {
  WriteAll(dir.File("page.html"), "<html><body>404 Not Found</body></html>");
  std::optional<MappedFile> page = MappedFile::Open(dir.File("page.html"), 1 << 20);
  ASSERT_TRUE(page);
  EXPECT_FALSE(Package::Open(page->bytes()));
  // Half an archive has no directory.
  ASSERT_TRUE(testing_support::WriteZip(dir.File("whole.zip"), {{.name = "a", .data = Pattern(5000)}}));
  // A ZIP directory stands at the end of the file. The entry is stored unpacked with 5000 bytes,
  // so a cut at 2600 falls inside its data and loses the directory.
  WriteAll(dir.File("half.zip"), ReadAll(dir.File("whole.zip")).substr(0, 2600));
  std::optional<MappedFile> half = MappedFile::Open(dir.File("half.zip"), 1 << 20);
  ASSERT_TRUE(half);
  EXPECT_FALSE(Package::Open(half->bytes()));
  // Files that cannot be mapped.
  WriteAll(dir.File("empty.zip"), "");
  EXPECT_FALSE(MappedFile::Open(dir.File("empty.zip"), 1 << 20));
  EXPECT_FALSE(MappedFile::Open(dir.File("missing.zip"), 1 << 20));
  // The second argument is the largest size accepted; this archive holds more than 5000 bytes
  // against a limit of 100.
  EXPECT_FALSE(MappedFile::Open(dir.File("whole.zip"), 100)) << "larger than allowed";
}

TEST(SignatureTest, VerifiesOnlyThePublishersSignature) {
  TempDir dir;
  testing_support::TestKey publisher, other;
  ASSERT_TRUE(publisher.WritePublicKey(dir.File("key.pem")));
  std::optional<PublicKey> key = PublicKey::Load(dir.File("key.pem"));
  ASSERT_TRUE(key);
  const std::string message = "the package bytes";
  // The span only points into the string. Temporaries such as message + "!" last until the end of
  // the full expression, which covers the call to Verifies.
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  std::string good = publisher.Sign(message);
  ASSERT_EQ(good.size(), kSignatureSize);
  EXPECT_TRUE(key->Verifies(bytes(message), bytes(good)));
  EXPECT_FALSE(key->Verifies(bytes(message + "!"), bytes(good)));
  // A well-formed signature of the same message, but made with another key.
  EXPECT_FALSE(key->Verifies(bytes(message), bytes(other.Sign(message))));
  std::string flipped = good;
  // One changed bit among the 64 bytes must be enough to fail.
  flipped[10] ^= 1;
  EXPECT_FALSE(key->Verifies(bytes(message), bytes(flipped)));
  EXPECT_FALSE(key->Verifies(bytes(message), bytes(good.substr(0, 63))));

  // Only exactly 64 bytes make a signature file.
  for (std::size_t size : {0, 63, 65}) {
    WriteAll(dir.File("p.sig"), std::string(size, 's'));
    EXPECT_FALSE(ReadSignature(dir.File("p.sig"))) << size;
  }
  WriteAll(dir.File("p.sig"), good);
  EXPECT_EQ(ReadSignature(dir.File("p.sig")), good);
  EXPECT_FALSE(ReadSignature(dir.File("none.sig")));

  // Keys of another kind, or no key at all, verify nothing.
  WriteAll(dir.File("junk.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(PublicKey::Load(dir.File("junk.pem")));
  EXPECT_FALSE(PublicKey::Load(dir.File("none.pem")));
  // Makes a well-formed public key on another curve. Unlike the junk file it is valid PEM, so Load
  // must refuse it for the kind of key it holds.
  ASSERT_EQ(testing_support::Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-out", dir.File("ec.key")}),
            0);
  ASSERT_EQ(testing_support::Run({"openssl", "pkey", "-in", dir.File("ec.key"), "-pubout", "-out", dir.File("ec.pem")}),
            0);
  EXPECT_FALSE(PublicKey::Load(dir.File("ec.pem")));
}

}  // namespace
}  // namespace launcher
