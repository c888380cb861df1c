// The boot check: every chosen tile boots the run's application and is
// examined where its context 0 stopped. Its record is the section's tiles,
// on which every other check stands; here are its examination and its part
// in each format of the report.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

// Writing a report's tile arrays straight to text. While a deferral lives
// on a thread, the boot check's section there holds a token in place of its
// tile array, and the deferral keeps the array (which must outlive it);
// splice() then replaces each token in the document's dump(2) with the
// array's text, the same bytes as dumping its objects would give. Nothing
// when a token is missing from the text.
class TileTextDeferral {
public:
    TileTextDeferral();
    ~TileTextDeferral();
    TileTextDeferral(const TileTextDeferral&) = delete;
    TileTextDeferral& operator=(const TileTextDeferral&) = delete;

    // The deferral of this thread, if one lives.
    static TileTextDeferral* active();
    // The token that stands for `tiles` in the document.
    nlohmann::json defer(const std::vector<TileReport>& tiles);
    std::optional<std::string> splice(const std::string& dumped) const;

private:
    std::vector<const std::vector<TileReport>*> arrays_;
    TileTextDeferral* previous_;
};

}  // namespace vyx_diag
