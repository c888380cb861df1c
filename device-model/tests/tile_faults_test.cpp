// The VYX_SIM_FAULTS text and the tile faults it sets, on the model.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "harness.hpp"
#include "vyx_device_model/tile_faults.hpp"

namespace device_model::testing {
namespace {

// One list sets every kind of knob at once: entries are split on ';', the empty entry between two
// separators and the trailing ';' are skipped, and 1472 is the tile count that tile numbers must
// stay below.
TEST(FaultSpec, SetsTheKnobsItNames) {
    Faults faults;
    auto applied = apply_fault_list(
        "tile=17:never-stops;tile=300:exception=PBRK1;tile=301:exception=texcpt_invalid_addr;"
        "tile=5:corrupt=0x4c030;tile=6:corrupt=0x4C034/31;;open-errno=13;icu-reply=0x40780000;"
        "autoloader-stuck;unacknowledged-mark=2;tdi-status=0x9;tdi-busy;map-errno=12;host-buffer-errno=12;",
        1472, faults);
    // On failure the error's message names the entry, so the assertion prints why the list was
    // refused.
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    // never-stops records the pair of the tile and 0, the same pair the model's context(17, 0)
    // accessor would take.
    EXPECT_TRUE(faults.unstoppable_contexts.contains({17, 0}));
    // Exception names map to numbers: PBRK1 to 3 and texcpt_invalid_addr to 8; an upper-case name
    // and a lower-case name are both accepted.
    EXPECT_EQ(faults.tile_faults.stop_exceptions, (std::map<std::uint32_t, std::uint32_t>{{300, 3}, {301, 8}}));
    // Flips keep list order: corrupt=0x4c030 on tile 5 comes first and corrupt=0x4C034/31 on tile
    // 6 second, with hex digits parsed in either case.
    ASSERT_EQ(faults.tile_faults.memory_flips.size(), 2u);
    // Without /BIT the flip inverts the whole word, so the mask holds all 32 bits.
    EXPECT_EQ(faults.tile_faults.memory_flips[0].mask, 0xFFFFFFFFu);
    EXPECT_EQ(faults.tile_faults.memory_flips[1].tile, 6u);
    EXPECT_EQ(faults.tile_faults.memory_flips[1].address, 0x4C034u);
    // A /BIT of 31 gives the mask 1 << 31, that is 0x80000000.
    EXPECT_EQ(faults.tile_faults.memory_flips[1].mask, 0x80000000u);
    EXPECT_EQ(faults.open_errno, 13);
    EXPECT_EQ(faults.map_errno, 12);
    EXPECT_EQ(faults.host_buffer_errno, 12);
    EXPECT_EQ(faults.icu_reply, 0x40780000u);
    EXPECT_TRUE(faults.autoloader_stuck_busy);
    // unacknowledged-mark adds its number to a set, so several entries can name several marks.
    EXPECT_EQ(faults.unacknowledged_marks, std::set<std::uint32_t>{2});
    EXPECT_EQ(faults.tdi_status, 0x9u);
    EXPECT_TRUE(faults.tdi_busy_forever);
}

// Each cell-fault entry appends one CellFault to its tile's vector in list order; the expected
// braces give the kind, the word address, the bit mask, the held value and the second address.
TEST(FaultSpec, CellFaultsGoToTheirTile) {
    Faults faults;
    auto applied = apply_fault_list(
        "tile=3:stuck=0x60000/5/1;tile=3:no-rise=0x60004/0;tile=4:no-fall=0x60008/31;"
        "tile=4:couple=0x6000c/0x60010/7;tile=4:alias=0x60014/0x60018;tile=5:stuck=0x60000/5/0",
        1472, faults);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    using Kind = CellFault::Kind;
    const auto& cells = faults.tile_faults.cell_faults;
    // stuck=0x60000/5/1 becomes mask and value 1 << 5, that is 0x20; no-rise with bit 0 gives mask
    // 1 and no value.
    EXPECT_EQ(cells.at(3), (std::vector<CellFault>{{Kind::Stuck, 0x60000, 1u << 5, 1u << 5, 0},
                                                   {Kind::NoRise, 0x60004, 1, 0, 0}}));
    // no-fall keeps only a mask; couple takes the mask from its third field and puts ADDR2 last;
    // alias has no mask and only pairs its two addresses.
    EXPECT_EQ(cells.at(4), (std::vector<CellFault>{{Kind::NoFall, 0x60008, 1u << 31, 0, 0},
                                                   {Kind::Coupling, 0x6000C, 1u << 7, 0, 0x60010},
                                                   {Kind::Alias, 0x60014, 0, 0, 0x60018}}));
    // The same address on another tile is a separate fault: stuck at 0 on tile 5 has the same mask
    // and value 0.
    EXPECT_EQ(cells.at(5), (std::vector<CellFault>{{Kind::Stuck, 0x60000, 1u << 5, 0, 0}}));
}

// The two trailing arguments are the device these Faults belong to and the device count; the vyx1
// prefix binds only its own entry, not the one after it.
TEST(FaultSpec, CellFaultsOfOneDeviceStayOnIt) {
    const char* list = "vyx1:tile=3:stuck=0x60000/5/1;tile=4:alias=0x60014/0x60018";
    Faults first;
    Faults second;
    ASSERT_TRUE(apply_fault_list(list, 1472, first, 0, 2).has_value());
    ASSERT_TRUE(apply_fault_list(list, 1472, second, 1, 2).has_value());
    // Device 0 skips the vyx1 entry entirely, so tile 3 gets no vector at all rather than an empty
    // one.
    EXPECT_FALSE(first.tile_faults.cell_faults.contains(3));
    EXPECT_EQ(first.tile_faults.cell_faults.at(4).size(), 1u);
    // Device 1 gets the stuck-at-1 fault on bit 5, so its value is 1 << 5.
    EXPECT_EQ(second.tile_faults.cell_faults.at(3).front().value, 1u << 5);
    EXPECT_EQ(second.tile_faults.cell_faults.at(4).size(), 1u);
}

// What the faulty cells hold after a sequence of stores, read back through
// the same accessors the interpreter and tile debug use.
TEST(CellFaults, ActOnLoadsAndStores) {
    using Kind = CellFault::Kind;
    struct Access {
        std::uint32_t address;
        std::uint32_t stored;
    };
    // One scenario: a single fault, the stores made in order, then one word read back and the
    // value it must hold.
    struct Case {
        const char* name;
        CellFault fault;
        std::vector<Access> stores;
        std::uint32_t address;  // read back afterwards
        std::uint32_t expected;
    };
    // Worked values: stuck at 0 on bit 4 turns a stored 0xFFFFFFFF into 0xFFFFFFEF; no-rise on bit
    // 0 turns 0xF into 0xE; no-fall keeps bit 0 once a 1 has been stored, even after a later 0;
    // coupling flips bit 9 of 0x60100 on each store to 0x60000, whatever the value, so two stores
    // cancel; an alias makes both addresses one cell.
    const std::vector<Case> cases = {
        {"stuck at 1 reads 1 before any store", {Kind::Stuck, 0x60000, 1u << 4, 1u << 4, 0}, {}, 0x60000, 0x10},
        {"stuck at 0 keeps its bit clear", {Kind::Stuck, 0x60000, 1u << 4, 0, 0}, {{0x60000, 0xFFFFFFFF}}, 0x60000, 0xFFFFFFEF},
        {"no-rise stays 0", {Kind::NoRise, 0x60000, 1, 0, 0}, {{0x60000, 0xF}}, 0x60000, 0xE},
        {"no-fall rises once and stays", {Kind::NoFall, 0x60000, 1, 0, 0}, {{0x60000, 0}, {0x60000, 1}, {0x60000, 0}}, 0x60000, 1},
        {"no-fall leaves the other bits", {Kind::NoFall, 0x60000, 1, 0, 0}, {{0x60000, 3}, {0x60000, 0}}, 0x60000, 1},
        {"coupling flips the victim on every write", {Kind::Coupling, 0x60000, 1u << 9, 0, 0x60100}, {{0x60100, 0}, {0x60000, 5}}, 0x60100, 1u << 9},
        {"coupling twice flips back", {Kind::Coupling, 0x60000, 1u << 9, 0, 0x60100}, {{0x60000, 5}, {0x60000, 6}}, 0x60100, 0},
        {"coupling flips the victim on a write of the value the aggressor holds",
         {Kind::Coupling, 0x60000, 1u << 9, 0, 0x60100}, {{0x60000, 0}}, 0x60100, 1u << 9},
        {"alias: the second address writes the first's cell", {Kind::Alias, 0x60000, 0, 0, 0x60400}, {{0x60000, 1}, {0x60400, 2}}, 0x60000, 2},
        {"alias: the second address reads the first's cell", {Kind::Alias, 0x60000, 0, 0, 0x60400}, {{0x60000, 7}}, 0x60400, 7},
        {"other words are untouched", {Kind::Stuck, 0x60000, 1, 1, 0}, {{0x60004, 0}}, 0x60004, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pool and memory per case, so the stores and faults of one case never reach the
        // next.
        PagePool pool;
        TileMemory memory(pool);
        const std::vector<CellFault> faults{c.fault};
        // Faults are attached before any store; the first case stores nothing, so its stuck-at-1
        // bit must show on memory that was never written.
        memory.attach_cell_faults(faults);
        for (const Access& access : c.stores) {
            // Every store must still succeed: a cell fault changes what the word holds, not
            // whether the store is accepted.
            ASSERT_TRUE(memory.store32(access.address, access.stored));
        }
        std::uint32_t value = 0;
        ASSERT_TRUE(memory.load32(c.address, value));
        EXPECT_EQ(value, c.expected);
    }
}

// Halfword accesses pass through the word's cell fault: stuck bit 16 of the word at 0x60000 is bit
// 0 of the halfword at 0x60002, so storing 0 there still reads back 1, while the halfword at
// 0x60000 keeps 0xABCD.
TEST(CellFaults, HalfwordAccessesGoThroughTheCell) {
    PagePool pool;
    TileMemory memory(pool);
    const std::vector<CellFault> faults{{CellFault::Kind::Stuck, 0x60000, 1u << 16, 1u << 16, 0}};
    memory.attach_cell_faults(faults);
    ASSERT_TRUE(memory.store16(0x60002, 0));
    ASSERT_TRUE(memory.store16(0x60000, 0xABCD));
    std::uint32_t half = 0;
    ASSERT_TRUE(memory.load16(0x60002, half));
    EXPECT_EQ(half, 1u);
    ASSERT_TRUE(memory.load16(0x60000, half));
    EXPECT_EQ(half, 0xABCDu);
}

// Each refused list yields a message that quotes the whole entry and says what is wrong, and it
// leaves unstoppable_contexts and chance_faults empty.
TEST(FaultSpec, MalformedEntriesAreNamedAndSetNothing) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Checked ranges: the tile below the count, addresses word-aligned and inside tile memory
    // (0x4c031 and 0xe8000 both fail), bits 0 to 31, stuck values 0 or 1, a probability after '@'
    // from 0 to 1 that is not empty, nan or followed by text, and a bandwidth factor above 0 and
    // at most 1.
    const Case cases[] = {
        {"tile=17", R"(invalid VYX_SIM_FAULTS entry "tile=17": expected tile=N:FAULT)"},
        {"tile=x:never-stops", R"(invalid VYX_SIM_FAULTS entry "tile=x:never-stops": tile "x" is not a number)"},
        {"tile=1472:never-stops", R"(invalid VYX_SIM_FAULTS entry "tile=1472:never-stops": tile 1472 is not below the tile count 1472)"},
        {"tile=1:stops", R"(invalid VYX_SIM_FAULTS entry "tile=1:stops": "stops" is not a tile fault (never-stops, exception=NAME, corrupt=ADDR[/BIT], stop-at=ADDR, stops-after=N, stuck=ADDR/BIT/VALUE, no-rise=ADDR/BIT, no-fall=ADDR/BIT, couple=ADDR/ADDR2/BIT, alias=ADDR/ADDR2))"},
        {"tile=1:stops-after=0", R"(invalid VYX_SIM_FAULTS entry "tile=1:stops-after=0": instruction count "0" is not a number from 1)"},
        {"tile=1:stops-after=-5", R"(invalid VYX_SIM_FAULTS entry "tile=1:stops-after=-5": instruction count "-5" is not a number from 1)"},
        {"tile=1:exception=PBRK9", R"(invalid VYX_SIM_FAULTS entry "tile=1:exception=PBRK9": "PBRK9" is not a tile exception name)"},
        {"tile=1:corrupt=0x4c031", R"(invalid VYX_SIM_FAULTS entry "tile=1:corrupt=0x4c031": address 0x4c031 is not an aligned word of tile memory)"},
        {"tile=1:corrupt=0xe8000", R"(invalid VYX_SIM_FAULTS entry "tile=1:corrupt=0xe8000": address 0xe8000 is not an aligned word of tile memory)"},
        {"tile=1:corrupt=0x4c030/32", R"(invalid VYX_SIM_FAULTS entry "tile=1:corrupt=0x4c030/32": bit 32 is not 0 to 31)"},
        {"tile=1:corrupt=zz", R"(invalid VYX_SIM_FAULTS entry "tile=1:corrupt=zz": address "zz" is not a number)"},
        {"tile=1:stuck=0x60000/3", R"(invalid VYX_SIM_FAULTS entry "tile=1:stuck=0x60000/3": expected stuck=ADDR/BIT/VALUE)"},
        {"tile=1:stuck=0x60000/3/2", R"(invalid VYX_SIM_FAULTS entry "tile=1:stuck=0x60000/3/2": value 2 is not 0 or 1)"},
        {"tile=1:stuck=0x60002/3/1", R"(invalid VYX_SIM_FAULTS entry "tile=1:stuck=0x60002/3/1": address 0x60002 is not an aligned word of tile memory)"},
        {"tile=1:no-rise=0x60000/32", R"(invalid VYX_SIM_FAULTS entry "tile=1:no-rise=0x60000/32": bit 32 is not 0 to 31)"},
        {"tile=1:no-fall=0x60000", R"(invalid VYX_SIM_FAULTS entry "tile=1:no-fall=0x60000": expected no-fall=ADDR/BIT)"},
        {"tile=1:couple=0x60000/0x60000/1", R"(invalid VYX_SIM_FAULTS entry "tile=1:couple=0x60000/0x60000/1": address 0x60000 named twice)"},
        {"tile=1:couple=0x60000/0x60010", R"(invalid VYX_SIM_FAULTS entry "tile=1:couple=0x60000/0x60010": expected couple=ADDR/ADDR2/BIT)"},
        {"tile=1:alias=0x60000/0xf0000", R"(invalid VYX_SIM_FAULTS entry "tile=1:alias=0x60000/0xf0000": address 0xf0000 is not an aligned word of tile memory)"},
        {"tdi-busy=1", R"(invalid VYX_SIM_FAULTS entry "tdi-busy=1": tdi-busy takes no value)"},
        {"open-errno", R"(invalid VYX_SIM_FAULTS entry "open-errno": open-errno needs a value)"},
        {"tile=2:never-stops;warp-core", R"(invalid VYX_SIM_FAULTS entry "warp-core": "warp-core" is not a fault)"},
        {"tile=1:never-stops@", R"(invalid VYX_SIM_FAULTS entry "tile=1:never-stops@": probability "" is not a number from 0 to 1)"},
        {"tile=1:never-stops@1.5", R"(invalid VYX_SIM_FAULTS entry "tile=1:never-stops@1.5": probability "1.5" is not a number from 0 to 1)"},
        {"tile=1:never-stops@-0.1", R"(invalid VYX_SIM_FAULTS entry "tile=1:never-stops@-0.1": probability "-0.1" is not a number from 0 to 1)"},
        {"tile=1:never-stops@nan", R"(invalid VYX_SIM_FAULTS entry "tile=1:never-stops@nan": probability "nan" is not a number from 0 to 1)"},
        {"tile=1:never-stops@0.3x", R"(invalid VYX_SIM_FAULTS entry "tile=1:never-stops@0.3x": probability "0.3x" is not a number from 0 to 1)"},
        {"tile=1:exception=PBRK9@0.3", R"(invalid VYX_SIM_FAULTS entry "tile=1:exception=PBRK9@0.3": "PBRK9" is not a tile exception name)"},
        {"tdi-busy@0.5", R"(invalid VYX_SIM_FAULTS entry "tdi-busy@0.5": only tile faults and late-marks take a probability (@P))"},
        {"link-bandwidth=0", R"(invalid VYX_SIM_FAULTS entry "link-bandwidth=0": factor "0" is not a number above 0 and at most 1)"},
        {"link-bandwidth=1.5", R"(invalid VYX_SIM_FAULTS entry "link-bandwidth=1.5": factor "1.5" is not a number above 0 and at most 1)"},
        {"mark-latency=-3", R"(invalid VYX_SIM_FAULTS entry "mark-latency=-3": "-3" is not a number of microseconds up to a day)"},
        {"late-marks=100", R"(invalid VYX_SIM_FAULTS entry "late-marks=100": expected late-marks=US@P)"},
        {"late-marks=100@2", R"(invalid VYX_SIM_FAULTS entry "late-marks=100@2": probability "2" is not a number from 0 to 1)"},
    };
    for (const Case& c : cases) {
        Faults faults;
        auto applied = apply_fault_list(c.text, 1472, faults);
        ASSERT_FALSE(applied.has_value()) << c.text;
        EXPECT_EQ(applied.error().message(), c.message);
        // Refusal is all or nothing: in "tile=2:never-stops;warp-core" the valid first entry
        // leaves no trace once the second one fails.
        EXPECT_TRUE(faults.unstoppable_contexts.empty()) << c.text;
        EXPECT_TRUE(faults.chance_faults.empty()) << c.text;
    }
}

// Device 1 of 2. Entry numbers count only non-empty entries, so ";;" does not advance them: the
// exception entry is 0, the constant never-stops is 1, the vyx1 entry is 2 and the stuck entry is
// 3.
TEST(FaultSpec, AProbabilityMakesAChanceFaultOfItsEntry) {
    const char* list = "tile=3:exception=PBRK1@0.3;;tile=3:never-stops;vyx1:tile=4:never-stops@1;tile=5:stuck=0x60000/3/1@0";
    Faults faults;
    auto applied = apply_fault_list(list, 1472, faults, 1, 2);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    // Only the entry without a probability is constant.
    EXPECT_TRUE(faults.tile_faults.stop_exceptions.empty());
    EXPECT_TRUE(faults.tile_faults.cell_faults.empty());
    EXPECT_EQ(faults.unstoppable_contexts, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{3, 0}}));
    ASSERT_EQ(faults.chance_faults.size(), 3u);
    struct Expected {
        std::uint32_t entry;
        std::uint32_t tile;
        double probability;
    };
    // Entries 0, 2 and 3 are expected, skipping the constant entry 1; @1 and @0 parse to 1.0 and
    // 0.0.
    const Expected expected[] = {{0, 3, 0.3}, {2, 4, 1.0}, {3, 5, 0.0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(faults.chance_faults[i].device, 1u) << i;
        EXPECT_EQ(faults.chance_faults[i].entry, expected[i].entry) << i;
        EXPECT_EQ(faults.chance_faults[i].tile, expected[i].tile) << i;
        // The exact double comparison holds because the text "0.3" parses to the same double as
        // the literal 0.3.
        EXPECT_EQ(faults.chance_faults[i].probability, expected[i].probability) << i;
    }
    // Each chance fault holds its own Faults with only its entry applied, set the way a constant
    // entry would set it.
    EXPECT_EQ(faults.chance_faults[0].fault.tile_faults.stop_exceptions, (std::map<std::uint32_t, std::uint32_t>{{3, 3}}));
    EXPECT_TRUE(faults.chance_faults[1].fault.unstoppable_contexts.contains({4, 0}));
    EXPECT_EQ(faults.chance_faults[2].fault.tile_faults.cell_faults.at(5).size(), 1u);
}

// A seed text is SEED or SEED/LOAD, in decimal or 0x hexadecimal; without /LOAD the first load is
// 1, and "0/0x10" gives seed 0 with first load 16.
TEST(FaultSeed, SeedAndFirstLoad) {
    struct Case {
        const char* text;
        std::uint64_t seed;
        std::uint64_t first_load;
        const char* error;  // nullptr: accepted
    };
    // Refused texts: an empty text, a non-number, an empty or extra part, and
    // 18446744073709551616, one above the largest 64-bit value.
    const Case cases[] = {
        {"42", 42, 1, nullptr},
        {"0xFFFFFFFFFFFFFFFF/17", 0xFFFFFFFFFFFFFFFF, 17, nullptr},
        {"0/0x10", 0, 16, nullptr},
        {"", 0, 0, R"(invalid VYX_SIM_SEED value "": expected SEED or SEED/LOAD (numbers, decimal or 0x hexadecimal))"},
        {"seven", 0, 0, R"(invalid VYX_SIM_SEED value "seven": expected SEED or SEED/LOAD (numbers, decimal or 0x hexadecimal))"},
        {"7/", 0, 0, R"(invalid VYX_SIM_SEED value "7/": expected SEED or SEED/LOAD (numbers, decimal or 0x hexadecimal))"},
        {"7/2/3", 0, 0, R"(invalid VYX_SIM_SEED value "7/2/3": expected SEED or SEED/LOAD (numbers, decimal or 0x hexadecimal))"},
        {"18446744073709551616", 0, 0, R"(invalid VYX_SIM_SEED value "18446744073709551616": expected SEED or SEED/LOAD (numbers, decimal or 0x hexadecimal))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Faults faults;
        auto applied = apply_fault_seed(c.text, faults);
        if (c.error != nullptr) {
            ASSERT_FALSE(applied.has_value());
            EXPECT_EQ(applied.error().message(), c.error);
            // A refused seed leaves the default seed in place.
            EXPECT_EQ(faults.seed, DEFAULT_FAULT_SEED);
            continue;
        }
        ASSERT_TRUE(applied.has_value()) << applied.error().message();
        EXPECT_EQ(faults.seed, c.seed);
        EXPECT_EQ(faults.first_load, c.first_load);
    }
}

// The loads, of 1 to `loads`, at which `fault` happens with `seed`.
std::vector<std::uint64_t> loads_hit(std::uint64_t seed, const ChanceFault& fault, std::uint64_t loads) {
    std::vector<std::uint64_t> hit;
    // Loads are numbered from 1, the first load that a seed without /LOAD names, and `loads`
    // itself is included.
    for (std::uint64_t load = 1; load <= loads; ++load) {
        if (chance_fault_happens(seed, fault, load)) {
            hit.push_back(load);
        }
    }
    return hit;
}

// A draw depends only on the seed, the chance fault and the load number: repeating a run gives the
// same loads. At probability 0.3 about 12 of 40 loads are hit, so 4 to 20 is the accepted band.
TEST(ChanceFaults, AFractionOfTheLoadsReplayedBySeed) {
    const ChanceFault fault{.device = 0, .entry = 0, .tile = 2, .probability = 0.3, .fault = {}};
    std::set<std::vector<std::uint64_t>> patterns;
    for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{0xDEADBEEF}}) {
        const auto hit = loads_hit(seed, fault, 40);
        EXPECT_GE(hit.size(), 4u) << seed;
        EXPECT_LE(hit.size(), 20u) << seed;
        // Drawing again with the same seed must reproduce the same loads.
        EXPECT_EQ(loads_hit(seed, fault, 40), hit) << seed;
        patterns.insert(hit);
    }
    // The four seeds, 0xDEADBEEF among them, must give four different patterns.
    EXPECT_EQ(patterns.size(), 4u) << "different seeds draw different loads";
    // Each of device, tile and entry has draws of its own.
    const auto base = loads_hit(1, fault, 40);
    for (const ChanceFault& other : {ChanceFault{.device = 1, .entry = 0, .tile = 2, .probability = 0.3, .fault = {}},
                                     ChanceFault{.device = 0, .entry = 1, .tile = 2, .probability = 0.3, .fault = {}},
                                     ChanceFault{.device = 0, .entry = 0, .tile = 3, .probability = 0.3, .fault = {}}}) {
        // Changing only the device, only the entry or only the tile must change the drawn loads.
        EXPECT_NE(loads_hit(1, other, 40), base);
    }
    ChanceFault never = fault;
    never.probability = 0;
    ChanceFault always = fault;
    always.probability = 1;
    // Probability 0 never hits and probability 1 hits every one of 1000 loads, so both ends of the
    // range are exact.
    EXPECT_TRUE(loads_hit(1, never, 1000).empty());
    EXPECT_EQ(loads_hit(1, always, 1000).size(), 1000u);
}

