// The memory check beneath the report: fault classes from hand-made records,
// and the real routine on the device model, whose memory-cell faults
// (VYX_SIM_FAULTS syntax) must come back on the right tile, address, bit and
// class.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx_probe/probe.hpp"
#include "vyx_device_model.hpp"
#include "checks/memory/memory.hpp"
#include "run.hpp"
#include "vyx_elf.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"
#include "vyx_test_support.hpp"

namespace vyx_diag::memory_check {
namespace {

namespace fs = std::filesystem;

// ---- Classes from records alone ------------------------------------------

TEST(MemoryCheckClassify, NamesEachFaultFromItsRecords) {
    // Each case pairs the records given to classify with the faults it must return, in that order.
    // A record holds an address, the word expected, the word read and a March element code (0x01
    // is solid M1 and 0x21 is the address read). The bits where expected and read differ are the
    // failing bits. For example, expected 0 and read 8 means bit 3 failed.
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::vector<Fault> faults;
    };
    // The address pass expects each word to hold its own address, so its records at `a` carry `a`
    // as the expected word, while the background passes expect 0 or ~0.
    const std::uint32_t a = 0x60000;
    // In "stuck at 1", every record reads 8 where 0 was written. That gives one fault at bit 3 (8
    // = 1 << 3), and it keeps the first record (element 0x01). In the two-bit cases, 0x88 spreads
    // to bits 3 and 7. When the address pass reads a | 0x88, it differs only in bits the
    // backgrounds already showed as stuck, so there is no aliasing. When the backgrounds showed
    // only 0x8, the extra bit 7 makes it aliasing, with no bit. In "stuck bit beside coupled", bit
    // 5 fails toward 1 and toward 0, while bit 0 fails only toward 1.
    const std::vector<Case> cases = {
        {"stuck at 1: fails the first read of 0", {{a, 0, 8, 0x01}, {a, 0, 8, 0x03}, {a, 0, 8, 0x05}},
         {{a, 3, 0, 8, 0x01, FaultClass::StuckAt1}}},
        {"stuck at 0: fails the first read of 1", {{a, ~0u, ~8u, 0x02}, {a, ~0u, ~8u, 0x04}},
         {{a, 3, ~0u, ~8u, 0x02, FaultClass::StuckAt0}}},
        {"held 0 at the first read of 0, then stuck at 1: transition", {{a, 0, 8, 0x03}, {a, 0, 8, 0x05}},
         {{a, 3, 0, 8, 0x03, FaultClass::Transition}}},
        {"held 1 at the first read of 1, then stuck at 0: transition", {{a, ~0u, ~8u, 0x04}},
         {{a, 3, ~0u, ~8u, 0x04, FaultClass::Transition}}},
        {"one bit read both ways: coupling", {{a, 0, 8, 0x01}, {a, ~0u, ~8u, 0x02}},
         {{a, 3, 0, 8, 0x01, FaultClass::Coupling}}},
        {"a whole word inverted: aliasing", {{a, 0, ~0u, 0x01}}, {{a, std::nullopt, 0, ~0u, 0x01, FaultClass::Aliasing}}},
        {"another address in the address pass: aliasing", {{a, a, a + 0x1400, 0x21}},
         {{a, std::nullopt, a, a + 0x1400, 0x21, FaultClass::Aliasing}}},
        // Several wrong bits that are no whole word: a cell fault per bit.
        {"one record of two bits stuck at 1", {{a, 0, 0x88, 0x01}, {a, 0, 0x88, 0x03}},
         {{a, 3, 0, 0x88, 0x01, FaultClass::StuckAt1}, {a, 7, 0, 0x88, 0x01, FaultClass::StuckAt1}}},
        {"two stuck bits spoil the address pass's word too",
         {{a, 0, 0x88, 0x01}, {a, a, a | 0x88, 0x21}},
         {{a, 3, 0, 0x88, 0x01, FaultClass::StuckAt1}, {a, 7, 0, 0x88, 0x01, FaultClass::StuckAt1}}},
        {"the address pass reads bits wrong the backgrounds read right: aliasing",
         {{a, 0, 0x8, 0x01}, {a, a, a | 0x88, 0x21}},
         {{a, std::nullopt, 0, 0x8, 0x01, FaultClass::Aliasing}}},
        {"one record of two bits stuck at 0", {{a, ~0u, ~0x11u, 0x02}},
         {{a, 0, ~0u, ~0x11u, 0x02, FaultClass::StuckAt0}, {a, 4, ~0u, ~0x11u, 0x02, FaultClass::StuckAt0}}},
        {"two bits of one word failing one at a time, each from its own first record",
         {{a, 0, 8, 0x01}, {a, 0, 16, 0x03}},
         {{a, 3, 0, 8, 0x01, FaultClass::StuckAt1}, {a, 4, 0, 16, 0x03, FaultClass::Transition}}},
        {"a stuck bit beside a coupled one", {{a, 0, 0x21, 0x01}, {a, ~0u, ~0u ^ 0x20, 0x02}},
         {{a, 0, 0, 0x21, 0x01, FaultClass::StuckAt1}, {a, 5, 0, 0x21, 0x01, FaultClass::Coupling}}},
        {"two words, in the order they first failed",
         {{a + 8, 0, 1, 0x01}, {a, ~0u, ~2u, 0x02}, {a + 8, 0, 1, 0x03}},
         {{a + 8, 0, 0, 1, 0x01, FaultClass::StuckAt1}, {a, 1, ~0u, ~2u, 0x02, FaultClass::StuckAt0}}},
        {"no records", {}, {}},
    };
    // Every case runs even if an earlier one fails, and the trace puts the case name on each
    // failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole vector is compared, so an extra fault, a missing fault or a change in order
        // fails the case.
        EXPECT_EQ(classify(c.records), c.faults);
    }
}

