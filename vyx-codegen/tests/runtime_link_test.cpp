// The per-tile runtime values, the runtime link with its fixed options, the
// linked end and the runtime's reservations in the memory map.
#include <gtest/gtest.h>

#include "package_support.hpp"

namespace vyx_codegen {
namespace {

using test::runtime_object;
using vyx_elf::LinkedImage;
using vyx_elf::LinkedSegment;

// The fixture's definitions apart from the entry. vyx_stack_static_start is left out because
// link_runtime requires it without being asked, as the second linker-failure case shows.
const std::vector<std::string> fixture_retained = {"k", "vyx_stack_static_complete", "vyx_stack_static_worker_barrier"};

TEST(RuntimeSymbols, ValuesOfOneTile) {
    auto zero = runtime_symbols(0, 0, 0);
    ASSERT_TRUE(zero) << zero.error().message();
    // Tile 0's values: sync context 0 and PRNG seed 8, the completion word at 0x58000 and worker
    // stacks from 0x580E0. Program and host staging are taken from the arguments.
    EXPECT_EQ(*zero, (RuntimeSymbols{{"vyx_stack_static_worker_sync_context", 0},
                                     {"vyx_stack_static_worker_stack_base", 0x580E0},
                                     {"vyx_stack_static_prng_seed", 8},
                                     {"vyx_stack_static_program", 0},
                                     {"vyx_stack_static_completion", 0x58000},
                                     {"vyx_stack_static_host_staging", 0}}));

    auto last = runtime_symbols(1471, 0x4C040, 0x1234);
    ASSERT_TRUE(last) << last.error().message();
    // Both grow by 8 per tile: 1471 * 8 = 11768 for the sync context, and 11768 + 8 = 11776 for
    // the seed.
    EXPECT_EQ(last->at("vyx_stack_static_worker_sync_context"), 11768u);
    EXPECT_EQ(last->at("vyx_stack_static_prng_seed"), 11776u);
    EXPECT_EQ(last->at("vyx_stack_static_program"), 0x4C040u);
    EXPECT_EQ(last->at("vyx_stack_static_host_staging"), 0x1234u);
}

TEST(RuntimeSymbols, TileNumbersWhoseValuesOverflow) {
    // 0x1FFFFFFF * 8 = 0xFFFFFFF8 still fits; its seed does not.
    auto seed = runtime_symbols(0x1FFFFFFF, 0, 0);
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().message(), "invalid package build: PRNG seed overflow");
    // 0x20000000 * 8 = 0x1'0000'0000 no longer fits in 32 bits, so the index itself overflows.
    // Both errors are plain Invalid messages without a cause.
    auto index = runtime_symbols(0x20000000, 0, 0);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), "invalid package build: tile index overflow");
    EXPECT_EQ(index.error().cause(), nullptr);
}

class LinkRuntimeTest : public ::testing::Test {
protected:
    // Links the current objects_ with tile 0's externals, the given program address and host
    // staging 0; tests may replace objects_ before calling.
    std::expected<LinkedImage, PackageBuildError> link(std::uint32_t program, std::vector<std::string> retained,
                                                       const KernelBuildPlan& plan = {}) {
        auto externals = runtime_symbols(0, program, 0);
        EXPECT_TRUE(externals);
        return link_runtime(objects_, std::move(*externals), plan, retained);
    }

    std::vector<vyx_support::Bytes> objects_{runtime_object()};
};

TEST_F(LinkRuntimeTest, PlacesTheRuntimeAfterTheBootStubAndResolvesItsExternals) {
    auto linked = link(0x4C100, fixture_retained);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(linked->base, 0x4C000u);
    EXPECT_EQ(linked->entry, 0x4C018u);
    // One 20-byte segment: the five .text words at 0x4C018. .text.unused is dropped because
    // nothing retains its symbol, which is why unused is absent below.
    ASSERT_EQ(linked->segments, (std::vector<LinkedSegment>{{.offset = 0, .size = 20, .address = 0x4C018}}));
    // vyx_stack_static_program is not defined by the runtime: the setzi at the
    // entry takes the tile's program address.
    EXPECT_EQ(test::words_of(linked->bytes).front(), 0x1914C100u);
    EXPECT_EQ(linked->symbols.at("vyx_stack_static_program"), 0x4C100u);
    EXPECT_EQ(linked->symbols.at("vyx_stack_static_completion"), 0x58000u);
    // k sits at offset 16 in .text: 0x4C018 + 16 = 0x4C028.
    EXPECT_EQ(linked->symbols.at("k"), 0x4C028u);
    EXPECT_FALSE(linked->symbols.contains("unused"));
}

TEST_F(LinkRuntimeTest, TilesDifferOnlyInTheRelocatedExternals) {
    auto first = link(0x4C100, fixture_retained);
    auto second = link(0x4C200, fixture_retained);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->segments, second->segments);
    EXPECT_EQ(first->entry, second->entry);
    auto words = test::words_of(second->bytes);
    // Overwriting the second image's first word with the first image's makes the two equal, so the
    // relocated entry word is the only difference.
    words.front() = 0x1914C100;
    EXPECT_EQ(words, test::words_of(first->bytes));
}

TEST_F(LinkRuntimeTest, ParsedObjectsLinkIdentically) {
    auto parsed = vyx_elf::ElfObject::parse(objects_.front());
    ASSERT_TRUE(parsed);
    const std::vector<vyx_elf::ElfObject> objects{std::move(*parsed)};
    vyx_elf::LinkSession links(objects);
    // Linking through a LinkSession over a parsed object must give the same image as linking the
    // raw bytes, here for tile 3.
    auto from_parsed = link_runtime(links, *runtime_symbols(3, 0x4C100, 0), {}, fixture_retained);
    auto from_bytes = link_runtime(objects_, *runtime_symbols(3, 0x4C100, 0), {}, fixture_retained);
    ASSERT_TRUE(from_parsed && from_bytes);
    EXPECT_EQ(*from_parsed, *from_bytes);
}

