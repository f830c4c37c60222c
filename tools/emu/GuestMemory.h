// The guest's memory as the PEI Foundation model sees it when it follows a
// pointer the module handed it. A service may write only where the module
// itself may (its stack, and pool memory it was given); anything else is
// refused and reported, since the host's own writes would bypass the page
// protections that catch the module.
#pragma once

#include "AddressSpace.h"
#include "CheckPolicy.h"
#include "Machine.h"
#include "Pool.h"
#include "StackWatch.h"
#include "Violations.h"

namespace emu {

class GuestMemory final : public pei::AddressSpace {
public:
  GuestMemory(Machine &machine, const StackWatch &stack, CheckPolicy &checks,
              Violations &violations)
      : machine_(machine), stack_(stack), checks_(checks), violations_(violations) {}

  void set_pool(const pei::Pool *pool) { pool_ = pool; }
  // Named in the reports of what a service was refused.
  void set_service(const char *service) { service_ = service; }

  unsigned PointerSize() const override { return 4; }
  bool Read(pei::Address address, std::span<std::uint8_t> out) override;
  bool Peek(pei::Address address, std::span<std::uint8_t> out) override;
  bool Write(pei::Address address, std::span<const std::uint8_t> bytes) override;

private:
  Machine &machine_;
  const StackWatch &stack_;
  CheckPolicy &checks_;
  Violations &violations_;
  const pei::Pool *pool_ = nullptr;
  const char *service_ = "a service";
};

} // namespace emu
