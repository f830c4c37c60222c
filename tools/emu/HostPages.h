// Page-aligned host memory that backs a guest region: the engine and the
// host read and write the same bytes, so a host write is a copy, with no
// change to the engine's memory map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace emu {

class HostPages {
public:
  explicit HostPages(std::size_t size);
  ~HostPages();
  HostPages(HostPages &&other) noexcept;
  HostPages &operator=(HostPages &&other) = delete;
  HostPages(const HostPages &) = delete;
  HostPages &operator=(const HostPages &) = delete;

  bool ok() const { return data_ != nullptr; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }

private:
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace emu
