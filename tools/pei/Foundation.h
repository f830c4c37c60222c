// The PEI Foundation model as one object: PPI database with notifications,
// pool, PCD database, variable store, register service and flash window.
// Front-ends (native tables for the host build, traps for the image) turn a
// module's call into one of the service methods below, with the arguments
// exactly as the module passed them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "AddressSpace.h"
#include "FlashWindow.h"
#include "PcdDatabase.h"
#include "Pool.h"
#include "PpiDatabase.h"
#include "RegisterService.h"
#include "Services.h"
#include "TraceEvents.h"
#include "VariableStore.h"

namespace pei {

class Foundation {
public:
  Foundation(std::uint64_t pool_capacity, std::uint32_t register_value)
      : pool(pool_capacity), registers(register_value) {}

  PpiDatabase ppis;
  PcdDatabase pcd;
  VariableStore variables;
  Pool pool;
  RegisterService registers;
  FlashWindow flash;

  // Where the services table pointer lives; set by the front-end.
  Address services_table_pointer = 0;
  // The memory the module's pointers lead into, for what the platform does
  // outside the module's calls (its installations and the dispatch-level
  // notifications read the module's descriptors); set by the front-end.
  AddressSpace *module_memory = nullptr;

  // Services of the table.
  EFI_STATUS InstallPpi(AddressSpace &memory, Address services, Address list,
                        PendingCallbacks &fire);
  EFI_STATUS LocatePpi(AddressSpace &memory, Address services, Address guid, std::uint64_t instance,
                       Address descriptor_out, Address ppi_out);
  EFI_STATUS NotifyPpi(AddressSpace &memory, Address services, Address list,
                       PendingCallbacks &fire);
  EFI_STATUS AllocatePool(AddressSpace &memory, Address services, std::uint64_t size,
                          Address buffer_out);
  // PPI members.
  EFI_STATUS GetVariable(AddressSpace &memory, Address self, Address name, Address guid,
                         Address attributes, Address size, Address data);
  EFI_STATUS Set8(std::uint64_t token, std::uint8_t value);
  EFI_STATUS SetBool(std::uint64_t token, std::uint8_t value);
  EFI_STATUS SetPtr(AddressSpace &memory, std::uint64_t token, Address size, Address buffer);
  std::uint32_t ReadRegister(Address services, std::uint32_t index);

  // Every call of the service returns `status`: an error without doing
  // anything, a warning in place of success once the call has done its work.
  void ForceServiceStatus(Service service, EFI_STATUS status) { forced_[service] = status; }

  void set_phase(Phase phase) {
    phase_ = phase;
    pcd.set_phase(phase);
  }
  Phase phase() const { return phase_; }

  // Every service call in order, when asked for (a trace costs time).
  void set_trace_calls(bool on) { trace_calls_ = on; }
  // The trace of the dispatch: the service calls the model records and what
  // the front-end adds between them (calls into the image, flash reads,
  // instructions), in the order they happened.
  void Emit(TraceEvent event) { trace_.push_back(std::move(event)); }
  const std::vector<TraceEvent> &trace() const { return trace_; }
  // Handed over once the dispatch is done.
  std::vector<TraceEvent> TakeTrace() { return std::exchange(trace_, {}); }
  // For the trace: what names addresses of the image, and the return
  // address of the call about to be served (image targets set both).
  void set_code_namer(CodeNamer namer) { namer_ = std::move(namer); }
  void set_caller(Address return_address) { caller_ = return_address; }

  // Misuse the model saw: a services pointer other than the one it
  // published, and the like. Reported as violations by the targets.
  void Fault(std::string message) { faults_.push_back(std::move(message)); }
  const std::vector<std::string> &faults() const { return faults_; }
  std::vector<std::string> TakeFaults() { return std::exchange(faults_, {}); }

  bool Announced() const;
  bool HashSourceNotifyRegistered() const;

private:
  using InValues = std::vector<std::optional<std::uint64_t>>;
  InValues Before(Service service, AddressSpace *memory, std::span<const std::uint64_t> args);
  std::uint64_t Record(Service service, AddressSpace *memory, std::span<const std::uint64_t> args,
                       const InValues &in, std::uint64_t result);
  template <typename Operation> EFI_STATUS Serve(Service service, Operation operation);
  void CheckServices(Service service, Address services);

  Phase phase_ = Phase::Entry;
  bool trace_calls_ = false;
  CodeNamer namer_;
  std::optional<Address> caller_;
  std::vector<TraceEvent> trace_;
  std::vector<std::string> faults_;
  std::map<Service, EFI_STATUS> forced_;
};

} // namespace pei