// Loads of one tile on one model, each after a reset, as a soak's cycles do
// them: which of them show the fault.
class RepeatedLoads : public ::testing::Test {
protected:
    // Every load in this fixture goes to tile 2.
    static constexpr std::uint32_t tile = 2;

    // A program at 0x4C010 that syncs, then traps with TEXCPT_PBRK0.
    static std::vector<std::uint8_t> program() {
        const std::vector<std::uint32_t> code{word(tile_isa::encode_sync(12)), word(tile_isa::encode_trap(2))};
        return words_to_bytes(code);
    }

    // `first`: the model's first load, which attaches the host buffer.
    void load(Host& host, bool first) {
        // The reset before each load gives it a fresh model state, so the bootloader is installed
        // again for 64 tiles.
        host.reset();
        ASSERT_TRUE(host.install(valid_bootloader(), 64));
        // Only the model's first load attaches the host buffer; later loads reuse it.
        host.prepare_transport(buffer, first);
        buffer.fill_batch({{tile, program()}});
        // Three exchanges: the batch holding tile 2's program, the all-ones execute sentinel
        // written over the buffer, and handshake(1), which the transport tests show ending in the
        // Synchronized phase.
        ASSERT_TRUE(host.handshake());
        std::memset(buffer.data(), 0xFF, buffer.size());
        ASSERT_TRUE(host.handshake());
        ASSERT_TRUE(host.handshake(1));
    }

