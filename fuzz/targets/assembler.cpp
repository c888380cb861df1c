// The stand-in assembler: source text to an object, then everything tamc and
// tam-objdump do with it. An object the assembler writes must pass the host's
// object inspection and disassemble, and its container must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "tile_sdk.hpp"
#include "vyx_elf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    auto object = tile_sdk::assemble(source);
    if (!object) {
        return 0;
    }
    auto elf = tile_sdk::write_relocatable(*object);
    if (!elf) {
        return 0;
    }
    if (auto summary = vyx_elf::inspect_object(*elf); !summary) {
        fmt::print(stderr, "inspection of the written object: {}\n", summary.error().message());
        std::abort();
    }
    if (auto listing = tile_sdk::disassemble_object(*elf); !listing) {
        fmt::print(stderr, "disassembly of the written object: {}\n", listing.error().message());
        std::abort();
    }
    const tile_sdk::Container container{.target = std::string(tile_sdk::target_name),
                                        .object = *elf,
                                        .metadata = tile_sdk::metadata_json(*object, "fuzz.S")};
    auto read = tile_sdk::read_container(tile_sdk::write_container(container));
    if (!read || read->object != container.object || read->metadata != container.metadata) {
        fmt::print(stderr, "the container does not read back\n");
        std::abort();
    }
    return 0;
}
