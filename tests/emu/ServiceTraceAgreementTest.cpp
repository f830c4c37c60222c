// The service calls of a traced run are the same events on every target
// that serves them from the model: the host build, the image on Unicorn and
// on KVM make the same calls in the same order, and their arguments decode
// to the same fields. What only a target knows stays out of the comparison:
// the addresses (native or guest), and the caller where a target has no
// symbols; the two image engines run the same code at the same addresses,
// so there the callers agree too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "BuiltImage.h"
#include "DefaultScenario.h"
#include "Guid.h"
#include "Hex.h"
#include "HostTarget.h"
#include "ImageTarget.h"
#include "KvmMachine.h"
#include "KvmTarget.h"
#include "ReportText.h"

namespace {

using namespace pei;

// An argument by what it says, not where it lies.
struct Portable {
  std::string operator()(const arg::Raw &) const { return "unfollowed"; }
  std::string operator()(const arg::Null &) const { return "NULL"; }
  std::string operator()(const arg::NotFilled &) const { return "not filled"; }
  std::string operator()(const arg::ServicesPointer &v) const {
    return v.the_platforms ? "the platform's table" : "another table";
  }
  std::string operator()(const arg::Integer &v) const {
    return fmt::format("integer {} form {}", v.value, static_cast<int>(v.form));
  }
  std::string operator()(const arg::Boolean &v) const { return fmt::format("boolean {}", v.value); }
  std::string operator()(const arg::Guid &v) const {
    return fmt::format("guid {} {} {}", FormatGuid(v.guid), v.name, v.c_name);
  }
  std::string operator()(const arg::Interface &v) const { return "interface " + v.name; }
  std::string operator()(const arg::Output &v) const {
    // An address stored for the module; which PPI's interface it is, is not.
    return v.interface.empty() ? "stored" : "stored " + v.interface;
  }
  std::string operator()(const arg::Char16Name &v) const {
    return fmt::format("name {} cut {}", std::string(v.units.begin(), v.units.end()), v.cut);
  }
  std::string operator()(const arg::SizeInOut &v) const {
    return fmt::format("size {} -> {}", v.in, v.out);
  }
  std::string operator()(const arg::Bytes &v) const {
    return fmt::format("bytes {} cut {}", ToHex(v.bytes), v.cut);
  }
  std::string operator()(const arg::DescriptorList &v) const {
    std::vector<std::string> entries;
    for (const arg::Descriptor &d : v.entries) {
      // The callback is named only where the target has symbols.
      entries.push_back(fmt::format("{:#x} {} {}", d.flags,
                                    d.guid ? (*this)(*d.guid) : std::string("unread"),
                                    d.notify ? "callback" : (d.ppi == 0 ? "NULL" : "interface")));
    }
    return fmt::format("[{}] {}", fmt::join(entries, "; "), v.unreadable_at ? "unreadable" : "");
  }
};

std::string Fields(const ServiceCallEvent &call) {
  std::vector<std::string> args;
  for (const DecodedArg &a : call.decoded)
    args.push_back(a.name + ": " + std::visit(Portable{}, a.value));
  return fmt::format("{} {}({}) -> {:#x}", PhaseName(call.phase), Info(call.service).name,
                     fmt::join(args, ", "), call.result);
}

std::vector<std::string> Fields(const Report &report) {
  std::vector<std::string> fields;
  for (const ServiceCallEvent &call : ServiceCalls(report.trace))
    fields.push_back(Fields(call));
  return fields;
}

std::vector<std::string> Callers(const Report &report) {
  std::vector<std::string> callers;
  for (const ServiceCallEvent &call : ServiceCalls(report.trace))
    callers.push_back(call.caller ? scenario::CodeLocationText(*call.caller) : "none");
  return callers;
}

std::unique_ptr<emu::ImageTarget> Image(emu::MachineMaker make_machine) {
  emu::ImageTargetOptions options;
  options.image_path = SCP_IMAGE_PATH;
  options.trace_level = 1;
  options.make_machine = std::move(make_machine);
  std::string error;
  auto target = emu::ImageTarget::Create(options, test::BuiltImage(), error);
  EXPECT_TRUE(target) << error;
  return target;
}

struct Platform {
  const char *name;
  std::function<void(Scenario &)> change;
};

TEST(ServiceTrace, EveryTargetMakesTheSameCallsWithTheSameDecodedFields) {
  const Platform platforms[] = {
      {"default", [](Scenario &) {}},
      {"hash_source_after", [](Scenario &s) { s.hash_source->install = InstallTime::After; }},
  };
  host::HostTarget host;
  auto emulated = Image({});
  ASSERT_TRUE(emulated);
  std::unique_ptr<emu::ImageTarget> kvm;
  if (!emu::KvmMachine::Unavailable())
    kvm = Image(emu::KvmMachineMaker({}));
  for (const Platform &p : platforms) {
    Scenario s = scenario::DefaultScenario();
    p.change(s);
    const Report on_host = RunScenario(s, host, {.trace_calls = true});
    const Report on_unicorn = RunScenario(s, *emulated, {.trace_calls = true});
    const std::vector<std::string> fields = Fields(on_host);
    ASSERT_FALSE(fields.empty()) << p.name;
    EXPECT_EQ(Fields(on_unicorn), fields) << p.name << ": emulated against host";
    for (const std::string &caller : Callers(on_unicorn))
      EXPECT_NE(caller.find(".cpp:"), std::string::npos) << p.name << ": caller " << caller;
    if (kvm) {
      const Report on_kvm = RunScenario(s, *kvm, {.trace_calls = true});
      EXPECT_EQ(Fields(on_kvm), fields) << p.name << ": kvm against host";
      EXPECT_EQ(Callers(on_kvm), Callers(on_unicorn)) << p.name << ": kvm against emulated";
    }
  }
  if (!kvm)
    GTEST_SKIP() << "kvm: " << emu::KvmMachine::Unavailable().value_or("");
}

} // namespace
