// The examination of loaded tiles. All tiles are polled in rounds, each
// round reading the state of every tile not yet stopped, so that one slow
// tile does not hold up the others and the deadline is shared. Only then are
// status and program counter read, through the same tile-debug operations
// the probe uses; a running tile is stopped for the read and let go again.
#include "examine.hpp"

#include "vyx_hw/registers.hpp"
#include "vyx_support/poll.hpp"

namespace vyx_diag {

namespace {

constexpr std::uint32_t context = 0;

}  // namespace

std::vector<TileReport> examine_tiles(vyx_driver::Device& device, const std::vector<TilePlace>& tiles,
                                      std::chrono::nanoseconds timeout, const WatchProgress& watch) {
    std::vector<TileReport> reports;
    reports.reserve(tiles.size());
    std::vector<std::size_t> pending;
    pending.reserve(tiles.size());
    for (const TilePlace& place : tiles) {
        pending.push_back(reports.size());
        TileReport& tile = reports.emplace_back();
        tile.logical = place.logical;
        tile.physical = place.physical;
        tile.row = place.row;
        tile.column = place.column;
        tile.state = TileState::Running;
    }

    auto& clock = device.node();
    const auto deadline = clock.now() + timeout;
    // Rounds back to back: each reads every tile not yet settled.
    vyx_support::poll_until(clock, deadline, std::chrono::nanoseconds::zero(), [&] {
        std::erase_if(pending, [&](std::size_t index) {
            TileReport& tile = reports[index];
            auto state = device.tile_context_state(tile.physical, context);
            if (!state) {
                tile.state = TileState::Unreadable;
                tile.error = state.error().message();
                return true;
            }
            tile.context_state = *state;
            return *state == vyx_hw::TILE_CONTEXT_STOPPED;
        });
        if (watch) {
            watch(reports.size() - pending.size(), reports.size());
        }
        return pending.empty();
    });

    for (TileReport& tile : reports) {
        if (tile.state == TileState::Unreadable) {
            continue;
        }
        const bool stopped = tile.context_state == vyx_hw::TILE_CONTEXT_STOPPED;
        auto status = device.read_tile_context_status(tile.physical, context);
        auto pc = status ? device.read_tile_program_counter(tile.physical, context) : status;
        if (!status || !pc) {
            // A tile that would not stop for the read stays "running"; the error says why it has no status.
            tile.error = (status ? pc : status).error().message();
            tile.state = stopped ? TileState::Unreadable : TileState::Running;
            if (status) {
                tile.status = *status;
            }
            continue;
        }
        tile.status = *status;
        tile.pc = *pc;
        const auto exception = vyx_driver::TileException::from_status(*status);
        tile.exception = std::string(exception.architecture_name());
        if (stopped) {
            tile.state = exception == vyx_driver::TileException::PatchedBreak0 ? TileState::Ok : TileState::Exception;
        }
    }
    return reports;
}

}  // namespace vyx_diag
