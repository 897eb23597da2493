// The version embedded in a program's ELF file, and the installed version
// the update check compares.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"
#include "update/build_version.h"
#include "update/elf_version.h"
#include "update/ftp_update.h"

namespace update {
namespace {

using shell::testing_helpers::ReadAll;
using shell::testing_helpers::WriteAll;
using testing_support::TempDir;

// Builds small ELF images in memory, damages some of them, and checks what ReadEmbeddedVersion
// finds once they are written to a file; CFtpUpdate then reads such files as installed programs.
// ElfSpec describes an image, MakeElf lays it out with Store, and VersionOf writes it and reads
// the version back. The parts sit at fixed offsets, so a test can patch one field of a finished
// image. kServer is the server program from the build folder, which must exist before these tests
// run.
const std::string kServer = std::string(ZMS_BINARY_DIR) + "/shell/ZanthMediaServer";

// A small ELF file: a null section, the section-name table and one data
// section, in either class and byte order.
struct ElfSpec {
  bool is64 = true;
  bool bigEndian = false;
  // Must match as a whole: the tests below expect nothing from a name that is one letter longer or
  // that stops early.
  std::string sectionName = ".zanth_version";
  // The version ends at the first zero byte. The length is given so that all three zeros are
  // stored, which makes the section longer than its text.
  std::string content = std::string("1.2.3.4\0\0\0", 10);
  std::uint32_t type = SHT_PROGBITS;
};

// The gaps limit what fits: 128 bytes for the names and 128 for the content. Anything longer would
// run into the next part; the 100-byte content used below still fits.
constexpr std::size_t kNamesAt = 0x100, kDataAt = 0x180, kSectionsAt = 0x200;

// Writes the low `size` bytes of `value` in the chosen byte order, whatever the order of the
// machine. Byte i, counted from the least significant, goes to at + i, or to at + size - 1 - i for
// big-endian: 0x0102 in 2 bytes becomes 01 02. It overwrites and never grows `out`, which must
// already be long enough.
void Store(std::string& out, std::size_t at, std::uint64_t value, int size, bool big) {
  for (int i = 0; i < size; ++i) out[at + (big ? size - 1 - i : i)] = static_cast<char>(value >> (8 * i));
}

// Fills in the identification bytes, the section table and the header fields that lead to it. All
// else, such as the file type and the machine, stays zero, so the image can be read but not run.
std::string MakeElf(const ElfSpec& spec) {
  const bool b = spec.bigEndian;
  // The first zero byte is the empty name, ".shstrtab" starts at 1 and the data section's name at
  // 11. Those are the name offsets passed to `section` below.
  const std::string names = std::string("\0.shstrtab\0", 11) + spec.sectionName + '\0';
  const std::size_t entry = spec.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // Three entries, of which the first is the null section and stays all zero.
  std::string out(kSectionsAt + 3 * entry, '\0');
  out.replace(0, 4, ELFMAG);
  out[EI_CLASS] = spec.is64 ? ELFCLASS64 : ELFCLASS32;
  out[EI_DATA] = b ? ELFDATA2MSB : ELFDATA2LSB;
  out[EI_VERSION] = EV_CURRENT;
  // Replaces as many bytes as it inserts, so the parts behind it keep their offsets.
  out.replace(kNamesAt, names.size(), names);
  out.replace(kDataAt, spec.content.size(), spec.content);
  auto section = [&](int index, std::uint32_t name, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    std::size_t at = kSectionsAt + index * entry;
    // Name and type are the first two 4-byte fields in both classes. Offset and size differ in
    // place and width, hence the branch.
    Store(out, at, name, 4, b);
    Store(out, at + 4, type, 4, b);
    if (spec.is64) {
      Store(out, at + offsetof(Elf64_Shdr, sh_offset), offset, 8, b);
      Store(out, at + offsetof(Elf64_Shdr, sh_size), size, 8, b);
    } else {
      Store(out, at + offsetof(Elf32_Shdr, sh_offset), offset, 4, b);
      Store(out, at + offsetof(Elf32_Shdr, sh_size), size, 4, b);
    }
  };
  section(1, 1, SHT_STRTAB, kNamesAt, names.size());
  section(2, 11, spec.type, kDataAt, spec.content.size());
  if (spec.is64) {
    Store(out, offsetof(Elf64_Ehdr, e_shoff), kSectionsAt, 8, b);
    Store(out, offsetof(Elf64_Ehdr, e_shentsize), entry, 2, b);
    // The count includes the null section; the index after it names section 1 as the table of
    // section names.
    Store(out, offsetof(Elf64_Ehdr, e_shnum), 3, 2, b);
    Store(out, offsetof(Elf64_Ehdr, e_shstrndx), 1, 2, b);
  } else {
    Store(out, offsetof(Elf32_Ehdr, e_shoff), kSectionsAt, 4, b);
    Store(out, offsetof(Elf32_Ehdr, e_shentsize), entry, 2, b);
    Store(out, offsetof(Elf32_Ehdr, e_shnum), 3, 2, b);
    Store(out, offsetof(Elf32_Ehdr, e_shstrndx), 1, 2, b);
  }
  return out;
}

// Uses the same path on each call, so one folder serves many images and WriteAll has to replace
// what the previous one left.
std::optional<std::string> VersionOf(const TempDir& dir, const std::string& bytes) {
  std::string path = dir.File("program");
  WriteAll(path, bytes);
  return ReadEmbeddedVersion(path);
}

TEST(ElfVersionTest, TheBuiltServerCarriesTheBuildVersion) {
  EXPECT_EQ(ReadEmbeddedVersion(kServer), std::string(kBuildVersion));
}

TEST(ElfVersionTest, ReadsEveryClassAndByteOrder) {
  TempDir dir;
  for (bool is64 : {false, true})
    for (bool big : {false, true}) {
      ElfSpec spec;
      spec.is64 = is64;
      spec.bigEndian = big;
      // The two digits name the failing form: 10 is 64-bit little-endian.
      EXPECT_EQ(VersionOf(dir, MakeElf(spec)), "1.2.3.4") << is64 << big;
    }
}

TEST(ElfVersionTest, FindsNothingInFilesWithoutAUsableSection) {
  TempDir dir;
  const std::string good = MakeElf(ElfSpec{});
  const std::string server = ReadAll(kServer);
  // Makes sure that the server was really read; cutting an empty text would make the two cut cases
  // pass for nothing.
  ASSERT_GT(server.size(), 4096u);
  // Takes the spec by value, so each case changes one thing in a fresh set of defaults.
  auto with = [](ElfSpec spec, auto change) {
    change(spec);
    return MakeElf(spec);
  };
  // Works on a copy of `good`, which is 64-bit and little-endian by default; that is why the cases
  // use Elf64 offsets and the order is fixed to little.
  auto patched = [&](std::size_t at, std::uint64_t value, int size) {
    std::string out = good;
    Store(out, at, value, size, false);
    return out;
  };
  // Each row breaks one step of the lookup. In the wrapping row the table starts at 2^64 - 9, and
  // adding its 192 bytes gives 183, which looks as if it lay inside the 704-byte image. The 100
  // sevens are followed by zeros in the image, but later than the 64 bytes in which the end must
  // come.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"text", "#!/bin/sh\necho 0.4.7.0\n"},
      {"ELF magic only", ELFMAG},
      {"the server cut after its header", server.substr(0, 64)},
      {"the server cut in half", server.substr(0, server.size() / 2)},
      {"another section name", with(ElfSpec{}, [](ElfSpec& s) { s.sectionName = ".zanth_versions"; })},
      {"a shorter section name", with(ElfSpec{}, [](ElfSpec& s) { s.sectionName = ".zanth"; })},
      {"a section without data", with(ElfSpec{}, [](ElfSpec& s) { s.type = SHT_NOBITS; })},
      {"an empty text", with(ElfSpec{}, [](ElfSpec& s) { s.content = std::string(4, '\0'); })},
      {"a control character", with(ElfSpec{}, [](ElfSpec& s) { s.content = std::string("1.2\n3\0", 6); })},
      {"no end within 64 bytes", with(ElfSpec{}, [](ElfSpec& s) { s.content = std::string(100, '7'); })},
      {"sections past the end", patched(offsetof(Elf64_Ehdr, e_shoff), 1u << 30, 8)},
      {"sections wrapping around", patched(offsetof(Elf64_Ehdr, e_shoff), ~std::uint64_t{0} - 8, 8)},
      {"name table index out of range", patched(offsetof(Elf64_Ehdr, e_shstrndx), 7, 2)},
      {"section entries too small", patched(offsetof(Elf64_Ehdr, e_shentsize), 16, 2)},
      {"a name past the table", patched(kSectionsAt + 2 * sizeof(Elf64_Shdr), 5000, 4)},
      {"data past the end", patched(kSectionsAt + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset),
                                    1u << 20, 8)},
      {"unknown class", [&] {
         std::string out = good;
         out[EI_CLASS] = 7;
         return out;
       }()},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(VersionOf(dir, bytes), std::nullopt) << name;
  EXPECT_EQ(ReadEmbeddedVersion(dir.File("missing")), std::nullopt);
  EXPECT_EQ(ReadEmbeddedVersion(dir.path()), std::nullopt) << "a folder";
}

TEST(InstalledVersionTest, ComesFromTheApplicationFolderFirst) {
  TempDir appFolder, installFolder;
  const std::string versioned = MakeElf(ElfSpec{});
  CFtpUpdate updater;
  // Ties the updater to the application folder; the other folder is passed with each read. The
  // steps below build on each other, and the same updater is asked after each change, so the
  // answer must come from the files as they are now.
  ASSERT_EQ(updater.PrepareUpdate(appFolder.path()), 1);
  const std::string inApp = appFolder.File(kServerProgram), installed = installFolder.File(kServerProgram);

  // Neither program: 0.0.0.0.
  EXPECT_EQ(updater.ReadInstalledVersion(installFolder.path()).fileVersion, "0.0.0.0");
  // The program beside the launcher.
  std::filesystem::copy_file(kServer, installed);
  EXPECT_EQ(updater.ReadInstalledVersion(installFolder.path()).fileVersion, std::string(kBuildVersion));
  // One that an update put into the application folder wins.
  WriteAll(inApp, versioned);
  EXPECT_EQ(updater.ReadInstalledVersion(installFolder.path()).fileVersion, "1.2.3.4");
  // Even when it carries no version (it is not newer than anything then).
  WriteAll(inApp, "not a program");
  EXPECT_EQ(updater.ReadInstalledVersion(installFolder.path()).fileVersion, std::nullopt);
}

}  // namespace
}  // namespace update
