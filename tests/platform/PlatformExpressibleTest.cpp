// What a real platform can be asked: the refusals name the key, and the
// projection the fuzzer runs on the platform gives only scenarios it takes,
// leaving one it takes as it was.
#include <gtest/gtest.h>

#include "DefaultScenario.h"
#include "PlatformTarget.h"
#include "ScenarioGenerator.h"

namespace {

struct Refusal {
  const char *what;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(pei::Scenario &);
  // The text the refusal must begin with; more may follow it.
  const char *key;
};

const Refusal kRefusals[] = {
    {"a forced service status",
     [](pei::Scenario &s) { s.service_status[pei::Service::LocatePpi] = 0x80000003; },
     "service_status.LocatePpi"},
    {"a forced PCD status", [](pei::Scenario &s) { s.pcd_fail[26] = 0x80000009; }, "pcd_fail.26"},
    {"a size written back", [](pei::Scenario &s) { s.pcd_size_out[16] = 4; }, "pcd_size_out.16"},
    {"a variable's forced status", [](pei::Scenario &s) { s.variables.at(1).status = 0x80000007; },
     "variables[1].status"},
    {"a variable service without an interface",
     [](pei::Scenario &s) { s.null_interfaces.insert(pei::NullablePpi::Variable); },
     "null_interfaces: variable"},
    {"a PCD service without an interface",
     [](pei::Scenario &s) { s.null_interfaces.insert(pei::NullablePpi::Pcd); },
     "null_interfaces: pcd"},
    {"a pool smaller than the module takes", [](pei::Scenario &s) { s.pool_bytes = 111; },
     "pool_bytes"},
    {"a pool for one digest where two sources may each be published",
     [](pei::Scenario &s) {
       // Two instances may each lead to a published digest, so 200 bytes are refused here although
       // the next test has 112 accepted.
       s.hash_source->extra_instances.push_back(s.hash_source->interface);
       s.pool_bytes = 200;
     },
     "pool_bytes"},
    {"a variable without a name", [](pei::Scenario &s) { s.variables.at(0).name.clear(); },
     "variables[0].name"},
};

TEST(PlatformExpressible, RefusesEachKeyARealPlatformCannotExpressByName) {
  // The unchanged scenario must be accepted first; otherwise a refusal in the loop could stem from
  // the default and not from the row's change.
  ASSERT_EQ(platform::PlatformCannotExpress(scenario::DefaultScenario()), std::nullopt);
  for (const Refusal &r : kRefusals) {
    // A fresh copy per row keeps one change from reaching the next.
    pei::Scenario s = scenario::DefaultScenario();
    r.change(s);
    const auto why = platform::PlatformCannotExpress(s);
    ASSERT_TRUE(why.has_value()) << r.what;
    // rfind with start 0 matches only at the beginning, so this is a prefix test: a message that
    // mentions the key later on would not pass.
    EXPECT_EQ(why->rfind(r.key, 0), 0u) << r.what << ": " << *why;
  }
}

TEST(PlatformExpressible, TakesWhatItCanExpress) {
  pei::Scenario s = scenario::DefaultScenario();
  // One byte more than the 111 in the refusal table, so the two together fix the lower limit.
  s.pool_bytes = 112;
  s.null_interfaces = {pei::NullablePpi::Register, pei::NullablePpi::HashSource};
  s.variable_service = false; // withheld: the core does not dispatch the module
  EXPECT_EQ(platform::PlatformCannotExpress(s), std::nullopt);
}

TEST(PlatformExpressible, EveryProjectedFuzzCaseIsTakenAndAnExpressibleOneIsKept) {
  const fuzz::ScenarioGenerator generator(7);
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const pei::Scenario projected = platform::ExpressibleCase(generator.Case(i));
    ASSERT_EQ(platform::PlatformCannotExpress(projected), std::nullopt) << "case " << i;
    // Stricter than acceptance: a scenario with variable_service off is expressible, as the test
    // above shows, yet the projection must give both services.
    ASSERT_TRUE(projected.variable_service && projected.pcd_service) << "case " << i;
    // A projected case is already expressible, so projecting it again must change nothing; the
    // number of variables, the pool size and the null interfaces are compared.
    const pei::Scenario again = platform::ExpressibleCase(projected);
    ASSERT_EQ(again.variables.size(), projected.variables.size()) << "case " << i;
    ASSERT_EQ(again.pool_bytes, projected.pool_bytes) << "case " << i;
    ASSERT_EQ(again.null_interfaces, projected.null_interfaces) << "case " << i;
  }
}

} // namespace
