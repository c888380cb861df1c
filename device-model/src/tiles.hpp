// The tiles: each one's memory, execution contexts and stop requests, and the
// run list of tiles whose context 0 executes as device time advances.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "context.hpp"
#include "worker_pool.hpp"
#include "vyx_device_model/tile.hpp"

namespace device_model {

struct TileState {
    explicit TileState(PagePool& pool) : memory(pool) {}

    TileMemory memory;
    std::array<Context, TILE_CONTEXTS> contexts{};
    std::uint32_t stop_requests = 0;  // debug word 1: a set bit stops that context
    std::uint32_t tdi_data = 0;       // debug word 7, the special register 0x70
    bool bootloader = false;          // the autoloader installed the secondary loader
    bool loaded = false;              // a batch delivered its image
    bool started = false;             // context 0 was started
    bool in_run_list = false;
};

class Tiles final : public Clocked {
public:
    explicit Tiles(ModelContext& context);

    std::uint32_t count() const { return static_cast<std::uint32_t>(tiles_.size()); }
    TileState& operator[](std::uint32_t tile) { return tiles_[tile]; }
    const TileState& operator[](std::uint32_t tile) const { return tiles_[tile]; }
    const TileState& at(std::uint32_t tile) const { return tiles_.at(tile); }

    // Starts context 0 of `tile` at `pc`.
    void start(std::uint32_t tile, std::uint32_t pc);
    void set_stop_requests(std::uint32_t tile, std::uint32_t value);
    // Lets stopped contexts in `mask` whose stop bit is clear run on.
    void release(std::uint32_t tile, std::uint32_t mask);
    bool unstoppable(std::uint32_t tile, std::uint32_t context) const;
    // The state word: 2 bits per context.
    std::uint32_t state_word(std::uint32_t tile) const;
    std::size_t memory_bytes() const { return pool_.bytes_in_use(); }

    // Runs every running context 0 for its instructions per access, on the
    // worker pool when enough tiles run; each tile's run depends on nothing
    // but the tile, so the result is the same for any number of threads.
    void advance() override;
    void reset() override;

private:
    void apply_stop_requests(std::uint32_t tile);
    void make_runnable(std::uint32_t tile);

    ModelContext& context_;
    PagePool pool_;  // before the tiles, whose memory returns to it
    std::vector<TileState> tiles_;
    std::vector<std::uint32_t> running_;  // tiles with a running context 0
    WorkerPool workers_;
};

}  // namespace device_model
