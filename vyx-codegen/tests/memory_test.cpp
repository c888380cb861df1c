// The tile memory map: fixed reservations, first-fit allocation, free-address
// queries, and that every failure leaves the map unchanged.
#include "test_support.hpp"

namespace vyx_codegen {
namespace {

using Ranges = std::vector<MemoryRange>;
using Error = MemoryLayoutError;

// Default search bounds for requests. Allocatable memory extends past this end, up to 0xE8000.
constexpr MemoryRange low_memory{0x4C000, 0x80000};

// The parameter order differs from MemoryRequest's field order, where bounds come before
// end_alignment and guard_after. Every request is named "r".
MemoryRequest request(std::uint32_t bytes, std::uint32_t alignment, std::uint32_t end_alignment,
                      std::uint32_t guard_after = 0, MemoryRange bounds = low_memory) {
    return MemoryRequest{"r", bytes, alignment, bounds, end_alignment, guard_after};
}

// A fresh map has one free range, 0x4C000 up to but not including 0xE8000, and no allocations.
TEST(TileMemoryMap, StartsWithAllAllocatableMemoryFree) {
    const TileMemoryMap map;
    EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0xE8000}}));
    EXPECT_TRUE(map.allocations().empty());
}

// Ranges are end-exclusive, so taking 0x50000..0x58000 leaves 0x4C000..0x50000 and
// 0x58000..0xE8000 free. A reservation records the same range in both fields of its allocation.
TEST(TileMemoryMap, ReserveSplitsTheFreeRange) {
    TileMemoryMap map;
    const auto a = map.reserve("a", {0x50000, 0x58000});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (MemoryAllocation{"a", {0x50000, 0x58000}, {0x50000, 0x58000}}));
    EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}, {0x58000, 0xE8000}}));
    // Claims at either edge of a free range keep the list sorted.
    ASSERT_TRUE(map.reserve("b", {0x4C000, 0x4D000}).has_value());
    ASSERT_TRUE(map.reserve("c", {0xE0000, 0xE8000}).has_value());
    // Filling the hole between "b" and "a" removes that free range entirely.
    ASSERT_TRUE(map.reserve("d", {0x4D000, 0x50000}).has_value());
    EXPECT_EQ(map.free(), (Ranges{{0x58000, 0xE0000}}));
    // Allocations are listed in call order, not address order.
    EXPECT_EQ(map.allocations().size(), 4u);
    EXPECT_EQ(map.allocations()[3].name, "d");
}

// Overlapping an allocation, or reaching outside 0x4C000..0xE8000, is reported as Overlap. An
// empty or inverted range is Invalid. None of these change the map, which the copy taken first
// confirms.
TEST(TileMemoryMap, ReserveFailures) {
    TileMemoryMap map;
    ASSERT_TRUE(map.reserve("a", {0x50000, 0x58000}).has_value());
    const TileMemoryMap before = map;

    const auto again = map.reserve("a", {0x50000, 0x58000});
    EXPECT_EQ(again.error(), Error(Error::Overlap{"a", 0x50000, 0x58000}));
    EXPECT_EQ(again.error().message(), "tile-memory region a at 0x50000..0x58000 overlaps another allocation");
    EXPECT_EQ(again.error().cause(), nullptr);
    // Straddling an allocation, or outside allocatable memory.
    EXPECT_EQ(map.reserve("x", {0x4F000, 0x51000}).error(), Error(Error::Overlap{"x", 0x4F000, 0x51000}));
    EXPECT_EQ(map.reserve("x", {0x40000, 0x4C000}).error(), Error(Error::Overlap{"x", 0x40000, 0x4C000}));
    EXPECT_EQ(map.reserve("x", {0xE0000, 0xE8001}).error(), Error(Error::Overlap{"x", 0xE0000, 0xE8001}));
    const auto empty = map.reserve("e", {0x60000, 0x60000});
    EXPECT_EQ(empty.error(), Error(Error::Invalid{"e"}));
    EXPECT_EQ(empty.error().message(), "invalid tile-memory request for e");
    EXPECT_EQ(map.reserve("e", {0x60001, 0x60000}).error(), Error(Error::Invalid{"e"}));

    EXPECT_EQ(map.free(), before.free());
    EXPECT_EQ(map.allocations(), before.allocations());
}

