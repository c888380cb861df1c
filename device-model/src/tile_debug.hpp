// The tile debug words of every tile: the context state word, stop requests
// and release, and single instructions run on a stopped context through the
// tile debug interface (TDI).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "context.hpp"
#include "tiles.hpp"

namespace device_model {

class TileDebug final : public RegisterBlock {
public:
    TileDebug(ModelContext& context, Tiles& tiles);

    // The window range of the debug words of the modelled tiles.
    std::uint32_t begin() const { return vyx_hw::TILE_DEBUG_BASE; }
    std::uint32_t end() const;

    std::uint32_t load(std::uint32_t offset) override;
    void store(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

private:
    struct Words {
        std::array<std::uint32_t, vyx_hw::TILE_DEBUG_WORDS> plain{};  // words that are storage
        std::uint32_t tdi_status = 0;                                 // status once the last instruction is done
        std::uint64_t tdi_ready_at = 0;                               // host access count from which it is done
    };

    void tdi_execute(std::uint32_t tile, std::uint32_t instruction);

    ModelContext& context_;
    Tiles& tiles_;
    std::vector<Words> words_;
};

}  // namespace device_model
