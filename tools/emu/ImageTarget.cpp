/*
 * Loads a PE image into an emulated 32-bit machine, lays out the platform around it, and turns
 * what the engine sees into trace events and a final report. Create checks the load range and
 * builds the machine once. Prepare must then run before each dispatch, since it ties in the
 * Foundation and resets what the last run changed; Finish collects the results afterwards. The
 * engine, its mappings, the symbols and the cached names live on from run to run.
 */
#include "ImageTarget.h"

#include <algorithm>

#include <fmt/format.h>

#include "ImageFile.h"
#include "ImageSymbols.h"
#include "LittleEndian.h"
#include "ModuleProfile.h"
#include "TraceLocation.h"
#include "UnicornMachine.h"

namespace emu {

namespace {

using namespace layout;

GuestAddress TableAddress(pei::ServiceTable table) {
  switch (table) {
  case pei::ServiceTable::PeiServices:
    return kServicesTable;
  case pei::ServiceTable::Pcd:
    return kPcdPpi;
  case pei::ServiceTable::Variable:
    return kVariablePpi;
  case pei::ServiceTable::Register:
    return kRegisterPpi;
  }
  return 0;
}

// The mask works only for a page size that is a power of two. With 4 KB pages, 0x1234 goes down to
// 0x1000 and up to 0x2000, while 0x1000 stays put both ways.
constexpr GuestAddress PageDown(GuestAddress a) {
  return a & ~(kPage - 1);
}
constexpr GuestAddress PageUp(GuestAddress a) {
  return (a + kPage - 1) & ~(kPage - 1);
}

// The 4 GB space ends at 2^32; everything else is checked against ranges.
constexpr std::uint64_t kTop = std::uint64_t{1} << 32;

constexpr Range kModuleReads{pei::profile::kFlashReadSpan.address,
                             pei::profile::kFlashReadSpan.size};

// An image may lie wholly inside flash, clear of the span the module reads there, or in RAM at or
// above kPlatformEnd. An image that ends exactly at 4 GB still fits.
bool CheckLoadRange(Range where, std::string &error) {
  if (where.end() > kTop) {
    error = fmt::format("the image ({} bytes) does not fit below 4 GB at {:#x}", where.size,
                        where.begin);
    return false;
  }
  if (where.Overlaps(kFlash)) {
    if (!kFlash.Contains(where.begin, where.size)) {
      error =
          fmt::format("load base {:#x}: the image would straddle the flash window", where.begin);
      return false;
    }
    if (where.Overlaps(kModuleReads)) {
      error = fmt::format("load base {:#x}: the image would cover {}", where.begin,
                          pei::profile::kFlashReadSpan.name);
      return false;
    }
    return true;
  }
  if (where.begin < kPlatformEnd) {
    error = fmt::format("load base {:#x}: RAM below {:#x} belongs to the emulated platform",
                        where.begin, kPlatformEnd);
    return false;
  }
  return true;
}

using pei::profile::FlashLocationName;

} // namespace

ImageTarget::ImageTarget(const ImageTargetOptions &options, PeImage image, std::uint32_t load_base)
    : options_(options), image_(std::move(image)), load_base_(load_base) {}

std::unique_ptr<ImageTarget> ImageTarget::Create(const ImageTargetOptions &options,
                                                 std::vector<std::uint8_t> image_bytes,
                                                 std::string &error) {
  // The parser takes the bytes by move, so a copy is kept for OpenSymbols, which may need the file
  // much later.
  std::vector<std::uint8_t> file_bytes = image_bytes;
  auto image = ParsePeImage(std::move(image_bytes), error);
  if (!image)
    return nullptr;
  const std::uint32_t base = options.load_base.value_or(image->image_base);
  if (!CheckLoadRange({base, image->extent()}, error))
    return nullptr;
  // Has to come before the target is made, because that moves *image away.
  auto loaded = LoadAt(*image, base, error);
  if (!loaded)
    return nullptr;
  std::unique_ptr<ImageTarget> target(new ImageTarget(options, std::move(*image), base));
  target->file_bytes_ = std::move(file_bytes);
  if (!target->Build(std::move(*loaded), error))
    return nullptr;
  return target;
}

bool ImageTarget::Build(std::vector<std::uint8_t> loaded, std::string &error) {
  MachineConfig config;
  const bool want_watches = options_.checks == ImageTargetOptions::Checks::Watched;
  if (want_watches) {
    config.watch_writes = WatchedChecksRanges();
    // The engine gets pointers to objects this target owns, so both must be in place before the
    // machine is made and stay as long as it does.
    config.stack_stores = &stack_stores_.emplace(stack_);
    config.pool_stores = &pool_stores_.emplace(kPoolReach);
  }
  config.store_heavy = {kStack, kPoolReach};
  if (options_.trace_level >= 1)
    config.watch_reads = {kFlash};
  config.counted = image_range();
  // Coverage is gathered in Instruction too, so it needs the per-instruction calls even at a low
  // trace level.
  config.trace_instructions = options_.trace_level >= 2 || options_.coverage;
  if (options_.make_machine) {
    // The engine is handed *this while checks_ and published_ are still unset. GuestWrite uses
    // both, so no guest code may run until Build is done.
    machine_ = options_.make_machine(config, *this, error);
  } else {
    machine_ = UnicornMachine::Create(config, *this, error);
  }
  if (!machine_)
    return false;
  context_.emplace(CheckContext{*machine_, stack_, violations_, nullptr, kPoolWindow});
  // What the engine cannot watch is compared after the fact instead.
  checks_ = want_watches && machine_->capabilities().watch_writes
                ? MakeWatchedChecks(*context_, *stack_stores_, *pool_stores_)
                : MakeComparedChecks(*context_);
  memory_.emplace(*machine_, stack_, *checks_, violations_);
  published_.emplace(*machine_, violations_, disassembler_, image_range());
  if (stack_stores_)
    published_->ReportSpanTo(&*stack_stores_);

  const Range image = image_range();
  // CheckLoadRange lets an image overlap flash only if it lies wholly inside, so the flash mapping
  // already covers it and it gets no pages of its own.
  const bool in_flash = image.Overlaps(kFlash);
  const Range image_pages{PageDown(image.begin), PageUp(image.end()) - PageDown(image.begin)};
  const bool mapped = machine_->Map(kTrapPage, kRead | kExecute) && machine_->Map(kTables, kRead) &&
                      machine_->Map(kStackAndPool, kRead | kWrite) &&
                      machine_->Map(kFlash, kRead | kExecute) &&
                      (in_flash || machine_->Map(image_pages, kRead | kExecute));
  if (!mapped) {
    error = "cannot map the emulated platform's memory";
    return false;
  }
  for (unsigned t = 0; t < kTrapCount; ++t) {
    const Trap trap = static_cast<Trap>(t);
    machine_->Write(TrapAddress(trap), TrapStub(trap));
    // The cell starts on hold, the same value ServePort puts back when a trap has to stop the run.
    machine_->WriteU32(TrapResumeCell(trap), static_cast<std::uint32_t>(TrapHold(trap)));
  }
  if (machine_->capabilities().serve_in_place)
    machine_->ServeTrapsInPlace(this);
  WriteTables();
  // Flash is filled before the image is written; the other way round would erase an image that is
  // loaded in flash.
  machine_->Fill(kFlash.begin, kFlash.size, 0xFF);
  machine_->Write(load_base_, loaded);
  machine_->LoadIdt(static_cast<std::uint32_t>(kIdtBase), kIdtLimit);
  return true;
}

// Points every service's table slot at that service's trap stub, so a guest call through a table
// lands in the stub and reaches Take.
void ImageTarget::WriteTables() {
  // Slots the module never calls stay NULL, as in the host build's tables.
  for (const pei::ServiceInfo &info : pei::kServices) {
    machine_->WriteU32(TableAddress(info.table) + pei::Ia32SlotOffset(info.service),
                       static_cast<std::uint32_t>(TrapAddress(ServiceTrap(info.service))));
  }
  machine_->WriteU32(kServicesPointer, static_cast<std::uint32_t>(kServicesTable));
  // PEI code on IA-32 finds its services pointer in the four bytes just below the IDT. That cell
  // holds the address of kServicesPointer, which in turn holds the address of the table.
  machine_->WriteU32(kIdtBase - 4, static_cast<std::uint32_t>(kServicesPointer));
}

// A pool larger than the window gets the window grown to hold all of it, so
// a block the model hands out is always memory the module may use. It is
// never shrunk: a reused target keeps the larger window, checked the same.
void ImageTarget::GrowPoolWindow(std::uint64_t capacity) {
  Range &window = context_->pool_window;
  // The capacity is capped at the size of kPoolReach, then rounded up to whole pages: one byte
  // past a page boundary costs one more page.
  const GuestAddress wanted =
      PageUp(kPoolReach.begin + std::min<std::uint64_t>(capacity, kPoolReach.size));
  if (wanted <= window.end())
    return;
  const Range more{window.end(), wanted - window.end()};
  if (!machine_->Map(more, kRead | kWrite)) {
    Violation(fmt::format("platform: cannot map the pool window up to {:#x}", wanted));
    return;
  }
  // Widened only once the new part is mapped, so after a failure the window still describes memory
  // that exists.
  window.size += more.size;
}

// Binds the target to the Foundation of the next dispatch and clears the results of the last. The
// Foundation is kept by pointer, so it must outlive the run and Finish.
void ImageTarget::Prepare(pei::Foundation &foundation) {
  foundation_ = &foundation;
  context_->foundation = &foundation;
  memory_->set_pool(&foundation.pool);
  foundation.services_table_pointer = kServicesPointer;
  foundation.module_memory = &*memory_;
  foundation.pool.set_base(kPoolWindow.begin);
  // Cleared before the steps below that can add violations of their own, such as a pool window
  // that cannot grow, so those stay in the new report.
  violations_.Clear();
  GrowPoolWindow(foundation.pool.capacity());
  did_not_return_.clear();
  executed_.clear();
  steps_.clear();
  last_executed_.reset();
  if (tracing())
    foundation.set_code_namer([this](pei::Address a) -> std::optional<pei::CodeLocation> {
      if (!image_range().Contains(a))
        return std::nullopt;
      return NameCode(static_cast<GuestAddress>(a));
    });
  frames_.clear();
  published_->Forget();
  ResetPlatform();

  // What the last dispatch placed in flash and this one places again stays;
  // the rest is erased. A host write to flash also drops the code the engine
  // translated there, so what need not be written is not.
  std::vector<pei::FlashWindow::Placement> placed = std::move(flash_placed_);
  flash_placed_.clear();
  for (const pei::FlashWindow::Placement &p : foundation.flash.placements()) {
    // A placement over the image is reported and left out of flash_placed_, so a later run will
    // not erase image bytes on its account. This also keeps the cached instruction text true.
    if (Range{p.address, p.bytes.size()}.Overlaps(image_range())) {
      Violation(
          fmt::format("platform: flash contents at {:#x} would overwrite the image", p.address));
      continue;
    }
    flash_placed_.push_back(p);
  }
  std::vector<bool> kept(flash_placed_.size(), false);
  for (std::size_t i = 0; i < flash_placed_.size(); ++i) {
    const pei::FlashWindow::Placement &p = flash_placed_[i];
    auto same = std::find_if(placed.begin(), placed.end(), [&](const auto &q) {
      return q.address == p.address && q.bytes == p.bytes;
    });
    if (same != placed.end()) {
      // A match is used up, so an old placement can vouch for only one new one. What is left in
      // placed afterwards is stale and gets erased.
      placed.erase(same);
      kept[i] = true;
    }
  }
  for (const pei::FlashWindow::Placement &p : placed) {
    machine_->Fill(p.address, p.bytes.size(), 0xFF);
    // Erasing a stale range can hit part of a kept one. If 0x000-0x0FF stays and 0x080-0x17F goes,
    // the upper half of the first is now 0xFF, so it must be written again.
    for (std::size_t i = 0; i < flash_placed_.size(); ++i) {
      const Range kept_range{flash_placed_[i].address, flash_placed_[i].bytes.size()};
      if (kept_range.Overlaps({p.address, p.bytes.size()}))
        kept[i] = false; // erased just now
    }
  }
  for (std::size_t i = 0; i < flash_placed_.size(); ++i) {
    if (!kept[i])
      machine_->Write(flash_placed_[i].address, flash_placed_[i].bytes);
  }
  // Done last, so that the instruction metric in Finish counts from the start of this dispatch.
  machine_->ResetCount();
}

// Returns every part of the platform that a dispatch can change to the
// state of a fresh engine, so that one engine serves run after run.
void ImageTarget::ResetPlatform() {
  stack_.Reset(*machine_);
  checks_->Reset();
  for (const Range &chunk : placed_mapped_) {
    // Chunks stay mapped, and only the bytes handed out are zeroed. A chunk that starts at or past
    // placed_next_ was not used in this run; the one that holds it is cleared only up to there.
    if (placed_next_ > chunk.begin) {
      const std::uint64_t used = std::min(chunk.end(), placed_next_) - chunk.begin;
      machine_->Fill(chunk.begin, used, 0);
    }
  }
  // Rewound after the loop, which still needs the old value to tell how much was used.
  placed_next_ = kPlacedBase;
  // Flash placements are settled by Prepare, which knows the next ones.
}

pei::Address ImageTarget::PlatformInterface(pei::PlatformPpi which) {
  switch (which) {
  case pei::PlatformPpi::Variable:
    return kVariablePpi;
  case pei::PlatformPpi::Pcd:
    return kPcdPpi;
  case pei::PlatformPpi::Register:
    return kRegisterPpi;
  }
  return 0;
}

// Hands out read-only guest memory by moving placed_next_ upwards; nothing is freed before
// ResetPlatform. Returns 0 on failure, after a violation.
pei::Address ImageTarget::PlaceBytes(std::span<const std::uint8_t> bytes) {
  // Empty input still takes one byte, so it gets an address that the next placement does not
  // share.
  const std::uint64_t size = std::max<std::uint64_t>(bytes.size(), 1);
  // Rounds up to 16 bytes: 0x1001 becomes 0x1010, and 0x1010 stays.
  GuestAddress at = (placed_next_ + 15) & ~GuestAddress{15};
  const Range image = image_range();
  if (!image.Overlaps(kFlash)) {
    const Range image_pages{PageDown(image.begin), PageUp(image.end()) - PageDown(image.begin)};
    // An image in RAM can lie in the way, so the block goes after its pages. Their end is
    // page-aligned, which keeps the 16-byte alignment.
    if (Range{at, size}.Overlaps(image_pages))
      at = image_pages.end();
  }
  if (at + size > kFlash.begin) {
    Violation(fmt::format("platform: no room in RAM for {} bytes of a PPI interface", size));
    return 0;
  }
  const GuestAddress mapped_end =
      placed_mapped_.empty() ? kPlacedBase : placed_mapped_.back().end();
  const GuestAddress needed_end = PageUp(at + size);
  if (needed_end > mapped_end) {
    // Maps from the end of the last chunk, or from the block's own page if that is higher. After a
    // jump over the image this leaves out the image's pages, which Build has already mapped.
    const Range chunk{std::max(mapped_end, PageDown(at)),
                      needed_end - std::max(mapped_end, PageDown(at))};
    if (!machine_->Map(chunk, kRead)) {
      Violation(fmt::format("platform: cannot map {} bytes for a PPI interface", size));
      return 0;
    }
    placed_mapped_.push_back(chunk);
  }
  machine_->Write(at, bytes);
  placed_next_ = at + size;
  return at;
}

// Fills the report from the run that just ended. It needs the Foundation bound by Prepare, and it
// moves did_not_return_ out, so a second call would not report those faults again.
void ImageTarget::Finish(pei::Report &report) {
  pei::Metrics metrics;
  metrics.instructions = machine_->CountedInstructions();
  stack_.Capture(*machine_);
  // Depth is measured down from kCallArgs, where Call puts the arguments: a deepest address 0x40
  // below it gives 64 bytes. With nothing found below it, the metric keeps its default.
  if (auto deepest = stack_.Deepest(); deepest && *deepest < kCallArgs)
    metrics.stack_bytes = kCallArgs - *deepest;
  metrics.pool_bytes = foundation_->pool.used();
  report.metrics = metrics;
  for (const std::string &v : violations_.list())
    report.violations.push_back(v);
  report.did_not_return = std::move(did_not_return_);
  did_not_return_.clear();
  if (options_.coverage) {
    // As linked, whatever the load base.
    for (GuestAddress a : executed_)
      report.executed.push_back(a - load_base_ + image_.image_base);
    std::sort(report.executed.begin(), report.executed.end());
    // Undoes the packing in Instruction: the upper half is the address left, the lower half the
    // one reached, and each is rebased on its own.
    for (std::uint64_t step : steps_)
      report.steps.push_back({(step >> 32) - load_base_ + image_.image_base,
                              (step & 0xFFFFFFFFu) - load_base_ + image_.image_base});
    std::sort(report.steps.begin(), report.steps.end());
  }
}

void ImageTarget::Violation(std::string message) {
  violations_.Add(std::move(message));
}

// Events from before the first Prepare have no Foundation to go to and are dropped.
void ImageTarget::Trace(pei::TraceEvent event) {
  if (foundation_ != nullptr)
    foundation_->Emit(std::move(event));
}

// Opened on first use: most runs never name an address.
void ImageTarget::OpenSymbols() {
  if (symbols_tried_)
    return;
  // Set before the attempt, so a failed open is not tried again for every address.
  symbols_tried_ = true;
  symbols_ =
      symbols::OpenImageSymbols(options_.image_path, file_bytes_, options_.source_root).symbolizer;
}

std::optional<std::string> ImageTarget::NameData(GuestAddress address) {
  OpenSymbols();
  if (!symbols_ || !image_range().Contains(address))
    return std::nullopt;
  // Symbols use linked addresses: loaded at 0x500000 and linked at 0x400000, address 0x500120 is
  // looked up as 0x400120.
  return symbols_->DataAt(std::uint64_t{address} - load_base_ + image_.image_base);
}

// Answers are cached for the life of the target, which holds because the load base is fixed. An
// address without a symbol is cached too, as a location with only its address.
pei::CodeLocation ImageTarget::NameCode(GuestAddress address) {
  auto it = named_.find(address);
  if (it != named_.end())
    return it->second;
  pei::CodeLocation location;
  location.address = address;
  const std::uint64_t linked = std::uint64_t{address} - load_base_ + image_.image_base;
  OpenSymbols();
  if (symbols_ && image_range().Contains(address)) {
    if (std::optional<symbols::Location> found = symbols_->Lookup(linked))
      location = symbols::TraceLocation(address, *found);
  }
  return named_.emplace(address, location).first->second;
}

const char *ImageTarget::PhaseName() const {
  return foundation_ != nullptr ? pei::PhaseName(foundation_->phase()) : "setup";
}

// Both listeners need the store: the checks judge it, and published_ tracks writes that touch
// buffers a service was given.
void ImageTarget::GuestWrite(const GuestStore &store) {
  checks_->GuestStored(store);
  published_->Stored(store.address, store.size, store.value);
}

void ImageTarget::GuestRead(GuestAddress address, unsigned size, std::optional<GuestAddress> pc) {
  // The image reading its own constants is not a read of platform flash.
  if (image_range().Contains(address))
    return;
  std::uint8_t bytes[8] = {};
  // Takes at most 8 bytes, the size of the buffer, and decodes them as little-endian. The event
  // gives the width in bits, so a 4-byte read shows as 32.
  const std::span read(bytes, std::min(size, 8u));
  machine_->Read(address, read);
  const std::uint64_t value = le::Read(read);
  if (!tracing() || foundation_ == nullptr)
    return;
  Trace(pei::FlashReadEvent{
      foundation_->phase(), address, size * 8, value, FlashLocationName(address).value_or(""),
      pc && image_range().Contains(*pc) ? std::optional(NameCode(*pc)) : std::nullopt});
}

// A NUL-terminated CHAR16 string of printable characters in the image's
// own bytes, as L"..." (a variable name the code passes).
std::optional<std::string> ImageTarget::ImageString(GuestAddress address) {
  std::string text;
  // Stops at the image's edge or after 64 characters, and both give no name, so the longest string
  // accepted has 63.
  for (GuestAddress at = address; image_range().Contains(at, 2) && text.size() < 64; at += 2) {
    std::uint8_t unit[2] = {};
    if (!machine_->Read(at, unit) || unit[1] != 0)
      return std::nullopt;
    // One character before the NUL is too little to count as text. The bytes 53 00 65 00 00 00
    // give L"Se", but 53 00 00 00 gives nothing.
    if (unit[0] == 0)
      return text.size() >= 2 ? std::optional("L\"" + text + "\"") : std::nullopt;
    if (unit[0] < 0x20 || unit[0] >= 0x7F)
      return std::nullopt;
    text += static_cast<char>(unit[0]);
  }
  return std::nullopt;
}

// Finds the hex constants in the disassembled text and names those that point into the image. Data
// symbols are tried first, then functions, then a string in the image's bytes; a constant that
// fits none is left out.
std::vector<pei::OperandName> ImageTarget::OperandNames(const std::string &text) {
  std::vector<pei::OperandName> names;
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text.substr(at), &used, 16);
    // Wider constants are skipped, since they cannot be guest addresses.
    if (value <= 0xFFFFFFFFull) {
      const auto address = static_cast<GuestAddress>(value);
      if (auto name = NameData(address)) {
        names.push_back(*name);
      } else if (image_range().Contains(address)) {
        const pei::CodeLocation code = NameCode(address);
        if (!code.function.empty())
          names.push_back(code);
        else if (auto text = ImageString(address))
          names.push_back(*text);
      }
    }
  }
  return names;
}

