// What the model's source files share and nobody else sees.
#pragma once

#include <array>
#include <cstdint>

#include "vyx_device_model.hpp"

namespace device_model {

struct DeviceModel::Tile {
    explicit Tile(ChunkPool& pool) : memory(pool) {}

    TileMemory memory;
    std::array<Context, TILE_CONTEXTS> contexts{};
    std::array<std::uint32_t, 16> debug{};  // debug words that are plain storage (stop word, TDI words)
    std::uint32_t tdi_status = 0;           // status once the last TDI instruction is done
    std::uint64_t tdi_ready_at = 0;         // host access count from which it is done
    bool bootloader = false;                // the autoloader installed the secondary loader
    bool loaded = false;                    // a batch delivered its image
    bool started = false;                   // context 0 was started
    bool in_run_list = false;
};

// Whether every page of [address, address + size) is mapped in this process.
bool host_range_mapped(std::uint64_t address, std::uint64_t size);

}  // namespace device_model
