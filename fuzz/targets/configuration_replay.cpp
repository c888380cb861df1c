// Configuration replay: a register image written through the driver into a
// small device model, which then runs on for a while.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "vyx_device_model.hpp"
#include "vyx_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    device_model::Options options;
    options.tile_count = 4;
    options.virtual_clock = true;
    auto model = device_model::DeviceModel::create(options);
    if (!model) {
        fmt::print(stderr, "model: {}\n", model.error().message());
        std::abort();
    }
    auto device = vyx_driver::Device::open("/dev/vyx0", **model);
    if (!device) {
        fmt::print(stderr, "open: {}\n", device.error().message());
        std::abort();
    }
    if (!device->replay_configuration(std::span<const std::uint8_t>(data, size))) {
        return 0;
    }
    (*model)->advance(256);
    (void)device->clear_host_sync_marks();
    for (std::uint16_t tile = 0; tile < options.tile_count; ++tile) {
        (void)device->tile_context_state(tile, 0);
    }
    return 0;
}