// Element names and class names are the strings that the run test and the report compare against.
TEST(MemoryCheckClassify, NamesElementsAndClasses) {
    EXPECT_EQ(element_name(0x01), "solid M1");
    EXPECT_EQ(element_name(0x15), "checkerboard M5");
    EXPECT_EQ(element_name(0x21), "address read");
    EXPECT_EQ(fault_class_name(FaultClass::StuckAt1), "stuck-at-1");
    EXPECT_EQ(fault_class_name(FaultClass::Unclassified), "unclassified");
}

// Builds a result block by hand. The state is finished, and the failure count is 11. Each record
// slot takes four words from `block_records`: the address is word 0 and the element is word 3, and
// the middle words are left at 0.
TEST(MemoryCheckResult, DecodesHeaderAndRecordsAndRefusesUnreadWords) {
    // Every word starts as read (0u), so only the words changed below shape the result.
    std::vector<std::optional<std::uint32_t>> words(result_words, 0u);
    words[MEMCHECK_STATE] = MEMCHECK_FINISHED;
    words[MEMCHECK_FAILURES] = 11;  // more failures than slots: all slots are records
    words[MEMCHECK_CYCLE_START] = 100;
    words[MEMCHECK_CYCLE_END] = 900;
    for (std::uint32_t k = 0; k < MEMCHECK_RECORD_SLOTS; ++k) {
        words[block_records + 4 * k] = 0x60000 + 4 * k;
        words[block_records + 4 * k + 3] = k;
    }
    // decode_result works on optional words, so a word the device could not read can be told apart
    // from a word that reads 0.
    auto result = decode_result(words);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The failure count comes back as the device wrote it, even though only MEMCHECK_RECORD_SLOTS
    // records are kept.
    EXPECT_EQ(result->failures, 11u);
    ASSERT_EQ(result->records.size(), MEMCHECK_RECORD_SLOTS);
    // Slot 7 has address 0x60000 + 4 * 7 = 0x6001C and element 7. Its two middle words are still
    // 0.
    EXPECT_EQ(result->records[7], (Record{0x6001C, 0, 0, 7}));

    // Marks word 1 of the first record as unread. The error below names it as block word 13, at
    // byte offset 13 * 4 = 52, so `block_records` is word 12 of the block.
    words[block_records + 1] = std::nullopt;
    auto unread = decode_result(words);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().message(), fmt::format("check block word 13 at {:#x} could not be read", block_address + 52));
}