TEST_F(LinkRuntimeTest, KernelPlanSymbolsAreRetainedToo) {
    const KernelBuildPlan plan{.compilations = {{.name = "a", .retained_symbols = {"unused"}},
                                                {.name = "b", .retained_symbols = {"k"}}}};
    EXPECT_EQ(plan.retained_symbols(), (std::vector<std::string>{"unused", "k"}));
    // Only the completion routine is retained directly. The plan adds unused and k in compilation
    // order, so the unused symbol now survives, and the count of segments stays one.
    auto linked = link(0x4C100, {"vyx_stack_static_complete"}, plan);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_TRUE(linked->symbols.contains("unused"));
    EXPECT_EQ(linked->segments.size(), 1u);
}

TEST_F(LinkRuntimeTest, LinkerFailuresAreElf) {
    struct Case {
        std::vector<std::string> defined;
        std::vector<std::string> retained;
        std::string linker_message;
    };
    const Case cases[] = {
        {{"vyx_stack_static_start", "vyx_stack_static_complete", "vyx_stack_static_worker_barrier"},
         fixture_retained,
         "link error: missing retained symbol k"},
        {{"vyx_stack_static_complete", "vyx_stack_static_worker_barrier", "k"},
         fixture_retained,
         "link error: missing retained symbol vyx_stack_static_start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linker_message);
        // Rebuilding the fixture without one definition makes the link fail. The Elf error keeps
        // the linker's message both as its cause and after its prefix.
        objects_ = {runtime_object(c.defined)};
        auto linked = link(0x4C100, c.retained);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().kind(), PackageBuildError::Kind::Elf);
        EXPECT_EQ(linked.error().message(), "ELF processing failed: " + c.linker_message);
        ASSERT_NE(linked.error().cause(), nullptr);
        EXPECT_EQ(linked.error().cause()->message(), c.linker_message);
    }
}

// Only segments are set; the other members keep their defaults.
LinkedImage image_with(std::vector<LinkedSegment> segments) {
    LinkedImage image;
    image.segments = std::move(segments);
    return image;
}

TEST(LinkedEnd, LargestSegmentEnd) {
    const LinkedImage two = image_with({{.offset = 0, .size = 0x100, .address = 0x4C018},
                                        {.offset = 0x100, .size = 0x40, .address = 0x5C000}});
    // The end is the largest address + size: 0x5C000 + 0x40 = 0x5C040 beats 0x4C018 + 0x100 =
    // 0x4C118. Reservation adds one allocation per segment.
    EXPECT_EQ(linked_end(two), 0x5C040u);

    TileMemoryMap memory;
    ASSERT_TRUE(reserve_linked_image(memory, two, "linked runtime"));
    EXPECT_EQ(memory.allocations(),
              (std::vector<MemoryAllocation>{{"linked runtime", {0x4C018, 0x4C118}, {0x4C018, 0x4C118}},
                                             {"linked runtime", {0x5C000, 0x5C040}, {0x5C000, 0x5C040}}}));
}

TEST(LinkedEnd, NoSegmentsOrAnEndPastTheAddressSpace) {
    const LinkedImage none;
    auto end = linked_end(none);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "invalid package build: linked runtime has no valid segments");
    TileMemoryMap memory;
    // An image without segments has no end, yet reserving it succeeds and adds nothing.
    EXPECT_TRUE(reserve_linked_image(memory, none, "linked runtime"));
    EXPECT_TRUE(memory.allocations().empty());

    // The size counts modulo 2^32 for the end: 0x1'0000'0010 at 0x4C000 ends at 0x4C010.
    EXPECT_EQ(linked_end(image_with({{.size = 0x1'0000'0010, .address = 0x4C000}})), 0x4C010u);
    // 0xFFFFFFF8 + 0x10 passes 2^32, so this segment does not count and, being the only one,
    // leaves the same no-valid-segments error.
    end = linked_end(image_with({{.size = 0x10, .address = 0xFFFFFFF8}}));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "invalid package build: linked runtime has no valid segments");
}

TEST(ReserveLinkedImage, FailuresKeepEarlierReservations) {
    struct Case {
        const char* name;
        LinkedSegment bad;
        std::string message;
    };
    // Unlike linked_end, reservation rejects a size of 2^32 or more with a conversion error
    // instead of wrapping it.
    const Case cases[] = {
        {"size beyond u32", {.size = 0x1'0000'0000, .address = 0x5C000},
         "integer conversion failed: out of range integral type conversion attempted"},
        {"end beyond u32", {.size = 0x10, .address = 0xFFFFFFF8},
         "invalid package build: linked runtime segment range overflow"},
        {"overlap", {.size = 0x10, .address = 0x4C020},
         "invalid package build: tile-memory region linked runtime at 0x4c020..0x4c030 overlaps another allocation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TileMemoryMap memory;
        // The good 0x4C018..0x4C118 segment is reserved before the bad one fails, and it stays
        // reserved afterwards: the map keeps one allocation in every case.
        auto reserved = reserve_linked_image(memory, image_with({{.size = 0x100, .address = 0x4C018}, c.bad}), "linked runtime");
        ASSERT_FALSE(reserved);
        EXPECT_EQ(reserved.error().message(), c.message);
        EXPECT_EQ(memory.allocations().size(), 1u);
    }
}

}  // namespace
}  // namespace vyx_codegen
