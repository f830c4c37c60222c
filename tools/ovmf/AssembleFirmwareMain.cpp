// ovmf-firmware: assembles the firmware --target ovmf boots, and records
// beside it (OUT.json) what it was made from: the package and its version,
// the input's SHA-256, the recipe and the module's file name.
//
//   ovmf-firmware --package CODE.fd --harness HARNESS.efi --module IMAGE.efi|FILE.ffs
//                 --recipe table|unedited --package-version V --out OUT.fd
#include <fstream>
#include <iterator>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "AtomicFile.h"
#include "FirmwareAssembly.h"
#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "Hex.h"

namespace {

// No value means the file could not be opened; an empty file gives an empty vector instead. Binary
// mode keeps the bytes unchanged on platforms that translate line ends.
std::optional<std::vector<std::uint8_t>> Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The buffer has room for the largest digest, so the length reported by EVP_Digest limits what is
// turned into hex: 32 bytes for SHA-256.
std::string Sha256(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return pei::ToHex(std::span<const std::uint8_t>(digest, size));
}

} // namespace

// Exits with 2 when an input cannot be read and 1 when assembly or writing fails. CLI11_PARSE
// returns by itself, with the parser's code, on bad arguments or a help request.
int main(int argc, char **argv) {
  CLI::App app{"ovmf-firmware: the OVMF firmware with the harness and the module"};
  std::string package, harness, module, recipe = "table", version = "unknown", out;
  app.add_option("--package", package, "the package's code image")->required();
  app.add_option("--harness", harness, "the harness PEIM")->required();
  app.add_option("--module", module, "table: the module's image; unedited: its FFS file")
      ->required();
  app.add_option("--recipe", recipe, "table or unedited")
      ->check(CLI::IsMember({"table", "unedited"}));
  app.add_option("--package-version", version, "the package's version, for the record");
  app.add_option("--out", out, "the firmware to write")->required();
  CLI11_PARSE(app, argc, argv);

  std::optional<std::vector<std::uint8_t>> bytes[3] = {Read(package), Read(harness), Read(module)};
  // Must stay in the same order as the array above, since one index picks both the bytes and the
  // name for the message.
  const std::string *paths[3] = {&package, &harness, &module};
  for (int i = 0; i < 3; ++i) {
    if (!bytes[i]) {
      fmt::print(stderr, "ovmf-firmware: cannot read {}\n", *paths[i]);
      return 2;
    }
  }
  // The input holds spans into the vectors above, which must outlive the assembly. The option
  // check admits two recipe names, so anything but "table" is "unedited" here.
  ovmf::AssemblyInput input{*bytes[0], *bytes[1], *bytes[2],
                            recipe == "table" ? ovmf::Recipe::Table : ovmf::Recipe::Unedited};
  ovmf::AssemblyResult result = ovmf::AssembleFirmware(input);
  if (!result.firmware) {
    fmt::print(stderr, "ovmf-firmware: {}: {}\n", package, result.error);
    return 1;
  }
  // The ordered type keeps the keys in the order they are assigned.
  nlohmann::ordered_json manifest;
  manifest["recipe"] = recipe;
  manifest["package"] = "ovmf-ia32";
  manifest["package_version"] = version;
  manifest["input"] = package;
  // The hashes cover the bytes already in memory, so they describe exactly what went into the
  // assembly even if a file changes on disk meanwhile.
  manifest["input_sha256"] = Sha256(*bytes[0]);
  manifest["harness_sha256"] = Sha256(*bytes[1]);
  manifest["module_sha256"] = Sha256(*bytes[2]);
  manifest["module_file"] = pei::FormatGuid(SECURITY_CONFIG_PEI_FILE_GUID);
  manifest["harness_file"] = pei::FormatGuid(ovmf::kHarnessFile);
  const std::string text = manifest.dump(2) + "\n";
  // The firmware goes first, so a failure there returns before the record is touched. With OUT.fd
  // the record is named OUT.fd.json. The second span points into text, which must live through the
  // loop.
  for (const auto &[path, data] :
       {std::pair{out, std::span<const std::uint8_t>(*result.firmware)},
        std::pair{out + ".json",
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                                text.size())}}) {
    if (auto error = fv::WriteFileAtomically(path, data)) {
      fmt::print(stderr, "ovmf-firmware: {}: {}\n", path, *error);
      return 1;
    }
  }
  return 0;
}
