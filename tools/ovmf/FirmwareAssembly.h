// The firmware --target ovmf boots: Debian's OVMF IA-32 code image with the
// harness PEIM and the module appended to its PEI volume. Every layout fact
// the target relies on is checked first, and a firmware that differs fails
// with a message naming the fact.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PiPei.h"

namespace ovmf {

enum class Recipe {
  // The module's copy depends on the harness's ready PPI alone, so rows
  // without the variable or PCD service still run; the TPM configuration
  // PEIM is retyped to RAW and the DXE volume emptied, for speed.
  Table,
  // The shipped FFS file with its real dependency expression, and no other
  // edit: the smoke run that the table's edits change nothing the module sees.
  Unedited,
};

struct AssemblyInput {
  std::span<const std::uint8_t> package; // the package's code image
  std::span<const std::uint8_t> harness; // the harness PEIM (PE32)
  // Table: the module's image (PE32). Unedited: the shipped FFS file.
  std::span<const std::uint8_t> module;
  Recipe recipe = Recipe::Table;
};

struct AssemblyResult {
  std::optional<std::vector<std::uint8_t>> firmware;
  std::string error; // the layout fact that did not hold, or the edit that failed
};

AssemblyResult AssembleFirmware(const AssemblyInput &input);

// The FFS name of the harness's file.
extern const EFI_GUID kHarnessFile;

} // namespace ovmf
