// Every PEI service and PPI member the module calls, once: its name, which
// table holds it and at which position, what it returns, and its
// parameters with their names and what each one is. The trap dispatch, the
// argument reader, the trace and the host tables all read this table;
// ServiceLayout.h checks it against the declarations in Include/.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace pei {

enum class Service : std::uint8_t {
  InstallPpi,
  LocatePpi,
  NotifyPpi,
  AllocatePool,
  GetVariable,
  Set8,
  SetPtr,
  SetBool,
  ReadRegister,
  Count,
};

inline constexpr unsigned kServiceCount = static_cast<unsigned>(Service::Count);

// The interface a service is a member of.
enum class ServiceTable : std::uint8_t { PeiServices, Pcd, Variable, Register };

// What an argument is, which decides how a trace reads it.
enum class ParamKind : std::uint8_t {
  ServicesTable, // CONST EFI_PEI_SERVICES **
  PpiList,       // CONST EFI_PEI_PPI_DESCRIPTOR *, up to the terminating entry
  NotifyList,    // CONST EFI_PEI_NOTIFY_DESCRIPTOR *, likewise
  Guid,          // CONST EFI_GUID *
  Number,        // an integer passed by value (an instance, a size)
  Index,         // a register index, read in hexadecimal
  Token,         // a PCD token number
  Uint8,         // UINT8: the low byte of its slot
  Boolean,       // BOOLEAN: the low byte of its slot
  PointerOut,    // where the service stores an address (VOID **, descriptor **)
  Self,          // the PPI's own interface
  Name,          // CONST CHAR16 *, NUL-terminated
  AttributesOut, // UINT32 * OPTIONAL
  SizeInOut,     // UINTN *: a size offered, and what the service leaves there
  BufferIn,      // data of the size offered, which the service reads
  BufferOut,     // room of the size offered, which the service fills
};

// A status, or a plain value (ReadRegister).
enum class ResultKind : std::uint8_t { Status, Value };

// Whether a scenario's service_status may force what every call returns.
enum class Forcing : std::uint8_t { No, Yes };

struct ServiceParam {
  std::string_view name;
  ParamKind kind;
};

inline constexpr unsigned kMaxServiceParams = 6;

struct ServiceInfo {
  Service service;
  std::string_view name;
  ServiceTable table;
  unsigned position; // member number in its table after any header, from 0
  ResultKind result;
  Forcing forcing;
  unsigned arity;
  std::array<ServiceParam, kMaxServiceParams> params;
};

// EFI_PEI_SERVICES opens with an EFI_TABLE_HEADER; the PPIs have none.
constexpr unsigned TableHeaderBytes(ServiceTable table) {
  return table == ServiceTable::PeiServices ? 24 : 0;
}

inline constexpr std::array<ServiceInfo, kServiceCount> kServices = {{
    {Service::InstallPpi,
     "InstallPpi",
     ServiceTable::PeiServices,
     0,
     ResultKind::Status,
     Forcing::Yes,
     2,
     {{{"services", ParamKind::ServicesTable}, {"list", ParamKind::PpiList}}}},
    {Service::LocatePpi,
     "LocatePpi",
     ServiceTable::PeiServices,
     2,
     ResultKind::Status,
     Forcing::Yes,
     5,
     {{{"services", ParamKind::ServicesTable},
       {"guid", ParamKind::Guid},
       {"instance", ParamKind::Number},
       {"descriptor", ParamKind::PointerOut},
       {"ppi", ParamKind::PointerOut}}}},
    {Service::NotifyPpi,
     "NotifyPpi",
     ServiceTable::PeiServices,
     3,
     ResultKind::Status,
     Forcing::Yes,
     2,
     {{{"services", ParamKind::ServicesTable}, {"list", ParamKind::NotifyList}}}},
    {Service::AllocatePool,
     "AllocatePool",
     ServiceTable::PeiServices,
     13,
     ResultKind::Status,
     Forcing::Yes,
     3,
     {{{"services", ParamKind::ServicesTable},
       {"size", ParamKind::Number},
       {"buffer", ParamKind::PointerOut}}}},
    {Service::GetVariable,
     "GetVariable",
     ServiceTable::Variable,
     0,
     ResultKind::Status,
     Forcing::Yes,
     6,
     {{{"self", ParamKind::Self},
       {"name", ParamKind::Name},
       {"guid", ParamKind::Guid},
       {"attributes", ParamKind::AttributesOut},
       {"size", ParamKind::SizeInOut},
       {"data", ParamKind::BufferOut}}}},
    {Service::Set8,
     "Set8",
     ServiceTable::Pcd,
     15,
     ResultKind::Status,
     Forcing::No,
     2,
     {{{"token", ParamKind::Token}, {"value", ParamKind::Uint8}}}},
    {Service::SetPtr,
     "SetPtr",
     ServiceTable::Pcd,
     19,
     ResultKind::Status,
     Forcing::No,
     3,
     {{{"token", ParamKind::Token},
       {"size", ParamKind::SizeInOut},
       {"buffer", ParamKind::BufferIn}}}},
    {Service::SetBool,
     "SetBool",
     ServiceTable::Pcd,
     20,
     ResultKind::Status,
     Forcing::No,
     2,
     {{{"token", ParamKind::Token}, {"value", ParamKind::Boolean}}}},
    {Service::ReadRegister,
     "ReadRegister",
     ServiceTable::Register,
     0,
     ResultKind::Value,
     Forcing::No,
     2,
     {{{"services", ParamKind::ServicesTable}, {"index", ParamKind::Index}}}},
}};

constexpr const ServiceInfo &Info(Service service) {
  return kServices[static_cast<unsigned>(service)];
}

// Where the member sits in its table with pointers of `pointer_bytes`.
constexpr unsigned SlotOffset(Service service, unsigned pointer_bytes) {
  const ServiceInfo &info = Info(service);
  return TableHeaderBytes(info.table) + pointer_bytes * info.position;
}

constexpr unsigned Ia32SlotOffset(Service service) {
  return SlotOffset(service, 4);
}

constexpr std::optional<Service> ServiceNamed(std::string_view name) {
  for (const ServiceInfo &info : kServices) {
    if (info.name == name)
      return info.service;
  }
  return std::nullopt;
}

// Ordered by the service's name, as a scenario file lists them.
struct ByServiceName {
  constexpr bool operator()(Service a, Service b) const { return Info(a).name < Info(b).name; }
};

// What a scenario forces every call of a service to return.
using ForcedStatuses = std::map<Service, std::uint32_t, ByServiceName>;

// The table is in enum order, so Info() is an index.
static_assert([] {
  for (unsigned i = 0; i < kServiceCount; ++i) {
    if (static_cast<unsigned>(kServices[i].service) != i || kServices[i].arity > kMaxServiceParams)
      return false;
    for (unsigned p = 0; p < kMaxServiceParams; ++p) {
      if ((p < kServices[i].arity) == kServices[i].params[p].name.empty())
        return false;
    }
  }
  return true;
}());

} // namespace pei
