// A target added in a test is one registry row and its maker: the command
// line, `run`, `fuzz` and every refusal of an option take it from the row as
// they take the built-in targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "HostTarget.h"
#include "TargetRegistry.h"

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Invoke(const secpei::TargetRegistry &targets, std::initializer_list<const char *> words) {
  std::vector<std::string> kept{"secpei"};
  kept.insert(kept.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (std::string &w : kept)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = secpei::RunCommandLine(static_cast<int>(kept.size()), argv.data(), targets);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {code, std::move(out), std::move(err)};
}

// The host build under another name, taking --timeout (which only the QEMU
// targets take among the built-in ones) and refusing --coverage with a
// reason of its own; unavailable while `off` says why.
class ProbeTargets : public testing::Test {
protected:
  ProbeTargets() : targets_(secpei::BuiltInTargets()) {
    secpei::TargetRow row;
    row.name = "probe";
    row.help = "the host build under a test's name";
    row.takes = {secpei::TargetOption::Timeout};
    row.refusals = {{secpei::TargetOption::Coverage, "a probe keeps no coverage"}};
    row.unavailable = [this](const secpei::RunArgs &) { return off_; };
    row.make = [this](const secpei::RunArgs &args, std::string &) -> pei::AnyTarget {
      ++made_;
      timeout_ = args.timeout_s;
      return std::make_unique<host::HostTarget>();
    };
    targets_.Add(std::move(row));
  }

  secpei::TargetRegistry targets_;
  std::optional<std::string> off_;
  int made_ = 0;
  std::optional<double> timeout_;
};

TEST_F(ProbeTargets, RunsAsTheTargetItMakesAndTakesItsOptions) {
  const Outcome probe = Invoke(targets_, {"run", "--target", "probe", "--json", "--timeout", "3"});
  ASSERT_EQ(probe.code, secpei::kExitOk) << probe.err;
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(timeout_, 3.0);
  const Outcome host = Invoke(targets_, {"run", "--target", "host", "--json"});
  ASSERT_EQ(host.code, secpei::kExitOk) << host.err;
  // The same module on the same model: the same report, but that the probe
  // does not run the image (so it reports nothing only the image shows).
  EXPECT_EQ(nlohmann::json::parse(probe.out), nlohmann::json::parse(host.out));
}

TEST_F(ProbeTargets, FuzzesLikeAnyTarget) {
  const std::filesystem::path findings =
      std::filesystem::path(testing::TempDir()) / "probe-findings";
  const Outcome fuzz = Invoke(targets_, {"fuzz", "--target", "probe", "--iterations", "200",
                                         "--jobs", "2", "--findings", findings.c_str()});
  EXPECT_EQ(fuzz.code, secpei::kExitOk) << fuzz.out << fuzz.err;
  // Once up front to refuse early, then once per worker.
  EXPECT_EQ(made_, 3);
  std::filesystem::remove_all(findings);
}

// A whole-run target answers with its own report, with no model in
// between: `run` prints that report, and the fuzzer judges it as it judges
// any target's (here wrongly: the entry point's status is not the module's).
class CannedReport final : public pei::WholeRunTarget {
public:
  pei::Report RunWhole(const pei::Scenario &, const pei::RunOptions &) override {
    pei::Report report;
    report.status = EFI_DEVICE_ERROR;
    return report;
  }
};

TEST_F(ProbeTargets, AWholeRunTargetIsARowToo) {
  secpei::TargetRow row;
  row.name = "canned";
  row.help = "a report of its own";
  row.make = [](const secpei::RunArgs &, std::string &) -> pei::AnyTarget {
    return std::make_unique<CannedReport>();
  };
  targets_.Add(std::move(row));
  const Outcome run = Invoke(targets_, {"run", "--target", "canned", "--json"});
  ASSERT_EQ(run.code, secpei::kExitOk) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["status"], EFI_DEVICE_ERROR);
  EXPECT_EQ(report["writes"], nlohmann::json::array());

  const std::filesystem::path findings =
      std::filesystem::path(testing::TempDir()) / "canned-findings";
  const Outcome fuzz = Invoke(targets_, {"fuzz", "--target", "canned", "--iterations", "3",
                                         "--findings", findings.c_str()});
  EXPECT_EQ(fuzz.code, secpei::kExitFault) << fuzz.out << fuzz.err;
  EXPECT_NE(fuzz.out.find("finding: case 0: canned"), std::string::npos) << fuzz.out;
  EXPECT_NE(fuzz.out.find("--replay"), std::string::npos) << fuzz.out;
  std::filesystem::remove_all(findings);
}

TEST_F(ProbeTargets, RefusalsComeFromTheRows) {
  const struct {
    const char *what;
    std::initializer_list<const char *> words;
    const char *said;
  } cases[] = {
      {"its own reason",
       {"run", "--target", "probe", "--coverage", "x.info"},
       "--target probe does not take --coverage (a probe keeps no coverage)\n"},
      {"the targets that take it",
       {"run", "--target", "probe", "--load-base", "0x200000"},
       "--load-base needs --target emulated or kvm\n"},
      {"the probe among those that take it",
       {"run", "--target", "host", "--timeout", "3"},
       "--timeout needs --target ovmf, platform or probe\n"},
      {"a built-in target's reason",
       {"run", "--target", "ovmf", "--load-base", "0x200000"},
       "--target ovmf does not take --load-base (the core picks the address)\n"},
      {"the fuzzer's run",
       {"fuzz", "--target", "probe", "--coverage", "x.info"},
       "--target probe does not take --coverage (a probe keeps no coverage)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = Invoke(targets_, c.words);
    EXPECT_EQ(r.code, secpei::kExitUsage);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(made_, 0);
}

TEST_F(ProbeTargets, SaysWhyItCannotRunHere) {
  off_ = "switched off for this test";
  for (auto words : {std::initializer_list<const char *>{"run", "--target", "probe"},
                     std::initializer_list<const char *>{"fuzz", "--target", "probe"}}) {
    const Outcome r = Invoke(targets_, words);
    EXPECT_EQ(r.code, secpei::kExitUsage);
    EXPECT_NE(r.err.find("--target probe: switched off for this test\n"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(made_, 0);
}

TEST_F(ProbeTargets, TheCommandLineListsExactlyTheRegisteredTargets) {
  const Outcome help = Invoke(targets_, {"run", "--help"});
  EXPECT_EQ(help.code, secpei::kExitOk);
  EXPECT_NE(help.out.find("probe: the host build under a test's name"), std::string::npos)
      << help.out;
  for (const secpei::TargetRegistry *registry :
       {static_cast<const secpei::TargetRegistry *>(&targets_), &secpei::BuiltInTargets()}) {
    const Outcome unknown = Invoke(*registry, {"run", "--target", "nosuch"});
    EXPECT_EQ(unknown.code, secpei::kExitUsage);
    EXPECT_NE(unknown.err.find("nosuch"), std::string::npos) << unknown.err;
  }
  // The built-in registry never had the row.
  const Outcome built_in = Invoke(secpei::BuiltInTargets(), {"fuzz", "--target", "probe"});
  EXPECT_EQ(built_in.code, secpei::kExitUsage);
  EXPECT_NE(built_in.err.find("probe"), std::string::npos) << built_in.err;
  EXPECT_EQ(made_, 0);
}

} // namespace
