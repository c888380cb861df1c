// ELF objects: the reader, the inspection and a link of whatever parsed. The
// link takes the first defined global symbol as its entry and gives every
// undefined name an address, so that objects with references get placed and
// relocated rather than stopping at the first missing name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <fmt/format.h>

#include "vyx_elf.hpp"

namespace {

vyx_elf::LinkOptions link_options(const vyx_elf::ElfObject& object) {
    vyx_elf::LinkOptions options;
    options.regions = {{0x4C000, 0xE8000}};
    options.image_base = 0x4C000;
    std::uint32_t next_external = 0xD0000;
    for (const vyx_elf::Symbol& symbol : object.symbols()) {
        if (!symbol.name || symbol.name->empty()) {
            continue;
        }
        if (symbol.is_undefined()) {
            options.externals.emplace(*symbol.name, next_external);
            next_external += 4;
        } else if (symbol.is_global() && options.entry_symbol.empty()) {
            options.entry_symbol = *symbol.name;
        } else if (symbol.is_global() && options.retained_symbols.size() < 4) {
            options.retained_symbols.push_back(*symbol.name);
        }
    }
    if (options.entry_symbol.empty()) {
        options.entry_symbol = "start";
    }
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)vyx_elf::inspect_object(bytes);

    auto parsed = vyx_elf::ElfObject::parse(bytes);
    if (!parsed) {
        return 0;
    }
    const vyx_elf::LinkOptions options = link_options(*parsed);
    const std::span<const vyx_elf::ElfObject> objects(&*parsed, 1);
    auto linked = vyx_elf::link(objects, options);
    if (linked) {
        for (const vyx_elf::LinkedSegment& segment : linked->segments) {
            if (segment.offset + segment.size > linked->bytes.size()) {
                fmt::print(stderr, "segment at 0x{:x} reaches past the image\n", segment.address);
                std::abort();
            }
        }
    }
    return 0;
}
