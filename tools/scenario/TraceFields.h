// What the text and the JSON trace spell alike: numbers that are addresses,
// descriptor flags, CHAR16 names, buffers, arguments passed into the image.
#pragma once

#include <cstdint>
#include <string>

#include "TraceEvents.h"

namespace scenario {

// "0x1f"
std::string HexText(std::uint64_t value);
// "PPI|TERMINATE_LIST", with the bits no name covers in hex.
std::string DescriptorFlagsText(std::uint64_t flags);
// Printable ASCII as it is, every other unit (and '"', '\') as \uXXXX.
std::string Char16Text(const std::u16string &units);
// Lowercase hex digits, "..." where the buffer goes on.
std::string BytesText(const pei::arg::Bytes &bytes);
// What the platform passed: its name where it has one, else the number.
std::string ImageArgumentText(const pei::ImageArgument &argument);
// The function's name, or its address where nothing names it.
std::string FunctionText(const pei::CodeLocation &function);

} // namespace scenario
