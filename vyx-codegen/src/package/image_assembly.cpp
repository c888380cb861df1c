// Assembling one tile's memory image around its own link of the static
// runtime, the walks over tile program steps that feed the shared memory
// layout, and the debug maps that record what lies where. (The package module
// flattens such an image for transport.)
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "package_steps.hpp"
#include "vyx_exchange/encode.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

namespace {

using vyx_package::Segment;

// Sizes and ends are computed in 64 bits and compared with this bound, so a value that would wrap
// a 32-bit address is reported instead of truncated.
constexpr std::uint64_t u32_limit = 0xFFFF'FFFF;

// The tile's entry at boot_stub_address: load the linked entry into r0 and branch there.
std::expected<Segment, PackageBuildError> boot_stub(std::uint32_t entry) {
    // Either encoder's failure returns from boot_stub before any segment exists. The two words
    // fill exactly boot_stub_size bytes (2 × 4 = 8), with the load first and the branch second.
    VYX_ASSIGN_OR_RETURN(const std::uint32_t load, vyx_exchange::encode_setzi_m(0, entry));
    VYX_ASSIGN_OR_RETURN(const std::uint32_t branch, vyx_exchange::encode_br_m(0));
    Segment stub{.address = boot_stub_address, .memory_size = boot_stub_size, .flags = vyx_package::SEGMENT_FLAGS_CODE};
    stub.data.reserve(boot_stub_size);
    vyx_support::append_le32(stub.data, load);
    vyx_support::append_le32(stub.data, branch);
    return stub;
}

// Copies each linked segment's bytes out of the linked image into a code segment at the linked
// address. It stops with Invalid at the first segment outside the image, and segments appended
// before that one stay appended.
std::expected<void, PackageBuildError> append_linked_segments(std::vector<Segment>& segments,
                                                              const vyx_elf::LinkedImage& linked) {
    for (const vyx_elf::LinkedSegment& segment : linked.segments) {
        // Offset past the end is tested first, then size past what remains, so offset + size is
        // never formed and cannot wrap: offset 0x30 with size 0x20 in a 0x40-byte image fails
        // because 0x20 > 0x40 - 0x30.
        if (segment.offset > linked.bytes.size() || segment.size > linked.bytes.size() - segment.offset) {
            return std::unexpected(PackageBuildError::invalid(
                fmt::format("linked runtime segment at 0x{:x} lies outside the linked image", segment.address)));
        }
        const auto first = linked.bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset);
        // memory_size keeps only the low 32 bits of the size, while data holds the segment's full
        // byte range from the linked image.
        segments.push_back(Segment{.address = segment.address,
                                   .memory_size = static_cast<std::uint32_t>(segment.size & u32_limit),
                                   .data = vyx_support::Bytes(first, first + static_cast<std::ptrdiff_t>(segment.size)),
                                   .flags = vyx_package::SEGMENT_FLAGS_CODE});
    }
    return {};
}

// One segment per row, in ascending address order; two rows at one address
// would load over each other. Emission hands rows over already in order, so
// the sort is a check in the usual case; each row is encoded once, straight
// into its segment.
std::expected<void, PackageBuildError> append_exchange_rows(std::vector<Segment>& segments,
                                                            std::span<const PlacedExchangeRow> rows) {
    // Sorting pointers leaves the caller's rows in place and moves no word vectors.
    std::vector<const PlacedExchangeRow*> ordered;
    ordered.reserve(rows.size());
    for (const PlacedExchangeRow& row : rows) {
        ordered.push_back(&row);
    }
    // Stable, so equal addresses keep input order. After sorting, any two rows at one address are
    // neighbours, so a single adjacent_find catches every duplicate.
    std::ranges::stable_sort(ordered, {}, &PlacedExchangeRow::address);
    const auto same_address = [](const PlacedExchangeRow* a, const PlacedExchangeRow* b) {
        return a->address == b->address;
    };
    if (std::ranges::adjacent_find(ordered, same_address) != ordered.end()) {
        // This runs before any row becomes a segment, so a duplicate appends none of this tile's
        // rows.
        return std::unexpected(PackageBuildError::invalid("duplicate exchange-row address in one tile program"));
    }
    for (const PlacedExchangeRow* row : ordered) {
        // A row of n words becomes a segment of n × 4 bytes, written little-endian word by word.
        // An empty row yields a zero-sized segment.
        VYX_ASSIGN_OR_RETURN(const std::uint32_t size, vyx_support::checked_cast<std::uint32_t>(row->words.size() * 4));
        Segment& segment = segments.emplace_back(Segment{.address = row->address, .memory_size = size, .flags = vyx_package::SEGMENT_FLAGS_CODE});
        segment.data.reserve(size);
        for (const std::uint32_t word : row->words) {
            vyx_support::append_le32(segment.data, word);
        }
    }
    return {};
}

