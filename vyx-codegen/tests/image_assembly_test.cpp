// One tile's image around its own runtime link, the walks over program steps,
// and the debug maps.
#include <gtest/gtest.h>

#include <optional>

#include "package_support.hpp"

namespace vyx_codegen {
namespace {

using vyx_package::Application;
using vyx_package::DebugRegion;
using vyx_package::DebugSymbol;
using vyx_package::Segment;
using vyx_package::TileImage;

// Placement address of the generated program in every test here. The Failures table swaps it for a
// value the runtime entry cannot load.
constexpr std::uint32_t code_address = 0x4C040;

// Fixture holding a parsed runtime object and a link session over it, plus the plan, retained
// names and generated program that context() and build_tile read.
class BuildTileTest : public ::testing::Test {
protected:
    // The object must be in objects_ before the link session is built from that vector. A failed
    // parse is a fatal failure in SetUp, so the test body is skipped.
    void SetUp() override {
        auto parsed = vyx_elf::ElfObject::parse(test::runtime_object());
        ASSERT_TRUE(parsed);
        objects_.push_back(std::move(*parsed));
        links_.emplace(objects_);
    }

    // Returns a new context on every call, pointing at the fixture's link session, plan and
    // retained names. Failures copies it and overrides single fields.
    TileBuildContext context() {
        return TileBuildContext{.links = *links_,
                                .kernel_plan = plan_,
                                .retained_runtime = retained_,
                                .code_address = code_address,
                                .host_staging_address = 0};
    }

