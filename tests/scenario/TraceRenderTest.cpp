// Every kind of trace event and every kind of decoded argument through both
// renderers: the line of the text trace and the record of the JSON trace,
// field by field, for the same event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReportJson.h"
#include "ReportText.h"

namespace {

using namespace pei;

// The last array supplies two groups of the printed form: its first two bytes give 8390 and the
// other six give F10265F72480. Rows that use this GUID also hand over its names, since the event
// carries names next to the number.
constexpr EFI_GUID kPcdPpi = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
// Goes into events with both name strings empty, so text shows just the braces and JSON has a guid
// member without name or c_name. The eight bytes of 4 print as 0404-040404040404, which pins the
// leading zero of each byte.
constexpr EFI_GUID kUnnamed = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// A location whose function differs from the symbol that contains its code, which is what brings
// out the "FindPpi in Set8Token+0x35" form. JSON puts the symbol under "in" and gives the absolute
// address in place of the offset; text does the reverse.
CodeLocation InlinedCaller() {
  return {.address = 0xfffb7600,
          .function = "FindPpi",
          .symbol = "Set8Token",
          .offset = 0x35,
          .file = "PeiAccess/PeiServicesAccess.cpp",
          .line = 15,
          .inlined = true};
}

// A location at the very start of a function that is not inlined: symbol equals function and the
// offset is 0. JSON then has no "in" member. Text prints the "+0x0" for a descriptor's notify
// function but leaves it out in call and return lines.
CodeLocation Function(std::string name, std::uint64_t address, std::string file, unsigned line) {
  // The name initialises two members, so it is copied into both; the file is used once and can be
  // moved.
  return {.address = address,
          .function = name,
          .symbol = name,
          .offset = 0,
          .file = std::move(file),
          .line = line,
          .inlined = false};
}

// Builds a service call whose arguments are already decoded. With no caller given, the expected
// text has no "from" part and the expected JSON no "caller" member.
ServiceCallEvent Call(Phase phase, Service service, std::vector<DecodedArg> decoded,
                      std::uint64_t result, std::optional<CodeLocation> caller = std::nullopt) {
  // Positional order matters here: the empty braces are the raw argument numbers, which stay empty
  // because the decoded list is filled. The AllocatePool row does the opposite to reach the other
  // path.
  return {phase, service, {}, result, std::move(decoded), std::move(caller)};
}

// One event with the exact output expected from each renderer. The comparison is on whole strings,
// so spacing, member order and number format all count.
struct Row {
  // Printed with a failed comparison, to tell which row broke.
  const char *what;
  TraceEvent event;
  // The line without the two-space indent that instructions get in a full trace; the test adds
  // that indent itself.
  std::string text;
  // The record as a compact dump, with members in the order the renderer inserts them.
  std::string json;
};

// The test relies on exactly one instruction row here, because it expects one more text line than
// there are rows and spells out that single label. Another instruction row would need both
// adjusted; rows of other kinds can be added freely, in any position.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  // "entry" is padded to the width of "notify" so that the columns line up. For the output
  // argument, text shows just the stored value 0x131200, while JSON also keeps the address it was
  // stored at, 0x1ff28, as "at".
  rows.push_back(
      {"service call: table pointer, named GUID, number, NULL, stored output, caller",
       Call(Phase::Entry, Service::LocatePpi,
            {{"services", arg::ServicesPointer{0x131ffc, true}},
             {"guid", arg::Guid{kPcdPpi, "PCD_PPI", "gPcdPpiGuid"}},
             {"instance", arg::Integer{0, arg::Integer::Form::Decimal}},
             {"descriptor", arg::Null{}},
             {"ppi", arg::Output{0x1ff28, 0x131200, "PCD_PPI interface"}}},
            EFI_SUCCESS, InlinedCaller()),
       "entry  LocatePpi(services=PeiServices, guid=PCD_PPI "
       "{06E81C58-4AD7-44BC-8390-F10265F72480}, "
       "instance=0, descriptor=NULL, ppi -> 0x131200 (PCD_PPI interface)) -> EFI_SUCCESS  from "
       "FindPpi in Set8Token+0x35 (PeiAccess/PeiServicesAccess.cpp:15)",
       R"({"kind":"service","phase":"entry","service":"LocatePpi","args":{"services":"PeiServices",)"
       R"("guid":{"guid":"06E81C58-4AD7-44BC-8390-F10265F72480","name":"PCD_PPI","c_name":"gPcdPpiGuid"},)"
       R"("instance":0,"descriptor":null,"ppi":{"at":"0x1ff28","out":"0x131200","interface":"PCD_PPI interface"}},)"
       R"("status":"EFI_SUCCESS","caller":{"address":"0xfffb7600","function":"FindPpi","in":"Set8Token",)"
       R"("file":"PeiAccess/PeiServicesAccess.cpp","line":15}})"});
  rows.push_back(
      {"failed service call: interface, CHAR16 name, unnamed GUID, size in and out, not filled",
       Call(Phase::Notify, Service::GetVariable,
            {{"self", arg::Interface{0x131300, "EFI_PEI_READ_ONLY_VARIABLE2_PPI interface"}},
             {"name", arg::Char16Name{u"A\"\u00e9\\", false}},
             {"guid", arg::Guid{kUnnamed, "", ""}},
             {"attributes", arg::Output{0x1ff00, 7, ""}},
             {"size", arg::SizeInOut{10, 139}},
             {"data", arg::NotFilled{0x1fe00}}},
            EFI_BUFFER_TOO_SMALL),
       "notify GetVariable(self=EFI_PEI_READ_ONLY_VARIABLE2_PPI interface, "
       "name=\"A\\u0022\\u00e9\\u005c\", guid={11111111-2222-3333-0404-040404040404}, "
       "attributes -> 0x7, size=10 -> 139, data=0x1fe00 (not filled)) -> EFI_BUFFER_TOO_SMALL",
       R"({"kind":"service","phase":"notify","service":"GetVariable","args":{"self":"EFI_PEI_READ_ONLY_VARIABLE2_PPI interface",)"
       R"("name":"A\\u0022\\u00e9\\u005c","guid":{"guid":"11111111-2222-3333-0404-040404040404"},)"
       R"("attributes":{"at":"0x1ff00","out":"0x7"},"size":{"in":10,"out":139},"data":{"at":"0x1fe00"}},)"
       R"("status":"EFI_BUFFER_TOO_SMALL"})"});
  // The cut shows as "..." after the closing quote in text, but the JSON name is plain "VB" with
  // no mark. A status that has no name falls back to hex, and stays a string in JSON.
  rows.push_back(
      {"a name cut where the units read end, and a status without a name",
       Call(Phase::Entry, Service::GetVariable,
            {{"self", arg::Raw{0x4000}}, {"name", arg::Char16Name{u"VB", true}}}, 0x8000002a),
       "entry  GetVariable(self=0x4000, name=\"VB\"...) -> 0x8000002a",
       R"({"kind":"service","phase":"entry","service":"GetVariable",)"
       R"("args":{"self":"0x4000","name":"VB"},"status":"0x8000002a"})"});
  // The result here is data, not a status, so JSON names it "value" and writes a number: 0xa4 is
  // 164. The Hex form affects text alone, as index 0x42 becomes 66 in JSON.
  rows.push_back({"a service that returns a value; a foreign table pointer; an index",
                  Call(Phase::Entry, Service::ReadRegister,
                       {{"services", arg::ServicesPointer{0x2000, false}},
                        {"index", arg::Integer{0x42, arg::Integer::Form::Hex}}},
                       0xa4),
                  "entry  ReadRegister(services=0x2000 (not the platform's services table "
                  "pointer), index=0x42) -> 0xa4",
                  R"({"kind":"service","phase":"entry","service":"ReadRegister",)"
                  R"("args":{"services":"0x2000","index":66},"value":164})"});
  // The Byte form gives decimal and hex together in text, 31 and 0x1f, while JSON keeps the bare
  // number.
  rows.push_back({"a byte",
                  Call(Phase::Entry, Service::Set8,
                       {{"token", arg::Integer{19, arg::Integer::Form::Decimal}},
                        {"value", arg::Integer{31, arg::Integer::Form::Byte}}},
                       EFI_SUCCESS),
                  "entry  Set8(token=19, value=31 (0x1f)) -> EFI_SUCCESS",
                  R"({"kind":"service","phase":"entry","service":"Set8",)"
                  R"("args":{"token":19,"value":31},"status":"EFI_SUCCESS"})"});
  // A byte of 1 becomes a JSON true, but 2 stays the number 2, so a reader of the JSON must accept
  // either type for a BOOLEAN argument.
  rows.push_back({"BOOLEANs: TRUE, and a byte that is neither",
                  Call(Phase::Entry, Service::SetBool,
                       {{"token", arg::Integer{5, arg::Integer::Form::Decimal}},
                        {"value", arg::Boolean{1}},
                        {"again", arg::Boolean{2}}},
                       EFI_SUCCESS),
                  "entry  SetBool(token=5, value=TRUE, again=0x02 (neither TRUE nor FALSE)) -> "
                  "EFI_SUCCESS",
                  R"({"kind":"service","phase":"entry","service":"SetBool",)"
                  R"("args":{"token":5,"value":true,"again":2},"status":"EFI_SUCCESS"})"});
  // Sizes print in and out even when equal. Bytes are two hex digits each with no separator, so 53
  // 43 00 reads 534300 and the trailing zero survives. Unlike a cut name, a cut buffer carries its
  // "..." into JSON too.
  rows.push_back(
      {"buffers: whole, and longer than shown",
       Call(Phase::Entry, Service::SetPtr,
            {{"size", arg::SizeInOut{10, 10}},
             {"buffer", arg::Bytes{{0x53, 0x43, 0x00}, false}},
             {"more", arg::Bytes{{0xab}, true}}},
            EFI_SUCCESS),
       "entry  SetPtr(size=10 -> 10, buffer=534300, more=ab...) -> EFI_SUCCESS",
       R"({"kind":"service","phase":"entry","service":"SetPtr",)"
       R"("args":{"size":{"in":10,"out":10},"buffer":"534300","more":"ab..."},"status":"EFI_SUCCESS"})"});
  // Flag bits without a name are joined to the named part as hex, giving NOTIFY_DISPATCH|0x100.
  // Where the GUID is absent, the address it should have been read from, 0x6000, stands in for it.
  // The unreadable entry at 0x5018 is reported in text, whereas the JSON list simply ends after
  // the two entries that were read.
  rows.push_back(
      {"descriptor lists: a callback named and not, a GUID unread, an entry unreadable",
       Call(Phase::Entry, Service::NotifyPpi,
            {{"list",
              arg::DescriptorList{{{.flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK,
                                    .guid_at = 0x5000,
                                    .guid = arg::Guid{kPcdPpi, "PCD_PPI", "gPcdPpiGuid"},
                                    .notify = Function("HashSourceNotify", 0xfffb8000,
                                                       "SecurityConfigPei/ConfigDigest.cpp", 45)},
                                   {.flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | 0x100,
                                    .guid_at = 0x6000,
                                    .guid = std::nullopt,
                                    .notify = CodeLocation{.address = 0x7000}}},
                                  0x5018}}},
            EFI_SUCCESS),
       "entry  NotifyPpi(list=[NOTIFY_CALLBACK PCD_PPI {06E81C58-4AD7-44BC-8390-F10265F72480} "
       "notify=HashSourceNotify+0x0 (SecurityConfigPei/ConfigDigest.cpp:45); "
       "NOTIFY_DISPATCH|0x100 guid=0x6000 notify=0x7000; unreadable at 0x5018]) -> EFI_SUCCESS",
       R"({"kind":"service","phase":"entry","service":"NotifyPpi","args":{"list":[)"
       R"({"flags":"NOTIFY_CALLBACK","guid":{"guid":"06E81C58-4AD7-44BC-8390-F10265F72480","name":"PCD_PPI","c_name":"gPcdPpiGuid"},)"
       R"("notify":{"address":"0xfffb8000","function":"HashSourceNotify","file":"SecurityConfigPei/ConfigDigest.cpp","line":45}},)"
       R"({"flags":"NOTIFY_DISPATCH|0x100","guid":"0x6000","notify":{"address":"0x7000"}}]},"status":"EFI_SUCCESS"})"});
  // Setting ppi instead of notify selects the "ppi" member. Zero is a present value and prints as
  // NULL, or null in JSON. Flags of 0 print as 0x0 rather than as an empty string.
  rows.push_back(
      {"a PPI list: no interface, an interface, flags of no name",
       Call(Phase::Entry, Service::InstallPpi,
            {{"list", arg::DescriptorList{{{.flags = EFI_PEI_PPI_DESCRIPTOR_PPI,
                                            .guid_at = 0x5000,
                                            .guid = arg::Guid{kUnnamed, "", ""},
                                            .ppi = 0},
                                           {.flags = 0,
                                            .guid_at = 0x5010,
                                            .guid = arg::Guid{kUnnamed, "", ""},
                                            .ppi = 0x8000}},
                                          std::nullopt}}},
            EFI_SUCCESS),
       "entry  InstallPpi(list=[PPI {11111111-2222-3333-0404-040404040404} ppi=NULL; "
       "0x0 {11111111-2222-3333-0404-040404040404} ppi=0x8000]) -> EFI_SUCCESS",
       R"({"kind":"service","phase":"entry","service":"InstallPpi","args":{"list":[)"
       R"({"flags":"PPI","guid":{"guid":"11111111-2222-3333-0404-040404040404"},"ppi":null},)"
       R"({"flags":"0x0","guid":{"guid":"11111111-2222-3333-0404-040404040404"},"ppi":"0x8000"}]},)"
       R"("status":"EFI_SUCCESS"})"});
  // The event holds three bare numbers, so the argument names come from the renderer's knowledge
  // of the service. Text prints the pointers in hex and the size in decimal; JSON writes all three
  // as plain numbers, so 0x131ffc becomes 1253372 and 0x1ff00 becomes 130816.
  rows.push_back(
      {"a service call whose arguments were not decoded: the numbers",
       ServiceCallEvent{Phase::Entry,
                        Service::AllocatePool,
                        {0x131ffc, 112, 0x1ff00},
                        EFI_OUT_OF_RESOURCES,
                        {},
                        std::nullopt},
       "entry  AllocatePool(services=0x131ffc, size=112, buffer=0x1ff00) -> "
       "EFI_OUT_OF_RESOURCES",
       R"({"kind":"service","phase":"entry","service":"AllocatePool",)"
       R"("args":{"services":1253372,"size":112,"buffer":130816},"status":"EFI_OUT_OF_RESOURCES"})"});
  // Each argument is a name, a number and a meaning. When the meaning equals the name, text prints
  // it once, hence "PeiServices" alone next to "FileHandle=NULL"; JSON keeps both key and value.
  rows.push_back(
      {"the entry point called, its arguments named",
       ImageCallEvent{Phase::Entry,
                      ImageCallEvent::Kind::Entry,
                      Function("SecurityConfigPeiEntry", 0xfffb7700,
                               "SecurityConfigPei/SecurityConfigPeiEntry.cpp", 116),
                      {{"FileHandle", 0, "NULL"}, {"PeiServices", 0x131ffc, "PeiServices"}}},
       "entry  call SecurityConfigPeiEntry(FileHandle=NULL, PeiServices)  at "
       "SecurityConfigPei/SecurityConfigPeiEntry.cpp:116",
       R"({"kind":"enter","phase":"entry","function":{"address":"0xfffb7700","function":"SecurityConfigPeiEntry",)"
       R"("file":"SecurityConfigPei/SecurityConfigPeiEntry.cpp","line":116},)"
       R"("args":{"FileHandle":"NULL","PeiServices":"PeiServices"}})"});
  // An empty meaning makes both renderers fall back to the number in hex. With no function name
  // the address takes its place, and with no file the "at" part disappears.
  rows.push_back({"a callback nothing names, with an argument known only by its number",
                  ImageCallEvent{Phase::Notify,
                                 ImageCallEvent::Kind::Callback,
                                 CodeLocation{.address = 0x4000},
                                 {{"Ppi", 0x200000, ""}}},
                  "notify callback 0x4000(Ppi=0x200000)",
                  R"({"kind":"callback","phase":"notify","function":{"address":"0x4000"},)"
                  R"("args":{"Ppi":"0x200000"}})"});
  // Text gives the function name and status alone; the source position is found in JSON.
  rows.push_back(
      {"a return",
       ImageReturnEvent{
           Phase::Notify,
           Function("HashSourceNotify", 0xfffb8000, "SecurityConfigPei/ConfigDigest.cpp", 45),
           EFI_NOT_FOUND},
       "notify HashSourceNotify returned EFI_NOT_FOUND",
       R"({"kind":"return","phase":"notify","function":{"address":"0xfffb8000",)"
       R"("function":"HashSourceNotify","file":"SecurityConfigPei/ConfigDigest.cpp","line":45},)"
       R"("status":"EFI_NOT_FOUND"})"});
  // The inner braces hold the call, the kind of fault, the reason and the place. Text leaves out
  // the kind, which JSON keeps as "fault".
  rows.push_back(
      {"a call that did not return, and where",
       DidNotReturnEvent{
           Phase::Entry,
           {"entry point", "fault", "read from unmapped memory at 0x0", InlinedCaller()}},
       "entry  entry point did not return: read from unmapped memory at 0x0 at FindPpi in "
       "Set8Token+0x35 (PeiAccess/PeiServicesAccess.cpp:15)",
       R"({"kind":"did_not_return","phase":"entry","call":"entry point","fault":"fault",)"
       R"("reason":"read from unmapped memory at 0x0","at":{"address":"0xfffb7600","function":"FindPpi",)"
       R"("in":"Set8Token","file":"PeiAccess/PeiServicesAccess.cpp","line":15}})"});
  // The value is padded to its width in text: 16 bits take four digits, so 0x204 prints as 0x0204.
  // JSON has the number, 2 * 256 + 4 = 516.
  rows.push_back(
      {"a flash read of a named location, at its width, and the instruction that loaded it",
       FlashReadEvent{Phase::Entry, 0xff89d008, 16, 0x204, "FLAG_WORD_ADDRESS", InlinedCaller()},
       "entry  flash read16 0xff89d008 -> 0x0204  (FLAG_WORD_ADDRESS)  from FindPpi in "
       "Set8Token+0x35 (PeiAccess/PeiServicesAccess.cpp:15)",
       R"({"kind":"flash_read","phase":"entry","address":"0xff89d008","width":16,)"
       R"("value":516,"name":"FLAG_WORD_ADDRESS","caller":{"address":"0xfffb7600","function":"FindPpi",)"
       R"("in":"Set8Token","file":"PeiAccess/PeiServicesAccess.cpp","line":15}})"});
  // An empty name and an absent caller drop out completely: no parentheses or "from" in text, no
  // such members in JSON. Eight bits take two digits.
  rows.push_back(
      {"a flash read nothing names",
       FlashReadEvent{Phase::Notify, 0xff000000, 8, 0xff, "", std::nullopt},
       "notify flash read8 0xff000000 -> 0xff",
       R"({"kind":"flash_read","phase":"notify","address":"0xff000000","width":8,"value":255})"});
  // The list mixes plain strings and code locations, and each is appended after its own semicolon.
  // JSON leaves these out. The function name is missing from the text because the label line above
  // the instruction carries it, while JSON repeats it in the record.
  rows.push_back(
      {"an instruction with the names of its constants",
       InstructionEvent{
           Phase::Entry,
           Function("ReadVariable", 0xfffb7710, "SecurityConfigPei/SecurityConfigPeiEntry.cpp", 28),
           "push 0xfffb9000",
           {std::string("L\"VBC\""), InlinedCaller()}},
       "entry  0xfffb7710: push 0xfffb9000  ; L\"VBC\"  ; FindPpi in Set8Token+0x35 "
       "(PeiAccess/PeiServicesAccess.cpp:15)",
       R"({"kind":"instruction","phase":"entry","address":"0xfffb7710","function":"ReadVariable",)"
       R"("file":"SecurityConfigPei/SecurityConfigPeiEntry.cpp","line":28,"text":"push 0xfffb9000"})"});
  // The note is passed through verbatim. Its leading "entry" belongs to the string, so no phase is
  // added in text and JSON has no "phase" member.
  rows.push_back(
      {"a note", NoteEvent{"entry  LocatePpi(PCD_PPI) = EFI_SUCCESS  [real core]"},
       "entry  LocatePpi(PCD_PPI) = EFI_SUCCESS  [real core]",
       R"({"kind":"note","text":"entry  LocatePpi(PCD_PPI) = EFI_SUCCESS  [real core]"})"});
  return rows;
}

