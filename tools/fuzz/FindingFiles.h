// A finding on disk: NAME.json, the scenario that replays it with
// `secpei fuzz --replay`, and NAME.txt, the reason. NAME is seed<S>-case<I>,
// which the case alone decides, so the folders of a campaign's shards (or of
// several machines writing into one folder) merge without clashing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace fuzz {

// Saves into `dir` (made if missing) and sets `path` to the .json file.
// Nothing already there is overwritten: the same finding already saved is
// kept as it is, a different one under that name gets the next free name
// (seed<S>-case<I>-2, -3, ...). Each file appears whole or not at all
// (written aside, then renamed; the reason before the scenario), and savers
// in other threads and processes take turns on the folder, so that one
// finding saved twice at once is still kept once. False, with `error` saying
// why, when the files could not be written; nothing of them is left then.
bool SaveFinding(const std::filesystem::path &dir, std::uint64_t seed, std::uint64_t index,
                 const std::string &scenario_json, const std::string &reason, std::string &path,
                 std::string &error);
bool SaveFinding(const std::filesystem::path &dir, std::uint64_t seed, std::uint64_t index,
                 const std::string &scenario_json, const std::string &reason, std::string &path);

} // namespace fuzz