void ImageTarget::Instruction(GuestAddress address) {
  // Trap stubs and platform code stand for the services they serve, which
  // the trace shows as calls; only the image's own code is its code.
  if (!image_range().Contains(address))
    return;
  if (options_.coverage) {
    executed_.insert(address);
    // Service calls leave the image between two of its instructions; a
    // conditional jump never does, so its successor here is where it went.
    if (last_executed_)
      steps_.insert(std::uint64_t{*last_executed_} << 32 | address);
    last_executed_ = address;
  }
  if (options_.trace_level < 2)
    return;
  // The text is cached by address across runs, which relies on the image's bytes staying the same:
  // its pages are not writable by the guest.
  auto it = instruction_text_.find(address);
  if (it == instruction_text_.end()) {
    std::uint8_t bytes[16] = {};
    std::size_t n = sizeof bytes;
    // Near the end of mapped memory a 16-byte read fails, so it is retried one byte shorter each
    // time. With 3 readable bytes left, n ends at 3.
    while (n > 0 && !machine_->Read(address, std::span(bytes, n)))
      --n;
    it = instruction_text_.emplace(address, disassembler_.Text(address, std::span(bytes, n))).first;
  }
  if (foundation_ == nullptr)
    return;
  // A constant that is the address of the image's own data gets its name.
  Trace(pei::InstructionEvent{foundation_->phase(), NameCode(address), it->second,
                              OperandNames(it->second)});
}

// Reads the file and creates the target, putting the image path before the reason on either
// failure. On null, error is set.
std::unique_ptr<pei::Target> MakeImageTarget(const ImageTargetOptions &options,
                                             std::string &error) {
  pe::ImageFile file = pe::ReadImageFile(options.image_path);
  if (file.error) {
    error = fmt::format("{}: {}", options.image_path, *file.error);
    return nullptr;
  }
  std::string why;
  auto target = ImageTarget::Create(options, std::move(file.bytes), why);
  if (!target)
    error = fmt::format("{}: {}", options.image_path, why);
  return target;
}

} // namespace emu
