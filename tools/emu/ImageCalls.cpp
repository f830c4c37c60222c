// Calls into guest code and the service traps they make. One emulator run
// lasts from one trap to the next; a notification that fires inside a
// service gets a frame on the emulated stack that returns to a trap, so
// callbacks run one after another in guest code and never nest runs.
#include <algorithm>

#include <fmt/format.h>

#include "ImageTarget.h"
#include "PcdDatabase.h"
#include "SecurityConfigTokens.h"

namespace emu {

namespace {

using namespace layout;

// The call never returned (it faulted or ran away); EFI_ABORTED.
constexpr EFI_STATUS kAborted = EFI_ERROR_BIT | 21;

std::string Arguments(const std::uint32_t *a, unsigned n) {
  std::string text;
  for (unsigned i = 0; i < n; ++i)
    text += fmt::format("{}{:#x}", i ? ", " : "", a[i]);
  return text;
}

} // namespace

EFI_STATUS ImageTarget::CallEntry() {
  const EFI_STATUS status =
      Call(entry(), {0, static_cast<std::uint32_t>(foundation_->services_table_pointer)});
  CheckAfterCall();
  return status;
}

void ImageTarget::RunCallbacks(std::span<const pei::PendingCallback> callbacks) {
  for (const pei::PendingCallback &c : callbacks) {
    Call(c.notify,
         {static_cast<std::uint32_t>(foundation_->services_table_pointer),
          static_cast<std::uint32_t>(c.descriptor), static_cast<std::uint32_t>(c.interface)});
  }
  CheckAfterCall();
}

EFI_STATUS ImageTarget::Call(GuestAddress function, std::initializer_list<std::uint32_t> args) {
  frames_.clear();
  stack_captured_ = false;
  const std::uint32_t esp = static_cast<std::uint32_t>(kCallArgs - 4);
  machine_->WriteU32(esp, static_cast<std::uint32_t>(TrapAddress(Trap::Return)));
  GuestAddress at = kCallArgs;
  for (std::uint32_t a : args) {
    machine_->WriteU32(at, a);
    at += 4;
  }
  stack_.MarkWritten(esp, at - esp);
  Frame &top = frames_.emplace_back();
  top.function = function;
  top.expected_esp = esp + 4;
  if (tracing())
    Trace(fmt::format("call {:#x}({})", function, Arguments(std::data(args), args.size())));

  Registers registers;
  registers.esp = esp;
  registers.eip = static_cast<std::uint32_t>(function);
  machine_->SetRegisters(registers);
  std::uint64_t budget = options_.instruction_cap;
  for (std::uint64_t served = 0;; ++served) {
    if (served > options_.service_call_cap) {
      Violation(fmt::format("{}: the call of {:#x} made more than {} service calls without "
                            "returning",
                            PhaseName(), function, options_.service_call_cap));
      return kAborted;
    }
    const Stop stop = machine_->Run(budget);
    budget -= std::min(budget, stop.executed);
    if (stop.kind == Stop::Kind::Fault) {
      Violation(fmt::format("{}: {}", PhaseName(), stop.reason));
      return kAborted;
    }
    if (stop.kind == Stop::Kind::Bound) {
      // The engine says how it was bounded: in instructions, or in time
      // where it does not count them.
      Violation(fmt::format("{}: the call of {:#x} ran {} without returning", PhaseName(), function,
                            stop.reason));
      return kAborted;
    }
    registers = machine_->GetRegisters();
    const std::optional<Trap> trap = TrapFromPort(stop.port, registers.eip);
    if (!trap) {
      Violation(fmt::format("{}: port output to {:#x} near {:#x}", PhaseName(), stop.port,
                            registers.eip));
      return kAborted;
    }
    const std::optional<pei::Service> service = TrappedService(*trap);
    const Step step = service ? Serve(*service, registers) : Return(registers);
    if (step == Step::Aborted)
      return kAborted;
    if (step == Step::Returned) {
      if (tracing())
        Trace(fmt::format("{:#x} returned {:#x}", function, registers.eax));
      return registers.eax;
    }
    machine_->SetRegisters(registers);
  }
}

ImageTarget::Step ImageTarget::Return(Registers &registers) {
  Frame &top = frames_.back();
  if (registers.esp != top.expected_esp) {
    Violation(fmt::format("{}: the function at {:#x} returned with ESP {:#x}, not {:#x}",
                          PhaseName(), top.function, registers.esp, top.expected_esp));
  }
  if (!top.in_service) {
    frames_.pop_back();
    return Step::Returned;
  }
  if (top.next < top.pending.size())
    return StartCallback(top, registers);
  registers = top.caller;
  frames_.pop_back();
  return Step::Continue;
}

ImageTarget::Step ImageTarget::StartCallback(Frame &frame, Registers &registers) {
  const pei::PendingCallback &c = frame.pending[frame.next++];
  const std::uint32_t args = (frame.below - 12) & ~std::uint32_t{15};
  const std::uint32_t esp = args - 4;
  if (!kStack.Contains(esp, 16)) {
    Violation(fmt::format("{}: no stack left for the callback at {:#x}", PhaseName(), c.notify));
    return Step::Aborted;
  }
  const std::uint32_t values[4] = {static_cast<std::uint32_t>(TrapAddress(Trap::Return)),
                                   static_cast<std::uint32_t>(foundation_->services_table_pointer),
                                   static_cast<std::uint32_t>(c.descriptor),
                                   static_cast<std::uint32_t>(c.interface)};
  for (unsigned i = 0; i < 4; ++i)
    machine_->WriteU32(esp + 4 * i, values[i]);
  stack_.MarkWritten(esp, 16);
  if (tracing())
    Trace(fmt::format("callback {:#x}({})", c.notify, Arguments(values + 1, 3)));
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
  auto return_address = machine_->ReadU32(esp);
  bool readable = return_address.has_value();
  for (unsigned i = 0; i < n && readable; ++i) {
    auto value = machine_->ReadU32(esp + 4 + 4 * i);
    readable = value.has_value();
    a[i] = value.value_or(0);
  }
  if (!readable) {
    Violation(fmt::format("{}: {} called with ESP {:#x}, where no arguments can be read",
                          PhaseName(), info.name, esp));
    return Step::Aborted;
  }
  if (per_access_)
    CheckPublished(service, a, esp);
  else
    CheckPublishedPaint(service, a);

  memory_->set_service(info.name.data());
  std::vector<pei::PendingCallback> fire;
  const std::uint32_t result = Dispatch(service, a, fire);

  registers.eax = result;
  registers.eip = *return_address;
  registers.esp = esp + 4;
  if (fire.empty())
    return Step::Continue;
  Frame &frame = frames_.emplace_back();
  frame.in_service = true;
  frame.caller = registers;
  frame.pending = std::move(fire);
  frame.below = esp;
  return StartCallback(frame, registers);
}

std::uint32_t ImageTarget::Dispatch(pei::Service service, const std::uint32_t *a,
                                    std::vector<pei::PendingCallback> &fire) {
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
    if (!per_access_) {
      if (auto block = machine_->ReadU32(a[2]); block && f.pool.Contains(*block, a[1]))
        machine_->Fill(*block, a[1], 0);
    }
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

// A published value must consist of bytes somebody wrote: the arguments of
// the call as far as the service reads them (a UINT8 or BOOLEAN is the low
// byte of its slot), and for SetPtr the size cell and the buffer. A stack
// byte still holding the paint would publish whatever an earlier user of
// the stack left there.
void ImageTarget::CheckPublished(pei::Service service, const std::uint32_t *a, std::uint32_t esp) {
  using pei::Service;
  if (service != Service::Set8 && service != Service::SetBool && service != Service::SetPtr)
    return;
  const std::string_view op = pei::Info(service).name;
  const std::uint32_t read = service == Service::SetPtr ? 12 : 4 + 1;
  if (auto b = stack_.FirstUnwritten({esp + 4, read})) {
    Violation(fmt::format("{}: {} of token {} passes an argument from stack byte {:#x}, which was "
                          "never written",
                          PhaseName(), op, a[0], *b));
  }
  if (service != Service::SetPtr)
    return;
  if (auto b = stack_.FirstUnwritten({a[1], 4})) {
    Violation(fmt::format("{}: SetPtr of token {} reads its size from stack byte {:#x}, which was "
                          "never written",
                          PhaseName(), a[0], *b));
  }
  auto size = machine_->ReadU32(a[1]);
  if (!size || a[2] == 0)
    return;
  if (auto b = stack_.FirstUnwritten({a[2], *size})) {
    Violation(fmt::format("{}: SetPtr of token {} publishes stack byte {:#x}, which was never "
                          "written",
                          PhaseName(), a[0], *b));
  }
}

// Without watches nobody knows which stack bytes were written, but bytes
// that still hold the paint were not: a run of four of them in a published
// buffer or size cell (or all of one shorter than that) is unwritten stack.
// A single byte is left out, since data matches the paint by chance often
// enough.
void ImageTarget::CheckPublishedPaint(pei::Service service, const std::uint32_t *a) {
  if (service != pei::Service::SetPtr)
    return;
  auto painted = [&](GuestAddress address, std::uint64_t size) -> std::optional<GuestAddress> {
    const GuestAddress begin = std::max<GuestAddress>(address, kStack.begin);
    const GuestAddress end = std::min<GuestAddress>(address + size, kStack.end());
    if (begin >= end)
      return std::nullopt;
    std::vector<std::uint8_t> bytes(end - begin);
    if (!machine_->Read(begin, bytes))
      return std::nullopt;
    return stack_.FirstPaintedRun(begin, bytes, 4);
  };
  if (auto b = painted(a[1], 4)) {
    Violation(fmt::format("{}: SetPtr of token {} reads its size from stack bytes at {:#x}, which "
                          "still hold the paint",
                          PhaseName(), a[0], *b));
  }
  auto size = machine_->ReadU32(a[1]);
  if (!size || a[2] == 0)
    return;
  if (auto b = painted(a[2], *size)) {
    Violation(fmt::format("{}: SetPtr of token {} publishes stack bytes at {:#x}, which still hold "
                          "the paint",
                          PhaseName(), a[0], *b));
  }
}

// Outside the blocks the pool handed out, the window must still hold the
// paint it held before the dispatch: a byte that changed there was written
// by somebody who had no right to it.
void ImageTarget::CheckPoolUntouched() {
  std::vector<std::uint8_t> window(kPoolWindow.size);
  if (pool_paint_.size() != window.size() || !machine_->Read(kPoolWindow.begin, window))
    return;
  const pei::Pool &pool = foundation_->pool;
  // The pool hands out blocks upward from its base, so everything past its
  // high-water mark must be untouched: one comparison settles the usual case.
  const std::size_t handed_out = pool.base() == kPoolWindow.begin
                                     ? std::min<std::size_t>(pool.high_water(), window.size())
                                     : 0;
  if (std::equal(window.begin() + handed_out, window.end(), pool_paint_.begin() + handed_out))
    return;
  std::optional<GuestAddress> first;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < window.size(); ++i) {
    const GuestAddress at = kPoolWindow.begin + i;
    if (window[i] != pool_paint_[i] && !pool.Contains(at, 1)) {
      first = first.value_or(at);
      ++count;
    }
  }
  if (first) {
    Violation(fmt::format("{}: {} bytes of pool memory never handed out were written, the first "
                          "at {:#x}",
                          PhaseName(), count, *first));
  }
}

void ImageTarget::CheckAfterCall() {
  CheckResidue();
  if (!per_access_)
    CheckPoolUntouched();
}

// What the module must not leave behind on its stack once a call has
// returned: a digest it published, or its copy of the fixed field. A value
// of all zeros is left out, since cleared memory holds it too; so is a
// match in bytes nobody wrote, which hold the paint (where writes are not
// watched: a match of nothing but paint).
void ImageTarget::CheckResidue() {
  std::span<const std::uint8_t> stack = stack_.Capture(*machine_);
  stack_captured_ = true;
  const GuestAddress deepest = stack_.Deepest().value_or(kStack.end());
  stack = stack.subspan(deepest - kStack.begin);
  auto look = [&](std::span<const std::uint8_t> value, const std::string &what) {
    if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; }))
      return;
    for (GuestAddress at : FindAll(stack, deepest, value)) {
      const bool written = per_access_ ? !stack_.FirstUnwritten({at, value.size()})
                                       : !stack_.FirstPaintedRun(at, value, value.size());
      if (written)
        Violation(fmt::format("{} remains on the stack at {:#x}", what, at));
    }
  };
  for (const pei::PcdCall &call : foundation_->pcd.calls()) {
    if (call.token == TOKEN_CONFIG_DIGEST && call.op == pei::PcdOp::SetPtr &&
        call.value.size() == CONFIG_DIGEST_SIZE) {
      look(call.value, "the digest published to token 26");
    }
  }
  std::uint8_t field[FIXED_FIELD_SIZE];
  for (unsigned i = 0; i < FIXED_FIELD_SIZE; ++i)
    field[i] = foundation_->flash.Read8(FIXED_FIELD_ADDRESS + i);
  // The variable buffers are left as they are, and the hash code keeps its
  // input on the stack: bytes equal to the field may lie there without being
  // a copy of it (an erased field reads all 0xFF, and so may a variable).
  // By content alone, only a value handed to the module nowhere else can be
  // told to be the field's copy.
  auto holds = [&](std::span<const std::uint8_t> source) {
    return std::search(source.begin(), source.end(), std::begin(field), std::end(field)) !=
           source.end();
  };
  bool elsewhere = false;
  for (const pei::StoredVariable &v : foundation_->variables.variables())
    elsewhere = elsewhere || holds(v.data);
  if (placed_next_ > kPlacedBase) {
    std::vector<std::uint8_t> placed(placed_next_ - kPlacedBase);
    elsewhere = elsewhere || (machine_->Read(kPlacedBase, placed) && holds(placed));
  }
  if (!elsewhere)
    look(field, "a copy of the fixed field");
}

} // namespace emu
