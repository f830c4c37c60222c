// The image's debug directory: one CodeView (NB10) entry naming the file a
// debugger loads for its symbols. The link lays the entry and its record
// down at the end of .rdata (cmake/Image.cmake writes that part of the
// linker script);
// the linker cannot point the optional header at them, so this does, and
// sets the checksum again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace package {

// The CodeView record as EDK II's PE/COFF loader reads it: "NB10", three
// zero fields (offset, signature, age), then the file name and its NUL.
std::vector<std::uint8_t> CodeViewRecord(const std::string &debug_file);

// Points the image's debug data directory at the one entry whose record
// names `debug_file`, in place; why not, where the image holds no such
// entry or its fields disagree with where it lies.
std::optional<std::string> PointAtDebugDirectory(std::vector<std::uint8_t> &image,
                                                 const std::string &debug_file);

// The PE checksum of the image: its 16-bit words summed with end-around
// carry, the checksum field itself left out, plus the file's length.
std::uint32_t PeChecksum(std::span<const std::uint8_t> image, std::uint64_t checksum_offset);

} // namespace package
