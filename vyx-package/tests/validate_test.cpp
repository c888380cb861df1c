/*
 * Table-driven tests of validate. Each Case builds an Application, runs validate, and expects
 * success when `error` is empty, otherwise that exact Invalid text after the shared prefix.
 * Builders start from one_tile or from with_call, which adds a 64-byte host page and one call, and
 * change a few fields so a case aims at one rule. Many cases combine two faults to fix which rule
 * is reported first, since validate stops at the first failure. The last test shows that fields no
 * rule reads may hold any value and that validate leaves its input unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vyx_package.hpp"

namespace {

using namespace vyx_package;

// Used to push 64-bit offsets and sizes to where an unchecked sum would wrap.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
    // data_size bytes of 0xAB let a case make the data longer than memory_size without listing the
    // bytes.
    return Segment{.address = address, .memory_size = memory_size, .data = Bytes(data_size, 0xAB), .flags = 5};
}

// One tile numbered 0 with no segments and every other list empty: the
// smallest valid application.
Application one_tile() {
    Application application;
    application.tiles.push_back(TileImage{.physical_tile = 0});
    return application;
}

// One tile and a host protocol with page 0 (64 bytes) holding the command
// word and a call "c" reading `inputs` 8-byte slices of page 0 in one batch.
Application with_call(std::uint32_t inputs = 3) {
    Application application = one_tile();
    HostExchange& exchange = application.host_exchange;
    exchange.pages = {HostPage{.index = 0, .size = 64}};
    exchange.attach_order = {0};
    // A single end equal to `inputs` puts every slice in one batch, which meets the rule that the
    // last end equals the slice count.
    HostCall call{.name = "c", .invocations = 1, .input_batch_ends = {inputs}};
    for (std::uint32_t i = 0; i < inputs; ++i) {
        // Slices begin at offset 8, after the 4-byte command word at offset 0, and sit back to
        // back. With 3 inputs they cover bytes 8 to 32 of the page.
        call.inputs.push_back(HostSlice{.page = 0, .page_offset = 8 + 8 * i, .size = 8});
    }
    if (inputs == 0) {
        // With no slices, the end 0 would fail for not rising above the starting 0, so the list is
        // emptied instead.
        call.input_batch_ends.clear();
    }
    exchange.calls.push_back(call);
    return application;
}

// at() throws if the call list is empty instead of reading past it.
HostCall& only_call(Application& application) { return application.host_exchange.calls.at(0); }

struct Case {
    std::string name;
    std::function<Application()> build;
    std::string error;  // the text of the expected Invalid error; empty when valid
};

void expect_case(const Case& test) {
    SCOPED_TRACE(test.name);
    const Application application = test.build();
    const auto result = validate(application);
    if (test.error.empty()) {
        // The message is streamed only when the check fails, and shows which rule fired.
        EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
        // ASSERT stops the case so error() is never read from a successful result.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "invalid package: " + test.error);
    }
}

TEST(Validate, TilesAndConfigurationWrites) {
    const std::vector<Case> cases = {
        {"default application", [] { return Application{}; }, "application has no tiles"},
        {"one empty tile", one_tile, ""},
        {"aligned distinct writes",
         [] {
             Application a = one_tile();
             // Writes may come in any order because offsets are sorted. 0xFFFFFFFC is the top
             // 4-aligned 32-bit offset.
             a.device_config_writes = {{.offset = 8, .value = 1}, {.offset = 0, .value = 2}, {.offset = 0xFFFFFFFC}};
             return a;
         },
         ""},
        {"unaligned write",
         [] {
             Application a = one_tile();
             a.device_config_writes = {{.offset = 2}};
             return a;
         },
         "unaligned or duplicate device configuration write"},
        {"duplicate write",
         [] {
             Application a = one_tile();
             // The values match too, but the duplicate is found by offset alone.
             a.device_config_writes = {{.offset = 8, .value = 1}, {.offset = 4}, {.offset = 8, .value = 1}};
             return a;
         },
         "unaligned or duplicate device configuration write"},
        {"writes are checked before tiles",
         [] {
             Application a = one_tile();
             // The copied tile is a duplicate that check_tiles would report, but the write rule
             // runs earlier.
             a.tiles.push_back(a.tiles[0]);
             a.device_config_writes = {{.offset = 1}};
             return a;
         },
         "unaligned or duplicate device configuration write"},
        {"identical duplicate tile",
         [] {
             Application a;
             // Numbers 5, 0, 5: the repeat of 5 is at position 2.
             a.tiles = {TileImage{.physical_tile = 5}, TileImage{.physical_tile = 0}, TileImage{.physical_tile = 5}};
             return a;
         },
         "duplicate physical tile 5"},
        {"first duplicate in list order is reported",
         [] {
             Application a;
             a.tiles = {TileImage{.physical_tile = 9}, TileImage{.physical_tile = 2}, TileImage{.physical_tile = 2},
                        TileImage{.physical_tile = 9}};
             return a;
         },
         "duplicate physical tile 2"},
        {"a bad segment on an earlier tile comes before a later duplicate",
         [] {
             Application a;
             // Tile 3 at position 1 has data longer than its memory and is checked before the
             // repeat of 1 at position 2 is reached.
             a.tiles = {TileImage{.physical_tile = 1},
                        TileImage{.physical_tile = 3, .segments = {segment(0x4C000, 4, 5)}},
                        TileImage{.physical_tile = 1}};
             return a;
         },
         "invalid segment on tile 3: address=0x4c000 end=0x4c004 memory_size=4 data_size=5"},
        {"a duplicate comes before its own segments",
         [] {
             Application a;
             // The segment at address 0 is outside tile memory, but the tile is a duplicate and is
             // rejected before its segments are checked.
             a.tiles = {TileImage{.physical_tile = 5}, TileImage{.physical_tile = 5, .segments = {segment(0, 1)}}};
             return a;
         },
         "duplicate physical tile 5"},
    };
    for (const Case& test : cases) {
        expect_case(test);
    }
}

TEST(Validate, Segments) {
    auto tile0 = [](std::vector<Segment> segments) {
        return [segments] {
            Application a = one_tile();
            a.tiles[0].segments = segments;
            return a;
        };
    };
    const std::vector<Case> cases = {
        {"whole tile memory", tile0({segment(0x4C000, 0x9C000, 0x9C000)}), ""},
        {"one byte past tile memory", tile0({segment(0x4C000, 638977)}),
         "invalid segment on tile 0: address=0x4c000 end=0xe8001 memory_size=638977 data_size=0"},
        {"below tile memory", tile0({segment(0x4BFFF, 1)}),
         "invalid segment on tile 0: address=0x4bfff end=0x4c000 memory_size=1 data_size=0"},
        {"zero-sized at the window's end", tile0({segment(0xE8000, 0)}), ""},
        {"zero-sized past the window", tile0({segment(0xE8001, 0)}),
         "invalid segment on tile 0: address=0xe8001 end=0xe8001 memory_size=0 data_size=0"},
        {"data longer than memory", tile0({segment(0x4C000, 4, 5)}),
         "invalid segment on tile 0: address=0x4c000 end=0x4c004 memory_size=4 data_size=5"},
        {"data on a zero-sized segment", tile0({segment(0x4C000, 0, 1)}),
         "invalid segment on tile 0: address=0x4c000 end=0x4c000 memory_size=0 data_size=1"},
        {"end past 32 bits", tile0({segment(0xFFFFFFF0, 0x10)}), "segment address overflow"},
        {"end at 32 bits is not an overflow", tile0({segment(0xFFFFFFF0, 0xF)}),
         "invalid segment on tile 0: address=0xfffffff0 end=0xffffffff memory_size=15 data_size=0"},
        {"overflow is reported for the segment where it occurs",
         tile0({segment(0x4C000, 0x10), segment(0x4C000, 0x10), segment(0xFFFFFFFF, 0xFFFFFFFF)}),
         "segment address overflow"},
        {"touching segments", tile0({segment(0x4C000, 0x10, 0x10), segment(0x4C010, 0x10, 3)}), ""},
        {"overlapping segments", tile0({segment(0x4C000, 0x11), segment(0x4C010, 0x10)}),
         "overlapping segments on tile 0: 0x4c000..0x4c011 and 0x4c010..0x4c020"},
        {"overlap found in address order",
         tile0({segment(0x4C100, 0x10), segment(0x4C010, 0x10), segment(0x4C000, 0x11)}),
         "overlapping segments on tile 0: 0x4c000..0x4c011 and 0x4c010..0x4c020"},
        {"same address ordered by end", tile0({segment(0x4C000, 0x10), segment(0x4C000, 0x8)}),
         "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c010"},
        {"segment inside another", tile0({segment(0x4C000, 0x100), segment(0x4C010, 0x10), segment(0x4C200, 4)}),
         "overlapping segments on tile 0: 0x4c000..0x4c100 and 0x4c010..0x4c020"},
        {"zero-sized segment inside another", tile0({segment(0x4C000, 0x20), segment(0x4C010, 0)}), ""},
        {"segment rules run before overlap",
         tile0({segment(0x4C000, 0x20), segment(0x4C010, 0x10), segment(0x4C100, 1, 2)}),
         "invalid segment on tile 0: address=0x4c100 end=0x4c101 memory_size=1 data_size=2"},
    };
    for (const Case& test : cases) {
        expect_case(test);
    }
}

TEST(Validate, ProfilePlansAndDebugMaps) {
    auto two_tiles = [](std::function<void(Application&)> change) {
        return [change] {
            Application a = one_tile();
            // Tiles 0 and 4 exist, so 4 is a known non-zero tile, while 3 and 7 are unknown.
            a.tiles.push_back(TileImage{.physical_tile = 4});
            change(a);
            return a;
        };
    };
    const std::vector<Case> cases = {
        {"plans for both tiles with ordered steps", two_tiles([](Application& a) {
             // Plans may be listed in any tile order, and a plan with no steps is accepted.
             a.profile_tiles = {{.physical_tile = 4, .steps = {{.local_index = 0, .phase = 7}, {.local_index = 1}}},
                                {.physical_tile = 0}};
         }),
         ""},
        {"plan for an unknown tile", two_tiles([](Application& a) { a.profile_tiles = {{.physical_tile = 3}}; }),
         "invalid tile profile plan"},
        {"two plans for one tile", two_tiles([](Application& a) {
             a.profile_tiles = {{.physical_tile = 4}, {.physical_tile = 0}, {.physical_tile = 4}};
         }),
         "invalid tile profile plan"},
        {"step out of position", two_tiles([](Application& a) {
             a.profile_tiles = {{.physical_tile = 0, .steps = {{.local_index = 0}, {.local_index = 2}}}};
         }),
         "invalid tile profile plan"},
        {"plans are checked before debug maps", two_tiles([](Application& a) {
             // A step at position 0 carrying index 1 fails the plan rule, so the empty symbol name
             // is never reached.
             a.profile_tiles = {{.physical_tile = 0, .steps = {{.local_index = 1}}}};
             a.debug_symbols = {{.name = ""}};
         }),
         "invalid tile profile plan"},
        {"named symbols and regions", two_tiles([](Application& a) {
             a.debug_symbols = {{.name = "vyx_stack_static_stallmark", .address = 0x4C100}};
             // The all-tiles region needs no known tile. "top" ends exactly at 0xFFFFFFFF outside
             // tile memory, which regions are not checked against.
             a.debug_regions = {{.physical_tile = DebugRegion::kAllTiles,
                                 .address = 0x4C000,
                                 .size = 0x100,
                                 .name = "linked executable"},
                                {.physical_tile = 4, .address = 0xFFFFFFF0, .size = 0xF, .name = "top"}};
         }),
         ""},
        {"symbol without name", two_tiles([](Application& a) {
             a.debug_symbols = {{.name = "s"}, {.name = ""}};
         }),
         "invalid package debug map"},
        {"region without name",
         two_tiles([](Application& a) { a.debug_regions = {{.physical_tile = 0, .address = 0x4C000, .size = 1}}; }),
         "invalid package debug map"},
        {"empty region", two_tiles([](Application& a) {
             // Unlike segments, a region of size 0 is rejected.
             a.debug_regions = {{.physical_tile = 0, .address = 0x4C000, .size = 0, .name = "r"}};
         }),
         "invalid package debug map"},
        {"region past 32 bits", two_tiles([](Application& a) {
             // 0xFFFFFFF0 + 0x10 reaches 2^32, one past the 32-bit bound.
             a.debug_regions = {{.physical_tile = 0, .address = 0xFFFFFFF0, .size = 0x10, .name = "r"}};
         }),
         "invalid package debug map"},
        {"region on an unknown tile", two_tiles([](Application& a) {
             a.debug_regions = {{.physical_tile = 7, .address = 0x4C000, .size = 1, .name = "r"}};
         }),
         "invalid package debug map"},
    };
    for (const Case& test : cases) {
        expect_case(test);
    }
}

TEST(Validate, Bindings) {
    auto with = [](std::function<void(Application&)> change) {
        return [change] {
            Application a = one_tile();
            a.tiles.push_back(TileImage{.physical_tile = 4});
            change(a);
            return a;
        };
    };
    auto slice = [](std::uint32_t tile, std::uint32_t address, std::uint64_t size) {
        // file_offset is set to its maximum in every slice, and validation accepts it.
        return RegionSlice{.tile = tile, .tile_address = address, .file_offset = kU64Max, .size = size};
    };
    const std::vector<Case> cases = {
        {"distinct names and slices in tile memory", with([&](Application& a) {
             a.inputs = {
                 {.name = "in", .dtype = "u32", .shape = {2}, .slices = {slice(0, 0x4C000, 4), slice(4, 0xE7FFC, 4)}}};
             a.outputs = {{.name = "out", .slices = {slice(4, 0x4C000, 0x9C000)}}};
             a.weights = {{.name = "w"}};
         }),
         ""},
        {"input and output share a name", with([](Application& a) {
             a.inputs = {{.name = "x"}};
             // Inputs, outputs and weights share one name space, so "x" repeats across lists.
             a.outputs = {{.name = "y"}, {.name = "x"}};
         }),
         "empty or duplicate binding x"},
        {"weight repeats an output", with([](Application& a) {
             a.outputs = {{.name = "x"}};
             a.weights = {{.name = "x"}};
         }),
         "empty or duplicate binding x"},
        {"empty name", with([](Application& a) { a.weights = {{.name = ""}}; }), "empty or duplicate binding "},
        {"slice larger than 32 bits before any address check",
         with([&](Application& a) { a.inputs = {{.name = "b", .slices = {slice(9, 0xFFFFFFFF, 0x100000000)}}}; }),
         "binding b slice is too large"},
        {"slice end past 32 bits",
         with([&](Application& a) { a.inputs = {{.name = "b", .slices = {slice(0, 0xFFFFFFF0, 0x10)}}}; }),
         "binding address overflow"},
        {"slice on an unknown tile",
         with([&](Application& a) { a.outputs = {{.name = "b", .slices = {slice(1, 0x4C000, 4)}}}; }),
         "binding b references invalid tile memory"},
        {"slice below tile memory",
         with([&](Application& a) { a.outputs = {{.name = "b", .slices = {slice(0, 0x4BFFC, 4)}}}; }),
         "binding b references invalid tile memory"},
        {"slice past tile memory",
         with([&](Application& a) { a.outputs = {{.name = "b", .slices = {slice(0, 0xE7FFC, 5)}}}; }),
         "binding b references invalid tile memory"},
        {"names of earlier bindings are checked first", with([&](Application& a) {
             // The second "a" also has a slice on unknown tile 1 at address 0, but its name is
             // checked before its slices.
             a.inputs = {{.name = "a", .slices = {slice(0, 0x4C000, 4)}}, {.name = "a", .slices = {slice(1, 0, 0)}}};
         }),
         "empty or duplicate binding a"},
        {"bindings are checked before host pages", with([&](Application& a) {
             a.weights = {{.name = "b", .slices = {slice(1, 0x4C000, 4)}}};
             // The duplicate page index would fail later, but the binding rule comes first.
             a.host_exchange.pages = {{.index = 1}, {.index = 1}};
         }),
         "binding b references invalid tile memory"},
    };
    for (const Case& test : cases) {
        expect_case(test);
    }
}

TEST(Validate, HostPagesAndStartupProtocol) {
    const std::vector<Case> cases = {
        {"duplicate page index without calls",
         [] {
             Application a = one_tile();
             // The page table is checked even though there are no calls.
             a.host_exchange.pages = {{.index = 1, .size = 8}, {.index = 1, .size = 8}};
             return a;
         },
         "invalid host page table"},
        {"attach order names a missing page",
         [] {
             Application a = one_tile();
             a.host_exchange.pages = {{.index = 1, .size = 8}, {.index = 3, .size = 8}};
             // Pages 3 and 1 exist but 2 does not.
             a.host_exchange.attach_order = {3, 1, 2};
             return a;
         },
         "invalid host page table"},
        {"no calls: the command page is not looked at",
         [] {
             Application a = one_tile();
             a.host_exchange.command_page = 7;
             // Without calls, even an unknown page and an offset of kU64Max pass.
             a.host_exchange.command_offset = kU64Max;
             return a;
         },
         ""},
        {"a call and a missing command page",
         [] {
             Application a = with_call();
             a.host_exchange.command_page = 7;
             return a;
         },
         "invalid host startup protocol"},
        {"command word at the end of its page",
         [] {
             Application a = with_call();
             // 60 + 4 = 64 fills the 64-byte page exactly, while 61 + 4 overflows it.
             a.host_exchange.command_offset = 60;
             return a;
         },
         ""},
        {"command word past its page",
         [] {
             Application a = with_call();
             a.host_exchange.command_offset = 61;
             return a;
         },
         "invalid host startup protocol"},
        {"command word end past 64 bits",
         [] {
             Application a = with_call();
             a.host_exchange.pages[0].size = kU64Max;
             // Offset kU64Max - 2 plus 4 would wrap to 1, but fits_in_page compares 4 with size -
             // offset = 2 and rejects it.
             a.host_exchange.command_offset = kU64Max - 2;
             return a;
         },
         "invalid host startup protocol"},
    };
    for (const Case& test : cases) {
        expect_case(test);
    }
}

TEST(Validate, HostCalls) {
    auto call = [](std::function<void(HostCall&)> change, std::uint32_t inputs = 3) {
        return [change, inputs] {
            Application a = with_call(inputs);
            change(only_call(a));
            return a;
        };
    };
    const std::vector<Case> cases = {
        {"batches [1, 3]", call([](HostCall& c) {
             // Batches of 1 and 2 slices cover all 3.
             c.input_batch_ends = {1, 3};
         }),
         ""},
        {"batches [1, 1, 3]", call([](HostCall& c) {
             // The repeated 1 is not greater than the previous end.
             c.input_batch_ends = {1, 1, 3};
         }),
         "host call c has invalid input batch boundary 1"},
        {"batches [0, 3]", call([](HostCall& c) {
             // The first end must be above 0.
             c.input_batch_ends = {0, 3};
         }),
         "host call c has invalid input batch boundary 0"},
        {"batches [2, 4]", call([](HostCall& c) {
             // 2 passes, but 4 exceeds the 3 slices.
             c.input_batch_ends = {2, 4};
         }),
         "host call c has invalid input batch boundary 4"},
        {"batches [2]", call([](HostCall& c) { c.input_batch_ends = {2}; }),
         "host call c input batches cover 2 of 3 slices"},
        {"no batches", call([](HostCall& c) { c.input_batch_ends = {}; }),
         "host call c input batches cover 0 of 3 slices"},
        {"no batches and no slices", call([](HostCall&) {}, 0), ""},
        {"output batches without outputs", call([](HostCall& c) { c.output_batch_ends = {1}; }),
         "host call c has invalid output batch boundary 1"},
        {"outputs not covered",
         call([](HostCall& c) { c.outputs = {HostSlice{.page = 0, .page_offset = 8, .size = 8}}; }),
         "host call c output batches cover 0 of 1 slices"},
        {"no invocations before batch ends", call([](HostCall& c) {
             // Invocations are checked before batch ends, so the empty batch list is not the fault
             // reported.
             c.invocations = 0;
             c.input_batch_ends = {};
         }),
         "host call c has no invocations"},
        {"batch ends before slices", call([](HostCall& c) {
             // Slice 0's page is missing, but the empty batch list is reported because batch ends
             // are checked first.
             c.inputs[0].page = 9;
             c.input_batch_ends = {};
         }),
         "host call c input batches cover 0 of 3 slices"},
        {"input on a missing page", call([](HostCall& c) { c.inputs[2].page = 9; }),
         "host call c references missing page"},
        {"output on a missing page", call([](HostCall& c) {
             c.outputs = {HostSlice{.page = 1, .size = 8}};
             c.output_batch_ends = {1};
         }),
         "host call c references missing page"},
        {"slice up to the page end",
         call([](HostCall& c) { c.inputs[2] = HostSlice{.page = 0, .page_offset = 56, .size = 8}; }), ""},
        {"slice past the page end",
         call([](HostCall& c) { c.inputs[2] = HostSlice{.page = 0, .page_offset = 57, .size = 8}; }),
         "host call c exceeds page bounds"},
        {"slice offset past the page end",
         call([](HostCall& c) { c.inputs[2] = HostSlice{.page = 0, .page_offset = 65, .size = 0}; }),
         "host call c exceeds page bounds"},
        {"slice end past 64 bits",
         call([](HostCall& c) { c.inputs[2] = HostSlice{.page = 0, .page_offset = kU64Max, .size = 2}; }),
         "host call c exceeds page bounds"},
        {"slice size past 64 bits",
         call([](HostCall& c) { c.inputs[2] = HostSlice{.page = 0, .page_offset = 2, .size = kU64Max}; }),
         "host call c exceeds page bounds"},
        {"the first failing call is reported",
         [] {
             Application a = with_call();
             // Copies of call c are renamed "d" and given 0 invocations. One copy is appended
             // twice, then the third call is renamed "e", so "d" at index 1 is the first call to
             // fail.
             HostCall second = only_call(a);
             second.name = "d";
             second.invocations = 0;
             a.host_exchange.calls.push_back(second);
             a.host_exchange.calls.push_back(second);
             a.host_exchange.calls[2].name = "e";
             return a;
         },
         "host call d has no invocations"},
    };
    for (const Case& test : cases) {
        expect_case(test);
    }
}

TEST(ValidateHostBatchEnds, ChecksTheListItIsGiven) {
    // The call's own input_batch_ends {7} is not consulted; only `ends` is checked, with the call
    // giving its name to the message.
    const HostCall call{.name = "k", .input_batch_ends = {7}};
    const std::vector<std::uint32_t> ends = {2, 5};
    // Ends {2, 5} cover 5 slices. With 4 slices the end 5 is too high, and with 6 slices the last
    // end falls short.
    EXPECT_TRUE(validate_host_batch_ends(call, "output", ends, 5).has_value());
    EXPECT_EQ(validate_host_batch_ends(call, "output", ends, 4).error().message(),
              "invalid package: host call k has invalid output batch boundary 5");
    EXPECT_EQ(validate_host_batch_ends(call, "input", ends, 6).error().message(),
              "invalid package: host call k input batches cover 5 of 6 slices");
    // An empty list with zero slices passes.
    EXPECT_TRUE(validate_host_batch_ends(call, "input", {}, 0).has_value());
}

TEST(Validate, IgnoresCarriedFields) {
    // Each change below sets a field that no rule reads to an empty or extreme value.
    Application application = with_call();
    application.compiler_version = "";
    application.entry_points = {{.name = "", .command = 1, .external_syncs = 2}};
    application.tiles[0].segments = {Segment{.address = 0x4C010, .memory_size = 8, .flags = 0xFFFFFFFF}};
    application.tiles[0].entry_point = 1;
    application.outputs = {{.name = "o",
                            .dtype = "",
                            .shape = {0, 0},
                            .slices = {{.tile = 0, .tile_address = 0x4C000, .file_offset = kU64Max}}}};
    application.host_exchange.startup_mark = 0xFFFFFFFF;
    only_call(application).command = 0xFFFFFFFF;
    only_call(application).phases = 0;
    only_call(application).inputs[0].file_offset = kU64Max;
    application.device_config_writes = {{.offset = 4, .value = 0xFFFFFFFF}};
    application.profile_tiles = {
        {.physical_tile = 0, .steps = {{.local_index = 0, .operation = "", .kind = ProfileStepKind::Idle}}}};
    // Comparing with this copy afterwards shows validate left the application as it was.
    const Application before = application;
    EXPECT_TRUE(validate(application).has_value());
    EXPECT_EQ(application, before);
}

}  // namespace
