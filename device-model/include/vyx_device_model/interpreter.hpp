// The tile interpreter: executes a context's code from tile memory over the
// shared instruction table of tile_isa. A guest fault is a returned result
// (the context stops in state 3 with the exception in status bits 4-7 and the
// pc of the offending fetch or instruction), never a host exception.
#pragma once

#include <cstdint>

#include "vyx_device_model/tile.hpp"

namespace device_model {

// What running a context for a budget of instructions came to.
struct RunResult {
    std::uint64_t executed = 0;  // instructions executed, faulting ones included
    bool stopped = false;        // the context stopped itself (trap, halt or fault)
};

// Runs `context` (which must be running) for at most `budget` instructions.
// `tdi_data` is the tile's debug word 7, the special register 0x70.
RunResult run_context(Context& context, TileMemory& memory, std::uint32_t& tdi_data, std::uint64_t budget);

// Executes one instruction word for the tile debug interface on a stopped
// context, at the context's pc. Returns the exception it raised (0 for none);
// a raising instruction changes nothing. A trap or halt executed this way
// stops the context as it would in code.
std::uint32_t execute_debug_instruction(Context& context, TileMemory& memory, std::uint32_t& tdi_data,
                                        std::uint32_t word);

}  // namespace device_model
