// secpei's command line: every command and option, parsed and handed to
// the command it names.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "BuildVersion.h"
#include "Commands.h"
#include "KnownGuids.h"
#include "Shard.h"
#include "TargetRegistry.h"

namespace {

// Base 0 lets the prefix choose the radix: 0x1000 and 4096 are the same address, while 010 is
// octal for 8. The whole text must be used up, so "0x1000z" yields nothing.
std::optional<std::uint32_t> ParseAddress(const std::string &text) {
  try {
    std::size_t used = 0;
    unsigned long long value = std::stoull(text, &used, 0);
    // "-1" does not make stoull fail but wraps to 2^64 - 1, which the upper bound refuses.
    // 0xFFFFFFFF itself is still accepted.
    if (used != text.size() || value > 0xFFFFFFFFull)
      return std::nullopt;
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception &) {
    // stoull throws both for text without digits, the empty string included, and for a number too
    // large for its type; the caller sees no difference between them.
    return std::nullopt;
  }
}

// CLI11 reads "-5" into an unsigned option as 2^64 - 5, "" as 0, and a
// number past 2^64 - 1 as 2^64 - 1: a count of -5 would run for ever and
// one of "" not at all. Each is refused before the value is converted.
const CLI::Validator kUnsigned(
    [](std::string &text) -> std::string {
      // Blanks are skipped as strtoull skips them, so that " -5" is seen to be negative too.
      const std::size_t first = text.find_first_not_of(" \t");
      if (first == std::string::npos)
        return fmt::format("'{}' is not a whole number", text);
      if (text[first] == '-')
        return fmt::format("{} is negative; the value counts from 0", text);
      // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE
      // from an earlier call would refuse a good number.
      errno = 0;
      char *end = nullptr;
      // Only the range is judged here. Text such as "12abc" passes this check and is left to the
      // option's own conversion.
      std::strtoull(text.c_str(), &end, 0);
      if (errno == ERANGE)
        return fmt::format("{} is larger than {}, the largest value it holds", text,
                           std::numeric_limits<std::uint64_t>::max());
      // An empty string is how a CLI11 validator accepts the value; other text becomes the error
      // message.
      return {};
    },
    "");

// CLI::Range lets NaN through (no comparison with it holds), and a time of
// NaN or infinity is no time at all.
const CLI::Validator kFinite(
    [](std::string &text) -> std::string {
      // strtod leaves end at the start when it could convert nothing, which tells "abc" from a
      // real 0.
      char *end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      if (end == text.c_str())
        return fmt::format("'{}' is not a number", text);
      // strtod reads "nan" and "inf" as numbers and turns an overflow such as 1e999 into infinity;
      // all three stop here.
      if (!std::isfinite(value))
        return fmt::format("{} is not a finite number", text);
      return {};
    },
    "");

} // namespace

