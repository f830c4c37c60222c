// What the tools need to know of the module beyond the services it calls:
// the flash locations it reads, the tokens it writes and how, the buffers
// it publishes that must not outlive their use, and the variables it reads.
// The numbers are those of the module's own headers in Include/; this file
// only says what each one is to the tools. Engines, the scenario runner, the
// OVMF flash unit and the fuzzer read it instead of restating any of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Guid/SecurityConfigVariables.h"
#include "SecurityConfigTokens.h"
#include "Services.h"

namespace pei::profile {

// A platform location the module reads from flash, named in traces as the
// module's header names its address.
struct FlashLocation {
  std::uint32_t address;
  std::uint32_t size;
  std::string_view name;
  constexpr std::uint64_t end() const { return std::uint64_t{address} + size; }
};

// Read with an 8-bit and a 16-bit load.
inline constexpr FlashLocation kFlagWord{FLAG_WORD_ADDRESS, sizeof(UINT16), "FLAG_WORD_ADDRESS"};
inline constexpr FlashLocation kFixedField{FIXED_FIELD_ADDRESS, FIXED_FIELD_SIZE,
                                           "FIXED_FIELD_ADDRESS"};
inline constexpr FlashLocation kFlashLocations[] = {kFlagWord, kFixedField};

// From the lowest location's first byte to the highest one's end: flash an
// image placed in the window must leave uncovered.
inline constexpr FlashLocation kFlashReadSpan{
    kFlagWord.address, static_cast<std::uint32_t>(kFixedField.end() - kFlagWord.address),
    "the flag word and fixed field"};
static_assert(kFlagWord.end() <= kFixedField.address, "the locations are listed in address order");

// "FIXED_FIELD_ADDRESS+3" for a byte of a location, nothing for any other
// address.
std::optional<std::string> FlashLocationName(std::uint64_t address);

// A token the module writes, and with which of the PCD service's calls.
struct TokenWrite {
  std::uint32_t token;
  Service op; // Set8, SetBool or SetPtr
};

// In token order.
inline constexpr TokenWrite kTokenWrites[] = {
    {TOKEN_FLAG_BIT2_SET, Service::SetBool},
    {TOKEN_CLEARED_WHEN_BITS3_4_CLEAR, Service::SetBool},
    {TOKEN_FLAG_BITS3_4_CLEAR, Service::SetBool},
    {TOKEN_FIXED_FIELD, Service::SetPtr},
    {TOKEN_FLAG_BIT9_CLEAR, Service::SetBool},
    {TOKEN_SECURITY_CONFIG_BYTE10, Service::Set8},
    {TOKEN_SECURITY_CONFIG_BYTE49, Service::Set8},
    {TOKEN_SECURITY_CONFIG_BYTE45, Service::Set8},
    {TOKEN_VBC_BYTE0, Service::Set8},
    {TOKEN_VBC_BYTE4, Service::Set8},
    {TOKEN_SECURITY_CONFIG_BYTE47, Service::Set8},
    {TOKEN_REGISTER_BIT2_SET, Service::SetBool},
    {TOKEN_CONFIG_DIGEST, Service::SetPtr},
    {TOKEN_CONFIG_DIGEST_READY, Service::SetBool},
};

// A buffer the module hands to SetPtr and clears once the token is written:
// by the time the function that owns it returns, every byte must read zero.
struct PublishedBuffer {
  std::uint32_t token;
  std::uint32_t size;
  const char *what; // names it in a residue violation
  // Names it where it must also hold zero before it is filled; nullptr
  // where there is no such rule.
  const char *cleared_before;
};

inline constexpr PublishedBuffer kPublishedBuffers[] = {
    {TOKEN_FIXED_FIELD, FIXED_FIELD_SIZE, "a copy of the fixed field", nullptr},
    {TOKEN_CONFIG_DIGEST, CONFIG_DIGEST_SIZE, "the digest published to token 26",
     "the digest buffer handed to SetPtr of token 26"},
};

// The rule for a token's buffer, or nullptr where the token has none.
const PublishedBuffer *FindPublishedBuffer(std::uint64_t token);

// A byte of a variable's data that the module publishes with Set8.
struct PublishedByte {
  std::uint32_t token;
  std::uint32_t offset;
};

// A variable the module reads: its name and vendor GUID, the size of the
// buffer it reads the data into (a larger variable is not read), and the
// bytes it publishes, in the order it writes them.
struct VariableRead {
  std::u16string_view name;
  EFI_GUID guid;
  std::uint32_t buffer_size;
  std::span<const PublishedByte> bytes;
};

inline constexpr PublishedByte kSecurityConfigBytes[] = {
    {TOKEN_SECURITY_CONFIG_BYTE10, 10},
    {TOKEN_SECURITY_CONFIG_BYTE49, 49},
    {TOKEN_SECURITY_CONFIG_BYTE45, 45},
    {TOKEN_SECURITY_CONFIG_BYTE47, 47},
};
inline constexpr PublishedByte kVbcBytes[] = {
    {TOKEN_VBC_BYTE0, 0},
    {TOKEN_VBC_BYTE4, 4},
};

inline constexpr VariableRead kSecurityConfigVariable{
    SECURITY_CONFIG_VARIABLE_NAME, SECURITY_CONFIG_VARIABLE_GUID, SECURITY_CONFIG_VARIABLE_SIZE,
    kSecurityConfigBytes};
inline constexpr VariableRead kVbcVariable{VBC_VARIABLE_NAME, VBC_VARIABLE_GUID, VBC_VARIABLE_SIZE,
                                           kVbcBytes};
// In the order the module reads them.
inline constexpr VariableRead kVariableReads[] = {kSecurityConfigVariable, kVbcVariable};

// The name as a scenario spells it.
std::string NameUtf8(const VariableRead &variable);

} // namespace pei::profile
