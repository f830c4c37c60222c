// A 32-bit address space of one flat block, so model tests exercise the
// same 4-byte descriptor decoding the image's calls go through.
#pragma once

#include <cstring>
#include <vector>

#include "AddressSpace.h"

namespace test {

class FlatMemory final : public pei::AddressSpace {
public:
  // Above zero, so a null pointer or a small number is outside the block and cannot be read.
  static constexpr pei::Address kBase = 0x10000;

  explicit FlatMemory(std::size_t size = 0x10000) : bytes_(size, 0) {}
  unsigned PointerSize() const override { return 4; }
  bool Read(pei::Address at, std::span<std::uint8_t> out) override {
    // All or nothing: a range that is partly outside leaves `out` untouched.
    if (!Inside(at, out.size()))
      return false;
    std::memcpy(out.data(), &bytes_[at - kBase], out.size());
    return true;
  }
  bool Write(pei::Address at, std::span<const std::uint8_t> in) override {
    if (!Inside(at, in.size()))
      return false;
    std::memcpy(&bytes_[at - kBase], in.data(), in.size());
    return true;
  }
  // Bump allocation of test data.
  pei::Address Put(const void *data, std::size_t size) {
    pei::Address at = kBase + next_;
    std::memcpy(&bytes_[next_], data, size);
    // Rounds up to the next multiple of 8, so 12 bytes at offset 0 put the next item at 16.
    next_ = (next_ + size + 7) & ~std::size_t{7};
    return at;
  }
  // Copies the object itself: u"VBC" arrives as an array, so its 8 bytes include the NUL.
  template <typename T> pei::Address Put(const T &value) { return Put(&value, sizeof value); }
  pei::Address PutU32s(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint32_t> v(words);
    return Put(v.data(), v.size() * 4);
  }
  // The address must be readable, as the optional is dereferenced unchecked.
  std::uint64_t U32(pei::Address at) { return *ReadUint(at, 4); }

private:
  bool Inside(pei::Address at, std::size_t size) const {
    // Compares the size with the bytes remaining instead of adding it to the address, so a huge
    // size cannot wrap round.
    return at >= kBase && at - kBase <= bytes_.size() && size <= bytes_.size() - (at - kBase);
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

} // namespace test