// Puts all rows into one report, renders it whole both ways, then matches output to rows by
// position. Each event also goes through EventText alone, which must give the line without label
// or indent.
TEST(TraceRender, EveryEventKindReadsTheSameInTextAndJson) {
  const std::vector<Row> rows = Rows();
  Report report;
  for (const Row &row : rows)
    report.trace.push_back(row.event);
  const std::vector<std::string> lines = scenario::TraceLines(report);
  // The trace option is set because the comparison needs the "trace" array; records correspond one
  // to one with events, as labels exist in text alone.
  const nlohmann::ordered_json records =
      scenario::ReportToJson(report, {.image_target = true, .trace = true})["trace"];
  // One label line goes before the one instruction.
  ASSERT_EQ(lines.size(), rows.size() + 1);
  // The size checks are assertions because the loop below indexes both results by row and would
  // run past the end of a shorter one.
  ASSERT_EQ(records.size(), rows.size());
  std::size_t line = 0;
  for (std::size_t i = 0; i < rows.size(); ++i, ++line) {
    // The increment inside the comparison consumes the label, leaving the index on the instruction
    // itself.
    if (std::holds_alternative<InstructionEvent>(rows[i].event))
      EXPECT_EQ(lines[line++],
                "entry  ReadVariable (SecurityConfigPei/SecurityConfigPeiEntry.cpp:28):");
    const std::string indent = std::holds_alternative<InstructionEvent>(rows[i].event) ? "  " : "";
    EXPECT_EQ(lines[line], indent + rows[i].text) << rows[i].what;
    EXPECT_EQ(scenario::EventText(rows[i].event), rows[i].text) << rows[i].what;
    // A dump without arguments is compact and the ordered type keeps insertion order, so a member
    // that moves fails here just like a wrong value.
    EXPECT_EQ(records[i].dump(), rows[i].json) << rows[i].what;
  }
}