// Free ranges are the gaps between placed segments, with every edge rounded out to 16 bytes. The
// stub ends at 0x4C010 + 0x60C = 0x4C61C, so testing starts at 0x4C620 and the untested span
// starts at 0x4C000. The data at 0x90004 to 0x9000C widens to 0x90000 to 0x90010. Runtime state
// and generated code lie in one untested span from `block_address` to 0x60000.
TEST(MemoryCheckLayout, FreeRangesLeaveOutEverythingPlacedAndAreWholeQuads) {
    vyx_package::Application application;
    vyx_package::TileImage image;
    image.segments = {{.address = 0x4C010, .memory_size = 0x60C, .data = {}, .flags = 3},   // stub and runtime
                      {.address = 0x58000, .memory_size = 0x4000, .data = {}, .flags = 3},  // runtime state
                      {.address = 0x5C000, .memory_size = 0x104, .data = {}, .flags = 3},   // generated code
                      {.address = 0x90004, .memory_size = 0x8, .data = {}, .flags = 3}};    // data
    application.tiles = {image};
    application.debug_regions = {{.physical_tile = 0, .address = 0x5C000, .size = 0x104, .name = "generated tile program"}};
    const Layout layout = free_layout(application);
    const std::vector<Range> tested{{0x4C620, block_address}, {0x60000, 0x90000}, {0x90010, 0xE8000}};
    EXPECT_EQ(layout.tested, tested);
    const std::vector<Range> untested{{0x4C000, 0x4C620}, {block_address, 0x60000}, {0x90000, 0x90010}};
    EXPECT_EQ(layout.untested, untested);
    // tested_bytes must equal the sum of the tested range sizes, so no byte is counted twice or
    // left out.
    EXPECT_EQ(layout.tested_bytes, (block_address - 0x4C620) + (0x90000u - 0x60000) + (0xE8000 - 0x90010));
}

// ---- The routine on the model ----------------------------------------------

// Logical tiles that run the check in every model test.
const std::vector<std::uint16_t> checked_tiles{0, 1, 2, 700, 1471};

// Builds the package and reads the bootloader once for the whole suite. Each test then loads both
// onto a fresh device model, so faults injected in one test do not carry over to the next.
class MemoryCheckRun : public ::testing::Test {
protected:
    // VYX_KERNEL_CACHE is set before build_package so the build sees the temporary directory. It
    // is unset again in teardown.
    static void SetUpTestSuite() {
        ::setenv("VYX_KERNEL_CACHE", cache_.path().c_str(), 1);
        auto built = build_package(vyx_elf::Toolchain::from_sdk(fs::path(VYX_BINARY_DIR) / "sdk"),
                                   fs::path(VYX_SOURCE_DIR) / "device" / "static_runtime.S", checked_tiles);
        // If the build fails, the ASSERT returns early and `package_` stays null, so every test in
        // the suite would dereference null.
        ASSERT_TRUE(built.has_value()) << vyx_support::format_report(built.error());
        package_ = new Package(std::move(*built));
        auto bootloader = vyx_support::read_file(fs::path(VYX_BINARY_DIR) / "sdk" / vyx_probe::bootloader_path);
        ASSERT_TRUE(bootloader.has_value());
        bootloader_ = std::move(*bootloader);
    }
    // Frees the package allocated in SetUpTestSuite. Resetting it to null keeps a second teardown
    // harmless.
    static void TearDownTestSuite() {
        delete package_;
        package_ = nullptr;
        ::unsetenv("VYX_KERNEL_CACHE");
    }

