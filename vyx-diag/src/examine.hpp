// Examining loaded tiles through tile debug access: poll every tile's
// context 0 until all have stopped or the deadline passes, then read each
// one's status and program counter and classify it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "vyx_diag/report.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_driver.hpp"

namespace vyx_diag {

// One report per tile of `tiles`, in the same order. The deadline is taken
// from the device's node clock, like the probe's; every state is read at
// least once. `watch`, when set, hears after every round how many tiles
// have stopped (or could not be read) of how many.
using WatchProgress = std::function<void(std::size_t settled, std::size_t total)>;
std::vector<TileReport> examine_tiles(vyx_driver::Device& device, const std::vector<TilePlace>& tiles,
                                      std::chrono::nanoseconds timeout, const WatchProgress& watch = {});

}  // namespace vyx_diag
