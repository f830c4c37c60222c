/*
 * Lets a service follow guest pointers. Reads and writes must lie below 4 GB, writes also inside
 * the stack or pool, and a refusal becomes a violation, except from Peek.
 */
#include "GuestMemory.h"

#include <fmt/format.h>

namespace emu {

namespace {
bool Below4G(pei::Address address, std::size_t size) {
  // The left test comes first so that the subtraction cannot wrap: at 0xFFFFFFF0, up to 16 bytes
  // pass.
  return address <= 0xFFFFFFFFu && size <= 0x100000000u - address;
}
} // namespace

bool GuestMemory::Read(pei::Address address, std::span<std::uint8_t> out) {
  if (Below4G(address, out.size()) && machine_.Read(address, out))
    return true;
  violations_.Add(fmt::format("{} was handed {:#x}: {} bytes there are not mapped", service_,
                              address, out.size()));
  return false;
}

bool GuestMemory::Peek(pei::Address address, std::span<std::uint8_t> out) {
  return Below4G(address, out.size()) && machine_.Read(address, out);
}

bool GuestMemory::Write(pei::Address address, std::span<const std::uint8_t> bytes) {
  const bool allowed = Below4G(address, bytes.size()) &&
                       (stack_.range().Contains(address, bytes.size()) ||
                        (pool_ != nullptr && pool_->Contains(address, bytes.size())));
  if (!allowed || !machine_.Write(address, bytes)) {
    violations_.Add(fmt::format("{} was asked to write {} bytes at {:#x}, outside the stack and "
                                "the pool",
                                service_, bytes.size(), address));
    return false;
  }
  // Reached only after the bytes are stored, so the checks do not hear of refused writes.
  checks_.HostStored(address, bytes);
  return true;
}

} // namespace emu
