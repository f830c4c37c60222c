/*
 * Carries out the insert, remove, replace and extract commands on a firmware file. Each turns its
 * text arguments into a request, reads the firmware into memory, has fv::EditFirmware or
 * fv::ExtractFromFirmware work on those bytes, and writes the output as the last step that can
 * refuse. Remove and replace share EditAndWrite for this, while insert and extract go through the
 * steps themselves. Helpers that return false have already printed the reason, so their callers
 * just return the exit code.
 */
#include <fmt/format.h>

#include "AtomicFile.h"
#include "Commands.h"
#include "FirmwareEdit.h"
#include "FirmwareExtract.h"
#include "Guid.h"
#include "ImageFile.h"

namespace secpei {
namespace {

// Appends to `out` and stops at the first text that does not parse, so after a failure `out` may
// hold the GUIDs before it. The message names insert, which is why the other commands do not parse
// their GUIDs here.
bool ParseGuids(const std::vector<std::string> &texts, const char *option,
                std::vector<EFI_GUID> &out) {
  for (const std::string &text : texts) {
    const auto guid = pei::ParseGuid(text);
    if (!guid) {
      fmt::print(stderr, "secpei: fv insert: {} '{}' is not a GUID in registry form\n", option,
                 text);
      return false;
    }
    out.push_back(*guid);
  }
  return true;
}

// A 32-bit flash address in C notation (0xFFF80000); an empty text leaves
// the address to the image.
bool ParseBase(const std::string &text, const char *command, std::optional<std::uint64_t> &out) {
  if (text.empty())
    return true;
  try {
    std::size_t used = 0;
    // Base 0 lets the prefix choose the notation: 0x10 is 16, 010 is octal 8 and 10 is ten. Text
    // that is no number, or one too large for the type, throws and ends at the message below.
    const unsigned long long value = std::stoull(text, &used, 0);
    // stoull stops quietly at the first character it cannot use, so 0xFFFz would pass as 0xFFF
    // without the length check. It also accepts a minus sign and wraps the value, hence the
    // separate test for one.
    if (used == text.size() && text[0] != '-' && value <= 0xFFFFFFFFull) {
      out = value;
      return true;
    }
  } catch (const std::exception &) {
  }
  fmt::print(stderr, "secpei: fv {}: --base '{}' is not a 32-bit address\n", command, text);
  return false;
}

// An empty text is success with `out` left as it was, so callers can pass an option that was not
// given. A text that does not parse leaves `out` empty.
bool ParseScope(const std::string &text, const char *command, std::optional<EFI_GUID> &out) {
  if (text.empty())
    return true;
  out = pei::ParseGuid(text);
  if (!out)
    fmt::print(stderr, "secpei: fv {}: --volume '{}' is not a GUID in registry form\n", command,
               text);
  return out.has_value();
}

void PrintNotes(const fv::EditResult &result) {
  for (const std::string &note : result.notes)
    fmt::print("  {}\n", note);
}

// Reads FIRMWARE, edits it, reads the result back and writes OUT whole;
// every refusal is bad input, exit 2, with OUT untouched.
bool EditAndWrite(const char *command, const std::string &firmware_path, const std::string &out,
                  const fv::FirmwareEdits &edits, fv::EditResult &result) {
  // Asked before anything is read, so an output that cannot be replaced costs no edit.
  if (auto refusal = fv::CheckReplaceable(out)) {
    fmt::print(stderr, "secpei: fv {}: {}: {}\n", command, out, *refusal);
    return false;
  }
  const pe::ImageFile firmware = pe::ReadImageFile(firmware_path);
  if (firmware.error) {
    fmt::print(stderr, "secpei: fv {}: {}: {}\n", command, firmware_path, *firmware.error);
    return false;
  }
  // The result goes to the caller's object because the notes in it are printed after the write.
  // Whether `image` is set decides success; `error` is read only when it is not.
  result = fv::EditFirmware(firmware.bytes, edits);
  if (!result.image) {
    fmt::print(stderr, "secpei: fv {}: {}: {}\n", command, firmware_path, result.error);
    return false;
  }
  if (auto error = fv::WriteFileAtomically(out, *result.image)) {
    fmt::print(stderr, "secpei: fv {}: {}: {}\n", command, out, *error);
    return false;
  }
  return true;
}

// Keeps the files in the order of `paths` and stops at the first one that cannot be read; the
// contents read before it stay in `out`, so a caller must drop the request on false.
bool ReadFfsFiles(const char *command, const std::vector<std::string> &paths,
                  std::vector<std::vector<std::uint8_t>> &out) {
  for (const std::string &path : paths) {
    pe::ImageFile ffs = pe::ReadImageFile(path);
    if (ffs.error) {
      fmt::print(stderr, "secpei: fv {}: {}: {}\n", command, path, *ffs.error);
      return false;
    }
    out.push_back(std::move(ffs.bytes));
  }
  return true;
}

} // namespace

// Every refusal (an unreadable or unsound input, a GUID not found, no room)
// is bad input, exit 2, and leaves OUT untouched.
int FvInsertCommand(const FvInsertArgs &args) {
  fv::FirmwareEdits edits;
  // The GUIDs of --disable become files to retype to RAW, not files to remove. Both lists are
  // parsed before any file is opened.
  if (!ParseGuids(args.disable, "--disable", edits.retype_to_raw) ||
      !ParseGuids(args.empty_volumes, "--empty-volume", edits.empty_volumes))
    return kExitUsage;
  if (!args.volume.empty()) {
    // ParseGuids fills a list, so the single volume goes through a temporary one. On success it
    // holds exactly one GUID, which is what makes front() valid.
    std::vector<EFI_GUID> volume;
    if (!ParseGuids({args.volume}, "--volume", volume))
      return kExitUsage;
    edits.insert_into = volume.front();
  }
  if (!ParseBase(args.base, "insert", edits.flash_base))
    return kExitUsage;
  if (auto refusal = fv::CheckReplaceable(args.out)) {
    fmt::print(stderr, "secpei: fv insert: {}: {}\n", args.out, *refusal);
    return kExitUsage;
  }
  const pe::ImageFile firmware = pe::ReadImageFile(args.firmware);
  if (firmware.error) {
    fmt::print(stderr, "secpei: fv insert: {}: {}\n", args.firmware, *firmware.error);
    return kExitUsage;
  }
  // The files are read after the firmware, so when both are unreadable the message is about the
  // firmware.
  for (const std::string &path : args.ffs_files) {
    pe::ImageFile ffs = pe::ReadImageFile(path);
    if (ffs.error) {
      fmt::print(stderr, "secpei: fv insert: {}: {}\n", path, *ffs.error);
      return kExitUsage;
    }
    edits.insert.push_back(std::move(ffs.bytes));
  }
  const fv::EditResult result = fv::EditFirmware(firmware.bytes, edits);
  if (!result.image) {
    fmt::print(stderr, "secpei: fv insert: {}: {}\n", args.firmware, result.error);
    return kExitUsage;
  }
  if (auto error = fv::WriteFileAtomically(args.out, *result.image)) {
    fmt::print(stderr, "secpei: fv insert: {}: {}\n", args.out, *error);
    return kExitUsage;
  }
  // The first number is how many files were asked for; the other two are the edit's own counts.
  // Any count but 1 takes the plural, so none reads as "0 files".
  fmt::print("{}: {} file{} inserted, {} retyped to RAW, {} volume{} emptied; every checksum "
             "reads back sound\n",
             args.out, edits.insert.size(), edits.insert.size() == 1 ? "" : "s",
             result.files_retyped, result.volumes_emptied, result.volumes_emptied == 1 ? "" : "s");
  PrintNotes(result);
  return kExitOk;
}

// Parses all GUIDs before the firmware is touched, with messages that name this command. The
// number reported at the end is that of the GUIDs given.
int FvRemoveCommand(const FvRemoveArgs &args) {
  fv::FirmwareEdits edits;
  for (const std::string &text : args.guids) {
    const auto guid = pei::ParseGuid(text);
    if (!guid) {
      fmt::print(stderr, "secpei: fv remove: '{}' is not a GUID in registry form\n", text);
      return kExitUsage;
    }
    edits.remove.push_back(*guid);
  }
  if (!ParseScope(args.volume, "remove", edits.remove_replace_in))
    return kExitUsage;
  fv::EditResult result;
  if (!EditAndWrite("remove", args.firmware, args.out, edits, result))
    return kExitUsage;
  fmt::print("{}: {} file{} removed, nothing else moved; every checksum reads back sound\n",
             args.out, edits.remove.size(), edits.remove.size() == 1 ? "" : "s");
  PrintNotes(result);
  return kExitOk;
}

int FvReplaceCommand(const FvReplaceArgs &args) {
  fv::FirmwareEdits edits;
  // The order matters: || stops at the first failure, so a mistyped address or volume is reported
  // before any FFS file is read.
  if (!ParseBase(args.base, "replace", edits.flash_base) ||
      !ParseScope(args.volume, "replace", edits.remove_replace_in) ||
      !ReadFfsFiles("replace", args.ffs_files, edits.replace))
    return kExitUsage;
  fv::EditResult result;
  if (!EditAndWrite("replace", args.firmware, args.out, edits, result))
    return kExitUsage;
  fmt::print("{}: {} file{} replaced; every checksum reads back sound\n", args.out,
             edits.replace.size(), edits.replace.size() == 1 ? "" : "s");
  PrintNotes(result);
  return kExitOk;
}

// As insert: every refusal is bad input, exit 2, and OUT is left untouched.
int FvExtractCommand(const FvExtractArgs &args) {
  fv::ExtractRequest request;
  const auto file = pei::ParseGuid(args.guid);
  if (!file) {
    fmt::print(stderr, "secpei: fv extract: '{}' is not a GUID in registry form\n", args.guid);
    return kExitUsage;
  }
  request.file = *file;
  // Without the option request.volume stays unset; a text that does not parse would leave it unset
  // too, so it must be refused here or the request would silently lose its volume. The section
  // type below follows the same rule.
  if (!args.volume.empty()) {
    request.volume = pei::ParseGuid(args.volume);
    if (!request.volume) {
      fmt::print(stderr, "secpei: fv extract: --volume '{}' is not a GUID in registry form\n",
                 args.volume);
      return kExitUsage;
    }
  }
  if (!args.section.empty()) {
    request.section_type = fv::ParseSectionType(args.section);
    if (!request.section_type) {
      fmt::print(stderr, "secpei: fv extract: --section '{}' is not a section type\n",
                 args.section);
      return kExitUsage;
    }
  }
  const pe::ImageFile firmware = pe::ReadImageFile(args.firmware);
  if (firmware.error) {
    fmt::print(stderr, "secpei: fv extract: {}: {}\n", args.firmware, *firmware.error);
    return kExitUsage;
  }
  const fv::ExtractResult result = fv::ExtractFromFirmware(firmware.bytes, request);
  if (!result.bytes) {
    fmt::print(stderr, "secpei: fv extract: {}: {}\n", args.firmware, result.error);
    return kExitUsage;
  }
  if (auto error = fv::WriteFileAtomically(args.out, *result.bytes)) {
    fmt::print(stderr, "secpei: fv extract: {}: {}\n", args.out, *error);
    return kExitUsage;
  }
  fmt::print("{}: {}\n", args.out, result.from);
  return kExitOk;
}

} // namespace secpei
