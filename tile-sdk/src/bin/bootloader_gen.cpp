// Build-time generator of the SDK's secondary bootloader file:
//   tile-bootloader-gen SOURCE OUT.elf
// assembles SOURCE, links it by itself at the bootloader entry 0x4C010, puts
// the validity header in front (tile_isa::make_bootloader_image) and writes an
// ELF32 executable with that image as its one PT_LOAD segment at 0x4C000.
#include <cstdio>

#include <fmt/format.h>

#include "tile_isa.hpp"
#include "tile_sdk.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/last_resort.hpp"

int main(int argc, char** argv) {
    vyx_support::install_last_resort_handler();
    if (argc != 3) {
        fmt::print(stderr, "usage: tile-bootloader-gen SOURCE OUT\n");
        return 1;
    }
    auto fail = [](std::string_view where, std::string_view message) {
        fmt::print(stderr, "{}: error: {}\n", where, message);
        return 1;
    };
    auto text = vyx_support::read_file(argv[1]);
    if (!text) {
        return fail(argv[1], text.error().message());
    }
    auto object = tile_sdk::assemble({reinterpret_cast<const char*>(text->data()), text->size()});
    if (!object) {
        return fail(fmt::format("{}:{}", argv[1], object.error().line), object.error().message);
    }
    auto code = tile_sdk::link_flat(*object, tile_isa::bootloader_entry);
    if (!code) {
        return fail(argv[1], code.error().message());
    }
    auto image = tile_isa::make_bootloader_image(*code);
    if (!image) {
        return fail(argv[1], image.error().message());
    }
    auto elf = tile_sdk::write_executable(*image, tile_isa::bootloader_base, tile_isa::bootloader_entry);
    if (!elf) {
        return fail(argv[2], elf.error().message());
    }
    if (auto written = vyx_support::write_file(argv[2], *elf); !written) {
        return fail(argv[2], written.error().message());
    }
    return 0;
}
