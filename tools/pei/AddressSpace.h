// The memory a PEI Foundation service sees when it follows a pointer it was
// handed: native memory for the host build, guest memory for the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace pei {

using Address = std::uint64_t;

class AddressSpace {
public:
  virtual ~AddressSpace() = default;

  // Width of UINTN and of pointers on the side that called the service.
  virtual unsigned PointerSize() const = 0;

  // False when any byte of the range is not accessible to the model.
  virtual bool Read(Address address, std::span<std::uint8_t> out) = 0;
  // A read for a trace's sake only: refused quietly, never reported as the
  // service's misuse of memory.
  virtual bool Peek(Address address, std::span<std::uint8_t> out) { return Read(address, out); }
  virtual bool Write(Address address, std::span<const std::uint8_t> bytes) = 0;

  std::optional<std::uint64_t> ReadUint(Address address, unsigned size);
  bool WriteUint(Address address, std::uint64_t value, unsigned size);
  std::optional<std::uint64_t> ReadPointer(Address address) {
    return ReadUint(address, PointerSize());
  }
  bool WritePointer(Address address, std::uint64_t value) {
    return WriteUint(address, value, PointerSize());
  }
};

} // namespace pei
