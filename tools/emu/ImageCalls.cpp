// Calls into guest code and the service traps they make. One emulator run
// lasts from one trap to the next; a notification that fires inside a
// service gets a frame on the emulated stack that returns to a trap, so
// callbacks run one after another in guest code and never nest runs.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "CallDecoding.h"
#include "ImageTarget.h"
#include "LittleEndian.h"
#include "ModuleProfile.h"
#include "PcdDatabase.h"
#include "StatusNames.h"

namespace emu {

namespace {

using namespace layout;

// The parameters of the entry point and of a notification callback.
constexpr std::array<std::string_view, 2> kEntryParams = {"FileHandle", "PeiServices"};
constexpr std::array<std::string_view, 3> kCallbackParams = {"PeiServices", "NotifyDescriptor",
                                                             "Ppi"};

} // namespace

void ImageTarget::TraceCallIn(pei::ImageCallEvent::Kind kind, GuestAddress function,
                              std::span<const std::string_view> names,
                              std::span<const std::uint32_t> values) {
  pei::ImageCallEvent call{foundation_->phase(), kind, NameCode(function), {}};
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i)
    call.args.push_back({std::string(names[i]), values[i], NameValue(values[i])});
  Trace(std::move(call));
}

std::string ImageTarget::NameValue(std::uint32_t value) {
  if (value == 0)
    return "NULL";
  if (value == foundation_->services_table_pointer)
    return "PeiServices";
  if (auto interface = pei::InterfaceName(foundation_->ppis, value))
    return *interface;
  if (auto data = NameData(value))
    return *data;
  return {};
}

void ImageTarget::TraceReturn(GuestAddress function, std::uint32_t status) {
  Trace(pei::ImageReturnEvent{foundation_->phase(), NameCode(function), status});
}

EFI_STATUS ImageTarget::Abort(GuestAddress function, std::string kind, std::string reason,
                              std::optional<GuestAddress> at) {
  Violation(fmt::format("{}: {}", PhaseName(), reason));
  pei::DidNotReturn fault;
  const pei::CodeLocation called = NameCode(function);
  fault.call = function == entry()       ? "entry point"
               : called.function.empty() ? fmt::format("the call of {:#x}", function)
                                         : called.function;
  fault.kind = std::move(kind);
  fault.reason = std::move(reason);
  // A jump out of the image is where the call came from that made it.
  if (at && !image_range().Contains(*at)) {
    if (auto from = machine_->ReadU32(machine_->GetRegisters().esp);
        from && image_range().Contains(*from))
      at = *from;
  }
  if (at)
    fault.where = NameCode(*at);
  if (tracing())
    Trace(pei::DidNotReturnEvent{foundation_->phase(), fault});
  did_not_return_.push_back(std::move(fault));
  return pei::kEfiAborted;
}

EFI_STATUS ImageTarget::CallEntry() {
  const EFI_STATUS status =
      Call(entry(), {0, static_cast<std::uint32_t>(foundation_->services_table_pointer)});
  checks_->CheckAfterCall();
  return status;
}

void ImageTarget::RunCallbacks(std::span<const pei::PendingCallback> callbacks) {
  // Nothing ran, so nothing changed since the last check.
  if (callbacks.empty())
    return;
  for (const pei::PendingCallback &c : callbacks) {
    Call(c.notify,
         {static_cast<std::uint32_t>(foundation_->services_table_pointer),
          static_cast<std::uint32_t>(c.descriptor), static_cast<std::uint32_t>(c.interface)});
  }
  checks_->CheckAfterCall();
}

