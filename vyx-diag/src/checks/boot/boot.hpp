// The boot check: every chosen tile boots the run's application and is
// examined where its context 0 stopped. Its record is the section's tiles,
// on which every other check stands; here are its examination and its part
// in each format of the report.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "checks/check.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag {

const Check& boot_check();

// How long the boot check waits for the tiles to stop by default: they stop
// within microseconds of their start.
inline constexpr double boot_timeout_seconds = 2;

// Summary line with counts per state, then one aligned line per tile not on
// TEXCPT_PBRK0, at most `max_tiles` of them, then how many more there are.
// A run that failed its load says so in one line; a run that could not run
// at all gives "" (its error goes to standard error).
std::string human_report(const Report& report, std::size_t max_tiles = 20);

// Where the first `max_tiles` tiles with a located stop stopped: the place
// in the debug maps and the words around pc, corrupted ones marked.
std::string stops_text(const Report& report, std::size_t max_tiles = 3);

void to_json(nlohmann::json& json, const StopSite& stop);
// Reads the optional "stop" member of a tile; fails naming a bad member.
std::expected<StopSite, vyx_support::MessageError> stop_from_json(const nlohmann::json& json);
void to_json(nlohmann::json& json, const TileReport& tile);

}  // namespace vyx_diag