    std::vector<vyx_elf::ElfObject> objects_;
    // Optional so the session can be constructed in SetUp, after parsing, rather than when the
    // fixture is built.
    std::optional<vyx_elf::LinkSession> links_;
    KernelBuildPlan plan_;
    // Runtime names the link must keep. Replacing them with an unknown name produces the
    // missing-retained-symbol link error.
    std::vector<std::string> retained_{"k", "vyx_stack_static_complete", "vyx_stack_static_worker_barrier"};
    // A two-word, 8-byte program, so the expected code segment is 8 bytes long.
    GeneratedProgram generated_{.bytes = vyx_elf::fixtures::words({0x11111111, 0x22222222}), .exchange_rows = {}};
};

// The runtime fixture with its entry loading the code address.
Segment runtime_segment() {
    // Five words (20 bytes) placed straight after the 8-byte stub at 0x4C010, so it ends at
    // 0x4C02C, below the code address.
    return Segment{.address = 0x4C018,
                   .memory_size = 20,
                   .data = vyx_elf::fixtures::words({0x1914C040, 0x43100000, 0, 0x43700000, 0x43A00000}),
                   .flags = 5};
}

// The expected order is stub at the entry point, then runtime, then generated code, then a state
// segment at the diagnostic address. The state segment has flags 3 instead of 5, and its memory
// size 0x6E0 exceeds its 4 bytes of data. The first argument becomes physical_tile, and
// command_address stays 0.
TEST_F(BuildTileTest, StubRuntimeCodeAndStateInOrder) {
    auto tile = build_tile(7, 3, generated_, {}, context());
    ASSERT_TRUE(tile) << tile.error().message();
    const TileImage expected{
        .physical_tile = 7,
        .entry_point = 0x4C010,
        .command_address = 0,
        .diagnostic_address = 0x58000,
        .segments = {
            {.address = 0x4C010, .memory_size = 8, .data = {0x18, 0xC0, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}, .flags = 5},
            runtime_segment(),
            {.address = code_address, .memory_size = 8, .data = generated_.bytes, .flags = 5},
            {.address = 0x58000, .memory_size = 0x6E0, .data = {0, 0, 0, 0}, .flags = 3},
        }};
    EXPECT_EQ(*tile, expected);
}

// Rows are given out of address order and come back sorted as segments 2 to 4, stored
// little-endian (0xAABBCCDD becomes DD CC BB AA). An empty row still gets a zero-size segment.
// Host segments follow unchanged, then code and state, for 8 segments in all.
TEST_F(BuildTileTest, ExchangeRowsInAddressOrderThenHostSegments) {
    generated_.exchange_rows = {{0x90100, {0xAABBCCDD}}, {0x90000, {1, 2}}, {0x90200, {}}};
    const std::vector<Segment> host = {{.address = 0xA0000, .memory_size = 2, .data = {9, 9}, .flags = 3}};
    auto tile = build_tile(0, 0, generated_, host, context());
    ASSERT_TRUE(tile) << tile.error().message();
    ASSERT_EQ(tile->segments.size(), 8u);
    EXPECT_EQ(tile->segments[2], (Segment{.address = 0x90000, .memory_size = 8, .data = {1, 0, 0, 0, 2, 0, 0, 0}, .flags = 5}));
    EXPECT_EQ(tile->segments[3], (Segment{.address = 0x90100, .memory_size = 4, .data = {0xDD, 0xCC, 0xBB, 0xAA}, .flags = 5}));
    EXPECT_EQ(tile->segments[4], (Segment{.address = 0x90200, .memory_size = 0, .data = {}, .flags = 5}));
    EXPECT_EQ(tile->segments[5], host[0]);
    EXPECT_EQ(tile->segments[6].address, code_address);
    EXPECT_EQ(tile->segments[7].address, 0x58000u);
}

// Each case changes one input and expects build_tile to fail. An empty message means only the
// error kind is compared, not its text.
TEST_F(BuildTileTest, Failures) {
    struct Case {
        const char* name;
        std::uint32_t logical;
        std::vector<std::string> retained;
        std::vector<PlacedExchangeRow> rows;
        std::uint32_t code_address;
        std::string message;
    };
    const Case cases[] = {
        {"two rows at one address", 0, retained_, {{0x90000, {1}}, {0x90000, {2}}}, code_address,
         "invalid package build: duplicate exchange-row address in one tile program"},
        {"tile values overflow", 0x20000000, retained_, {}, code_address, "invalid package build: tile index overflow"},
        {"missing retained symbol", 0, {"absent"}, {}, code_address,
         "ELF processing failed: link error: missing retained symbol absent"},
        // The entry loads the code address with setzi: 0x100000 does not fit.
        {"relocated external out of range", 0, retained_, {}, 0x100000, ""},
    };
    // Each iteration reassigns generated_.exchange_rows and starts from a fresh context, so cases
    // do not carry over. ASSERT_FALSE ends the loop at the first case that builds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        generated_.exchange_rows = c.rows;
        TileBuildContext shared = context();
        shared.retained_runtime = c.retained;
        shared.code_address = c.code_address;
        auto tile = build_tile(0, c.logical, generated_, {}, shared);
        ASSERT_FALSE(tile);
        if (!c.message.empty()) {
            EXPECT_EQ(tile.error().message(), c.message);
        } else {
            EXPECT_EQ(tile.error().kind(), PackageBuildError::Kind::Elf);
        }
    }
}

// Symbols are appended after existing entries, walking into repeat bodies in order and skipping
// exchange steps. Duplicates are kept, so "a" appears twice.
TEST(CollectComputeSymbols, DepthFirstWithDuplicates) {
    auto compute = [](std::string symbol) { return test::compute_program(0, std::move(symbol)).steps.front(); };
    const std::vector<TileStep> steps = {
        compute("a"),
        TileStep{RepeatStep{.count = 2, .body = {compute("b"), test::exchange_step(0x90000, {0x43A00000})}}},
        compute("a")};
    std::vector<std::string> symbols{"first"};
    collect_compute_symbols(symbols, steps);
    EXPECT_EQ(symbols, (std::vector<std::string>{"first", "a", "b", "a"}));
}

// The map holds start-to-end addresses, with end = start + 4 bytes per word. The four-word row at
// 0x90000 gives 0x90010, but the eight-word row in the repeat gives 0x90020, and the larger end is
// kept. Entries already present stay, and the repeated 0x90100 row changes nothing.
TEST(CollectExchangeRows, LargerEndWinsForASharedStart) {
    const std::vector<TileStep> steps = {
        test::exchange_step(0x90000, {1, 2, 3, 0x43A00000}),
        TileStep{RepeatStep{.count = 2, .body = {test::exchange_step(0x90000, std::vector<std::uint32_t>(8, 0))}}},
        test::exchange_step(0x90100, {0x43A00000}),
        test::exchange_step(0x90100, {0x43A00000}),
    };
    std::map<std::uint32_t, std::uint32_t> rows{{0x80000, 0x80004}};
    ASSERT_TRUE(collect_exchange_rows(rows, steps));
    EXPECT_EQ(rows, (std::map<std::uint32_t, std::uint32_t>{{0x80000, 0x80004}, {0x90000, 0x90020}, {0x90100, 0x90104}}));
}

// The second row would end at 0xFFFFFFFC + 8, past 2^32, so collection fails. The entry added for
// the first step is not rolled back.
TEST(CollectExchangeRows, RangeOverflowKeepsEarlierEntries) {
    const std::vector<TileStep> steps = {test::exchange_step(0x90000, {0x43A00000}),
                                         test::exchange_step(0xFFFFFFFC, {1, 0x43A00000})};
    std::map<std::uint32_t, std::uint32_t> rows;
    auto collected = collect_exchange_rows(rows, steps);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message(), "invalid package build: exchange row range overflow");
    EXPECT_EQ(rows, (std::map<std::uint32_t, std::uint32_t>{{0x90000, 0x90004}}));
}