EFI_STATUS ImageTarget::Call(GuestAddress function, std::initializer_list<std::uint32_t> args) {
  frames_.clear();
  taken_.reset();
  published_->Forget();
  return_to_.reset();
  const std::uint32_t esp = static_cast<std::uint32_t>(kCallArgs - 4);
  StoreOnStack(esp, {static_cast<std::uint32_t>(TrapAddress(Trap::Return))});
  StoreOnStack(kCallArgs, args);
  Frame &top = frames_.emplace_back();
  top.function = function;
  top.expected_esp = esp + 4;
  if (tracing()) {
    const bool entry_point = function == entry();
    TraceCallIn(entry_point ? pei::ImageCallEvent::Kind::Entry
                            : pei::ImageCallEvent::Kind::Callback,
                function,
                entry_point ? std::span<const std::string_view>(kEntryParams)
                            : std::span<const std::string_view>(kCallbackParams),
                std::span(std::data(args), args.size()));
  }

  Registers registers;
  registers.esp = esp;
  registers.eip = static_cast<std::uint32_t>(function);
  machine_->SetRegisters(registers);
  std::uint64_t budget = options_.instruction_cap;
  served_ = 0;
  auto TooManyCalls = [&] {
    return Abort(function, "runaway",
                 fmt::format("the call of {:#x} made more than {} service calls without returning",
                             function, options_.service_call_cap),
                 machine_->GetRegisters().eip);
  };
  for (;;) {
    // Before the run and after it: traps taken in place count as well.
    if (served_ > options_.service_call_cap)
      return TooManyCalls();
    const Stop stop = machine_->Run(budget);
    budget -= std::min(budget, stop.executed);
    if (stop.kind == Stop::Kind::Fault)
      return Abort(function, "fault", stop.reason, machine_->GetRegisters().eip);
    if (stop.kind == Stop::Kind::Bound) {
      // The engine says how it was bounded: in instructions, or in time
      // where it does not count them.
      return Abort(function, "runaway",
                   fmt::format("the call of {:#x} ran {} without returning", function, stop.reason),
                   machine_->GetRegisters().eip);
    }
    if (served_ > options_.service_call_cap)
      return TooManyCalls();
    // A trap the engine let us serve in place that could not go on there.
    Step step = Step::Continue;
    if (taken_) {
      step = taken_->step;
      registers = taken_->registers;
      taken_.reset();
    } else {
      registers = machine_->GetRegisters();
      const std::optional<Trap> trap = TrapFromPort(stop.port, registers.eip);
      if (!trap) {
        return Abort(function, "port output",
                     fmt::format("port output to {:#x} near {:#x}", stop.port, registers.eip),
                     registers.eip);
      }
      step = Take(*trap, registers);
    }
    if (step == Step::Aborted)
      return Abort(function, "bad call", std::exchange(abort_reason_, {}), return_to_);
    if (step == Step::Returned) {
      if (tracing())
        TraceReturn(function, registers.eax);
      return registers.eax;
    }
    machine_->SetRegisters(registers);
  }
}

ImageTarget::Step ImageTarget::Take(Trap trap, Registers &registers) {
  ++served_;
  published_->Look();
  const std::optional<pei::Service> service = TrappedService(trap);
  return service                     ? Serve(*service, registers)
         : trap == Trap::OwnerReturn ? OwnerReturned(registers)
                                     : Return(registers);
}

// Inside the engine's run: the stub goes on through its resume cell, which
// holds the stub itself again whenever the run is to stop, so that nothing
// of the guest runs before the engine does.
TrapServer::Served ImageTarget::ServePort(std::uint16_t port, GuestAddress block,
                                          Registers &registers) {
  const std::optional<Trap> trap = TrapFromPortInBlock(port, block);
  if (!trap || served_ > options_.service_call_cap)
    return Served::No;
  restored_caller_ = false;
  const Step step = Take(*trap, registers);
  if (step != Step::Continue) {
    taken_ = Taken{step, registers};
    machine_->WriteU32(TrapResumeCell(*trap), static_cast<std::uint32_t>(TrapHold(*trap)));
    return Served::No;
  }
  machine_->WriteU32(TrapResumeCell(*trap), registers.eip);
  return restored_caller_ ? Served::General : Served::EaxEsp;
}

ImageTarget::Step ImageTarget::Return(Registers &registers) {
  published_->Returned(registers.esp - 4, PhaseName());
  Frame &top = frames_.back();
  if (registers.esp != top.expected_esp) {
    Violation(fmt::format("{}: the function at {:#x} returned with ESP {:#x}, not {:#x}",
                          PhaseName(), top.function, registers.esp, top.expected_esp));
  }
  if (!top.in_service) {
    frames_.pop_back();
    return Step::Returned;
  }
  if (std::optional<pei::PendingCallback> next = top.pending.Next())
    return StartCallback(top, *next, registers);
  registers = top.caller;
  restored_caller_ = true;
  frames_.pop_back();
  return Step::Continue;
}

// Back from a function whose return cell was pointed at the trap: on to
// where it was returning.
ImageTarget::Step ImageTarget::OwnerReturned(Registers &registers) {
  const std::optional<std::uint32_t> to = published_->Returned(registers.esp - 4, PhaseName());
  if (!to) {
    Violation(fmt::format("{}: a return to {:#x} through stack cell {:#x}, which no call holds",
                          PhaseName(), TrapAddress(Trap::OwnerReturn), registers.esp - 4));
    return Step::Aborted;
  }
  registers.eip = *to;
  return Step::Continue;
}

ImageTarget::Step ImageTarget::StartCallback(Frame &frame, const pei::PendingCallback &c,
                                             Registers &registers) {
  const std::uint32_t args = (frame.below - 12) & ~std::uint32_t{15};
  const std::uint32_t esp = args - 4;
  if (!kStack.Contains(esp, 16)) {
    abort_reason_ = fmt::format("no stack left for the callback at {:#x}", c.notify);
    return Step::Aborted;
  }
  const std::uint32_t values[4] = {static_cast<std::uint32_t>(TrapAddress(Trap::Return)),
                                   static_cast<std::uint32_t>(foundation_->services_table_pointer),
                                   static_cast<std::uint32_t>(c.descriptor),
                                   static_cast<std::uint32_t>(c.interface)};
  StoreOnStack(esp, {values[0], values[1], values[2], values[3]});
  if (tracing())
    TraceCallIn(pei::ImageCallEvent::Kind::Callback, c.notify, kCallbackParams,
                std::span(values + 1, 3));
  frame.function = c.notify;
  frame.expected_esp = esp + 4;
  registers.esp = esp;
  registers.eip = static_cast<std::uint32_t>(c.notify);
  return Step::Continue;
}

