// The floor of an emulated dispatch: only the image's own SHA-256 code
// (SHA256_Init, SHA256_Update of 32 bytes, SHA256_Final, as a publication
// calls them) run by a tiny guest stub in the same engine, with nothing of
// the PEI environment around it.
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
  // Nothing, with `error` set, when the image, its map or the engine fail.
  static std::unique_ptr<BareHash> Create(const std::string &image_path,
                                          const std::string &map_path, std::string &error);

  // One run of the stub; false when it did not reach its end.
  bool Run();
  // What the last run left in the digest buffer, and of which input.
  std::array<std::uint8_t, 32> Digest();
  static const std::array<std::uint8_t, 32> &Input();
  std::uint64_t instructions() const { return instructions_; } // of the last run

private:
  class Quiet final : public emu::Observer {};

  BareHash() = default;
  bool Build(const std::string &image_path, const std::string &map_path, std::string &error);

  Quiet observer_;
  std::unique_ptr<emu::Machine> machine_;
  std::uint64_t instructions_ = 0;
};

} // namespace bench