// The code is taken by value and moved into the segment. A size that does not fit 32 bits fails
// before the move.
std::expected<Segment, PackageBuildError> generated_code_segment(vyx_support::Bytes code, std::uint32_t code_address) {
    VYX_ASSIGN_OR_RETURN(const std::uint32_t size, vyx_support::checked_cast<std::uint32_t>(code.size()));
    return Segment{.address = code_address, .memory_size = size, .data = std::move(code), .flags = vyx_package::SEGMENT_FLAGS_CODE};
}

// The completion word is loaded as zero; the rest of the cleared block is
// zeroed by loading memory_size bytes.
Segment runtime_state_segment() {
    return Segment{.address = runtime_state_start,
                   .memory_size = runtime_state_cleared_bytes,
                   .data = vyx_support::Bytes(4, 0),
                   .flags = vyx_package::SEGMENT_FLAGS_DATA};
}

}  // namespace

// physical_tile only labels the image, while logical_tile only feeds the runtime externals:
// logical tile 3 gets sync context 24 and seed 32. The link skips the symbol table because only
// the entry, the segments and the image bytes are read here.
std::expected<vyx_package::TileImage, PackageBuildError> build_tile(
    std::uint32_t physical_tile, std::uint32_t logical_tile, vyx_support::Bytes code,
    std::span<const PlacedExchangeRow> exchange_rows, std::span<const Segment> host_segments,
    const TileBuildContext& context) {
    VYX_ASSIGN_OR_RETURN(RuntimeSymbols externals,
                         runtime_symbols(logical_tile, context.code_address, context.host_staging_address));
    VYX_ASSIGN_OR_RETURN(
        const vyx_elf::LinkedImage linked,
        link_runtime(context.links, std::move(externals), context.kernel_plan, context.retained_runtime,
                     /*symbol_table=*/false));
    // The stub needs the linked entry, so it is built after the link. The image's entry point is
    // the stub address, and the stub branches on to the linked entry.
    VYX_ASSIGN_OR_RETURN(Segment stub, boot_stub(linked.entry));

    vyx_package::TileImage image{.physical_tile = physical_tile,
                                 .entry_point = boot_stub_address,
                                 .command_address = 0,
                                 .diagnostic_address = runtime_state_start};
    // The 3 counts the stub, the code segment and the runtime state segment. Segments go in a
    // fixed order: stub, runtime, rows, host segments, code, state.
    image.segments.reserve(3 + linked.segments.size() + exchange_rows.size() + host_segments.size());
    image.segments.push_back(std::move(stub));
    // Any failing step returns at once, and the partly filled image is dropped.
    VYX_RETURN_IF_ERROR(append_linked_segments(image.segments, linked));
    VYX_RETURN_IF_ERROR(append_exchange_rows(image.segments, exchange_rows));
    image.segments.insert(image.segments.end(), host_segments.begin(), host_segments.end());
    VYX_ASSIGN_OR_RETURN(Segment code_segment, generated_code_segment(std::move(code), context.code_address));
    image.segments.push_back(std::move(code_segment));
    image.segments.push_back(runtime_state_segment());
    return image;
}

// Appends to the application's debug regions. Regions pushed before a failure stay.
std::expected<void, PackageBuildError> add_generated_debug_map(vyx_package::Application& application,
                                                             std::uint32_t physical_tile, std::uint32_t code_address,
                                                             std::size_t code_size,
                                                             std::span<const PlacedExchangeRow> exchange_rows) {
    // Empty code gets no region.
    if (code_size != 0) {
        VYX_ASSIGN_OR_RETURN(const std::uint32_t size, vyx_support::checked_cast<std::uint32_t>(code_size));
        application.debug_regions.push_back(vyx_package::DebugRegion{
            .physical_tile = physical_tile, .address = code_address, .size = size, .name = "generated tile program"});
    }
    for (const PlacedExchangeRow& row : exchange_rows) {
        // A row without words covers no bytes and gets no region.
        if (row.words.empty()) {
            continue;
        }
        VYX_ASSIGN_OR_RETURN(const std::uint32_t words, vyx_support::checked_cast<std::uint32_t>(row.words.size()));
        // The word count fits u32 but its byte size may not: 0x40000000 words make 0x100000000
        // bytes, which is rejected.
        const std::uint64_t size = std::uint64_t{words} * 4;
        if (size > u32_limit) {
            return std::unexpected(PackageBuildError::invalid("exchange debug range overflow"));
        }
        application.debug_regions.push_back(vyx_package::DebugRegion{.physical_tile = physical_tile,
                                                                     .address = row.address,
                                                                     .size = static_cast<std::uint32_t>(size),
                                                                     .name = "exchange row"});
    }
    return {};
}

