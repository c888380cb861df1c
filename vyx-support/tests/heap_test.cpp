#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vyx_support/heap.hpp"

namespace {

// The mapping of /proc/self/smaps that holds `address`: its first line and
// its VmFlags line.
struct MappingFlags {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string name;
    std::string flags;
};

MappingFlags mapping_of(const void* address) {
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    MappingFlags current;
    bool found = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
            if (found) {
                break;
            }
            std::string skip;
            fields >> skip >> skip >> skip >> skip;
            current = {begin, end, "", ""};
            fields >> current.name;
            found = begin <= where && where < end;
        } else if (found && line.starts_with("VmFlags:")) {
            current.flags = line;
        }
    }
    return found ? current : MappingFlags{};
}

// In a test the heap is already in use; large blocks still come from the
// part of it that the call grew and advised.
TEST(HugePageHeap, BlocksUpToSixteenMegabytesComeFromTheAdvisedHeap) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no program-break heap";
#endif
    vyx_support::place_heap_on_huge_pages();
    vyx_support::place_heap_on_huge_pages();  // a second call changes nothing that matters
    void* medium = std::malloc(std::size_t{1} << 20);
    void* large = std::malloc(std::size_t{8} << 20);
    ASSERT_NE(medium, nullptr);
    ASSERT_NE(large, nullptr);
    for (void* block : {medium, large}) {
        const MappingFlags mapping = mapping_of(block);
        EXPECT_EQ(mapping.name, "[heap]") << block;
        // "hg": advised for transparent huge pages.
        EXPECT_NE(mapping.flags.find(" hg"), std::string::npos) << mapping.flags;
        EXPECT_EQ(mapping.begin % (std::uintptr_t{2} << 20), 0u);
    }
    std::free(large);
    std::free(medium);
}

}  // namespace
