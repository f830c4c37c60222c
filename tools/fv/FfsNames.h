// The names firmware tools show for file and section types.
#pragma once

#include <cstdint>
#include <string>

namespace fv {

std::string FileTypeName(std::uint8_t type);
std::string SectionTypeName(std::uint8_t type);

} // namespace fv