std::expected<vyx_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint32_t logical_tile,
                                                                    const GeneratedProgram& generated,
                                                                    std::span<const Segment> host_segments,
                                                                    const TileBuildContext& context) {
    // generated.bytes is const, so binding it to the by-value code parameter copies it and leaves
    // the program intact.
    return build_tile(physical_tile, logical_tile, generated.bytes, generated.exchange_rows, host_segments,
                                 context);
}

// Appends after whatever symbols already holds, keeping duplicates and step order, with repeat
// bodies in place.
void collect_compute_symbols(std::vector<std::string>& symbols, std::span<const TileStep> steps) {
    for_each_compute_symbol(steps, [&](const std::string& symbol) { symbols.push_back(symbol); });
}

std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const TileStep> steps) {
    // Repeat bodies recurse into the same map. Steps that are neither repeat nor exchange add
    // nothing, and an inactive exchange counts just like an active one.
    for (const TileStep& step : steps) {
        if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
            VYX_RETURN_IF_ERROR(collect_exchange_rows(rows, repeat->body));
            continue;
        }
        const auto* exchange = std::get_if<ExchangeStep>(&step.value);
        if (exchange == nullptr) {
            continue;
        }
        const PlacedExchangeRow& row = exchange->program;
        VYX_ASSIGN_OR_RETURN(const std::uint32_t words, vyx_support::checked_cast<std::uint32_t>(row.words.size()));
        const std::uint64_t bytes = std::uint64_t{words} * 4;
        if (bytes > u32_limit) {
            return std::unexpected(PackageBuildError::invalid("exchange row size overflow"));
        }
        // The end is exclusive: a row at 0x5D000 with two words ends at 0x5D008. Ends above
        // 0xFFFFFFFF fail here, so the cast below keeps the whole value.
        const std::uint64_t end = row.address + bytes;
        if (end > u32_limit) {
            return std::unexpected(PackageBuildError::invalid("exchange row range overflow"));
        }
        // try_emplace builds no node for an address already present: rows of
        // every tile share addresses, so most visits find their entry.
        auto [entry, inserted] = rows.try_emplace(row.address, static_cast<std::uint32_t>(end));
        // Rows sharing a start leave the farthest end seen, whatever the visit order.
        if (!inserted) {
            entry->second = std::max(entry->second, static_cast<std::uint32_t>(end));
        }
    }
    return {};
}

std::expected<void, PackageBuildError> add_linked_debug_map(vyx_package::Application& application,
                                                            const vyx_elf::LinkedImage& linked) {
    // Every tile runs the same runtime layout, so the regions carry kAllTiles. Unlike the masked
    // end below, a size above 32 bits fails here, after earlier regions were already pushed.
    for (const vyx_elf::LinkedSegment& segment : linked.segments) {
        VYX_ASSIGN_OR_RETURN(const std::uint32_t size, vyx_support::checked_cast<std::uint32_t>(segment.size));
        application.debug_regions.push_back(vyx_package::DebugRegion{.physical_tile = vyx_package::DebugRegion::kAllTiles,
                                                                     .address = segment.address,
                                                                     .size = size,
                                                                     .name = "linked executable"});
    }
    auto in_a_segment = [&](std::uint32_t address) {
        return std::ranges::any_of(linked.segments, [&](const vyx_elf::LinkedSegment& segment) {
            // The end is exclusive and clamped to 0xFFFFFFFF, so a symbol at 0xFFFFFFFF is never
            // inside. Symbols outside every segment are dropped.
            const std::uint64_t end = std::min(std::uint64_t{segment.address} + (segment.size & u32_limit), u32_limit);
            return segment.address <= address && address < end;
        });
    };
    for (const auto& [name, address] : linked.symbols) {
        if (in_a_segment(address)) {
            application.debug_symbols.push_back(vyx_package::DebugSymbol{.name = name, .address = address});
        }
    }
    // The sort covers every debug symbol of the application, including earlier ones. It is stable,
    // so symbols at one address keep insertion order.
    std::ranges::stable_sort(application.debug_symbols, {}, &vyx_package::DebugSymbol::address);
    return {};
}

std::expected<void, PackageBuildError> add_generated_debug_map(vyx_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const GeneratedProgram& generated) {
    // Passes the program's current code size in bytes.
    return add_generated_debug_map(application, physical_tile, code_address, generated.bytes.size(),
                                         generated.exchange_rows);
}

}  // namespace vyx_codegen
