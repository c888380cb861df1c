// The bootloader loader: the secondary bootloader taken out of ELF bytes and
// installed through the autoloader of a small device model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "model_device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t tile_count = 2;
    auto [model, device] = open_model_device(tile_count);
    auto loader = vyx_driver::Loader::create(device, std::span<const std::uint8_t>(data, size));
    if (!loader) {
        return 0;
    }
    if (loader->bootloader().size() % 1024 != 0 || loader->bootloader().size() > 4096) {
        fmt::print(stderr, "bootloader of {} bytes\n", loader->bootloader().size());
        std::abort();
    }
    (void)loader->install_bootloader(tile_count);
    return 0;
}
