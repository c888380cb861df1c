// The package build driver end to end with the stand-in SDK and the device
// runtime source: the probe's 1472 programs, the checks made before anything
// is compiled, tile data and exchange rows in the shared memory map, and a
// runtime that lacks a symbol the link must keep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "package_support.hpp"
#include "vyx_package.hpp"
#include "vyx_support/log.hpp"
#include "vyx_test_support.hpp"

namespace vyx_codegen {
namespace {

namespace fs = std::filesystem;
using vyx_package::Application;
using vyx_package::DebugRegion;
using vyx_package::Segment;

// The roots come from the VYX_SOURCE_DIR and VYX_BINARY_DIR macros. Every build here reads the
// device runtime source from the source tree and takes its toolchain from the sdk directory of the
// build tree, unless a case passes another path.
const fs::path source_dir = VYX_SOURCE_DIR;
const fs::path sdk_dir = fs::path(VYX_BINARY_DIR) / "sdk";
const fs::path runtime_source = source_dir / "device" / "static_runtime.S";

// A private kernel cache for the whole suite, named by VYX_KERNEL_CACHE.
class PackageBuildTest : public ::testing::Test {
protected:
    // Points VYX_KERNEL_CACHE at a kernels directory inside a fresh temporary directory before any
    // test builds, so kernel artifacts come only from builds made in this suite.
    // SecondBuildReusesTheCachedRuntime relies on the probe build having filled this cache.
    static void SetUpTestSuite() {
        cache_root_ = new vyx_test_support::TempDir("vyx_codegen_package");
        const char* old = std::getenv("VYX_KERNEL_CACHE");
        // The old value is copied at once because the pointer getenv returns may no longer be
        // valid after setenv changes the same variable. nullptr records that the variable was
        // unset.
        saved_cache_ = old ? new std::string(old) : nullptr;
        ::setenv("VYX_KERNEL_CACHE", (*cache_root_ / "kernels").c_str(), 1);
    }
    // Puts the environment back as it was before the suite, restoring the saved value or unsetting
    // the variable, and only then frees the directory object and the saved copy.
    static void TearDownTestSuite() {
        if (saved_cache_ != nullptr) {
            ::setenv("VYX_KERNEL_CACHE", saved_cache_->c_str(), 1);
        } else {
            ::unsetenv("VYX_KERNEL_CACHE");
        }
        delete cache_root_;
        delete saved_cache_;
    }

    static std::expected<Application, PackageBuildError> build(std::span<const TileProgram> programs,
                                                               std::span<const TileProgramData> data = {},
                                                               const fs::path& source = runtime_source) {
        return build_tile_program_package(programs, data, vyx_elf::Toolchain::from_sdk(sdk_dir), source);
    }

    // The probe's application, built once for the suite.
    static const Application& probe() {
        // A function-local static, so the 1472-program build runs at most once per process, in
        // whichever test calls probe first. A failed build is recorded as a failure of that test
        // and leaves the optional empty.
        static const std::optional<Application> application = [] {
            auto built = build(test::probe_programs());
            EXPECT_TRUE(built) << built.error().message();
            return built ? std::optional<Application>(std::move(*built)) : std::nullopt;
        }();
        // Later callers get an exception, which Google Test reports as a failure of that test,
        // instead of reading an empty optional.
        if (!application) {
            throw std::runtime_error("the probe package did not build");
        }
        return *application;
    }

