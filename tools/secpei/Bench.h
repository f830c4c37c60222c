// What the bench command is made of: the measurement, its report, and the
// comparison of two builds.
#pragma once

#include <string>
#include <vector>

#include "BenchComparison.h"
#include "BenchFigures.h"
#include "Commands.h"

namespace secpei {

// Every figure's slices, each figure measured for `min_time` seconds; a
// figure named after a target is measured on the registry's row of it.
bench::Measured MeasureBench(double min_time, const TargetRegistry &targets);

// A line on stderr for each rate whose slices spread wider than the bench
// trusts; `whose` names the build ("" for this one).
void WarnNoisy(const bench::Json &figures, const std::string &whose);
void PrintFigures(const bench::Json &figures);
void PrintComparison(const std::vector<bench::FigureDifference> &differences);

int BenchCompareCommand(const BenchArgs &args, const TargetRegistry &targets);

} // namespace secpei
