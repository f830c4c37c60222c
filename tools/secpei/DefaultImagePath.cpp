/*
 * Locates the build's outputs from the running binary: the image lies beside it, and the firmware
 * and platform paths derive from the image's, so they share its relative fallback when
 * /proc/self/exe cannot be read. The source root is fixed at compile time.
 */
#include <filesystem>
#include <system_error>

#include "Commands.h"

namespace secpei {

std::string DefaultImagePath() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return "build/SecurityConfigPei.efi";
  return (self.parent_path() / "SecurityConfigPei.efi").string();
}

std::string SourceRoot() {
  return SCP_SOURCE_DIR;
}

std::string DefaultFirmwarePath() {
  return (std::filesystem::path(DefaultImagePath()).parent_path() / "ovmf" /
          "SecurityConfigPei-table.fd")
      .string();
}

std::string DefaultPlatformDir() {
  return (std::filesystem::path(DefaultImagePath()).parent_path() / "platform").string();
}

} // namespace secpei
