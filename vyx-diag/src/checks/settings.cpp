// The run's settings as the checks read them.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "checks/check.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

// An exact, case-sensitive match against the chosen check names.
bool CheckSettings::names(std::string_view check) const { return std::ranges::find(checks, check) != checks.end(); }

std::vector<std::uint16_t> CheckSettings::chosen_tiles() const {
    // An empty tile list means every tile; the result of parsing "all" is dereferenced without a
    // check.
    return tiles.empty() ? *parse_tile_list("all", vyx_exchange::k7m0_tile_count) : tiles;
}

// Accepts only text that std::from_chars reads in full as a finite number above 0 and at most max.
// So with a max of 60, "2.5" passes, while "0", "61", "nan", "5s", " 5" and "+5" fail. An empty
// return means the value is valid.
CLI::Validator positive_number(double max, std::string unit, std::string type) {
    return CLI::Validator(
        [max, unit](std::string& text) -> std::string {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
                value <= 0 || value > max) {
                return fmt::format("Value {} not in range: expected {} above 0 and at most {:g}", text, unit, max);
            }
            return {};
        },
        std::move(type));
}

}  // namespace vyx_diag
