// A service call's arguments read the way the service table says they are
// meant: what a pointer argument points at, before the call (a size
// offered) and after it (the size left, what was filled in). Reads go
// through AddressSpace::Peek, so a trace never counts as the service's use
// of memory, and what a failed call left untouched is not read at all.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "AddressSpace.h"
#include "PpiDatabase.h"
#include "Services.h"
#include "TraceEvents.h"

namespace pei {

struct DecodeContext {
  AddressSpace *memory = nullptr; // none: pointers stay addresses
  Address services_table_pointer = 0;
  const PpiDatabase *ppis = nullptr;
  const CodeNamer *namer = nullptr;
};

// What the in-out arguments hold before the call, one entry per argument.
std::vector<std::optional<std::uint64_t>> ReadInValues(const ServiceInfo &info,
                                                       std::span<const std::uint64_t> args,
                                                       const DecodeContext &context);

std::vector<DecodedArg> DecodeArguments(const ServiceInfo &info,
                                        std::span<const std::uint64_t> args,
                                        std::span<const std::optional<std::uint64_t>> in,
                                        std::uint64_t result, const DecodeContext &context);

// Where a call came from, by its return address: the call instruction ends
// there, so its line is the one before it; `address` stays the return
// address.
CodeLocation CallerLocation(const CodeNamer &namer, Address return_address);

// "PCD_PPI interface" for the interface of an installed PPI.
std::optional<std::string> InterfaceName(const PpiDatabase &ppis, Address address);

} // namespace pei
