// What a traced run saw, in the order it happened, as plain data: the
// module's service calls with their arguments read the way the service
// table says they are meant, the calls into the image and their returns,
// and what an engine alone sees (flash reads, instructions). Every target
// emits these; tools/scenario's ReportText and ReportJson render them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "AddressSpace.h"
#include "PcdDatabase.h"
#include "PiPei.h"
#include "Services.h"

namespace pei {

// Where an address of the image lies in its source.
struct CodeLocation {
  std::uint64_t address = 0;
  std::string function; // empty where nothing names the address
  std::string symbol;   // the out-of-line function holding it
  std::uint64_t offset = 0;
  std::string file; // empty where no line is known
  unsigned line = 0;
  bool inlined = false;
};

// Names an address of the image; a target with symbols provides one.
using CodeNamer = std::function<std::optional<CodeLocation>(Address)>;

// A service call's argument as a reader reads it. Where a pointer could not
// be followed (no memory to follow it into, or its bytes unreadable) the
// argument stays the number the module passed.
namespace arg {

struct Raw {
  std::uint64_t value = 0;
};
// A NULL pointer argument.
struct Null {};
// What a failed call was to fill in, or a cell that cannot be read.
struct NotFilled {
  Address at = 0;
};
struct ServicesPointer {
  Address value = 0;
  bool the_platforms = true; // the table pointer the platform published
};
// An integer passed by value, with how a reader writes it.
struct Integer {
  enum class Form : std::uint8_t { Decimal, Hex, Byte };
  std::uint64_t value = 0;
  Form form = Form::Decimal;
};
// A BOOLEAN's byte, which may be neither TRUE nor FALSE.
struct Boolean {
  std::uint8_t value = 0;
};
struct Guid {
  EFI_GUID guid{};
  std::string name;   // what a trace calls it (KnownGuids), empty if unknown
  std::string c_name; // as EDK II and inspect call it, empty if unknown
};
// The interface of an installed PPI: "PCD_PPI interface".
struct Interface {
  Address address = 0;
  std::string name;
};
// What the service stored through a pointer argument.
struct Output {
  Address at = 0;
  std::uint64_t value = 0;
  std::string interface; // the PPI interface it points at, if any
};
// A NUL-terminated CHAR16 string, up to the units read.
struct Char16Name {
  std::u16string units;
  bool cut = false; // no NUL within the units read
};
// A size offered and what the service left in its cell.
struct SizeInOut {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};
// The first bytes of a buffer.
struct Bytes {
  std::vector<std::uint8_t> bytes;
  bool cut = false; // the buffer is longer than the bytes shown
};
// One entry of a PPI or notification descriptor list.
struct Descriptor {
  std::uint64_t flags = 0;
  Address guid_at = 0;
  std::optional<Guid> guid;           // none: unreadable at guid_at
  std::optional<CodeLocation> notify; // notification lists: the callback
  Address ppi = 0;                    // PPI lists: the interface
};
// A descriptor list up to its terminating entry.
struct DescriptorList {
  std::vector<Descriptor> entries;
  std::optional<Address> unreadable_at; // where reading the list stopped
};

} // namespace arg

using ArgumentValue =
    std::variant<arg::Raw, arg::Null, arg::NotFilled, arg::ServicesPointer, arg::Integer,
                 arg::Boolean, arg::Guid, arg::Interface, arg::Output, arg::Char16Name,
                 arg::SizeInOut, arg::Bytes, arg::DescriptorList>;

struct DecodedArg {
  std::string name; // the service table's name of the parameter
  ArgumentValue value;
};

// A call the module made to a PEI service or a PPI member.
struct ServiceCallEvent {
  Phase phase = Phase::Entry;
  Service service = Service::Count;
  std::vector<std::uint64_t> args; // as the module passed them
  std::uint64_t result = 0;
  std::vector<DecodedArg> decoded;    // the arguments as the table says to read them
  std::optional<CodeLocation> caller; // where the call came from, where a target knows
};

// An argument the platform passed into the image, with what it is to a
// reader ("NULL", "PeiServices", "PCD_PPI interface", a data symbol of the
// image) where it is known.
struct ImageArgument {
  std::string name;
  std::uint64_t value = 0;
  std::string known_as; // empty: only the number
};

// A call of the platform into the image: its entry point, or a callback.
struct ImageCallEvent {
  enum class Kind : std::uint8_t { Entry, Callback };
  Phase phase = Phase::Entry;
  Kind kind = Kind::Entry;
  CodeLocation function;
  std::vector<ImageArgument> args;
};

struct ImageReturnEvent {
  Phase phase = Phase::Entry;
  CodeLocation function;
  EFI_STATUS status = EFI_SUCCESS;
};

// A call into the image that never came back: it faulted, ran past its
// bound, or made a call it could not be served.
struct DidNotReturn {
  std::string call;   // "entry point", or the callback's name
  std::string kind;   // "fault", "runaway", "bad trap", ...
  std::string reason; // what the engine or the front-end said
  std::optional<CodeLocation> where;
};

struct DidNotReturnEvent {
  Phase phase = Phase::Entry;
  DidNotReturn what;
};

// A load by the image from platform flash.
struct FlashReadEvent {
  Phase phase = Phase::Entry;
  Address address = 0;
  unsigned width = 8; // bits
  std::uint64_t value = 0;
  std::string name;                   // "FLAG_WORD_ADDRESS", empty where the location has none
  std::optional<CodeLocation> caller; // the loading instruction, where the engine knows it
};

// A constant of an instruction that is an address the image names: its data
// symbol or string literal, or its code.
using OperandName = std::variant<std::string, CodeLocation>;

struct InstructionEvent {
  Phase phase = Phase::Entry;
  CodeLocation where; // `address` is the instruction's
  std::string text;   // the disassembly
  std::vector<OperandName> operands;
};

// What a target could only say in words.
struct NoteEvent {
  std::string text;
};

using TraceEvent = std::variant<ServiceCallEvent, ImageCallEvent, ImageReturnEvent,
                                DidNotReturnEvent, FlashReadEvent, InstructionEvent, NoteEvent>;

// The service calls of a trace, in order.
std::vector<ServiceCallEvent> ServiceCalls(const std::vector<TraceEvent> &trace);

} // namespace pei