ImageTarget::Step ImageTarget::Serve(pei::Service service, Registers &registers) {
  const std::uint32_t esp = registers.esp;
  const pei::ServiceInfo &info = pei::Info(service);
  const unsigned n = info.arity;
  std::uint32_t a[pei::kMaxServiceParams] = {};
  // The return address and the arguments in one read; word by word only
  // where that fails, to tell which of them cannot be read.
  std::array<std::uint8_t, 4 * (1 + pei::kMaxServiceParams)> frame_bytes;
  std::optional<std::uint32_t> return_address;
  bool readable = machine_->Read(esp, std::span(frame_bytes).first(4 * (1 + n)));
  if (readable) {
    return_address = le::Read32(std::span(frame_bytes).first<4>());
    for (unsigned i = 0; i < n; ++i)
      a[i] = le::Read32(std::span(frame_bytes).subspan(4 + 4 * i).first<4>());
  } else {
    return_address = machine_->ReadU32(esp);
  }
  return_to_ = return_address;
  if (!readable) {
    abort_reason_ =
        fmt::format("{} called with ESP {:#x}, where no arguments can be read", info.name, esp);
    return Step::Aborted;
  }
  using pei::Service;
  if (service == Service::Set8 || service == Service::SetBool || service == Service::SetPtr)
    checks_->CheckTokenWrite({service, a, esp});
  if (service == Service::SetPtr)
    WatchPublishedBuffer(a, esp);

  memory_->set_service(info.name.data());
  pei::PendingCallbacks fire;
  foundation_->set_caller(*return_address);
  const std::uint32_t result = Dispatch(service, a, fire);

  registers.eax = result;
  registers.eip = *return_address;
  registers.esp = esp + 4;
  const std::optional<pei::PendingCallback> first = fire.Next();
  if (!first)
    return Step::Continue;
  Frame &frame = frames_.emplace_back();
  frame.in_service = true;
  // A trap served in place reads only EAX and ESP; the callbacks' end gives
  // the caller back every register, so all are read here, where the engine
  // still holds them as the guest left them.
  frame.caller = machine_->GetRegisters();
  frame.caller.eax = registers.eax;
  frame.caller.eip = registers.eip;
  frame.caller.esp = registers.esp;
  frame.pending = std::move(fire);
  frame.below = esp;
  return StartCallback(frame, *first, registers);
}

std::uint32_t ImageTarget::Dispatch(pei::Service service, const std::uint32_t *a,
                                    pei::PendingCallbacks &fire) {
  using pei::Service;
  pei::Foundation &f = *foundation_;
  GuestMemory &m = *memory_;
  switch (service) {
  case Service::InstallPpi:
    return f.InstallPpi(m, a[0], a[1], fire);
  case Service::LocatePpi:
    return f.LocatePpi(m, a[0], a[1], a[2], a[3], a[4]);
  case Service::NotifyPpi:
    return f.NotifyPpi(m, a[0], a[1], fire);
  case Service::AllocatePool: {
    const EFI_STATUS status = f.AllocatePool(m, a[0], a[1], a[2]);
    if (auto block = machine_->ReadU32(a[2]); block && f.pool.Contains(*block, a[1]))
      checks_->PoolHandedOut({*block, a[1]});
    return status;
  }
  case Service::GetVariable:
    return f.GetVariable(m, a[0], a[1], a[2], a[3], a[4], a[5]);
  case Service::Set8:
    return f.Set8(a[0], static_cast<std::uint8_t>(a[1]));
  case Service::SetPtr:
    return f.SetPtr(m, a[0], a[1], a[2]);
  case Service::SetBool:
    return f.SetBool(a[0], static_cast<std::uint8_t>(a[1]));
  case Service::ReadRegister:
    return f.ReadRegister(a[0], a[1]);
  case Service::Count:
    break;
  }
  return EFI_UNSUPPORTED;
}

// The buffer as the module hands it over, before the service may change the
// size cell.
void ImageTarget::WatchPublishedBuffer(const std::uint32_t *a, std::uint32_t esp) {
  const pei::profile::PublishedBuffer *rule = pei::profile::FindPublishedBuffer(a[0]);
  const std::optional<std::uint32_t> size = machine_->ReadU32(a[1]);
  if (rule == nullptr || !size || a[2] == 0 || !kStack.Contains(a[2]))
    return;
  const Range buffer{a[2], std::min<std::uint64_t>(*size, kStack.end() - a[2])};
  if (rule->cleared_before != nullptr)
    checks_->CheckClearedBeforeFilled(buffer, rule->cleared_before);
  published_->Watch(rule->what, buffer, esp);
}

void ImageTarget::StoreOnStack(GuestAddress address, std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t v : values)
    le::Append(bytes, v, 4);
  machine_->Write(address, bytes);
  checks_->HostStored(address, bytes);
}

} // namespace emu