// The payload 0x4C000..0x4C100 starts on 8-byte alignment. The 4-byte guard takes it to 0x4C104,
// and rounding to 16 gives a reserved end of 0x4C110, which the second range records and the free
// list resumes from.
TEST(TileMemoryMap, AllocateAlignsStartGuardsAndAlignsEnd) {
    TileMemoryMap map;
    const auto allocation = map.allocate(request(0x100, 8, 16, 4));
    ASSERT_TRUE(allocation.has_value());
    EXPECT_EQ(*allocation, (MemoryAllocation{"r", {0x4C000, 0x4C100}, {0x4C000, 0x4C110}}));
    EXPECT_EQ(map.free().front(), (MemoryRange{0x4C110, 0xE8000}));
    EXPECT_EQ(map.allocations().back(), *allocation);

    // The next one starts on its alignment after the previous reservation.
    const auto next = map.allocate(request(0x10, 0x100, 1));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->range, (MemoryRange{0x4C200, 0x4C210}));
    EXPECT_EQ(map.free(), (Ranges{{0x4C110, 0x4C200}, {0x4C210, 0xE8000}}));
}

TEST(TileMemoryMap, AllocateIsFirstFit) {
    TileMemoryMap map;
    // This leaves a hole 0x4C000..0x4C100 of exactly 0x100 bytes below "a".
    ASSERT_TRUE(map.reserve("a", {0x4C100, 0x4D000}).has_value());
    // 0x100 bytes fit the hole below "a"; 0x200 do not and go above it.
    EXPECT_EQ(map.allocate(request(0x200, 4, 4)).value().range, (MemoryRange{0x4D000, 0x4D200}));
    EXPECT_EQ(map.allocate(request(0x100, 4, 4)).value().range, (MemoryRange{0x4C000, 0x4C100}));
    // Bounds confine the search.
    EXPECT_EQ(map.allocate(request(0x100, 4, 4, 0, {0x60000, 0x60100})).value().range,
              (MemoryRange{0x60000, 0x60100}));
}

// Start and end alignments must be nonzero powers of two, size must be nonzero, and bounds
// non-empty. Start rounding overflows because 0x80000001 rounds to 2^32, and end rounding because
// 0x4C100 plus a 0x80000000 guard rounds past 2^32. All of these are Invalid, not OutOfMemory.
TEST(TileMemoryMap, AllocateFailures) {
    TileMemoryMap map;
    const TileMemoryMap before = map;
    const auto invalid = Error(Error::Invalid{"r"});
    EXPECT_EQ(map.allocate(request(0x100, 0, 16)).error(), invalid);
    EXPECT_EQ(map.allocate(request(0x100, 3, 16)).error(), invalid);
    EXPECT_EQ(map.allocate(request(0x100, 8, 0)).error(), invalid);
    EXPECT_EQ(map.allocate(request(0x100, 8, 12)).error(), invalid);
    EXPECT_EQ(map.allocate(request(0, 8, 16)).error(), invalid);
    EXPECT_EQ(map.allocate(request(0x100, 8, 16, 0, {0x60000, 0x60000})).error(), invalid);
    // Rounding of the start overflows: the whole request is invalid.
    EXPECT_EQ(map.allocate(request(0x100, 0x80000000, 16, 0, {0x80000001, 0xFFFFFFFF})).error(), invalid);
    // Rounding of the end overflows.
    EXPECT_EQ(map.allocate(request(0x100, 4, 0x80000000, 0x80000000)).error(), invalid);

    // 0x9C001 is one byte more than all of 0x4C000..0xE8000. The message gives the size in decimal
    // (638977).
    const auto full = map.allocate(request(0x9C001, 4, 4, 0, {0x4C000, 0xE8000}));
    EXPECT_EQ(full.error(), Error(Error::OutOfMemory{"r", 0x9C001}));
    EXPECT_EQ(full.error().message(), "no tile-memory range can satisfy r (638977 bytes)");
    // Payload or guard end beyond u32 skips the range instead of wrapping.
    EXPECT_EQ(map.allocate(request(0xFFFFFFFF, 4, 4)).error(), Error(Error::OutOfMemory{"r", 0xFFFFFFFF}));
    // OutOfMemory reports only the payload size, 0x100, not the guard.
    EXPECT_EQ(map.allocate(request(0x100, 4, 4, 0xFFFFFFF0)).error(), Error(Error::OutOfMemory{"r", 0x100}));
    // The guard must fit inside the bounds too.
    EXPECT_EQ(map.allocate(request(0x100, 4, 4, 0x100, {0x4C000, 0x4C100})).error(),
              Error(Error::OutOfMemory{"r", 0x100}));

    // None of the failed requests changed the free list or added an allocation.
    EXPECT_EQ(map.free(), before.free());
    EXPECT_TRUE(map.allocations().empty());
}

