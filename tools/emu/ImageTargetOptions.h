// How the real image is run in emulation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Machine.h"
#include "Target.h"

namespace emu {

// Makes the engine the image runs on; nothing, with `error` set, when it
// cannot.
using MachineMaker = std::function<std::unique_ptr<Machine>(
    const MachineConfig &config, Observer &observer, std::string &error)>;

struct ImageTargetOptions {
  std::string image_path;
  MachineMaker make_machine; // none: Unicorn
  // Elsewhere than the image's own base: the image is copied there and its
  // base relocations applied. In flash (the top 16 MB) or in RAM above the
  // platform's own memory (from 0x00200000).
  std::optional<std::uint32_t> load_base;
  unsigned trace_level = 0; // 1: service calls and flash reads; 2: also instructions
  // Every address of the image that ran goes into the report.
  bool coverage = false;
  // Traces and coverage name code through the image's debug companion (or
  // link map); source paths under this folder are given relative to it.
  std::string source_root;
  // Watched: every store into the stack and the pool is judged as it
  // happens, where the engine can watch stores (Unicorn; KVM cannot and
  // compares whatever is asked). Compared: memory is compared after the
  // fact; on Unicorn only to measure what the watches cost.
  enum class Checks { Watched, Compared };
  Checks checks = Checks::Watched;
  std::uint64_t instruction_cap = 1'000'000; // per call into the image
  // Also per call: where instructions go uncounted (KVM without stepping),
  // this is what bounds a guest that keeps calling services.
  std::uint64_t service_call_cap = 100'000;
};

// The image in an emulated PEI environment; nothing, with `error` naming the
// file and the fault, when the image cannot be loaded or the engine started.
std::unique_ptr<pei::Target> MakeImageTarget(const ImageTargetOptions &options, std::string &error);

} // namespace emu