    // One 64 KiB buffer is shared by every load of a test.
    HostBuffer buffer{1 << 16};
};

// For each fault kind, 40 loads with the fault at @0.3 on a 64-tile model: the loads that show it
// must be exactly the ones loads_hit draws with the default seed.
TEST_F(RepeatedLoads, EachLoadDrawsItsFaultsAndASeedReplaysThem) {
    struct Case {
        const char* fault;
        bool (*shows)(Host&);
    };
    // Status bits 4 to 7 equal to 3 show PBRK1; context-state bits equal to 1 show never-stops,
    // where a tile stopped on its trap reads 3 in the transport tests; 0x60000 holding exactly 8
    // shows stuck bit 3, since the program never touches that word.
    const Case cases[] = {
        {"exception=PBRK1", [](Host& host) { return (host.model->context(tile, 0).status >> 4 & 0xF) == 3; }},
        {"never-stops", [](Host& host) { return (host.read(vyx_hw::tile_debug_register(tile, vyx_hw::TILE_DEBUG_CONTEXT_STATES)) & 3) == 1; }},
        {"stuck=0x60000/3/1", [](Host& host) {
             std::uint32_t value = 0;
             return host.model->tile_memory(tile).load32(0x60000, value) && value == 8;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string list = fmt::format("tile={}:{}@0.3", tile, c.fault);
        std::vector<std::uint64_t> seen;
        Host host;
        ASSERT_TRUE(apply_fault_list(list, 64, host.model->faults()).has_value());
        for (std::uint64_t load = 1; load <= 40; ++load) {
            ASSERT_NO_FATAL_FAILURE(this->load(host, load == 1));
            if (c.shows(host)) {
                seen.push_back(load);
            }
        }
        // The model numbers its loads from 1 and draws with the same function as loads_hit, so
        // both lists agree load for load.
        EXPECT_EQ(seen, loads_hit(DEFAULT_FAULT_SEED, host.model->faults().chance_faults.at(0), 40));
        EXPECT_GE(seen.size(), 4u);
        EXPECT_LE(seen.size(), 20u);
        // A model whose first load is a failing load's number replays that load alone.
        ASSERT_FALSE(seen.empty());
        Host replay;
        ASSERT_TRUE(apply_fault_list(list, 64, replay.model->faults()).has_value());
        // A fresh model given SEED/LOAD with the last failing load starts counting there, so its
        // single load must show the fault again.
        ASSERT_TRUE(apply_fault_seed(fmt::format("{}/{}", DEFAULT_FAULT_SEED, seen.back()), replay.model->faults()).has_value());
        ASSERT_NO_FATAL_FAILURE(this->load(replay, true));
        EXPECT_TRUE(c.shows(replay));
        // The faults themselves break no transport rule, so the model records no violation.
        EXPECT_TRUE(host.model->violations().empty());
    }
}

// A drawn cell fault joins the tile's constant ones, whether or not it is drawn.
TEST_F(RepeatedLoads, DrawnCellFaultsAddToTheConstantOnes) {
    Host host;
    // Constant stuck bits 3 and 1 plus bit 7 at @0.5: 0x60000 reads 0x88 on drawn loads and 0x08
    // otherwise, while 0x60004 reads 0x2 on every load.
    const std::string list = fmt::format("tile={0}:stuck=0x60000/3/1;tile={0}:stuck=0x60000/7/1@0.5;"
                                         "tile={0}:stuck=0x60004/1/1",
                                         tile);
    ASSERT_TRUE(apply_fault_list(list, 64, host.model->faults()).has_value());
    // The one chance fault is at index 0, because the constant entries go to the constant tables.
    const std::vector<std::uint64_t> drawn = loads_hit(DEFAULT_FAULT_SEED, host.model->faults().chance_faults.at(0), 12);
    ASSERT_FALSE(drawn.empty());
    // The 12 loads must include both drawn and undrawn ones, or half of the check would go
    // untested.
    ASSERT_LT(drawn.size(), 12u);
    for (std::uint64_t load = 1; load <= 12; ++load) {
        SCOPED_TRACE(load);
        ASSERT_NO_FATAL_FAILURE(this->load(host, load == 1));
        // drawn holds each load at most once, so a count of 1 means this load drew the fault.
        const bool with_drawn = std::ranges::count(drawn, load) == 1;
        std::uint32_t value = 0;
        ASSERT_TRUE(host.model->tile_memory(tile).load32(0x60000, value));
        EXPECT_EQ(value, with_drawn ? 0x88u : 0x08u);
        ASSERT_TRUE(host.model->tile_memory(tile).load32(0x60004, value));
        EXPECT_EQ(value, 0x2u);
    }
}

// Prefixed entries apply only to the device they name; the bare tile=300 entry reaches all three
// devices.
TEST(FaultSpec, DevicePrefixesPickTheDeviceAndBareEntriesApplyToEvery) {
    const char* list = "vyx1:tile=17:never-stops;tile=300:exception=PBRK1;vyx2:autoloader-stuck;vyx0:open-errno=5";
    Faults devices[3];
    for (std::uint32_t device = 0; device < 3; ++device) {
        auto applied = apply_fault_list(list, 1472, devices[device], device, 3);
        ASSERT_TRUE(applied.has_value()) << device << ": " << applied.error().message();
        EXPECT_EQ(devices[device].tile_faults.stop_exceptions, (std::map<std::uint32_t, std::uint32_t>{{300, 3}})) << device;
    }
    EXPECT_EQ(devices[0].open_errno, 5);
    EXPECT_TRUE(devices[0].unstoppable_contexts.empty());
    EXPECT_FALSE(devices[0].autoloader_stuck_busy);
    // A device that no entry names keeps open_errno at 0.
    EXPECT_EQ(devices[1].open_errno, 0);
    EXPECT_TRUE(devices[1].unstoppable_contexts.contains({17, 0}));
    EXPECT_FALSE(devices[1].autoloader_stuck_busy);
    EXPECT_TRUE(devices[2].unstoppable_contexts.empty());
    EXPECT_TRUE(devices[2].autoloader_stuck_busy);
}

// Device 0 still parses and checks entries meant for other devices: an unknown exception in a vyx1
// entry fails the whole list.
TEST(FaultSpec, EntriesOfOtherDevicesAreCheckedAllTheSame) {
    struct Case {
        const char* text;
        std::uint32_t device_count;
        const char* message;
    };
    // A device number must be below the count (the message says device or devices to match it),
    // decimal with no leading zero, sign or 0x, and below 4294967296; a prefix without ':FAULT' is
    // refused too.
    const Case cases[] = {
        {"vyx1:tile=1:exception=PBRK9", 2, R"(invalid VYX_SIM_FAULTS entry "vyx1:tile=1:exception=PBRK9": "PBRK9" is not a tile exception name)"},
        {"vyx1:tdi-busy", 1, R"(invalid VYX_SIM_FAULTS entry "vyx1:tdi-busy": device vyx1 is not modelled: the model has 1 device (VYX_SIM_DEVICES))"},
        {"vyx3:tdi-busy", 3, R"(invalid VYX_SIM_FAULTS entry "vyx3:tdi-busy": device vyx3 is not modelled: the model has 3 devices (VYX_SIM_DEVICES))"},
        {"vyxa:tdi-busy", 3, R"(invalid VYX_SIM_FAULTS entry "vyxa:tdi-busy": device "a" is not a device number (decimal, no leading zero))"},
        // The prefix names a device as its node path does: /dev/vyx01 is no node, so vyx01: is no prefix.
        {"vyx01:tdi-busy", 3, R"(invalid VYX_SIM_FAULTS entry "vyx01:tdi-busy": device "01" is not a device number (decimal, no leading zero))"},
        {"vyx0x1:tdi-busy", 3, R"(invalid VYX_SIM_FAULTS entry "vyx0x1:tdi-busy": device "0x1" is not a device number (decimal, no leading zero))"},
        {"vyx:tdi-busy", 3, R"(invalid VYX_SIM_FAULTS entry "vyx:tdi-busy": device "" is not a device number (decimal, no leading zero))"},
        {"vyx+1:tdi-busy", 3, R"(invalid VYX_SIM_FAULTS entry "vyx+1:tdi-busy": device "+1" is not a device number (decimal, no leading zero))"},
        {"vyx4294967296:tdi-busy", 3, R"(invalid VYX_SIM_FAULTS entry "vyx4294967296:tdi-busy": device "4294967296" is not a device number (decimal, no leading zero))"},
        {"vyx1", 3, R"(invalid VYX_SIM_FAULTS entry "vyx1": expected vyxK:FAULT)"},
    };
    for (const Case& c : cases) {
        Faults faults;
        auto applied = apply_fault_list(c.text, 1472, faults, 0, c.device_count);
        ASSERT_FALSE(applied.has_value()) << c.text;
        EXPECT_EQ(applied.error().message(), c.message);
    }
}

TEST(TileFaults, ContextStopsOnTheChosenExceptionWhereItReallyStopped) {
    Host host;
    // stop_exceptions is set straight on the model, so tile 2 stops on exception 3 instead of its
    // trap's own.
    host.model->faults().tile_faults.stop_exceptions[2] = 3;
    const std::vector<std::uint32_t> code{word(tile_isa::encode_setzi(1, 7)), word(tile_isa::encode_trap(2))};
    // Both tiles run the same program: setzi r1, 7 at 0x4C010, then trap(2) at 0x4C014.
    for (std::uint32_t tile : {1u, 2u}) {
        ASSERT_TRUE(host.model->write_tile_memory(tile, 0x4C010, words_to_bytes(code)));
        host.model->start_tile(tile, 0x4C010);
    }
    host.model->advance(4);
    // Tile 1 stops normally with status 0x20; tile 2 shows 0x30 while its pc stays at the trap,
    // 0x4C014, so only the exception is replaced.
    EXPECT_EQ(host.model->context(1, 0).status, 0x20u);
    EXPECT_EQ(host.model->context(2, 0).status, 0x30u);
    EXPECT_EQ(host.model->context(2, 0).pc, 0x4C014u);
    EXPECT_EQ(host.model->context(2, 0).state, CONTEXT_STOPPED);
}

TEST(TileFaults, FlipsApplyToTheirTileOnly) {
    PagePool pool;
    TileMemory memory(pool);
    ASSERT_TRUE(memory.store32(0x4C030, 0x12345678));
    const TileFaults faults{.stop_exceptions = {},
                            .memory_flips = {{.tile = 4, .address = 0x4C030, .mask = 0xFFFFFFFF},
                                             {.tile = 4, .address = 0x4C034, .mask = 1u << 3},
                                             {.tile = 5, .address = 0x4C030, .mask = 1}}};
    // image_loaded applies only the flips whose tile matches the loaded one, here 4.
    image_loaded(faults, 4, memory);
    std::uint32_t value = 0;
    ASSERT_TRUE(memory.load32(0x4C030, value));
    // 0x12345678 XOR 0xFFFFFFFF is 0xEDCBA987; tile 5's mask-1 flip, which would give 0xEDCBA986,
    // is not applied.
    EXPECT_EQ(value, 0xEDCBA987u);
    ASSERT_TRUE(memory.load32(0x4C034, value));
    // The word at 0x4C034 was never written, so it reads 0 and the bit-3 flip leaves 0x8.
    EXPECT_EQ(value, 0x8u);
}

TEST(TileFaults, StopAtLeavesTheStartedContextStoppedThereOnAnInstructionBreak) {
    Faults faults;
    auto applied = apply_fault_list("tile=3:stop-at=0x4c040;tile=4:stop-at=0x4C044;tile=4:exception=MEMERR", 1472, faults);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    // stop-at keeps one address per tile, parsed from hex in either case.
    EXPECT_EQ(faults.tile_faults.stop_addresses, (std::map<std::uint32_t, std::uint32_t>{{3, 0x4C040}, {4, 0x4C044}}));
    Faults rejected;
    // stop-at needs an aligned word inside tile memory: 0x4c042 is unaligned and 0x1000 lies
    // outside.
    for (const char* text : {"tile=1:stop-at=0x4c042", "tile=1:stop-at=0x1000"}) {
        auto bad = apply_fault_list(text, 1472, rejected);
        ASSERT_FALSE(bad.has_value()) << text;
        EXPECT_TRUE(bad.error().message().ends_with("is not an aligned word of tile memory")) << bad.error().message();
    }
    struct Case {
        std::uint32_t tile;
        std::uint32_t pc;
        std::uint8_t state;
        std::uint32_t status;
    };
    // Tile 3 stops at its stop-at address with status 0xF0; tile 4 also has exception=MEMERR, so
    // its status is 0xE0; tile 5 has no fault and keeps its start pc and running state.
    const Case cases[] = {{3, 0x4C040, CONTEXT_STOPPED, 0xF0}, {4, 0x4C044, CONTEXT_STOPPED, 0xE0}, {5, 0x4C010, CONTEXT_RUNNING, 0}};
    for (const Case& c : cases) {
        Context context;
        context.pc = 0x4C010;
        context.state = CONTEXT_RUNNING;
        // context_started rewrites a context that has just been started according to the tile's
        // faults.
        context_started(faults.tile_faults, c.tile, context);
        EXPECT_EQ(context.pc, c.pc) << c.tile;
        EXPECT_EQ(context.state, c.state) << c.tile;
        EXPECT_EQ(context.status, c.status) << c.tile;
    }
}

}  // namespace
}  // namespace device_model::testing
