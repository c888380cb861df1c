// The bootloader loader: the secondary bootloader taken out of ELF bytes and
// installed through the autoloader of a small device model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "vyx_device_model.hpp"
#include "vyx_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    device_model::Options options;
    options.tile_count = 2;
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
    auto loader = vyx_driver::Loader::create(*device, std::span<const std::uint8_t>(data, size));
    if (!loader) {
        return 0;
    }
    if (loader->bootloader().size() % 1024 != 0 || loader->bootloader().size() > 4096) {
        fmt::print(stderr, "bootloader of {} bytes\n", loader->bootloader().size());
        std::abort();
    }
    (void)loader->install_bootloader(options.tile_count);
    return 0;
}
