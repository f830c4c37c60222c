// What a dispatch must do on a scenario, worked out from the module's
// documented sequence, the platform's token table (PlatformTokens.h) and the
// platform's documented rules, without any of the module's code or the
// model's services. Where a target
// and this disagree, one of them is wrong; the judge says which differs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "PcdDatabase.h"
#include "Scenario.h"

namespace fuzz {

struct Expectation {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<pei::PcdCall> writes; // with the status the database answers
  std::map<std::uint32_t, pei::TokenValue> tokens;
  bool announced = false;
  bool notify_registered = false;
  std::uint64_t pool_bytes = 0; // taken from the pool by successful allocations
};

Expectation Expect(const pei::Scenario &scenario);

} // namespace fuzz
