// The image the build produced, read once.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ImageFile.h"

namespace test {

inline const std::vector<std::uint8_t> &BuiltImage() {
  static const std::vector<std::uint8_t> bytes = [] {
    pe::ImageFile file = pe::ReadImageFile(SCP_IMAGE_PATH);
    EXPECT_FALSE(file.error) << SCP_IMAGE_PATH << ": " << file.error.value_or("");
    return file.bytes;
  }();
  return bytes;
}

} // namespace test
