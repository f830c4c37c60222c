// The bench's figures made from known slices, and the comparison of two
// builds' figures: where a change is beyond the spread and where it is not.
#include <gtest/gtest.h>

#include "BenchComparison.h"
#include "BenchFigures.h"
#include "Spread.h"

namespace {

using bench::Json;

// The slices arrive unsorted, so the median needs them ordered first. An even count takes the mean
// of the middle two: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. An empty list, or one holding a zero or
// a negative rate, yields no spread at all rather than one made from the remaining slices.
TEST(Spread, MedianOfOddAndEvenCountsAndNoFigureFromBadSlices) {
  struct Row {
    std::vector<double> slices;
    std::optional<bench::Spread> want;
  };
  const Row rows[] = {
      {{3, 1, 2}, bench::Spread{1, 2, 3}}, {{4, 1, 3, 2}, bench::Spread{1, 2.5, 4}},
      {{7}, bench::Spread{7, 7, 7}},       {{}, std::nullopt},
      {{1, 0, 2}, std::nullopt},           {{1, -2}, std::nullopt},
  };
  for (const Row &row : rows) {
    const auto got = bench::SpreadOf(row.slices);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.slices.size();
    // The assertion above has made both sides agree on presence, so a spread in got means row.want
    // can be dereferenced too.
    if (got) {
      EXPECT_EQ(got->min, row.want->min);
      EXPECT_EQ(got->median, row.want->median);
      EXPECT_EQ(got->max, row.want->max);
    }
  }
}

// Wall and CPU slices, and fastest and median slices, that differ from one
// another, so a ratio taken from the wrong figure shows.
bench::Measured Sample() {
  // Each entry lists its wall slices, then its CPU slices, then, where given, ratios taken slice
  // by slice.
  bench::Measured m;
  m.slices["emulated_checked"] = {{90, 100, 105}, {95, 110, 120}};
  m.slices["bare_hash"] = {{180, 200, 208}, {190, 230, 300}};
  m.slices["bare_hash_io"] = {{150, 160, 170}, {150, 165, 175}};
  m.slices["emulated_checked_notify"] = {{40, 50, 60}, {80, 100, 100}};
  m.slices["ovmf"] = {{4, 5, 6}, {}};
  // The wall and CPU lists here have a median of 1.5 and the ratio list one of 1.55, so the
  // in-turn figure can only match when it comes from the ratios.
  m.slices["checked_cost_over_bare_hash_io"] = {{1, 2}, {1, 2}, {1.6, 1.5, 1.55}};
  m.exact = {{"instructions", 4539}, {"stack_bytes", 852}};
  return m;
}

TEST(Figures, EachRateItsSpreadAndTheRatiosFromTheFiguresTheyName) {
  const Json f = bench::Figures(Sample());
  EXPECT_EQ(f["emulated_checked_per_s"], 100);
  EXPECT_EQ(f["emulated_checked_per_s_min"], 90);
  EXPECT_EQ(f["emulated_checked_per_s_max"], 105);
  EXPECT_EQ(f["emulated_checked_cpu_per_s"], 110);
  EXPECT_EQ(f["ovmf_per_s"], 5);
  // An entry with wall slices but no CPU slices leaves its CPU key out, whereas host, which has no
  // entry in the sample, is reported as null.
  EXPECT_FALSE(f.contains("ovmf_cpu_per_s"));
  EXPECT_TRUE(f["host_per_s"].is_null() && f["host_per_s_min"].is_null());
  EXPECT_TRUE(f["host_cpu_per_s_max"].is_null());
  EXPECT_EQ(f["instructions"], 4539);
  EXPECT_TRUE(f["pool_bytes"].is_null());

  // Rates are per second, so a cost is the bare rate divided by the checked one. The plain figure
  // uses CPU medians, 230 / 110 or about 2.09; the best one uses the fastest CPU slices, 300 / 120
  // = 2.5; the wall one uses wall medians, 200 / 100 = 2.
  EXPECT_DOUBLE_EQ(f["checked_cost_over_bare_hash"].get<double>(), 230.0 / 110);
  EXPECT_DOUBLE_EQ(f["checked_cost_over_bare_hash_best"].get<double>(), 300.0 / 120);
  EXPECT_DOUBLE_EQ(f["checked_cost_over_bare_hash_wall"].get<double>(), 200.0 / 100);
  EXPECT_DOUBLE_EQ(f["checked_cost_over_bare_hash_io"].get<double>(), 165.0 / 110);
  EXPECT_EQ(f["checked_cost_over_bare_hash_io_in_turn"], 1.55);
  EXPECT_EQ(f["checked_cost_over_bare_hash_io_in_turn_min"], 1.5);
  EXPECT_EQ(f["checked_cost_over_bare_hash_io_in_turn_max"], 1.6);
  EXPECT_TRUE(f["checked_cost_over_bare_hash_in_turn"].is_null());
  // Rates become microseconds per run before subtracting: 10000 - 9090.9 is about 909 on the CPU
  // medians. The wall medians of 50 and 100 would give 10000 instead.
  EXPECT_DOUBLE_EQ(f["emulated_notify_path_extra_us"].get<double>(), 1e6 / 100 - 1e6 / 110);

  // A ratio that lacks one of its two rates must come out null, not zero or a division by a
  // missing value.
  bench::Measured no_floor = Sample();
  no_floor.slices.erase("bare_hash_io");
  EXPECT_TRUE(bench::Figures(no_floor)["checked_cost_over_bare_hash_io"].is_null());
}

TEST(Figures, NoisyAreTheRatesSpreadWiderThanTenPercent) {
  bench::Measured m;
  // These values pin what the ten percent is measured against. From the minimum, wall spreads by
  // 9.9% and CPU by 10.1%, so only CPU is noisy; measured against the median of 105, both would
  // stay below ten percent.
  m.slices["emulated_checked"] = {{100, 105, 109.9}, {100, 105, 110.1}};
  m.slices["ovmf"] = {{4, 5, 6}, {}};
  m.slices["host"] = {{100, 100, 100}, {100, 100, 100}};
  EXPECT_EQ(bench::Figures(m)["noisy_figures"],
            Json::array({"emulated_checked_cpu_per_s", "ovmf_per_s"}));
}

TEST(Figures, SlicesReadBackAndMergedRoundByRound) {
  const bench::Measured m = Sample();
  Json printed = bench::Figures(m);
  // The slices are added to the printed figures by the caller, and reading back needs them: the
  // figures alone don't hold the individual samples.
  printed["slices"] = bench::SlicesJson(m);
  std::string error;
  auto back = bench::MeasuredFromJson(Json::parse(printed.dump()), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(bench::Figures(*back), bench::Figures(m));

  bench::Measured merged = *back;
  // Merging appends the second run's slices behind the first's, so three become six. Exact counts
  // are not summed: instructions stays 4539.
  bench::Merge(merged, m);
  EXPECT_EQ(merged.slices["bare_hash"].cpu, (std::vector<double>{190, 230, 300, 190, 230, 300}));
  EXPECT_EQ(merged.slices["checked_cost_over_bare_hash_io"].ratio.size(), 6u);
  EXPECT_EQ(merged.exact["instructions"], 4539);

  // The refused shapes are slices that are no object, an entry without its CPU and ratio lists, a
  // slice given as text, an exact count given as text, and a top level that is no object.
  for (const char *bad : {R"({"slices": []})", R"({"slices": {"host": {"wall": [1]}}})",
                          R"({"slices": {"host": {"wall": ["1"], "cpu": [], "ratio": []}}})",
                          R"({"slices": {}, "instructions": "many"})", "[]"}) {
    EXPECT_FALSE(bench::MeasuredFromJson(Json::parse(bad), error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// A missing bound leaves its key out altogether instead of writing null, which is how the rows
// below model a baseline that recorded no spread.
Json Rate(double median, std::optional<double> min, std::optional<double> max) {
  Json f = {{"emulated_checked_per_s", median}};
  if (min)
    f["emulated_checked_per_s_min"] = *min;
  if (max)
    f["emulated_checked_per_s_max"] = *max;
  return f;
}

TEST(Compare, BeyondTheSpreadOnlyWhereTheChangeExceedsEitherBuildsSpread) {
  struct Row {
    const char *name;
    Json mine, other;
    bool beyond;
  };
  const Row rows[] = {
      {"identical", Rate(100, 95, 105), Rate(100, 95, 105), false},
      {"shift larger than both spreads", Rate(120, 118, 122), Rate(100, 98, 102), true},
      {"slower beyond the spread", Rate(80, 78, 82), Rate(100, 98, 102), true},
      {"shift within the baseline's wide spread", Rate(120, 118, 122), Rate(100, 70, 130), false},
      {"shift within this build's wide spread", Rate(120, 80, 125), Rate(100, 99, 101), false},
      {"a baseline of an older build, without its spread", Rate(120, 118, 122), Rate(100, {}, {}),
       true},
      {"the same, within this build's spread", Rate(120, 90, 125), Rate(100, {}, {}), false},
  };
  for (const Row &row : rows) {
    std::string error;
    const auto got = bench::Compare(row.mine, row.other, error);
    ASSERT_TRUE(got) << row.name << ": " << error;
    // The minimum and maximum keys serve the rate they belong to and are not compared as figures
    // of their own, so up to three keys give one result.
    ASSERT_EQ(got->size(), 1u) << row.name;
    EXPECT_EQ(got->front().beyond_spread, row.beyond) << row.name;
    // The change is signed and relative to the other build: 120 against 100 gives 0.2, and 80
    // against 100 gives -0.2. Both directions can be beyond the spread.
    EXPECT_DOUBLE_EQ(got->front().change,
                     row.mine["emulated_checked_per_s"].get<double>() /
                             row.other["emulated_checked_per_s"].get<double>() -
                         1)
        << row.name;
  }
}

TEST(Compare, ExactCountsDifferAtAllAndUnmeasuredFiguresAreLeftOut) {
  Json mine = Rate(100, 95, 105), other = Rate(100, 95, 105);
  // Exact counts have no noise to allow for, so a difference of one in 4539 is already reported.
  mine["instructions"] = 4540;
  other["instructions"] = 4539;
  mine["stack_bytes"] = other["stack_bytes"] = 852;
  mine["kvm_per_s"] = 200;
  // A null on either side means there is nothing to compare with, even though the other build has
  // a rate.
  other["kvm_per_s"] = nullptr;
  std::string error;
  const auto got = bench::Compare(mine, other, error);
  ASSERT_TRUE(got) << error;
  const Json json = bench::ComparisonJson(*got);
  EXPECT_FALSE(json.contains("kvm_per_s"));
  EXPECT_EQ(json["beyond_spread"], Json::array({"instructions"}));
  EXPECT_EQ(json["stack_bytes"]["change"], 0);
}

TEST(Compare, ABaselineThatIsNoBenchsFiguresIsRefused) {
  for (const char *bad :
       {"[]", "3", "{}", R"({"unrelated": 1})", R"({"host_per_s": "fast"})",
        R"({"host_per_s": 1, "host_per_s_max": {}})", R"({"instructions": true})"}) {
    const Json other = Json::parse(bad);
    EXPECT_TRUE(bench::NotBenchFigures(other)) << bad;
    std::string error;
    EXPECT_FALSE(bench::Compare(Rate(100, 95, 105), other, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // Null is accepted as the value of a known figure, since an unmeasured one is written that way;
  // a boolean, text or object in its place is refused above.
  EXPECT_FALSE(bench::NotBenchFigures(Json::parse(R"({"host_per_s": null, "pool_bytes": 112})")));
}

} // namespace
