// Application validation followed by the tile images. The fuzz bytes are
// decoded into an Application (tiles, segments, bindings, the host exchange,
// entry points); addresses lean towards tile memory so that most inputs get
// past the first checks. A valid application's images must hold every
// segment's data at its place, and so must any image tile_image returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <fmt/format.h>

#include "byte_reader.hpp"
#include "vyx_package.hpp"

namespace {

using vyx_fuzz::ByteReader;
namespace pkg = vyx_package;

// One byte picks the shape of the address by its value mod 4; three of the four shapes land near
// tile memory. For example, a selector byte of 5 gives case 1, so with u16 = 0x0100 the address is
// TILE_MEMORY_BASE + 0x400, always 4-byte aligned. Case 0 sits from 0x10 to 0x10 + 0xFFFF above
// the base, case 2 at or below the end, and the default is any 32-bit value.
std::uint32_t address(ByteReader& in) {
    switch (in.u8() % 4) {
        case 0: return vyx_hw::TILE_MEMORY_BASE + 0x10 + in.u16();
        case 1: return vyx_hw::TILE_MEMORY_BASE + 4 * static_cast<std::uint32_t>(in.u16());
        case 2: return vyx_hw::TILE_MEMORY_END - in.u16();
        default: return in.u32();
    }
}

// A selector byte mod 3 gives a size of up to 0xFF, up to 0xFFFF, or a full 64-bit value. Most
// sizes stay small, while sizes that overflow offset arithmetic still occur.
std::uint64_t size(ByteReader& in) {
    switch (in.u8() % 3) {
        case 0: return in.u8();
        case 1: return in.u16();
        default: return in.u64();
    }
}

std::vector<pkg::RegionSlice> region_slices(ByteReader& in) {
    // Each list has 0 to 3 slices, and the tile is kept below 8 so that it can name a decoded
    // tile.
    std::vector<pkg::RegionSlice> slices(in.up_to(3));
    for (pkg::RegionSlice& slice : slices) {
        slice = {.tile = in.u8() % 8u, .tile_address = address(in), .file_offset = size(in), .size = size(in)};
    }
    return slices;
}

std::vector<pkg::Binding> bindings(ByteReader& in) {
    // The index is taken mod the table's length, so it always stays in range.
    static constexpr const char* dtypes[] = {"float32", "float16", "int32", "uint8", "bool", ""};
    std::vector<pkg::Binding> result(in.up_to(2));
    for (pkg::Binding& binding : result) {
        binding.name = in.text(8);
        binding.dtype = dtypes[in.u8() % std::size(dtypes)];
        // Each shape has up to three extents of 0 to 255, so zero extents occur.
        binding.shape.resize(in.up_to(3));
        for (std::uint32_t& extent : binding.shape) {
            extent = in.u8();
        }
        binding.slices = region_slices(in);
    }
    return result;
}

std::vector<pkg::HostSlice> host_slices(ByteReader& in) {
    std::vector<pkg::HostSlice> slices(in.up_to(3));
    for (pkg::HostSlice& slice : slices) {
        slice = {.page = in.u8() % 4u, .page_offset = size(in), .file_offset = size(in), .size = size(in)};
    }
    return slices;
}

// Up to count values, each from 0 to 255.
std::vector<std::uint32_t> small_values(ByteReader& in, std::size_t count) {
    std::vector<std::uint32_t> values(in.up_to(count));
    for (std::uint32_t& value : values) {
        value = in.u8();
    }
    return values;
}

// Fields are read in a fixed order, which is the input format: reordering reads changes what every
// existing corpus file decodes to. Reads past the end give zeros, so a short input ends with empty
// lists.
pkg::Application decode(ByteReader& in) {
    pkg::Application app;
    app.tiles.resize(in.up_to(3));
    for (pkg::TileImage& tile : app.tiles) {
        tile.physical_tile = in.u8() % 8u;
        tile.entry_point = address(in);
        tile.command_address = address(in);
        tile.diagnostic_address = address(in);
        tile.segments.resize(in.up_to(4));
        for (pkg::Segment& segment : tile.segments) {
            segment.address = address(in);
            // At most 96 bytes, cut short where the input ends.
            const auto data = in.run(96);
            segment.data.assign(data.begin(), data.end());
            const std::uint8_t mode = in.u8();
            // Mode 0 makes the memory size equal the data size; mode 1 adds up to 0xFFFF bytes
            // past the data; mode 2 takes any 32-bit value, which may be smaller than the data.
            // For example, mode byte 7 gives 7 % 3 = 1, so 40 data bytes with u16 = 24 give 64.
            segment.memory_size = mode % 3 == 0   ? static_cast<std::uint32_t>(segment.data.size())
                                  : mode % 3 == 1 ? static_cast<std::uint32_t>(segment.data.size()) + in.u16()
                                                  : in.u32();
            segment.flags = in.u8();
        }
    }
    app.inputs = bindings(in);
    app.outputs = bindings(in);
    app.weights = bindings(in);

    pkg::HostExchange& exchange = app.host_exchange;
    exchange.startup_mark = in.u8();
    exchange.command_page = in.u8() % 4u;
    exchange.command_offset = size(in);
    exchange.pages.resize(in.up_to(3));
    for (pkg::HostPage& page : exchange.pages) {
        page = {.index = in.u8() % 4u, .size = size(in)};
    }
    exchange.attach_order = small_values(in, 3);
    exchange.calls.resize(in.up_to(2));
    for (pkg::HostCall& call : exchange.calls) {
        call.name = in.text(6);
        call.command = in.u8();
        call.phases = in.u8();
        call.inputs = host_slices(in);
        call.outputs = host_slices(in);
        call.invocations = in.u8();
        call.input_batch_ends = small_values(in, 3);
        call.output_batch_ends = small_values(in, 3);
    }
    app.entry_points.resize(in.up_to(2));
    for (pkg::EntryPoint& entry : app.entry_points) {
        entry = {.name = in.text(6), .command = in.u8(), .external_syncs = in.u8()};
    }
    app.device_config_writes.resize(in.up_to(2));
    for (pkg::DeviceConfigWrite& write : app.device_config_writes) {
        write = {.offset = in.u32(), .value = in.u32()};
    }
    app.debug_symbols.resize(in.up_to(2));
    for (pkg::DebugSymbol& symbol : app.debug_symbols) {
        symbol = {.name = in.text(6), .address = address(in)};
    }
    app.debug_regions.resize(in.up_to(2));
    for (pkg::DebugRegion& region : app.debug_regions) {
        // The flag picks kAllTiles or a tile from 0 to 7. The 64-bit size is truncated to 32 bits.
        region = {.physical_tile = in.flag() ? pkg::DebugRegion::kAllTiles : in.u8() % 8u,
                  .address = address(in),
                  .size = static_cast<std::uint32_t>(size(in)),
                  .name = in.text(6)};
    }
    return app;
}

// The abort makes the fuzzer record the input as a crash.
[[noreturn]] void fail(const pkg::TileImage& tile, std::string_view what) {
    fmt::print(stderr, "tile {}: {}\n", tile.physical_tile, what);
    std::abort();
}

// Every segment's data sits at its offset from the lowest segment address,
// and the image fits the tile memory.
void check_image(const pkg::TileImage& tile, const pkg::Bytes& image) {
    // The image may not exceed the span of tile memory.
    if (image.size() > vyx_hw::TILE_MEMORY_END - vyx_hw::TILE_MEMORY_BASE) {
        fail(tile, fmt::format("image of {} bytes", image.size()));
    }
    // Starting at the maximum lets min find the lowest address. With no segments, base stays there
    // and the loop below does nothing.
    std::uint32_t base = 0xFFFFFFFF;
    for (const pkg::Segment& segment : tile.segments) {
        base = std::min(base, segment.address);
    }
    for (const pkg::Segment& segment : tile.segments) {
        if (segment.memory_size == 0) {
            continue;
        }
        // For example, segments at 0x100 and 0x140 put the second one at image offset 0x40.
        const std::size_t at = segment.address - base;
        for (std::size_t k = 0; k < segment.memory_size; ++k) {
            // Bytes between the data's end and memory_size must be zero. Where the image ends
            // early, only zeros may be missing, so trailing zeros can be left out of the image.
            const std::uint8_t expected = k < segment.data.size() ? segment.data[k] : 0;
            if (at + k >= image.size() ? expected != 0 : image[at + k] != expected) {
                fail(tile, fmt::format("byte 0x{:x} of the segment at 0x{:x}", k, segment.address));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(std::span<const std::uint8_t>(data, size));
    const pkg::Application app = decode(in);
    (void)pkg::validate(app);
    for (const pkg::TileImage& tile : app.tiles) {
        // tile_image rejects the segments validation would, so whatever it
        // returns must be a faithful image, valid application or not. It
        // reads the first tile of a number.
        auto image = pkg::tile_image(app, tile.physical_tile);
        // The address comparison skips every tile after the first that shares its number.
        if (image && &tile == &*std::ranges::find(app.tiles, tile.physical_tile, &pkg::TileImage::physical_tile)) {
            check_image(tile, *image);
        }
    }
    (void)pkg::tile_image(app, 0xFFFF);
    return 0;
}