// Each linked segment becomes one region covering [address, address + size). A symbol survives
// only inside some region: 0x4C017 is one byte before the first, 0x5C040 is the second's end, and
// 0x58000 falls in the gap after 0x4C118. Kept symbols and the existing entry come out in address
// order.
TEST(AddLinkedDebugMap, RegionsForEverySegmentAndSymbolsInsideThem) {
    vyx_elf::LinkedImage linked;
    linked.segments = {{.offset = 0, .size = 0x100, .address = 0x4C018}, {.offset = 0x100, .size = 0x40, .address = 0x5C000}};
    linked.symbols = {{"at_first_byte", 0x4C018}, {"before", 0x4C017},     {"inner", 0x5C010},
                      {"last_byte", 0x5C03F},     {"past_end", 0x5C040},   {"absolute", 0x58000},
                      {"second_start", 0x5C000}};
    Application application;
    application.debug_symbols = {{"earlier", 0x5C004}};
    ASSERT_TRUE(add_linked_debug_map(application, linked));
    EXPECT_EQ(application.debug_regions,
              (std::vector<DebugRegion>{{DebugRegion::kAllTiles, 0x4C018, 0x100, "linked executable"},
                                        {DebugRegion::kAllTiles, 0x5C000, 0x40, "linked executable"}}));
    EXPECT_EQ(application.debug_symbols,
              (std::vector<DebugSymbol>{{"at_first_byte", 0x4C018},
                                        {"second_start", 0x5C000},
                                        {"earlier", 0x5C004},
                                        {"inner", 0x5C010},
                                        {"last_byte", 0x5C03F}}));
}

// A segment size of 2^32 cannot be expressed as a 32-bit region size, so the error kind is
// Integer.
TEST(AddLinkedDebugMap, SegmentSizeBeyondU32) {
    vyx_elf::LinkedImage linked;
    linked.segments = {{.offset = 0, .size = 0x1'0000'0000, .address = 0x4C018}};
    Application application;
    auto added = add_linked_debug_map(application, linked);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), PackageBuildError::Kind::Integer);
}

// Regions carry the given tile (64). The code region uses the byte count, each row gets 4 bytes
// per word, and the empty row at 0x90100 gets no region.
TEST(AddGeneratedDebugMap, CodeAndRowsWithWords) {
    Application application;
    const GeneratedProgram generated{.bytes = {1, 2, 3, 4}, .exchange_rows = {{0x90000, {1, 2}}, {0x90100, {}}, {0x90200, {3}}}};
    ASSERT_TRUE(add_generated_debug_map(application, 64, 0x4C040, generated));
    EXPECT_EQ(application.debug_regions, (std::vector<DebugRegion>{{64, 0x4C040, 4, "generated tile program"},
                                                                   {64, 0x90000, 8, "exchange row"},
                                                                   {64, 0x90200, 4, "exchange row"}}));

    // An empty program adds no regions at all, not even a zero-size code region.
    Application empty;
    ASSERT_TRUE(add_generated_debug_map(empty, 64, 0x4C040, GeneratedProgram{}));
    EXPECT_TRUE(empty.debug_regions.empty());
}

}  // namespace
}  // namespace vyx_codegen
