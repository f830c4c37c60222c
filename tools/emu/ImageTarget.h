// The 32-bit PEI front-end: the real image executing on a Machine, its
// service slots bound to the same PEI Foundation model as the host build.
// A service call traps to the host, which reads the cdecl arguments, runs
// the model and returns to the caller; notifications the call fires run in
// guest code first, on frames built on the emulated stack.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CheckPolicy.h"
#include "Disassembler.h"
#include "GuestLayout.h"
#include "GuestMemory.h"
#include "ImageTargetOptions.h"
#include "Machine.h"
#include "PeImage.h"
#include "PublishedBuffers.h"
#include "StackStores.h"
#include "StackWatch.h"
#include "Symbolizer.h"
#include "Traps.h"
#include "Violations.h"

namespace emu {

class ImageTarget final : public pei::Target, private Observer, private TrapServer {
public:
  static std::unique_ptr<ImageTarget> Create(const ImageTargetOptions &options,
                                             std::vector<std::uint8_t> image_bytes,
                                             std::string &error);
  ~ImageTarget() override = default;
  ImageTarget(const ImageTarget &) = delete;
  ImageTarget &operator=(const ImageTarget &) = delete;

  void Prepare(pei::Foundation &foundation) override;
  pei::Address PlatformInterface(pei::PlatformPpi which) override;
  pei::Address PlaceBytes(std::span<const std::uint8_t> bytes) override;
  EFI_STATUS CallEntry() override;
  void RunCallbacks(std::span<const pei::PendingCallback> callbacks) override;
  void Finish(pei::Report &report) override;

  Range image_range() const { return {load_base_, image_.extent()}; }
  GuestAddress entry() const { return load_base_ + image_.entry_rva; }
  // "watched" or "compared": how this target's memory checks are made.
  const char *checks() const { return checks_->name(); }

private:
  // A call into guest code that has not returned yet.
  struct Frame {
    GuestAddress function = 0;
    std::uint32_t expected_esp = 0; // after the callee's RET
    // Callbacks fired by a service, run before the service returns to its
    // caller with `caller` (EAX holding the service's status).
    bool in_service = false;
    Registers caller;
    pei::PendingCallbacks pending; // each matched once the one before has run
    std::uint32_t below = 0;       // callback frames are built under this
  };

  ImageTarget(const ImageTargetOptions &options, PeImage image, std::uint32_t load_base);
  bool Build(std::vector<std::uint8_t> loaded, std::string &error);
  void WriteTables();
  void ResetPlatform();

  // Guest calls (ImageCalls.cpp). A trap either lets the guest go on,
  // ends the call (the outermost function returned, EAX holding its
  // status) or aborts it.
  enum class Step { Continue, Returned, Aborted };
  EFI_STATUS Call(GuestAddress function, std::initializer_list<std::uint32_t> args);
  Step Take(Trap trap, Registers &registers);
  // TrapServer: a trap taken inside the engine's run, where it can.
  Served ServePort(std::uint16_t port, GuestAddress block, Registers &registers) override;
  Step StartCallback(Frame &frame, const pei::PendingCallback &c, Registers &registers);
  Step Return(Registers &registers);
  Step OwnerReturned(Registers &registers);
  Step Serve(pei::Service service, Registers &registers);
  std::uint32_t Dispatch(pei::Service service, const std::uint32_t *a, pei::PendingCallbacks &fire);
  void WatchPublishedBuffer(const std::uint32_t *a, std::uint32_t esp);
  // Writes `values` to the stack on the module's behalf (a call's frame).
  void StoreOnStack(GuestAddress address, std::initializer_list<std::uint32_t> values);
  void Violation(std::string message);
  void GrowPoolWindow(std::uint64_t capacity);
  // A call into the image that will not come back: reported as a
  // violation, and as what it was.
  EFI_STATUS Abort(GuestAddress function, std::string kind, std::string reason,
                   std::optional<GuestAddress> at);
  bool tracing() const { return options_.trace_level >= 1; }
  // Into the dispatch's trace, among the model's service calls.
  void Trace(pei::TraceEvent event);
  void TraceCallIn(pei::ImageCallEvent::Kind kind, GuestAddress function,
                   std::span<const std::string_view> names, std::span<const std::uint32_t> values);
  void TraceReturn(GuestAddress function, std::uint32_t status);
  // The address by function and line where the symbols know it, or bare.
  pei::CodeLocation NameCode(GuestAddress address);
  // The image's data symbol at this address ("HashSourceNotifyList").
  std::optional<std::string> NameData(GuestAddress address);
  // An argument as a reader knows it: NULL, PeiServices, an interface, a
  // data symbol; empty where only the number tells.
  std::string NameValue(std::uint32_t value);
  void OpenSymbols();
  std::vector<pei::OperandName> OperandNames(const std::string &text);
  std::optional<std::string> ImageString(GuestAddress address);
  const char *PhaseName() const;

  // Observer.
  void GuestWrite(const GuestStore &store) override;
  void GuestRead(GuestAddress address, unsigned size, std::optional<GuestAddress> pc) override;
  void Instruction(GuestAddress address) override;

  ImageTargetOptions options_;
  PeImage image_;
  std::uint32_t load_base_;
  std::unique_ptr<Machine> machine_;
  StackWatch stack_{layout::kStack};
  std::optional<StackStores> stack_stores_; // with the watched checks
  std::optional<PoolStores> pool_stores_;   // with the watched checks
  Violations violations_;
  // Once the machine is there:
  std::optional<CheckContext> context_;
  std::unique_ptr<CheckPolicy> checks_;
  std::optional<GuestMemory> memory_;
  Disassembler disassembler_;
  std::optional<PublishedBuffers> published_; // once the machine is there
  std::unordered_map<GuestAddress, std::string> instruction_text_;

  pei::Foundation *foundation_ = nullptr;
  std::vector<Frame> frames_;
  std::uint64_t served_ = 0; // traps taken in this call
  // A trap taken in place that ended or aborted the call, for the loop
  // once the engine has stopped.
  struct Taken {
    Step step;
    Registers registers;
  };
  std::optional<Taken> taken_;
  // The last trap gave the guest back a service caller's registers, all of
  // them (the end of the callbacks that the service fired).
  bool restored_caller_ = false;
  std::vector<pei::DidNotReturn> did_not_return_;
  std::string abort_reason_;              // why a service could not be served
  std::optional<GuestAddress> return_to_; // of the service call being served
  std::vector<std::uint8_t> file_bytes_;  // the image file, for its symbols
  bool symbols_tried_ = false;
  std::unique_ptr<symbols::Symbolizer> symbols_;
  std::unordered_map<GuestAddress, pei::CodeLocation> named_;
  std::unordered_set<GuestAddress> executed_; // with coverage
  // With coverage: (from << 32 | to) of consecutive instructions of the
  // image, and the last one that ran.
  std::unordered_set<std::uint64_t> steps_;
  std::optional<GuestAddress> last_executed_;

  // Placed interfaces: mapped as needed, reused by the next dispatch.
  std::vector<Range> placed_mapped_;
  GuestAddress placed_next_ = layout::kPlacedBase;
  std::vector<pei::FlashWindow::Placement> flash_placed_;
};

} // namespace emu