    // The package loaded on a fresh model with `faults` (VYX_SIM_FAULTS
    // text), and the check's outcome on `checked_tiles`, examined as a run
    // examines them.
    std::vector<TileOutcome> run(const std::string& faults) {
        // Returns an empty list when the model or runtime cannot be created, so the callers' size
        // checks fail instead of reading garbage.
        auto model = device_model::DeviceModel::create();
        EXPECT_TRUE(model.has_value());
        if (!model) {
            return {};
        }
        // Faults are written into the model's fault table before the runtime opens. That way the
        // load and the check both run on the faulty cells.
        auto applied = device_model::apply_fault_list(faults, device_model::MAX_MODEL_TILES, (*model)->faults());
        EXPECT_TRUE(applied.has_value()) << applied.error().message();
        auto runtime = vyx_runtime::Runtime::open("/dev/vyx0", vyx_test_support::configuration_image({}), **model);
        EXPECT_TRUE(runtime.has_value()) << runtime.error().message();
        if (!runtime) {
            return {};
        }
        // A failed load is only recorded as an expectation; the run still goes on and examines the
        // device.
        auto loaded = runtime->load(package_->application, bootloader_, 0);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
        CheckSettings settings;
        settings.sdk = (fs::path(VYX_BINARY_DIR) / "sdk").string();
        settings.checks = {"boot", "memory"};
        settings.timeout_seconds = 120;
        settings.tiles = checked_tiles;
        Report report;
        // start adds the memory Check to the report. Its layout is then replaced with the one the
        // package was built with, before the device is examined.
        check().start(settings, report);
        report.checks.find<Check>()->layout = package_->layout;
        Progress progress(nullptr);
        examine_device(settings, package_->application, runtime->device(), report, progress);
        // Only the memory check's per-tile outcomes are returned, one for each tile in
        // `checked_tiles`.
        return report.checks.find<Check>()->tiles;
    }

    // Fault text names physical tiles, so logical numbers go through the same floor-plan placement
    // that runs use.
    static std::uint16_t physical(std::uint16_t logical) {
        return place_tiles(vyx_exchange::Topology::k7m0(), {logical}).front().physical;
    }
    // A word inside the largest tested range.
    static std::uint32_t tested_word(std::uint32_t offset) {
        const auto& ranges = package_->layout.tested;
        // Picks the range with the most bytes. If two ranges tie, max_element keeps the first one.
        const Range& largest = *std::ranges::max_element(ranges, {}, &Range::bytes);
        return largest.start + offset;
    }

    static inline vyx_test_support::TempDir cache_{"vyx_diag_memory_check"};
    static inline Package* package_ = nullptr;
    static inline std::vector<std::uint8_t> bootloader_;
};

TEST_F(MemoryCheckRun, TheRoutineCoversEveryFreeWordAndNothingElse) {
    const Layout& layout = package_->layout;
    ASSERT_FALSE(layout.tested.empty());
    // The runtime, the code, the data block and the reserved regions are all outside.
    std::uint32_t covered = 0;
    for (const Range& r : layout.tested) {
        covered += r.bytes();
        // Each tested range lies wholly at or above 0x5C000, or wholly below `block_address`, so
        // no range spans the data block.
        EXPECT_TRUE(r.start >= 0x5C000 || r.end <= block_address) << std::hex << r.start;
    }
    EXPECT_EQ(covered, layout.tested_bytes);
    // More than 500 KiB must stay testable with the real runtime linked in.
    EXPECT_GT(layout.tested_bytes, 500u * 1024);
    // Takes the image placed on logical tile 0 and checks that none of its segments overlaps a
    // tested range.
    const auto image = std::ranges::find(package_->application.tiles, std::uint32_t{physical(0)},
                                         &vyx_package::TileImage::physical_tile);
    ASSERT_NE(image, package_->application.tiles.end());
    for (const vyx_package::Segment& segment : image->segments) {
        for (const Range& r : layout.tested) {
            // Ranges are half-open: a segment that ends exactly at r.start does not overlap.
            EXPECT_TRUE(segment.address + segment.memory_size <= r.start || segment.address >= r.end)
                << std::hex << segment.address << " in " << r.start;
        }
    }
}