    static fs::path cache_root() { return cache_root_->path(); }

private:
    static inline vyx_test_support::TempDir* cache_root_ = nullptr;
    static inline std::string* saved_cache_ = nullptr;
};

// Keeps the debug regions whose name matches exactly, in their original order; tests compare
// positions in the result with positions in the tile segments.
std::vector<DebugRegion> regions_named(const Application& application, std::string_view name) {
    std::vector<DebugRegion> regions;
    std::ranges::copy_if(application.debug_regions, std::back_inserter(regions),
                         [&](const DebugRegion& region) { return region.name == name; });
    return regions;
}

// A missing name is recorded as a test failure and yields 0, so the caller goes on instead of
// dereferencing the end iterator.
std::uint32_t symbol_address(const Application& application, std::string_view name) {
    auto found = std::ranges::find(application.debug_symbols, name, &vyx_package::DebugSymbol::name);
    EXPECT_NE(found, application.debug_symbols.end()) << name;
    return found == application.debug_symbols.end() ? 0 : found->address;
}

TEST_F(PackageBuildTest, ProbeTilesInPhysicalOrderWithStubRuntimeCodeAndState) {
    const Application& application = probe();
    ASSERT_TRUE(vyx_package::validate(application));
    // One image per K7M0 tile: probe_programs defaults to k7m0_tile_count programs, one for each
    // logical tile.
    ASSERT_EQ(application.tiles.size(), 1472u);

    // The runtime entry 0x4C018 lies right after the 8-byte stub at 0x4C010, and that stub, not
    // the runtime entry, is the entry point each tile is given.
    const std::uint32_t entry = symbol_address(application, "vyx_stack_static_start");
    EXPECT_EQ(entry, 0x4C018u);
    const std::vector<DebugRegion> runtime = regions_named(application, "linked executable");
    ASSERT_FALSE(runtime.empty());
    const std::vector<DebugRegion> code = regions_named(application, "generated tile program");
    ASSERT_EQ(code.size(), 1472u);
    const std::uint32_t code_address = code.front().address;

    // Every tile must start with this same 8-byte stub and end with this same state segment. The
    // state's memory size 0x6E0 exceeds its four bytes of data. Code carries flags 5; the state,
    // like tile data later, carries flags 3.
    const Segment stub{.address = 0x4C010, .memory_size = 8, .data = {0x18, 0xC0, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}, .flags = 5};
    const Segment state{.address = 0x58000, .memory_size = 0x6E0, .data = {0, 0, 0, 0}, .flags = 3};
    for (std::uint32_t index = 0; index < application.tiles.size(); ++index) {
        const vyx_package::TileImage& tile = application.tiles[index];
        SCOPED_TRACE(index);
        ASSERT_EQ(tile.physical_tile, index);
        EXPECT_EQ(tile.entry_point, 0x4C010u);
        EXPECT_EQ(tile.command_address, 0u);
        EXPECT_EQ(tile.diagnostic_address, 0x58000u);
        // Layout of each tile: the stub, one segment per runtime region in region order, the
        // generated code, then the state.
        ASSERT_EQ(tile.segments.size(), runtime.size() + 3);
        EXPECT_EQ(tile.segments.front(), stub);
        for (std::size_t i = 0; i < runtime.size(); ++i) {
            EXPECT_EQ(tile.segments[1 + i].address, runtime[i].address);
            EXPECT_EQ(tile.segments[1 + i].memory_size, runtime[i].size);
            // Runtime bytes are compared with tile 0's, so every tile must hold byte-identical
            // runtime code at the same addresses.
            EXPECT_EQ(tile.segments[1 + i].data, application.tiles.front().segments[1 + i].data);
            EXPECT_EQ(tile.segments[1 + i].flags, 5u);
        }
        const Segment& generated = tile.segments[runtime.size() + 1];
        EXPECT_EQ(generated.address, code_address);
        EXPECT_EQ(generated.flags, 5u);
        EXPECT_EQ(generated.data, application.tiles.front().segments[runtime.size() + 1].data);
        EXPECT_EQ(tile.segments.back(), state);
        // HasFailure covers the whole test, so the loop stops at the first bad tile instead of
        // repeating the same failure up to 1472 times.
        if (testing::Test::HasFailure()) {
            break;
        }
    }
}

TEST_F(PackageBuildTest, ProbeCodeCallsStallmarkAndCompletesAtTheSharedAddress) {
    const Application& application = probe();
    const std::vector<DebugRegion> runtime = regions_named(application, "linked executable");
    const std::vector<DebugRegion> code = regions_named(application, "generated tile program");
    // The code block follows the runtime; every tile's code is at one address.
    std::uint32_t runtime_end = 0;
    // The runtime end is the highest address + size over its regions. The code block must start at
    // or after it, below 0x80000, and word-aligned.
    for (const DebugRegion& region : runtime) {
        runtime_end = std::max(runtime_end, region.address + region.size);
    }
    const std::uint32_t code_address = code.front().address;
    EXPECT_GE(code_address, runtime_end);
    EXPECT_LT(code_address, 0x80000u);
    EXPECT_EQ(code_address % 4, 0u);

    // The emitted code is that of the probe's program at the code address
    // with the linked routine addresses.
    SymbolMap symbols;
    for (const vyx_package::DebugSymbol& symbol : application.debug_symbols) {
        symbols.emplace(symbol.name, symbol.address);
    }
    // Re-emits logical tile 0's program with the application's own linked symbols at the code
    // address. The bytes must equal tile 0's generated segment, so the package emitted exactly
    // this program against the linked addresses.
    auto expected = emit(test::compute_program(0), symbols, {}, {.code_address = code_address});
    ASSERT_TRUE(expected) << expected.error().message();
    EXPECT_EQ(application.tiles.front().segments[runtime.size() + 1].data, expected->bytes);
    // The call word to vyx_stack_static_stallmark's linked address, as the exchange encoder builds
    // it, must appear among the emitted words.
    const std::uint32_t call_stallmark =
        *vyx_exchange::encode_call_m_immediate(10, symbol_address(application, "vyx_stack_static_stallmark"));
    const std::vector<std::uint32_t> words = test::words_of(expected->bytes);
    EXPECT_NE(std::ranges::find(words, call_stallmark), words.end());

    // Regions: the runtime for all tiles first, then one per tile in logical order.
    ASSERT_EQ(application.debug_regions.size(), runtime.size() + 1472);
    const auto topology = vyx_exchange::Topology::k7m0();
    for (std::size_t i = 0; i < runtime.size(); ++i) {
        EXPECT_EQ(application.debug_regions[i].physical_tile, DebugRegion::kAllTiles);
    }
    // Region runtime.size() + logical describes logical tile `logical`, labelled with its physical
    // number through the K7M0 topology. Each has the same address and size as the emitted code.
    for (std::uint16_t logical = 0; logical < 1472; ++logical) {
        const DebugRegion& region = application.debug_regions[runtime.size() + logical];
        ASSERT_EQ(region, (DebugRegion{topology.logical_to_physical()[logical], code_address,
                                       static_cast<std::uint32_t>(expected->bytes.size()), "generated tile program"}));
    }
}

TEST_F(PackageBuildTest, ProbeDebugSymbolsAndCompletionBinding) {
    const Application& application = probe();
    EXPECT_TRUE(std::ranges::is_sorted(application.debug_symbols, {}, &vyx_package::DebugSymbol::address));
    std::vector<std::string> names;
    for (const vyx_package::DebugSymbol& symbol : application.debug_symbols) {
        names.push_back(symbol.name);
    }
    // The runtime's routines, the required ones among them; the per-tile
    // absolute values lie outside the runtime.
    for (const char* routine : {"vyx_stack_static_start", "vyx_stack_static_complete",
                                "vyx_stack_static_worker_barrier", "vyx_stack_static_stallmark"}) {
        EXPECT_NE(std::ranges::find(names, routine), names.end()) << routine;
    }
    // Only the keys of this map matter: they are the per-tile externals, and none may appear as a
    // debug symbol. The zero arguments are just valid inputs.
    const RuntimeSymbols externals = *runtime_symbols(0, 0, 0);
    for (const auto& [external, value] : externals) {
        EXPECT_EQ(std::ranges::find(names, external), names.end()) << external;
    }

    // The single output reads four bytes from tile 0 at 0x58000, which is both the start of the
    // state segment and each tile's diagnostic address, at file offset 0.
    ASSERT_EQ(application.outputs.size(), 1u);
    EXPECT_EQ(application.outputs.front(),
              (vyx_package::Binding{.name = "completion",
                                    .dtype = "u32",
                                    .shape = {1},
                                    .slices = {{.tile = 0, .tile_address = 0x58000, .file_offset = 0, .size = 4}}}));
    EXPECT_EQ(application.compiler_version, "0.1.0");
    EXPECT_TRUE(application.inputs.empty());
}

TEST_F(PackageBuildTest, SecondBuildReusesTheCachedRuntime) {
    // Calling probe first guarantees one build has already filled the suite's kernel cache,
    // whatever order the tests run in.
    const Application& first = probe();
    vyx_support::log::CapturingSink sink;
    // Kept in an optional so the result outlives the scope in which the capturing sink is
    // installed.
    std::optional<std::expected<Application, PackageBuildError>> second;
    {
        vyx_support::log::ScopedSink scoped(sink, vyx_support::log::Level::Debug);
        second = build(test::probe_programs());
    }
    ASSERT_TRUE(*second) << (*second).error().message();
    EXPECT_EQ(**second, first);
    auto count = [&](std::string_view message) {
        return std::ranges::count(sink.events, message, &vyx_support::log::Event::message);
    };
    EXPECT_EQ(count("compiling kernel"), 0);
    // Exactly one cache hit and no compilation: the second build reuses the cached kernel and
    // still yields an Application equal to the first.
    EXPECT_EQ(count("using cached kernel artifact"), 1);
}

TEST_F(PackageBuildTest, InputsAreCheckedBeforeAnythingIsCompiled) {
    auto short_list = test::probe_programs(1471);
    auto out_of_order = test::probe_programs();
    out_of_order[1].tile = 0;
    const auto programs = test::probe_programs();
    struct Case {
        const char* name;
        std::span<const TileProgram> programs;
        std::vector<TileProgramData> data;
        std::string message;
    };
    const std::string coverage = "invalid package build: finalized tile programs must cover every K7M0 logical tile in order";
    const std::string bad_data = "invalid package build: tile-program data has an invalid tile or empty payload";
    const Case cases[] = {
        {"1471 programs", short_list, {}, coverage},
        {"second program for tile 0", out_of_order, {}, coverage},
        {"data for tile 1472", programs, {{.data = {1}, .address = 0x90000, .tile = 1472}}, bad_data},
        {"empty data", programs, {{.data = {}, .address = 0x90000, .tile = 3}}, bad_data},
    };
    // An SDK that does not exist: any compilation would fail as Elf.
    const vyx_elf::Toolchain missing = vyx_elf::Toolchain::from_sdk(cache_root() / "no-sdk");
    // Each case must fail with its validation message and no cause. Since reaching compilation
    // with the missing SDK fails as Elf, this shows the inputs were checked first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build_tile_program_package(c.programs, c.data, missing, runtime_source);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), c.message);
        EXPECT_EQ(built.error().cause(), nullptr);
    }
    // With valid programs the same missing SDK does give an Elf error, so the toolchain really
    // would fail if the cases above reached it.
    auto compiled = build_tile_program_package(programs, {}, missing, runtime_source);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().kind(), PackageBuildError::Kind::Elf);
}

