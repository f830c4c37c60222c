// The module's code named from its debug symbols for a harness log's trace:
// the callers of its service calls and its notification functions, as the
// emulated target names them (function+offset, file:line), wherever the
// core loaded the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "HarnessLogDecode.h"

namespace symbols {
class Symbolizer;
}

namespace ovmf {

class ModuleSymbols {
public:
  // `image`: the module's image as the firmware carries it (its debug
  // companion beside it); paths under `source_root` are named relative to it.
  ModuleSymbols(std::filesystem::path image, std::string source_root);
  ~ModuleSymbols();

  // The symbols are opened on the first traced run; without them callers
  // stay addresses.
  HarnessDecodeOptions DecodeOptions(bool trace_calls);

private:
  std::filesystem::path image_;
  std::string source_root_;
  bool opened_ = false;
  std::unique_ptr<symbols::Symbolizer> symbols_;
  std::uint64_t image_base_ = 0;
};

} // namespace ovmf
