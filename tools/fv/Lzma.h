// LZMA in the "alone" format the firmware's decompressor reads: 5 property
// bytes, the decoded size as 8 little-endian bytes, then the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fv {

struct LzmaResult {
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string error; // set when bytes is absent
};

// Refuses a stream whose header declares no size or more than max_size
// bytes, and one that ends before its declared size.
LzmaResult DecodeLzma(std::span<const std::uint8_t> stream, std::uint64_t max_size);

// Properties lc=3 lp=0 pb=2 and a 16 MiB dictionary, as the firmware's own
// build writes them, with the real decoded size in the header (liblzma's
// encoder leaves it "unknown").
LzmaResult EncodeLzma(std::span<const std::uint8_t> data);

} // namespace fv
