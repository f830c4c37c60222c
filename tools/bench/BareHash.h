// The floor of an emulated dispatch: only the image's own SHA-256 code
// (SHA256_Init, SHA256_Update of 32 bytes, SHA256_Final, as a publication
// calls them) run by a tiny guest stub in the same engine, with nothing of
// the PEI environment around it.
//
// Two floors, by where the stub's stack and data live. In plain RAM the
// engine release we run pays a slow path on every guest store (it looks for
// translated code on the page, allocating as it goes), so that floor moves
// with the state of the allocator and of the machine's memory. In the
// dispatch's own layout (stack and pool the lowest mapping, one I/O region,
// the hashed field in a read-only page where interfaces are placed, the
// digest on the stack) the stores take the same path as in a dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Machine.h"

namespace bench {

class BareHash {
public:
  enum class Layout {
    Ram,      // stack and data in RAM pages of their own
    Dispatch, // stack, pool and field where an emulated dispatch has them
  };

  // Nothing, with `error` set, when the image, its map or the engine fail.
  static std::unique_ptr<BareHash> Create(const std::string &image_path,
                                          const std::string &map_path, Layout layout,
                                          std::string &error);

  // One run of the stub; false when it did not reach its end.
  bool Run();
  // What the last run left in the digest buffer, and of which input.
  std::array<std::uint8_t, 32> Digest();
  static const std::array<std::uint8_t, 32> &Input();
  std::uint64_t instructions() const { return instructions_; } // of the last run

private:
  class Quiet final : public emu::Observer {};

  struct Places;

  explicit BareHash(Layout layout) : layout_(layout) {}
  bool Build(const std::string &image_path, const std::string &map_path, std::string &error);
  const Places &places() const;

  Layout layout_;
  Quiet observer_;
  std::unique_ptr<emu::Machine> machine_;
  std::uint64_t instructions_ = 0;
};

} // namespace bench
