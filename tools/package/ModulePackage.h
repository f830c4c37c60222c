// How the module ships: its dependency expression (the variable service and
// the PCD service must both be installed), and the FFS file a firmware
// volume takes it in, with the PE32 data placed at the image's section
// alignment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace package {

std::vector<std::uint8_t> ModuleDepex();

struct ModuleFfs {
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string error; // set when bytes is absent
};

// Sections PEI_DEPEX, a RAW pad where alignment needs one, PE32, the name
// and the version; the alignment attribute covers the image's section
// alignment. Byte for byte the same for the same image.
ModuleFfs BuildModuleFfs(std::span<const std::uint8_t> image);

// The binary-module description or the package declaration from its
// template, the @NAME@ fields (identity, PPI and variable GUIDs, @NAME_C@ for
// a GUID in C initializer form) filled in from the module's headers.
std::string FillModuleDescription(std::string text);

// The name a UI entry of the description names, as text.
std::string ModuleName();

} // namespace package
