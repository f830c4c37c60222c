/*
 * Answers variable lookups from a list in memory, reading the arguments and writing the results
 * through the caller's AddressSpace. The arguments are read and checked first, then the first
 * entry matching both name and GUID decides the outcome, and outputs are written last. A lookup
 * leaves the stored list unchanged.
 */
#include "VariableStore.h"

#include <array>
#include <string_view>

#include "Guid.h"

namespace pei {

// Into the caller's buffer, so that a lookup allocates nothing; the length
// read, or nothing where no terminator is readable within reach.
static std::optional<std::size_t>
ReadName(AddressSpace &memory, Address at,
         std::array<char16_t, VariableStore::kMaxNameChars> &name) {
  // The one extra pass lets a name of exactly 1024 characters find its terminator at index 1024;
  // the break below keeps any other unit there from being stored past the array.
  for (std::size_t i = 0; i <= VariableStore::kMaxNameChars; ++i) {
    auto c = memory.ReadUint(at + 2 * i, 2);
    if (!c)
      return std::nullopt;
    if (*c == 0)
      return i;
    if (i == VariableStore::kMaxNameChars)
      break;
    name[i] = static_cast<char16_t>(*c);
  }
  return std::nullopt; // no terminator within reach
}

EFI_STATUS VariableStore::GetVariable(AddressSpace &memory, Address name_ptr, Address guid_ptr,
                                      Address attributes, Address size_ptr, Address data) {
  if (name_ptr == 0 || guid_ptr == 0 || size_ptr == 0)
    return EFI_INVALID_PARAMETER;
  std::array<char16_t, kMaxNameChars> name_chars;
  auto length = ReadName(memory, name_ptr, name_chars);
  std::array<std::uint8_t, 16> guid_bytes;
  auto size = memory.ReadPointer(size_ptr);
  if (!length || !memory.Read(guid_ptr, guid_bytes) || !size)
    return EFI_INVALID_PARAMETER;
  if (*length == 0)
    return EFI_NOT_FOUND;
  const std::u16string_view name(name_chars.data(), *length);

  const EFI_GUID guid = GuidFromBytes(guid_bytes);
  const StoredVariable *found = nullptr;
  for (const StoredVariable &v : variables_) {
    if (v.name == name && SameGuid(v.guid, guid)) {
      found = &v;
      break;
    }
  }
  if (found == nullptr)
    return EFI_NOT_FOUND;
  // A forced error leaves before the size check, so the attributes and size cells stay untouched.
  if (found->status && EFI_ERROR(*found->status))
    return *found->status;

  auto write_attributes = [&] {
    return attributes == 0 || memory.WriteUint(attributes, found->attributes, 4);
  };
  // With 4 bytes offered for 10 stored, the caller gets the attributes and the size 10 but no
  // data, and can call again with enough room.
  if (*size < found->data.size()) {
    if (!write_attributes())
      return EFI_INVALID_PARAMETER;
    memory.WritePointer(size_ptr, found->data.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  // PeiGetVariable asks for a buffer whenever the size suffices, even for a
  // variable of no data.
  if (data == 0)
    return EFI_INVALID_PARAMETER;
  if (!found->data.empty() && !memory.Write(data, found->data))
    return EFI_INVALID_PARAMETER;
  if (!write_attributes() || !memory.WritePointer(size_ptr, found->data.size())) {
    return EFI_INVALID_PARAMETER;
  }
  return found->status.value_or(EFI_SUCCESS);
}

} // namespace pei
