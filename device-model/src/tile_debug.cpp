// The tile debug part: sixteen words per tile, word w of tile t at
// vyx_hw::tile_debug_register(t, w). The state word shows the contexts, the
// stop word and the release word stop and restart them, and a TDI instruction
// runs on a stopped context, busy for a few accesses before its status shows.
#include "tile_debug.hpp"

#include <fmt/format.h>

#include "vyx_device_model/interpreter.hpp"

namespace device_model {

// Keeps one Words record per tile, sized from the tile count at construction.
TileDebug::TileDebug(ModelContext& context, Tiles& tiles)
    : context_(context), tiles_(tiles), words_(tiles.count()) {}

// One past the last modelled tile's words: word 0 of the tile numbered tiles_.count(), so the
// window covers tiles 0 to count − 1.
std::uint32_t TileDebug::end() const { return static_cast<std::uint32_t>(vyx_hw::tile_debug_register(tiles_.count(), 0)); }

// Zeroes every tile's storage words, pending status and ready point; with tdi_ready_at at 0, no
// instruction reads as busy.
void TileDebug::reset() { std::fill(words_.begin(), words_.end(), Words{}); }

std::uint32_t TileDebug::load(std::uint32_t offset) {
    // Tile and word from the window offset: with a stride S, the offset TILE_DEBUG_BASE + 2·S + 12
    // gives tile 2 and word 3.
    const std::uint32_t tile = (offset - vyx_hw::TILE_DEBUG_BASE) / vyx_hw::TILE_DEBUG_STRIDE;
    const std::uint32_t word = (offset - vyx_hw::TILE_DEBUG_BASE) % vyx_hw::TILE_DEBUG_STRIDE / 4;
    const Words& w = words_[tile];
    switch (word) {
    // The state, stop-request and data words are read from Tiles rather than from plain, and the
    // release word always reads as 0.
    case vyx_hw::TILE_DEBUG_CONTEXT_STATES: return tiles_.state_word(tile);
    case vyx_hw::TILE_DEBUG_STOP_REQUEST: return tiles_[tile].stop_requests;
    case vyx_hw::TILE_DEBUG_STOP_RELEASE: return 0;
    case vyx_hw::TILE_DEBUG_TDI_DATA: return tiles_[tile].tdi_data;
    case vyx_hw::TILE_DEBUG_TDI_STATUS:
        // While the host access count is below tdi_ready_at, or while the busy fault is set, the
        // word shows BUSY with only the error bit of the pending status; ready at 103 with the
        // count at 101 reads BUSY.
        if (context_.faults.tdi_busy_forever || context_.host_accesses < w.tdi_ready_at) {
            return vyx_hw::TILE_DEBUG_TDI_STATUS_BUSY | (w.tdi_status & vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR);
        }
        return w.tdi_status;
    // Other words, the TDI context and command words among them, read back what was last stored.
    default: return w.plain[word];
    }
}

void TileDebug::store(std::uint32_t offset, std::uint32_t value) {
    const std::uint32_t tile = (offset - vyx_hw::TILE_DEBUG_BASE) / vyx_hw::TILE_DEBUG_STRIDE;
    const std::uint32_t word = (offset - vyx_hw::TILE_DEBUG_BASE) % vyx_hw::TILE_DEBUG_STRIDE / 4;
    switch (word) {
    case vyx_hw::TILE_DEBUG_CONTEXT_STATES:
    case vyx_hw::TILE_DEBUG_TDI_STATUS:
        // A write to a read-only word is reported and dropped.
        context_.violation(fmt::format("write of {:#x} to read-only debug word {} of tile {}", value, word, tile));
        return;
    case vyx_hw::TILE_DEBUG_STOP_REQUEST: tiles_.set_stop_requests(tile, value); return;
    case vyx_hw::TILE_DEBUG_STOP_RELEASE: tiles_.release(tile, value); return;
    case vyx_hw::TILE_DEBUG_TDI_DATA: tiles_[tile].tdi_data = value; return;
    case vyx_hw::TILE_DEBUG_TDI_INSTRUCTION:
        // The instruction stays readable in plain before it runs; every write of this word runs
        // one instruction.
        words_[tile].plain[word] = value;
        tdi_execute(tile, value);
        return;
    default: words_[tile].plain[word] = value; return;
    }
}

// Runs one instruction after three checks in order: the command word is EXECUTE and the selector
// is below TILE_CONTEXTS, then the context is stopped and not unstoppable, then the interpreter
// returns 0; the first check that fails sets the status.
void TileDebug::tdi_execute(std::uint32_t tile, std::uint32_t instruction) {
    Words& w = words_[tile];
    TileState& t = tiles_[tile];
    const std::uint32_t selector = w.plain[vyx_hw::TILE_DEBUG_TDI_CONTEXT];
    std::uint32_t status = 0;
    if (w.plain[vyx_hw::TILE_DEBUG_TDI_COMMAND] != vyx_hw::TILE_DEBUG_TDI_COMMAND_EXECUTE || selector >= TILE_CONTEXTS) {
        context_.violation(fmt::format("TDI instruction {:#x} on tile {} with command {} and context {}", instruction,
                                       tile, w.plain[vyx_hw::TILE_DEBUG_TDI_COMMAND], selector));
        status = vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_BAD_REQUEST;
    } else if (Context& context = t.contexts[selector];
               tiles_.unstoppable(tile, selector) ||
               (context.state != CONTEXT_STOPPED && context.state != CONTEXT_STOPPED_BY_REQUEST)) {
        context_.violation(fmt::format("TDI instruction {:#x} on tile {} context {}, which is not stopped",
                                       instruction, tile, selector));
        status = vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_NOT_STOPPED;
    } else if (execute_debug_instruction(context, t.memory, t.tdi_data, instruction) != 0) {
        status = vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_EXCEPTION;
    }
    // The command is cleared after every attempt, so EXECUTE must be written again before each
    // instruction.
    w.plain[vyx_hw::TILE_DEBUG_TDI_COMMAND] = 0;
    // A configured tdi-status fault replaces the computed status.
    w.tdi_status = context_.faults.tdi_status.value_or(status);
    // The status reads busy until tdi_busy_accesses more host accesses are counted: a count of 100
    // with 3 gives ready at 103.
    w.tdi_ready_at = context_.host_accesses + context_.options.tdi_busy_accesses;
}

}  // namespace device_model