// Six events give ten lines: one per event plus four labels. The second instruction gets none
// because it shares function and line with the first.
TEST(TraceRender, InstructionsGoUnderALabelEachTimeTheirFunctionOrLineChanges) {
  const CodeLocation line28 =
      Function("ReadVariable", 0xfffb7710, "SecurityConfigPei/SecurityConfigPeiEntry.cpp", 28);
  CodeLocation line28_next = line28;
  // A new address alone must not start a new label.
  line28_next.address = 0xfffb7712;
  CodeLocation line29 = line28_next;
  line29.address = 0xfffb7714;
  // Same function, next source line: this difference alone calls for a new label.
  line29.line = 29;
  // Has neither function nor file, so its label falls back to the address, which the instruction
  // line then repeats.
  const CodeLocation unnamed{.address = 0xfffb9999};
  Report report;
  report.trace = {InstructionEvent{Phase::Entry, line28, "push ebp", {}},
                  InstructionEvent{Phase::Entry, line28_next, "mov ebp, esp", {}},
                  InstructionEvent{Phase::Entry, line29, "ret", {}},
                  FlashReadEvent{Phase::Entry, 0xff89d008, 8, 4, "", std::nullopt},
                  InstructionEvent{Phase::Notify, line29, "nop", {}},
                  InstructionEvent{Phase::Notify, unnamed, "int3", {}}};
  EXPECT_EQ(scenario::TraceLines(report),
            (std::vector<std::string>{
                "entry  ReadVariable (SecurityConfigPei/SecurityConfigPeiEntry.cpp:28):",
                "  entry  0xfffb7710: push ebp",
                "  entry  0xfffb7712: mov ebp, esp",
                "entry  ReadVariable (SecurityConfigPei/SecurityConfigPeiEntry.cpp:29):",
                "  entry  0xfffb7714: ret",
                "entry  flash read8 0xff89d008 -> 0x04",
                // Anything between two instructions starts the label again.
                "notify ReadVariable (SecurityConfigPei/SecurityConfigPeiEntry.cpp:29):",
                "  notify 0xfffb7714: nop",
                "notify 0xfffb9999:",
                "  notify 0xfffb9999: int3",
            }));
}

} // namespace
