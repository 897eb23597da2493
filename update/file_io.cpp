// Small file helpers (see file_io.h).
#include "update/file_io.h"

#include "platform/fs.h"

namespace update {

std::optional<std::string> ReadFileHead(const std::string& path, std::size_t limit) {
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str(), platform::LastLink::Refuse);
  if (!file) return std::nullopt;
  // The buffer starts at full size and shrinks to the count actually read, so a short file gives a
  // short string and an empty one gives "", not nothing.
  std::string text(limit, '\0');
  text.resize(file->ReadFull(text));
  return text;
}

bool IsRegularFile(const std::string& path) {
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  return status && status->type == platform::FileType::Regular;
}

}  // namespace update
