// Linking a runtime-sized object (about 3 KB of code in six sections, 40
// symbols, 80 relocations, six externals) as the package build does once per
// tile: the same object bytes, only the externals' values change.
#include <benchmark/benchmark.h>

#include "elf_builder.hpp"
#include "vyx_elf.hpp"

namespace {

using namespace vyx_elf;
using namespace vyx_elf::fixtures;

const char* const external_names[] = {"vyx_host_exchange", "vyx_tile_state", "vyx_program_entry",
                                      "vyx_sync_mark",     "vyx_tile_id",    "vyx_completion"};

Bytes runtime_object() {
    ObjectDescription desc;
    constexpr std::size_t sections = 6;
    constexpr std::size_t words_per_section = 128;  // 512 bytes each
    for (std::size_t s = 0; s < sections; ++s) {
        Bytes code(words_per_section * 4);
        for (std::size_t k = 0; k < code.size(); ++k) {
            code[k] = static_cast<std::uint8_t>(k * 7 + s);
        }
        desc.sections.push_back({.name = ".text.vyx_stack_static_" + std::to_string(s), .data = code});
    }
    // 34 defined symbols (some local), 6 undefined externals.
    for (std::size_t k = 0; k < 34; ++k) {
        const std::size_t s = k % sections;
        desc.symbols.push_back({.name = "vyx_stack_static_routine_" + std::to_string(k),
                                .section = desc.sections[s].name,
                                .value = static_cast<std::uint32_t>((k / sections) * 64),
                                .binding = static_cast<unsigned char>(k % 5 == 0 ? STB_LOCAL : STB_GLOBAL)});
    }
    for (const char* name : external_names) {
        desc.symbols.push_back({.name = name, .type = STT_NOTYPE});
    }
    // 80 relocations: calls between routines, data words and setzi of externals.
    for (std::size_t s = 0; s < sections; ++s) {
        RelocationSectionDescription relocations{.section = desc.sections[s].name};
        for (std::size_t k = 0; k < 14 && s * 14 + k < 80; ++k) {
            const std::size_t n = s * 14 + k;
            RelocationDescription entry{.offset = static_cast<std::uint32_t>(k * 32)};
            if (n % 4 == 0) {
                entry.symbol = external_names[n % 6];
                entry.type = 3;
            } else {
                entry.symbol = "vyx_stack_static_routine_" + std::to_string((n * 7) % 34);
                entry.type = n % 2 == 0 ? 4 : 8;
            }
            relocations.entries.push_back(entry);
        }
        desc.relocations.push_back(relocations);
    }
    return build_object(desc);
}

LinkOptions options_for_tile(std::uint32_t tile) {
    LinkOptions options{.regions = {{0x4C000, 0xE8000}},
                        .entry_symbol = "vyx_stack_static_routine_1",
                        .image_base = 0x4C000};
    for (const char* retained : {"vyx_stack_static_routine_2", "vyx_stack_static_routine_3",
                                 "vyx_stack_static_routine_4", "vyx_stack_static_routine_6"}) {
        options.retained_symbols.push_back(retained);
    }
    std::uint32_t address = 0x60000 + tile * 0x40;
    for (const char* name : external_names) {
        options.externals[name] = address;
        address += 0x100;
    }
    return options;
}

// The options of all 1473 links of one package build (the layout link and
// one per tile), made before timing: building them is the caller's work.
std::vector<LinkOptions> all_tile_options() {
    std::vector<LinkOptions> options;
    for (std::uint32_t tile = 0; tile < 1473; ++tile) {
        options.push_back(options_for_tile(tile));
    }
    return options;
}

void BM_ParseObject(benchmark::State& state) {
    const Bytes object = runtime_object();
    for (auto _ : state) {
        auto parsed = ElfObject::parse(object);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseObject);

// The plain call: the object bytes are parsed by every link.
void BM_LinkBytes(benchmark::State& state) {
    const std::vector<Bytes> objects = {runtime_object()};
    const std::vector<LinkOptions> options = all_tile_options();
    std::size_t tile = 0;
    for (auto _ : state) {
        auto image = link(std::span<const Bytes>(objects), options[tile++ % options.size()]);
        if (!image) {
            state.SkipWithError(image.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_LinkBytes);

// Parsed once, then one-off links, each preparing its own plan.
void BM_LinkParsed(benchmark::State& state) {
    std::vector<ElfObject> objects;
    objects.push_back(*ElfObject::parse(runtime_object()));
    const std::vector<LinkOptions> options = all_tile_options();
    std::size_t tile = 0;
    for (auto _ : state) {
        auto image = link(std::span<const ElfObject>(objects), options[tile++ % options.size()]);
        if (!image) {
            state.SkipWithError(image.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_LinkParsed);

// One package build's worth of links in one session, as the build makes
// them: 1473 per iteration.
void BM_PackageLinks(benchmark::State& state) {
    std::vector<ElfObject> objects;
    objects.push_back(*ElfObject::parse(runtime_object()));
    const std::vector<LinkOptions> options = all_tile_options();
    for (auto _ : state) {
        LinkSession session(objects);
        for (const LinkOptions& tile : options) {
            auto image = session.link(tile);
            benchmark::DoNotOptimize(image);
        }
    }
}
BENCHMARK(BM_PackageLinks)->Unit(benchmark::kMillisecond);

// The same links as the package build makes them for its tiles: only the
// image, its segments and the entry, no symbol table.
void BM_PackageImageLinks(benchmark::State& state) {
    std::vector<ElfObject> objects;
    objects.push_back(*ElfObject::parse(runtime_object()));
    std::vector<LinkOptions> options = all_tile_options();
    for (LinkOptions& tile : options) {
        tile.symbol_table = false;
    }
    for (auto _ : state) {
        LinkSession session(objects);
        for (const LinkOptions& tile : options) {
            auto image = session.link(tile);
            benchmark::DoNotOptimize(image);
        }
    }
}
BENCHMARK(BM_PackageImageLinks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
