/*
 * Opens the module image's debug symbols once and hands the log decoder a namer built on them.
 */
#include "ModuleSymbols.h"

#include "ImageFile.h"
#include "ImageSymbols.h"
#include "PeHeaders.h"
#include "TraceLocation.h"

namespace ovmf {

ModuleSymbols::ModuleSymbols(std::filesystem::path image, std::string source_root)
    : image_(std::move(image)), source_root_(std::move(source_root)) {}

// Defined here because unique_ptr's deleter needs Symbolizer complete, and the header only
// declares it.
ModuleSymbols::~ModuleSymbols() = default;

HarnessDecodeOptions ModuleSymbols::DecodeOptions(bool trace_calls) {
  HarnessDecodeOptions options;
  options.trace_calls = trace_calls;
  if (!trace_calls)
    return options;
  if (!opened_) {
    // Set before the attempt, so an image without usable headers is not read again on each traced
    // run.
    opened_ = true;
    const pe::ImageFile file = pe::ReadImageFile(image_.string());
    const pe::PeHeadersRead read = pe::ReadPeHeaders(file.bytes);
    if (read.headers) {
      image_base_ = read.headers->image_base;
      symbols_ = symbols::OpenImageSymbols(image_.string(), file.bytes, source_root_).symbolizer;
    }
  }
  if (!symbols_)
    return options;
  options.image_base = image_base_;
  // Captures this: the returned options must not be used after this object is gone.
  options.linked_namer = [this](pei::Address linked) -> std::optional<pei::CodeLocation> {
    const std::optional<symbols::Location> found = symbols_->Lookup(linked);
    if (!found)
      return std::nullopt;
    return symbols::TraceLocation(linked, *found);
  };
  return options;
}

} // namespace ovmf
