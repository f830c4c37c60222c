/*
 * Converts between plain bytes and LZMA streams that start with a header of properties and decoded
 * size. Decoding reads that header itself, checks the size against the caller's limit, then runs
 * liblzma's raw decoder on the rest. Encoding lets liblzma write header and data, then stores the
 * real size in the header, without which the decoder here would refuse the result. Both report
 * failure through the result's error text and hand over bytes only on success.
 */
#include "Lzma.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <lzma.h>

#include "FfsFormat.h"
#include "LittleEndian.h"

namespace fv {
namespace {

// Owns a liblzma stream for the length of one call.
class Stream {
public:
  Stream() = default;
  // A copy would share liblzma's internal state, and both destructors would free it.
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  ~Stream() { lzma_end(&strm_); }
  lzma_stream *operator->() { return &strm_; }
  lzma_stream *get() { return &strm_; }

private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

std::string LzmaError(lzma_ret ret) {
  switch (ret) {
  case LZMA_FORMAT_ERROR:
    return "not an LZMA stream";
  case LZMA_OPTIONS_ERROR:
    return "unsupported LZMA properties";
  case LZMA_DATA_ERROR:
    return "corrupt LZMA data";
  case LZMA_BUF_ERROR:
    return "LZMA stream cut off";
  case LZMA_MEM_ERROR:
  case LZMA_MEMLIMIT_ERROR:
    return "LZMA dictionary too large";
  default:
    return fmt::format("LZMA error {}", static_cast<int>(ret));
  }
}

} // namespace

LzmaResult DecodeLzma(std::span<const std::uint8_t> stream, std::uint64_t max_size) {
  LzmaResult out;
  if (stream.size() < format::kLzmaHeaderSize) {
    out.error = fmt::format("{} bytes are too few for an LZMA header", stream.size());
    return out;
  }
  const std::uint64_t declared = le::Read(stream.subspan(format::kLzmaSizeOffset, 8));
  if (declared == ~std::uint64_t{0}) {
    out.error = "the LZMA header gives no decoded size; the firmware's decompressor needs it";
    return out;
  }
  // Checked before anything is allocated, since the declared size bounds both the dictionary and
  // the output buffer.
  if (declared > max_size) {
    out.error = fmt::format("the LZMA header declares 0x{:X} decoded bytes, more than the 0x{:X} "
                            "allowed",
                            declared, max_size);
    return out;
  }
  // Decoded raw, as the firmware's decompressor does: exactly the declared
  // number of bytes, with a dictionary no larger than that (a distance can
  // never reach further back than the output so far), so a hostile header
  // cannot make the reader reserve what the data never needs.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, stream.data(), 5) != LZMA_OK) {
    out.error = "unsupported LZMA properties";
    return out;
  }
  auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
  // The lower bound comes first: 100 declared bytes still get LZMA_DICT_SIZE_MIN. With 1 MiB
  // declared and a 16 MiB dictionary in the header, 1 MiB is used. The upper bound fits 32 bits,
  // so the cast loses nothing.
  options->dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(declared, LZMA_DICT_SIZE_MIN,
                                std::max<std::uint32_t>(options->dict_size, LZMA_DICT_SIZE_MIN)));
  Stream strm;
  lzma_ret ret = lzma_raw_decoder(strm.get(), filters);
  // lzma_properties_decode allocated the options with malloc. The decoder has taken what it needs
  // by now, and freeing here covers the failure return too.
  free(options);
  if (ret != LZMA_OK) {
    out.error = LzmaError(ret);
    return out;
  }
  // The output grows as the stream delivers it: a damaged header may claim
  // far more than the stream holds.
  std::vector<std::uint8_t> bytes;
  const auto payload = stream.subspan(format::kLzmaHeaderSize);
  strm->next_in = payload.data();
  strm->avail_in = payload.size();
  // For 0x28000 declared bytes the buffer grows to 0x10000, 0x20000, then 0x28000. A declared size
  // of zero skips the loop and succeeds with no bytes. Input left over once the declared count is
  // reached is not looked at.
  while (bytes.size() < declared) {
    const std::size_t used = bytes.size();
    bytes.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(declared, std::max<std::uint64_t>(used * 2, 1u << 16))));
    strm->next_out = bytes.data() + used;
    strm->avail_out = bytes.size() - used;
    ret = lzma_code(strm.get(), LZMA_FINISH);
    // A full buffer is progress even at the end of the stream: the loop condition decides whether
    // more is due, and if so the next call leaves room unfilled and fails below.
    if ((ret == LZMA_OK || ret == LZMA_STREAM_END) && strm->avail_out == 0)
      continue;
    if (ret == LZMA_OK || ret == LZMA_BUF_ERROR || ret == LZMA_STREAM_END) {
      out.error = fmt::format("the LZMA stream ends after 0x{:X} of its 0x{:X} decoded bytes",
                              strm->total_out, declared);
    } else {
      out.error = LzmaError(ret);
    }
    return out;
  }
  out.bytes = std::move(bytes);
  return out;
}

LzmaResult EncodeLzma(std::span<const std::uint8_t> data) {
  LzmaResult result;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) {
    result.error = "liblzma has no preset 6";
    return result;
  }
  options.dict_size = 16u << 20;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  Stream strm;
  lzma_ret ret = lzma_alone_encoder(strm.get(), &options);
  if (ret != LZMA_OK) {
    result.error = LzmaError(ret);
    return result;
  }
  // Only a first guess, as the loop doubles it when full. The constant leaves room for the header
  // and end marker even when the input is empty.
  std::vector<std::uint8_t> out(data.size() + data.size() / 2 + 4096);
  strm->next_in = data.data();
  strm->avail_in = data.size();
  strm->next_out = out.data();
  strm->avail_out = out.size();
  for (;;) {
    ret = lzma_code(strm.get(), LZMA_FINISH);
    if (ret == LZMA_STREAM_END)
      break;
    if (ret != LZMA_OK) {
      result.error = LzmaError(ret);
      return result;
    }
    if (strm->avail_out == 0) {
      const std::size_t used = out.size();
      out.resize(used * 2);
      // Resizing may move the buffer, so the output pointer is set again from its new start.
      strm->next_out = out.data() + used;
      strm->avail_out = out.size() - used;
    }
  }
  out.resize(static_cast<std::size_t>(strm->total_out));
  // lzma_alone_encoder marks the size as unknown with all bits set, the value DecodeLzma rejects.
  le::Write(std::span(out).subspan(format::kLzmaSizeOffset, 8), data.size());
  result.bytes = std::move(out);
  return result;
}

} // namespace fv