// next_free takes a start, bounds, alignment and name. It returns the first aligned address at or
// after start inside a free range, without reserving it.
TEST(TileMemoryMap, NextFreeQueriesWithoutClaiming) {
    TileMemoryMap map;
    EXPECT_EQ(map.next_free(0x4C001, low_memory, 8, "x").value(), 0x4C008u);
    ASSERT_TRUE(map.reserve("a", {0x4C000, 0x4C100}).has_value());
    // Free memory now begins at 0x4C100, and the next multiple of 0x1000 is 0x4D000.
    EXPECT_EQ(map.next_free(0x4C000, low_memory, 0x1000, "x").value(), 0x4D000u);
    // An aligned start past the end of a small hole moves on to the next free range.
    ASSERT_TRUE(map.reserve("b", {0x4C104, 0x4C200}).has_value());
    // This leaves the hole 0x4C100..0x4C104. From 0x4C101, 8-alignment gives 0x4C108, past the
    // hole, so the answer is the next range start 0x4C200. With alignment 1 the answer stays at
    // 0x4C101 inside the hole.
    EXPECT_EQ(map.next_free(0x4C101, low_memory, 8, "x").value(), 0x4C200u);
    EXPECT_EQ(map.next_free(0x4C101, low_memory, 1, "x").value(), 0x4C101u);
    EXPECT_EQ(map.allocations().size(), 2u);

    // A miss is reported as OutOfMemory for 1 byte. Bounds wholly below allocatable memory find
    // nothing.
    const auto none = map.next_free(0, {0x40000, 0x4C000}, 8, "x");
    EXPECT_EQ(none.error(), Error(Error::OutOfMemory{"x", 1}));
    EXPECT_EQ(none.error().message(), "no tile-memory range can satisfy x (1 bytes)");
    // Aligning 0xFFFFFFF9 to 8 would pass 2^32. next_free reports this as OutOfMemory, whereas
    // align_up reports the same overflow as Invalid.
    EXPECT_EQ(map.next_free(0xFFFFFFF9, {0x4C000, 0xFFFFFFFF}, 8, "x").error(), Error(Error::OutOfMemory{"x", 1}));
    // Here too the alignment must be a nonzero power of two.
    EXPECT_EQ(map.next_free(0, low_memory, 0, "x").error(), Error(Error::Invalid{"x"}));
    EXPECT_EQ(map.next_free(0, low_memory, 6, "x").error(), Error(Error::Invalid{"x"}));
}

// free_ranges returns plain start/end pairs of free memory cut to the bounds. Bounds inside "a"
// give none, and bounds spanning all addresses give the whole free list.
TEST(TileMemoryMap, FreeRangesAreClippedToBounds) {
    TileMemoryMap map;
    ASSERT_TRUE(map.reserve("a", {0x50000, 0x58000}).has_value());
    using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(map.free_ranges({0x4E000, 0x60000}), (Pairs{{0x4E000, 0x50000}, {0x58000, 0x60000}}));
    EXPECT_EQ(map.free_ranges({0x50000, 0x58000}), Pairs{});
    EXPECT_EQ(map.free_ranges({0, 0xFFFFFFFF}), (Pairs{{0x4C000, 0x50000}, {0x58000, 0xE8000}}));
}

// Rounds up to a multiple of the alignment, and aligned values stay as they are. 0xFFFFFFF8 is the
// last multiple of 8 that fits, so 0xFFFFFFF9 would reach 2^32 and is Invalid. Alignment 1 leaves
// even 0xFFFFFFFF unchanged.
TEST(TileMemoryMap, AlignUp) {
    EXPECT_EQ(TileMemoryMap::align_up(0x4C001, 8, "x").value(), 0x4C008u);
    EXPECT_EQ(TileMemoryMap::align_up(0x4C008, 8, "x").value(), 0x4C008u);
    EXPECT_EQ(TileMemoryMap::align_up(0xFFFFFFF8, 8, "x").value(), 0xFFFFFFF8u);
    EXPECT_EQ(TileMemoryMap::align_up(0xFFFFFFF9, 8, "x").error(), Error(Error::Invalid{"x"}));
    EXPECT_EQ(TileMemoryMap::align_up(0xFFFFFFFF, 1, "x").value(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vyx_codegen
