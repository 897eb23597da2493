// The built-in icons against the artwork files their generator wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "media/pictures.h"

namespace {

// The built-in bytes are the artwork files the generator wrote beside it.
TEST(IconData, MatchesTheArtworkFiles) {
  for (const media::Icon& icon : media::BuiltInIcons()) {
    SCOPED_TRACE(icon.name);
    std::FILE* file =
        std::fopen((std::string(ZMS_SOURCE_DIR) + "/resources/icons/" + std::string(icon.name)).c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string bytes;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
    EXPECT_TRUE(bytes == std::string(icon.bytes.begin(), icon.bytes.end()));
  }
}

}  // namespace
