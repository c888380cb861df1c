// Configuration replay: a register image written through the driver into a
// small device model, which then runs on for a while.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "model_device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t tile_count = 4;
    auto [model, device] = open_model_device(tile_count);
    if (!device.replay_configuration(std::span<const std::uint8_t>(data, size))) {
        return 0;
    }
    model->advance(256);
    (void)device.clear_host_sync_marks();
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        (void)device.tile_context_state(tile, 0);
    }
    return 0;
}
