// The run's settings as the checks read them.
#include <algorithm>

#include "checks/check.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

bool CheckSettings::names(std::string_view check) const { return std::ranges::find(checks, check) != checks.end(); }

std::vector<std::uint16_t> CheckSettings::chosen_tiles() const {
    return tiles.empty() ? *parse_tile_list("all", vyx_exchange::k7m0_tile_count) : tiles;
}

}  // namespace vyx_diag
