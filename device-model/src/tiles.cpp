// The tiles part: memory and contexts of every tile, stop requests, and the
// interpreter run for each running context as device time advances.
#include "tiles.hpp"

#include <algorithm>

#include "vyx_device_model/interpreter.hpp"

namespace device_model {

Tiles::Tiles(ModelContext& context) : context_(context) {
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
    }
    running_.clear();
}

void Tiles::advance() {
    if (running_.empty()) {
        return;
    }
    std::erase_if(running_, [this](std::uint32_t t) {
        TileState& tile = tiles_[t];
        Context& context = tile.contexts[0];
        if (context.state == CONTEXT_RUNNING) {
            run_context(context, tile.memory, tile.tdi_data, context_.options.instructions_per_access);
            if (context.state == CONTEXT_STOPPED) {
                context_stopped(context_.faults.tile_faults, t, context);
                context_stopped(context_.drawn.tile_faults, t, context);
            }
        }
        tile.in_run_list = context.state == CONTEXT_RUNNING;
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
    std::uint32_t states = 0;
    for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
        const std::uint32_t state = unstoppable(tile, c) ? CONTEXT_RUNNING : tiles_[tile].contexts[c].state;
        states |= state << (vyx_hw::TILE_CONTEXT_STATE_BITS * c);
    }
    return states;
}

void Tiles::set_stop_requests(std::uint32_t tile, std::uint32_t value) {
    tiles_[tile].stop_requests = value;
    apply_stop_requests(tile);
}

void Tiles::release(std::uint32_t tile, std::uint32_t mask) {
    TileState& t = tiles_[tile];
    for (std::uint32_t c = 0; c < TILE_CONTEXTS; ++c) {
        Context& context = t.contexts[c];
        if ((mask >> c & 1) != 0 && (t.stop_requests >> c & 1) == 0 && context.state == CONTEXT_STOPPED_BY_REQUEST) {
            context.state = context.resume_state;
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