TEST_F(PackageBuildTest, TileDataRangesAreMergedAndLoadedOnTheirTiles) {
    // The ranges 0x90000..0x90010, 0x90008..0x90018 and 0x90010..0x90020 would overlap on one
    // tile. Each sits on its own tile, so the build accepts them.
    const std::vector<TileProgramData> data = {
        {.data = std::vector<std::uint8_t>(0x10, 0xAA), .address = 0x90008, .tile = 1},
        {.data = std::vector<std::uint8_t>(0x10, 0xBB), .address = 0x90000, .tile = 0},
        {.data = std::vector<std::uint8_t>(0x10, 0xCC), .address = 0x90010, .tile = 2},
    };
    auto built = build(test::probe_programs(), data);
    ASSERT_TRUE(built) << built.error().message();
    const auto topology = vyx_exchange::Topology::k7m0();
    for (const TileProgramData& record : data) {
        // record.tile is logical, while tiles are indexed by physical number, hence the topology
        // lookup.
        const auto& tile = built->tiles[*topology.physical(record.tile)];
        auto found = std::ranges::find(tile.segments, record.address, &Segment::address);
        ASSERT_NE(found, tile.segments.end());
        EXPECT_EQ(*found, (Segment{.address = record.address, .memory_size = 0x10, .data = record.data, .flags = 3}));
        // Extra data comes just before the generated code.
        EXPECT_EQ(found + 3, tile.segments.end());
    }
}

