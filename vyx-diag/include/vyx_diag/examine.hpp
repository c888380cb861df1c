// Examining loaded tiles through tile debug access: poll every tile's
// context 0 until all have stopped or the deadline passes, then read each
// one's status and program counter and classify it.
#pragma once

#include <chrono>
#include <vector>

#include "vyx_diag/report.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_driver.hpp"

namespace vyx_diag {

// One report per tile of `tiles`, in the same order. The deadline is taken
// from the device's node clock, like the probe's; every state is read at
// least once.
std::vector<TileReport> examine_tiles(vyx_driver::Device& device, const std::vector<TilePlace>& tiles,
                                      std::chrono::nanoseconds timeout);

}  // namespace vyx_diag