// With no faults injected, every checked tile must be clean and must have tested exactly the
// layout's bytes.
TEST_F(MemoryCheckRun, CleanTilesReportNoFault) {
    const auto outcomes = run("");
    ASSERT_EQ(outcomes.size(), checked_tiles.size());
    for (const TileOutcome& tile : outcomes) {
        SCOPED_TRACE(tile.place.logical);
        EXPECT_EQ(tile.outcome, Outcome::Clean) << tile.reason;
        EXPECT_EQ(tile.failures, 0u);
        EXPECT_TRUE(tile.faults.empty());
        EXPECT_EQ(tile.tested_bytes, package_->layout.tested_bytes);
        // Every word is touched some 22 times, each at least one instruction.
        EXPECT_GT(tile.cycles.value_or(0), 22 * (package_->layout.tested_bytes / 4));
    }
}

// Injects one fault on one tile per case. The check must then report it at the given address and
// bit, with the given class, and every other tile must stay clean.
TEST_F(MemoryCheckRun, EachInjectedFaultIsFoundWhereItIsWithItsClass) {
    struct Case {
        const char* name;
        std::uint16_t logical;
        std::string fault;       // the tile fault after "tile=N:"
        std::uint32_t address;   // where the fault must be reported
        std::optional<std::uint8_t> bit;
        FaultClass fault_class;
        std::vector<std::uint32_t> also;  // further addresses the fault may be reported at
        // When given: the March elements of the records, in the order the
        // routine met them, all at `address`.
        std::vector<std::string> elements = {};
    };
    const std::uint32_t a = tested_word(0x1000);
    // The routine handles four words per turn, so `a` must be 16-byte aligned for the offsets
    // below to land on known word positions.
    ASSERT_EQ(a % 16, 0u);
    // The addresses sit at each of the four words the routine handles per turn.
    // Bit 3 of `a` is 0, so the stuck bit spoils its address too; bit 31 is
    // 1 in the checkerboard at a + 0x1C, bit 5 is 0 at a + 0x208.
    const std::vector<Case> cases = {
        {"stuck at 1", 1, fmt::format("stuck={:#x}/3/1", a), a, 3, FaultClass::StuckAt1, {},
         {"solid M1", "solid M3", "solid M5", "checkerboard M1", "checkerboard M3", "checkerboard M5", "address read"}},
        {"stuck at 0", 700, fmt::format("stuck={:#x}/17/0", a + 0x4C), a + 0x4C, 17, FaultClass::StuckAt0, {}},
        {"cannot fall", 2, fmt::format("no-fall={:#x}/30", a + 0x88), a + 0x88, 30, FaultClass::Transition, {}},
        // A bit that cannot rise from the 0 memory powers up with never holds 1:
        // no test tells it from a stuck-at-0.
        {"cannot rise", 2, fmt::format("no-rise={:#x}/0", a + 0x84), a + 0x84, 0, FaultClass::StuckAt0, {}},
        // Every write to the aggressor flips the victim: the elements that
        // write the aggressor between the victim's write and its read find it.
        {"coupling, aggressor below", 1471, fmt::format("couple={:#x}/{:#x}/5", a + 0x100, a + 0x208), a + 0x208, 5,
         FaultClass::Coupling, {},
         {"solid M1", "solid M2", "solid M4", "solid M5", "checkerboard M1", "checkerboard M2", "checkerboard M4",
          "checkerboard M5"}},
        {"coupling, aggressor above", 0, fmt::format("couple={:#x}/{:#x}/31", a + 0x30C, a + 0x1C), a + 0x1C, 31,
         FaultClass::Coupling, {},
         {"solid M1", "solid M2", "solid M4", "checkerboard M1", "checkerboard M2", "checkerboard M4", "address read"}},
        {"aliasing", 1, fmt::format("alias={:#x}/{:#x}", a + 0x404, a + 0x2404), a + 0x404, std::nullopt,
         FaultClass::Aliasing, {a + 0x2404}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault text becomes "tile=N:..." with the physical number of the case's logical tile.
        const auto outcomes = run(fmt::format("tile={}:{}", physical(c.logical), c.fault));
        ASSERT_EQ(outcomes.size(), checked_tiles.size());
        for (const TileOutcome& tile : outcomes) {
            SCOPED_TRACE(tile.place.logical);
            // A fault on one tile must not show up on any other checked tile.
            if (tile.place.logical != c.logical) {
                EXPECT_EQ(tile.outcome, Outcome::Clean) << tile.reason;
                continue;
            }
            ASSERT_EQ(tile.outcome, Outcome::Faulty) << tile.reason;
            EXPECT_GT(tile.failures, 0u);
            // Other faults may be reported as well, but the expected address must be among them.
            auto found = std::ranges::find(tile.faults, c.address, &Fault::address);
            ASSERT_NE(found, tile.faults.end()) << std::hex << c.address;
            EXPECT_EQ(found->bit, c.bit);
            EXPECT_EQ(fault_class_name(found->fault_class), fault_class_name(c.fault_class));
            if (!c.elements.empty()) {
                std::vector<std::string> elements;
                // Every record must sit at the fault's address, and the device's failure count
                // must equal the number of records. So nothing past the record slots went
                // unrecorded.
                for (const Record& record : tile.records) {
                    EXPECT_EQ(record.address, c.address) << std::hex << record.address;
                    elements.push_back(element_name(record.element));
                }
                EXPECT_EQ(elements, c.elements);
                EXPECT_EQ(tile.failures, c.elements.size());
            }
            // Nothing else: a record at a wrong address would show as a fault of its own.
            for (const Fault& other : tile.faults) {
                // Every reported fault must share the expected class and sit at the expected
                // address or at one listed in `also`. For aliasing, the second address counts too.
                EXPECT_EQ(other.fault_class, c.fault_class) << std::hex << other.address;
                EXPECT_TRUE(other.address == c.address || std::ranges::count(c.also, other.address) == 1)
                    << std::hex << other.address;
            }
        }
    }
}

// A tile stopped before the check can run must be reported as not run, with its trap named and no
// faults. The other tiles still run clean.
TEST_F(MemoryCheckRun, ATileThatDoesNotBootIsNotRun) {
    struct Case {
        const char* name;
        std::string fault;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"stopped before its first instruction", "stop-at=0x4c010", "the tile stopped on TEXCPT_IBRK"},
        {"boot stub corrupted", "corrupt=0x4c010", "the tile stopped on TEXCPT_INVALID_INSTR"},
        {"stops on another trap", "exception=PBRK1", "the tile stopped on TEXCPT_PBRK1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcomes = run(fmt::format("tile={}:{}", physical(700), c.fault));
        ASSERT_EQ(outcomes.size(), checked_tiles.size());
        for (const TileOutcome& tile : outcomes) {
            if (tile.place.logical == 700) {
                EXPECT_EQ(tile.outcome, Outcome::NotRun);
                EXPECT_EQ(tile.reason, c.reason);
                EXPECT_TRUE(tile.faults.empty());
            } else {
                EXPECT_EQ(tile.outcome, Outcome::Clean) << tile.reason;
            }
        }
    }
}

}  // namespace
}  // namespace vyx_diag::memory_check
