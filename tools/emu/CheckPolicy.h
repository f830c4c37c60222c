// How an image target checks what the module does with its memory. Engines
// differ in what they can see: one that watches every store judges each as
// it happens; one that cannot compares memory with what it held once a call
// has returned. One policy is chosen when the target is made, and the
// front-end calls it at the same points of every dispatch without asking
// which one it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Foundation.h"
#include "Machine.h"
#include "PoolStores.h"
#include "Services.h"
#include "StackStores.h"
#include "StackWatch.h"
#include "Violations.h"

namespace emu {

// What the checks look at, owned by the target.
struct CheckContext {
  Machine &machine;
  StackWatch &stack;
  Violations &violations;
  const pei::Foundation *foundation = nullptr; // the dispatch being run
  Range pool_window;                           // the part of the pool's reach mapped now

  const char *Phase() const {
    return foundation != nullptr ? pei::PhaseName(foundation->phase()) : "setup";
  }
};

// A token write as the service is about to read it: `args` are the cdecl
// arguments, `esp` the caller's stack pointer at the trap.
struct TokenWrite {
  pei::Service service;
  const std::uint32_t *args;
  std::uint32_t esp;
};

class CheckPolicy {
public:
  virtual ~CheckPolicy() = default;

  // "watched" or "compared", for reports of what a run could see.
  virtual const char *name() const = 0;

  // Before a dispatch, once the stack is painted: the pool window as the
  // policy needs it, and whatever it remembers of the last dispatch gone.
  virtual void Reset() = 0;
  // A store by guest code into a watched range (only an engine that
  // watches calls it).
  virtual void GuestStored(const GuestStore &store) = 0;
  // A store on the module's behalf: a service's output, a call's frame.
  virtual void HostStored(GuestAddress address, std::span<const std::uint8_t> bytes) = 0;
  // The pool handed `block` out.
  virtual void PoolHandedOut(Range block) = 0;

  // At a Set8, SetBool or SetPtr trap: whether what will be published was
  // written by anybody.
  virtual void CheckTokenWrite(const TokenWrite &write) = 0;
  // At a SetPtr trap: whether every byte of `buffer` held zero before the
  // store that put the published value there. `what` names the buffer.
  virtual void CheckClearedBeforeFilled(Range buffer, const char *what) = 0;
  // Once a call into the image has returned.
  virtual void CheckAfterCall() = 0;
};

// Every store into the stack and the pool window is seen as it happens:
// the policy of an engine that watches writes. `stores` follows the stack's
// contents and `pool` the stores into the pool's reach, whether the engine
// hands them the stores or the policy does.
std::unique_ptr<CheckPolicy> MakeWatchedChecks(CheckContext &context, StackStores &stores,
                                               PoolStores &pool);
// Memory is compared with what it held before the call: the policy of an
// engine without write watches (and of Unicorn when their cost is measured).
std::unique_ptr<CheckPolicy> MakeComparedChecks(CheckContext &context);

// The ranges an engine must watch for MakeWatchedChecks.
std::vector<Range> WatchedChecksRanges();

} // namespace emu