// Works in three stages: options are bound to local argument structs, one parse fills them, and
// the subcommand that was seen decides which struct is handed on. Values that need more than
// CLI11's conversion (addresses, the shard, the GUID file) are kept as text and converted after
// the parse, each failure giving kExitUsage.
int secpei::RunCommandLine(int argc, char **argv, const TargetRegistry &targets) {
  CLI::App app{"secpei: run, inspect, fuzz and benchmark the SecurityConfigPei image"};
  // Exactly one subcommand is required, which is what lets the dispatch at the end take bench as
  // the only one left.
  app.require_subcommand(1);
  // --help shows every option's default; the subcommands made below inherit it.
  app.option_defaults()->always_capture_default();
  app.set_version_flag(
      "--version", [] { return secpei::VersionLine(); },
      "print the version and the commit it was built from");

  // CLI11 keeps references to these variables and writes through them during the parse, so each
  // must stay alive, and in place, until parse returns.
  secpei::RunArgs run;
  // Both are optional in RunArgs, so the text is held here and moved over only if it was given;
  // otherwise the struct keeps its "none".
  std::string scenario, load_base;
  auto *run_cmd = app.add_subcommand("run", "dispatch the module on a scenario");
  run_cmd->add_option("scenario", scenario,
                      "scenario file (JSON), - for standard input; default: the embedded one");
  // Run and fuzz take the same names, the registry's.
  const std::vector<std::string> target_names = targets.Names();
  const std::string target_help = targets.Help();
  // A name outside the registry fails in the parse, before any command runs.
  run_cmd->add_option("--target", run.target, target_help)->check(CLI::IsMember(target_names));
  run_cmd->add_flag("--json", run.json, "print the report as JSON");
  run_cmd->add_flag("--trace", run.trace, "trace service calls and flash reads");
  // The option is kept so that its count can be asked after the parse: the level alone cannot tell
  // a given 1 from the default 1. Checks run in the order they are added, so kUnsigned sees the
  // text before Range converts it.
  auto *trace_level = run_cmd
                          ->add_option("--trace-level", run.trace_level,
                                       "1: calls and reads; 2: also instructions (implies --trace)")
                          ->check(kUnsigned)
                          ->check(CLI::Range(1u, 2u));
  // default_str changes only what the help shows. Without the option image_path stays empty, and
  // it is the empty path that stands for the build's image.
  run_cmd->add_option("--image", run.image_path, "image to run")
      ->default_str(secpei::DefaultImagePath());
  auto *load_base_opt =
      run_cmd->add_option("--load-base", load_base,
                          "load the image here and relocate it; default: the image's own base");
  run_cmd->add_flag("--count-instructions", run.count_instructions,
                    "kvm: count instructions by single-stepping");
  // The value may be left out: --gdb alone takes the default string, port 1234, while no --gdb at
  // all leaves gdb_port without a value.
  run_cmd
      ->add_option("--gdb", run.gdb_port, "ovmf, platform: halt QEMU with a gdb stub on this port")
      ->expected(0, 1)
      ->default_str("1234")
      ->check(CLI::Range(1u, 65535u));
  run_cmd->add_option("--firmware", run.firmware, "ovmf: assembled firmware")
      ->default_str(secpei::DefaultFirmwarePath());
  run_cmd->add_option("--log", run.log_path,
                      "ovmf, platform: keep the debug console's log (the core's DEBUG messages) "
                      "here");
  run_cmd->add_flag("--real-variable-store", run.real_variable_store,
                    "ovmf: the variables in OVMF's flash store, read by its own variable service");
  // Without the option timeout_s holds no value, so the 20 in the help text is not set here.
  // kFinite has to come along with Range, which NaN would pass.
  run_cmd
      ->add_option("--timeout", run.timeout_s, "ovmf, platform: seconds QEMU may run (default 20)")
      ->check(kFinite)
      ->check(CLI::Range(0.1, 86400.0));
  run_cmd->add_flag("--run-defective", run.run_defective,
                    "run an image that `secpei inspect` finds defective");
  run_cmd->add_option(
      "--coverage", run.coverage_path,
      "image targets: write an lcov tracefile of the image's source lines that ran");
  run_cmd->add_option("--expect", run.expect_path,
                      "compare the report with this one (JSON, as --json prints it); exit 1 "
                      "naming the first difference");

  secpei::InspectArgs inspect;
  auto *inspect_cmd = app.add_subcommand(
      "inspect", "check a PE32 image, an FFS file (.ffs) or a firmware image (.fd)");
  inspect_cmd->add_option("image", inspect.image_path, "image, FFS file or firmware image to check")
      ->default_str(secpei::DefaultImagePath());
  inspect_cmd->add_flag("--json", inspect.json, "print the findings as JSON");
  // Kept as text until after the parse, where ParseAddress takes decimal, octal or 0x forms and
  // limits it to 32 bits.
  std::string inspect_base;
  inspect_cmd->add_option("--base", inspect_base,
                          "firmware images: flash address of the first byte, where the images "
                          "that run in place must be based; default: the image's own when it "
                          "ends at 4 GiB");
  // One file for both commands: the trace and inspect name GUIDs alike.
  std::string guids;
  const char *guids_help = "a platform's Guid.xref (GenFds output): its names for GUIDs";
  inspect_cmd->add_option("--guids", guids, guids_help);
  run_cmd->add_option("--guids", guids, guids_help);

  secpei::FuzzArgs fuzz;
  auto *fuzz_cmd = app.add_subcommand("fuzz", "run generated scenarios and judge them");
  fuzz_cmd
      ->add_option("--iterations", fuzz.iterations,
                   "cases in the campaign (with --shard: in all shards together)")
      ->check(kUnsigned);
  fuzz_cmd->add_option("--seed", fuzz.seed, "seed of the generator")->check(kUnsigned);
  fuzz_cmd->add_option("--target", fuzz.target, target_help)->check(CLI::IsMember(target_names));
  // The lower bound of 1 keeps a campaign from being asked for with no workers.
  fuzz_cmd->add_option("--jobs", fuzz.jobs, "parallel workers")
      ->check(kUnsigned)
      ->check(CLI::Range(1u, 256u));
  fuzz_cmd->add_option("--findings", fuzz.findings_dir, "where findings are saved");
  fuzz_cmd->add_option("--replay", fuzz.replay,
                       "judge a saved finding again on the same targets instead of running "
                       "a campaign: exit 1 while it stands");
  fuzz_cmd->add_option("--coverage", fuzz.coverage_path,
                       "image targets: write an lcov tracefile of what every case ran");
  // The leading ! makes this a negated flag: giving --no-host writes false into host_too, which
  // otherwise stays true.
  fuzz_cmd->add_flag("!--no-host", fuzz.host_too,
                     "image targets: do not also run each case on the host build");
  std::string shard;
  // K/N is not a type CLI11 converts, so the text waits for ParseShard. K counts from 1 here but
  // shard.index from 0, so 2/3 is index 1 and runs cases 1, 4, 7 and so on.
  auto *shard_opt =
      fuzz_cmd->add_option("--shard", shard,
                           "run only shard K of N, K from 1 to N: the cases whose index modulo N "
                           "is K-1 (shards 1/N .. N/N together run the whole campaign)");
  shard_opt->type_name("K/N");
  fuzz_cmd
      ->add_option("--image", fuzz.image_path, "image targets: the build of the module to judge")
      ->default_str(secpei::DefaultImagePath());

  secpei::BenchArgs bench;
  auto *bench_cmd = app.add_subcommand("bench", "measure dispatch rates");
  bench_cmd->add_flag("--json", bench.json, "print the figures as JSON");
  bench_cmd->add_option("--min-time", bench.min_time, "seconds to measure each figure for")
      ->check(kFinite)
      ->check(CLI::Range(0.001, 60.0));
  // Two names for one option, both writing to bench.compare; the parser does not look at whether
  // the value is a JSON file or a binary.
  bench_cmd
      ->add_option("--compare,--baseline", bench.compare,
                   "another build's figures (what its `bench --json` printed) to compare "
                   "with, or its secpei binary: then both benches run interleaved")
      ->type_name("OTHER.json|SECPEI");
  bench_cmd
      ->add_option("--rounds", bench.rounds,
                   "--compare with a binary: rounds of both benches, in alternating order")
      ->check(CLI::Range(1, 50));
  // An empty group name hides the option from --help, though it is still parsed.
  bench_cmd->add_flag("--slices", bench.slices, "also print every slice's rates (with --json)")
      ->group("");

  secpei::FvInsertArgs fv_insert;
  auto *fv_cmd = app.add_subcommand("fv", "edit firmware images");
  // fv needs exactly one command of its own. The dispatch relies on it: once extract, remove and
  // replace are ruled out, insert is what was asked.
  fv_cmd->require_subcommand(1);
  auto *fv_insert_cmd = fv_cmd->add_subcommand(
      "insert", "insert FFS files into a firmware image's volume and write the result");
  // Positionals are filled in the order they are added: the first word is the firmware, the second
  // the output, the rest FFS files. Reordering these lines changes the command line.
  fv_insert_cmd->add_option("firmware", fv_insert.firmware, "firmware image to read")->required();
  fv_insert_cmd->add_option("out", fv_insert.out, "where the edited image goes")->required();
  // Not required, so the parser accepts a call that only disables files or empties volumes.
  fv_insert_cmd->add_option("ffs", fv_insert.ffs_files, "FFS files to insert, in this order");
  // A vector option collects several GUIDs, and so does --empty-volume below.
  fv_insert_cmd->add_option("--disable", fv_insert.disable,
                            "retype the file with this GUID to RAW, so the core skips it");
  fv_insert_cmd->add_option("--empty-volume", fv_insert.empty_volumes,
                            "erase every file of the volume with this name GUID");
  fv_insert_cmd->add_option("--volume", fv_insert.volume,
                            "name GUID of the volume that receives the files; default: the "
                            "volume that holds the PEI core");
  const char *base_help =
      "flash address of the image's first byte, where its volumes' images are rebased to run; "
      "default: the image's own when it ends at 4 GiB (it holds the volume top file)";
  fv_insert_cmd->add_option("--base", fv_insert.base, base_help);

  secpei::FvRemoveArgs fv_remove;
  auto *fv_remove_cmd = fv_cmd->add_subcommand(
      "remove", "remove files from a firmware image (a pad file takes each one's place)");
  fv_remove_cmd->add_option("firmware", fv_remove.firmware, "firmware image to read")->required();
  fv_remove_cmd->add_option("out", fv_remove.out, "where the edited image goes")->required();
  // Required on a vector means at least one GUID; more may follow.
  fv_remove_cmd->add_option("guid", fv_remove.guids, "name GUIDs of the files to remove")
      ->required();

  secpei::FvReplaceArgs fv_replace;
  auto *fv_replace_cmd = fv_cmd->add_subcommand(
      "replace", "replace files of a firmware image with FFS files of the same names");
  fv_replace_cmd->add_option("firmware", fv_replace.firmware, "firmware image to read")->required();
  fv_replace_cmd->add_option("out", fv_replace.out, "where the edited image goes")->required();
  fv_replace_cmd
      ->add_option("ffs", fv_replace.ffs_files, "FFS files, each replacing the file of its name")
      ->required();
  fv_replace_cmd->add_option("--base", fv_replace.base, base_help);
  // Shared by remove and replace, but each binds its own struct's volume.
  const char *scope_help = "name GUID of the volume whose files are meant, where several volumes "
                           "hold files of that name";
  fv_remove_cmd->add_option("--volume", fv_remove.volume, scope_help);
  fv_replace_cmd->add_option("--volume", fv_replace.volume, scope_help);

  secpei::FvExtractArgs fv_extract;
  auto *fv_extract_cmd = fv_cmd->add_subcommand(
      "extract", "write one file of a firmware image as an FFS file, or one section's data");
  fv_extract_cmd->add_option("firmware", fv_extract.firmware, "firmware image to read")->required();
  fv_extract_cmd->add_option("guid", fv_extract.guid, "name GUID of the file")->required();
  fv_extract_cmd->add_option("out", fv_extract.out, "where the file or section data goes")
      ->required();
  fv_extract_cmd->add_option("--section", fv_extract.section,
                             "only the data of the file's first section of this type (PE32, TE, "
                             "RAW, UI, PEI_DEPEX, ... or a number)");
  fv_extract_cmd->add_option("--volume", fv_extract.volume,
                             "name GUID of the volume that holds the file; default: any");

  // The flag is required, so a bare `secpei scenario` is a usage error and the dispatch has no
  // need to read this variable.
  bool print_default = false;
  auto *scenario_cmd = app.add_subcommand("scenario", "print a scenario file");
  scenario_cmd->add_flag("--default", print_default, "print the default scenario as JSON")
      ->required();

  // Help and version requests arrive as exceptions derived from ParseError, so they must be caught
  // before it; otherwise asking for help would be reported as an error with exit 2. For them
  // app.exit prints the text and returns 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // Printed here rather than through app.exit, so that a bad command line gives one line and
    // kExitUsage instead of CLI11's own exit codes.
    fmt::print(stderr, "secpei: {}\n", e.what());
    return secpei::kExitUsage;
  }

  // Loaded before the dispatch, so the names are in place by the time run or inspect prints a
  // GUID.
  if (!guids.empty()) {
    if (auto why = pei::LoadGuidCrossReference(guids)) {
      fmt::print(stderr, "secpei: --guids {}\n", *why);
      return secpei::kExitUsage;
    }
  }
  // A CLI11 subcommand converts to true once the parse has met it.
  if (*run_cmd) {
    // Any explicit level turns tracing on, 1 as well as 2.
    if (trace_level->count() > 0)
      run.trace = true;
    if (!scenario.empty())
      run.scenario_path = scenario;
    // The count is asked, not whether the text is empty, so an empty address is refused rather
    // than taken for the image's own base.
    if (load_base_opt->count() > 0) {
      run.load_base = ParseAddress(load_base);
      if (!run.load_base) {
        fmt::print(stderr, "secpei: --load-base: '{}' is not a 32-bit address\n", load_base);
        return secpei::kExitUsage;
      }
    }
    return secpei::RunCommand(run, targets);
  }
  if (*inspect_cmd) {
    if (!inspect_base.empty()) {
      // The parsed 32-bit value widens into a 64-bit field; an empty result stays empty and is
      // caught by the next test.
      inspect.flash_base = ParseAddress(inspect_base);
      if (!inspect.flash_base) {
        fmt::print(stderr, "secpei: inspect: --base '{}' is not a 32-bit address\n", inspect_base);
        return secpei::kExitUsage;
      }
    }
    return secpei::InspectCommand(inspect);
  }
  if (*fuzz_cmd) {
    // Without --shard, fuzz.shard keeps its default.
    if (shard_opt->count() > 0) {
      std::string error;
      const std::optional<fuzz::Shard> parsed = fuzz::ParseShard(shard, error);
      if (!parsed) {
        fmt::print(stderr, "secpei fuzz: --shard '{}': {}\n", shard, error);
        return secpei::kExitUsage;
      }
      fuzz.shard = *parsed;
    }
    return secpei::FuzzCommand(fuzz, targets);
  }
  if (*scenario_cmd)
    return secpei::ScenarioCommand();
  // The nested commands are tested before fv itself, because fv also counts as parsed whenever one
  // of them was. Testing it first would send every fv command to insert.
  if (*fv_extract_cmd)
    return secpei::FvExtractCommand(fv_extract);
  if (*fv_remove_cmd)
    return secpei::FvRemoveCommand(fv_remove);
  if (*fv_replace_cmd)
    return secpei::FvReplaceCommand(fv_replace);
  if (*fv_cmd)
    return secpei::FvInsertCommand(fv_insert);
  return secpei::BenchCommand(bench, targets);
}

// The stream's error flag stays set until it is cleared, so an earlier failed write is still seen
// here. Output still in the buffer has not failed yet, so a caller that needs a verdict now
// flushes first, as FuzzCommand does.
bool secpei::OutputFailed() {
  return std::ferror(stdout) != 0;
}
