// One defect found in an image: a stable check name that scripts and tests
// match on, and a sentence for people.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pe {

// Every check a reader or an inspection reports, by the name scripts match
// on: PE and TE images, firmware volumes, FFS files and sections, variable
// stores.
inline constexpr std::string_view kCheckNames[] = {
    "alignment",
    "depex",
    "dos-header",
    "entry-point",
    "ffs-alignment",
    "ffs-duplicate",
    "ffs-file-checksum",
    "ffs-header",
    "ffs-header-checksum",
    "ffs-large-file",
    "ffs-pe32",
    "ffs-pe32-alignment",
    "ffs-size",
    "ffs-state",
    "fv-block-map",
    "fv-checksum",
    "fv-ext-header",
    "fv-free-space",
    "fv-header",
    "fv-length",
    "image-base",
    "import-directory",
    "lzma",
    "machine",
    "nesting-depth",
    "no-volume",
    "optional-header",
    "pe-header",
    "pe-signature",
    "pe32-magic",
    "read-limit",
    "relocation-block",
    "relocation-directory",
    "relocation-target",
    "relocation-type",
    "relocation-value",
    "relocations-missing",
    "section-guided",
    "section-layout",
    "section-offset",
    "section-raw-data",
    "section-size",
    "section-table",
    "section-ui",
    "section-version",
    "section-volume",
    "size-of-image",
    "subsystem",
    "te-header",
    "var-duplicate",
    "var-free-space",
    "var-header",
    "var-name",
    "var-size",
    "var-state",
    "var-store-header",
    "var-store-size",
    "writable-section",
    "xip-base",
};

constexpr bool IsCheckName(std::string_view name) {
  return std::find(std::begin(kCheckNames), std::end(kCheckNames), name) != std::end(kCheckNames);
}

// A check's name, one of kCheckNames: a name not in the list does not
// compile.
class CheckName {
public:
  consteval CheckName(const char *name) : name_(name) {
    if (!IsCheckName(name_))
      throw "a check name must be in pe::kCheckNames";
  }

  constexpr std::string_view name() const { return name_; }
  std::string str() const { return std::string(name_); }

  friend constexpr bool operator==(CheckName a, std::string_view b) { return a.name_ == b; }
  friend constexpr auto operator<=>(CheckName a, CheckName b) { return a.name_ <=> b.name_; }

private:
  std::string_view name_;
};

struct Finding {
  CheckName check;
  std::string message;
};

using Findings = std::vector<Finding>;

// Collects findings, keeping the first few of each check: a hostile table
// can hold millions of bad entries, and past this many findings of one
// kind, one line says how many more there were.
class FindingList {
public:
  static constexpr std::size_t kPerCheck = 10;

  void Add(CheckName check, std::string message);
  bool empty() const { return counts_.empty(); }
  Findings Take();

private:
  Findings findings_;
  std::map<CheckName, std::size_t> counts_;
};

} // namespace pe
