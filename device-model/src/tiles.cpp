// The tiles part: memory and contexts of every tile, stop requests, and the
// interpreter run for each running context as it catches up with device time
// (see tiles.hpp).
#include "tiles.hpp"

#include <algorithm>

#include "vyx_device_model/interpreter.hpp"

namespace device_model {

namespace {

// Tiles one worker claims at a time, and the fewest running tiles worth
// handing to the pool: below that, waking workers costs more than it saves.
constexpr std::size_t TILES_PER_CLAIM = 16;
constexpr std::size_t PARALLEL_TILES = 64;
// A tile looked at this many instructions behind device time brings every
// running tile up to date: a host polling tiles one by one then runs them all
// in long runs on the pool, and no tile falls far behind.
constexpr std::uint64_t CATCH_UP_ALL_INSTRUCTIONS = 4096;

}  // namespace

Tiles::Tiles(ModelContext& context)
    : context_(context),
      workers_(context.options.workers != nullptr ? context.options.workers
                                                  : std::make_shared<WorkerPool>(context.options.threads)) {
    tiles_.reserve(context_.options.tile_count);
    for (std::uint32_t t = 0; t < context_.options.tile_count; ++t) {
        tiles_.emplace_back(pool_);
    }
}

void Tiles::reset() {
    for (TileState& tile : tiles_) {
        tile.memory.clear();
        tile.contexts = {};
        tile.stop_requests = 0;
        tile.tdi_data = 0;
        tile.bootloader = false;
        tile.loaded = false;
        tile.started = false;
        tile.in_run_list = false;
        tile.ran_to = 0;
    }
    running_.clear();
    now_ = 0;
}

void Tiles::run_tile(TileState& tile, std::uint32_t t) const {
    Context& context = tile.contexts[0];
    if (context.state != CONTEXT_RUNNING) {
        tile.ran_to = now_;
        return;
    }
    if (now_ - tile.ran_to >= CATCH_UP_ALL_INSTRUCTIONS) {
        catch_up_all();  // this tile included: a running context 0 is in the run list
        return;
    }
    run_for(tile, t, now_ - tile.ran_to);
    tile.ran_to = now_;
}

void Tiles::run_for(TileState& tile, std::uint32_t t, std::uint64_t instructions) const {
    Context& context = tile.contexts[0];
    if (!context.stop_held) {
        const RunResult result = run_context(context, tile.memory, tile.tdi_data, instructions);
        if (context.state != CONTEXT_STOPPED) {
            return;
        }
        if (context.stop_delay == 0) {
            stopped(t, context);
            return;
        }
        // A stop that comes late: the context stays running, its stop held,
        // for the instructions it still owes.
        context.stop_held = true;
        context.state = CONTEXT_RUNNING;
        instructions -= result.executed;
    }
    const std::uint64_t spent = std::min(instructions, context.stop_delay);
    context.stop_delay -= spent;
    context.cycles += spent;
    if (context.stop_delay == 0) {
        context.stop_held = false;
        context.state = CONTEXT_STOPPED;
        stopped(t, context);
    }
}

// A context that just stopped: the constant faults and those drawn for this
// load rewrite its exception.
void Tiles::stopped(std::uint32_t tile, Context& context) const {
    context_stopped(context_.faults.tile_faults, tile, context);
    context_stopped(context_.drawn.tile_faults, tile, context);
}

void Tiles::catch_up_all() const {
    // Each tile on whichever thread claims its block; a tile touches its own
    // memory and contexts only (the page pool locks).
    auto run_one = [this](std::uint32_t t) {
        TileState& tile = tiles_[t];
        Context& context = tile.contexts[0];
        if (tile.ran_to != now_ && context.state == CONTEXT_RUNNING) {
            run_for(tile, t, now_ - tile.ran_to);
        }
        tile.ran_to = now_;
    };
    if (running_.size() < PARALLEL_TILES || workers_->threads() == 1) {
        for (std::uint32_t t : running_) {
            run_one(t);
        }
    } else {
        auto run_block = [this, &run_one](std::size_t block) {
            const std::size_t end = std::min(running_.size(), (block + 1) * TILES_PER_CLAIM);
            for (std::size_t i = block * TILES_PER_CLAIM; i < end; ++i) {
                run_one(running_[i]);
            }
        };
        workers_->for_each((running_.size() + TILES_PER_CLAIM - 1) / TILES_PER_CLAIM, run_block);
    }
    std::erase_if(running_, [this](std::uint32_t t) {
        TileState& tile = tiles_[t];
        tile.in_run_list = tile.contexts[0].state == CONTEXT_RUNNING;
        return !tile.in_run_list;
    });
}

void Tiles::make_runnable(std::uint32_t tile) {
    if (!tiles_[tile].in_run_list && tiles_[tile].contexts[0].state == CONTEXT_RUNNING) {
        tiles_[tile].in_run_list = true;
        running_.push_back(tile);
    }
}

void Tiles::start(std::uint32_t tile, std::uint32_t pc) {
    if (tile >= tiles_.size()) {
        return;
    }
    catch_up(tile);
    TileState& t = tiles_[tile];
    Context& context = t.contexts[0];
    context = Context{};
    context.pc = pc;
    context.state = CONTEXT_RUNNING;
    t.started = true;
    apply_stop_requests(tile);
    make_runnable(tile);
}

bool Tiles::unstoppable(std::uint32_t tile, std::uint32_t context) const {
    return context_.faults.unstoppable_contexts.contains({tile, context}) ||
           context_.drawn.unstoppable_contexts.contains({tile, context});
}

std::uint32_t Tiles::state_word(std::uint32_t tile) const {
    catch_up(tile);
    std::uint32_t states = 0;
    for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
        const std::uint32_t state = unstoppable(tile, c) ? CONTEXT_RUNNING : tiles_[tile].contexts[c].state;
        states |= state << (vyx_hw::TILE_CONTEXT_STATE_BITS * c);
    }
    return states;
}

void Tiles::set_stop_requests(std::uint32_t tile, std::uint32_t value) {
    catch_up(tile);
    tiles_[tile].stop_requests = value;
    apply_stop_requests(tile);
}

void Tiles::release(std::uint32_t tile, std::uint32_t mask) {
    catch_up(tile);
    TileState& t = tiles_[tile];
    for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
        Context& context = t.contexts[c];
        if ((mask >> c & 1) == 0 || (t.stop_requests >> c & 1) != 0) {
            continue;
        }
        if (context.state == CONTEXT_STOPPED_BY_REQUEST) {
            context.state = context.resume_state;
        } else if (context.state == CONTEXT_STOPPED && c == 0) {
            // A context stopped on an exception (a trap, a breakpoint, a
            // fault) runs on from its pc with the exception cleared: the pc
            // names the instruction that stopped it, so it is executed again.
            context.status &= ~vyx_hw::CONTEXT_STATUS_EXCEPTION_MASK;
            context.state = CONTEXT_RUNNING;
        }
    }
    make_runnable(tile);
}

void Tiles::apply_stop_requests(std::uint32_t tile) {
    TileState& t = tiles_[tile];
    for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
        Context& context = t.contexts[c];
        if ((t.stop_requests >> c & 1) != 0 && !unstoppable(tile, c) &&
            (context.state == CONTEXT_INACTIVE || context.state == CONTEXT_RUNNING)) {
            context.resume_state = context.state;
            context.state = CONTEXT_STOPPED_BY_REQUEST;
        }
    }
}

}  // namespace device_model
