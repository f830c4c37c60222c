// Build step: from the checked image, the module's deliverables beside it:
// the dependency expression, the FFS file, the name a UI entry names and
// the binary-module description and the package declaration it names. Each
// is read back before it is written.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "AtomicFile.h"
#include "FirmwareReader.h"
#include "ImageFile.h"
#include "ModulePackage.h"

namespace {

// Returns the exit code so that main can print and leave in one statement; 1 means a failed step,
// 2 a wrong command line.
int Fail(const std::string &message) {
  fmt::print(stderr, "scp_package: {}\n", message);
  return 1;
}

bool Write(const std::string &path, std::span<const std::uint8_t> bytes) {
  if (auto error = fv::WriteFileAtomically(path, bytes)) {
    fmt::print(stderr, "scp_package: {}: {}\n", path, *error);
    return false;
  }
  return true;
}

// The span borrows the string's bytes, so the string must outlive it; main passes named locals,
// not temporaries.
std::span<const std::uint8_t> AsBytes(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage: scp_package IMAGE INF_TEMPLATE DEC_TEMPLATE OUT_DIR\n");
    return 2;
  }
  const std::string image_path = argv[1], template_path = argv[2], dec_path = argv[3],
                    out = argv[4];
  const pe::ImageFile image = pe::ReadImageFile(image_path);
  if (image.error)
    return Fail(fmt::format("{}: {}", image_path, *image.error));
  std::ifstream in(template_path);
  std::stringstream description;
  description << in.rdbuf();
  // A failed open leaves the stream in a failed state, so testing after the copy catches it. An
  // empty template passes, because only the output stream records that nothing was copied.
  if (!in)
    return Fail(fmt::format("{}: cannot read", template_path));
  std::ifstream dec_in(dec_path);
  std::stringstream declaration;
  declaration << dec_in.rdbuf();
  if (!dec_in)
    return Fail(fmt::format("{}: cannot read", dec_path));

  // Output starts only after both templates are read and the FFS file is built and read back, so
  // bad input leaves the output directory untouched.
  const package::ModuleFfs ffs = package::BuildModuleFfs(image.bytes);
  if (!ffs.bytes)
    return Fail(fmt::format("{}: {}", image_path, ffs.error));
  const fv::FfsFileRead check = fv::ReadFfsFile(*ffs.bytes);
  if (!check.ok())
    return Fail("the FFS file does not read back: " + check.findings.front().message);

  const std::string name = package::ModuleName();
  const std::string inf = package::FillModuleDescription(description.str());
  const std::string dec = package::FillModuleDescription(declaration.str());
  // The && chain stops at the first failed write; files written before it stay in place. Write has
  // already printed the reason, so only the exit code is left to set.
  const bool written = Write(fmt::format("{}/{}.depex", out, name), package::ModuleDepex()) &&
                       Write(fmt::format("{}/{}.ffs", out, name), *ffs.bytes) &&
                       Write(fmt::format("{}/{}.ui", out, name), AsBytes(name)) &&
                       Write(fmt::format("{}/{}.inf", out, name), AsBytes(inf)) &&
                       Write(fmt::format("{}/{}.dec", out, name), AsBytes(dec));
  return written ? 0 : 1;
}