TEST_F(PackageBuildTest, MemoryMapConflictsAreInvalidWithoutCause) {
    auto with_rows = test::probe_programs();
    // Tile 5 gets a two-word row at 0x90000 (0x90000..0x90008) and tile 9 a one-word row at the
    // same address; exchange_step marks rows of two or more words active.
    with_rows[5].steps.push_back(test::exchange_step(0x90000, {1, 0x43A00000}));
    with_rows[9].steps.push_back(test::exchange_step(0x90000, {0x43A00000}));
    auto overlapping_rows = with_rows;
    // Tile 7's row at 0x90004..0x90008 lies inside the shared 0x90000..0x90008 reservation but
    // starts elsewhere, which the map rejects.
    overlapping_rows[7].steps.push_back(test::exchange_step(0x90004, {0x43A00000}));
    struct Case {
        const char* name;
        std::span<const TileProgram> programs;
        std::vector<TileProgramData> data;
        std::string message;
    };
    const Case cases[] = {
        {"data in the host exchange aperture", with_rows, {{.data = std::vector<std::uint8_t>(0x10, 1), .address = 0x50000, .tile = 0}},
         "tile-memory region tile-program data at 0x50000..0x50010 overlaps another allocation"},
        {"data over an exchange row", with_rows, {{.data = {1, 2, 3, 4}, .address = 0x90004, .tile = 0}},
         "tile-memory region exchange rows at 0x90000..0x90008 overlaps another allocation"},
        {"rows overlapping at different starts", overlapping_rows, {},
         "tile-memory region exchange rows at 0x90004..0x90008 overlaps another allocation"},
        {"data range past the address space", with_rows, {{.data = {1, 2}, .address = 0xFFFFFFFF, .tile = 0}},
         "tile data range overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build(c.programs, c.data);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), "invalid package build: " + c.message);
        EXPECT_EQ(built.error().cause(), nullptr);
    }
    // Rows of different tiles at one address share a reservation.
    auto built = build(with_rows);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(regions_named(*built, "exchange row").size(), 2u);
}

TEST_F(PackageBuildTest, RuntimeWithoutARequiredSymbolFailsInTheLayoutLink) {
    std::ifstream in(runtime_source);
    const std::string source((std::istreambuf_iterator<char>(in)), {});
    for (const std::string symbol : {"vyx_stack_static_start", "vyx_stack_static_complete",
                                     "vyx_stack_static_worker_barrier", "vyx_stack_static_stallmark"}) {
        SCOPED_TRACE(symbol);
        // Renaming every mention leaves the runtime well-formed but without the symbol.
        std::string renamed = source;
        // Only occurrences followed by a newline, colon or comma are renamed, so longer names that
        // merely start with the symbol are left alone. Each search resumes at the replaced text,
        // which now continues with _gone and no longer matches.
        for (std::size_t at = renamed.find(symbol + "\n"); at != std::string::npos; at = renamed.find(symbol + "\n", at)) {
            renamed.replace(at, symbol.size(), symbol + "_gone");
        }
        for (std::size_t at = renamed.find(symbol + ":"); at != std::string::npos; at = renamed.find(symbol + ":", at)) {
            renamed.replace(at, symbol.size(), symbol + "_gone");
        }
        for (std::size_t at = renamed.find(symbol + ","); at != std::string::npos; at = renamed.find(symbol + ",", at)) {
            renamed.replace(at, symbol.size(), symbol + "_gone");
        }
        const fs::path path = cache_root() / (symbol + ".S");
        std::ofstream(path) << renamed;
        auto built = build(test::probe_programs(), {}, path);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind(), PackageBuildError::Kind::Elf);
        // The Elf error keeps the linker's message as its cause and repeats it after the ELF
        // processing failed prefix.
        EXPECT_EQ(built.error().message(), "ELF processing failed: link error: missing retained symbol " + symbol);
        ASSERT_NE(built.error().cause(), nullptr);
        EXPECT_EQ(built.error().cause()->message(), "link error: missing retained symbol " + symbol);
    }
}

TEST_F(PackageBuildTest, UnreadableRuntimeSourceIsAToolchainError) {
    // A runtime source that does not exist is reported as an Elf error, not as Io.
    auto built = build(test::probe_programs(), {}, cache_root() / "absent.S");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), PackageBuildError::Kind::Elf);
}

}  // namespace
}  // namespace vyx_codegen
