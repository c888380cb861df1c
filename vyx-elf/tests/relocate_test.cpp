// Reachability, relocation encoding, alignment, placement lookup and the
// bounds-tested image accessors.
#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "vyx_elf.hpp"

namespace {

using namespace vyx_elf;
using namespace vyx_elf::fixtures;

// Parses the built object and moves it out. A failed parse is recorded with the reader's message
// through EXPECT, since ASSERT cannot be used in a function that returns a value.
ElfObject parse(const ObjectDescription& desc) {
    auto object = ElfObject::parse(build_object(desc));
    EXPECT_TRUE(object) << object.error().message();
    return std::move(*object);
}

// Checks that an error is a Link error before returning its text, so each message comparison also
// checks the kind.
std::string link_message(const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Link);
    return error.message();
}

// Object 0: main in .text.main -> helper (same object) and far (object 1).
// .text.dead is not referenced. Object 1: far -> main (a cycle) and -> undef.
std::vector<ElfObject> two_objects() {
    // Object 0's sections are 1 .text.main, 2 .text.helper and 3 .text.dead, and object 1 has
    // .text.far at 1. These pairs of object position and section index are the SectionKey values
    // the reachability tests expect.
    ObjectDescription first;
    first.sections = {{.name = ".text.main", .data = words({0, 0})},
                      {.name = ".text.helper", .data = words({0})},
                      {.name = ".text.dead", .data = words({0})}};
    first.symbols = {{.name = "helper", .section = ".text.helper", .binding = STB_LOCAL},
                     {.name = "main", .section = ".text.main"},
                     {.name = "dead", .section = ".text.dead"},
                     {.name = "far"}};
    first.relocations = {{.section = ".text.main",
                          .entries = {{.offset = 0, .symbol = "helper", .type = 8},
                                      {.offset = 4, .symbol = "far", .type = 8}}}};
    ObjectDescription second;
    second.sections = {{.name = ".text.far", .data = words({0, 0, 0})}};
    second.symbols = {{.name = "far", .section = ".text.far"}, {.name = "main"}, {.name = "undef"}};
    // The entry at offset 8 has no symbol, so it cannot pull any section in.
    second.relocations = {{.section = ".text.far",
                           .entries = {{.offset = 0, .symbol = "main", .type = 8},
                                       {.offset = 4, .symbol = "undef", .type = 8},
                                       {.offset = 8, .type = 0}}}};
    std::vector<ElfObject> objects;
    objects.push_back(parse(first));
    objects.push_back(parse(second));
    return objects;
}

// From "main" the walk takes .text.main {0,1}, then .text.helper {0,2} through the local symbol,
// then .text.far {1,1} in the other object. The reference back to main closes the cycle, and the
// undefined "undef" does not fail the walk.
TEST(ReachableSections, FollowsRelocationsAcrossObjectsAndCycles) {
    const auto objects = two_objects();
    const std::vector<std::string> roots = {"main"};
    auto retained = reachable_sections(objects, roots);
    ASSERT_TRUE(retained) << retained.error().message();
    EXPECT_EQ(*retained, (std::set<SectionKey>{{0, 1}, {0, 2}, {1, 1}}));

    const std::vector<std::string> both = {"main", "dead"};
    // Adding "dead" as a root retains .text.dead too, four sections in all.
    EXPECT_EQ(reachable_sections(objects, both)->size(), 4u);
}

// Absolute symbols, local symbols and names that are only referenced never satisfy a root.
// with_abs has no "main", so "main", listed first, is the one reported. With two_objects, "main"
// exists and "undef" is reported instead.
TEST(ReachableSections, MissingRoots) {
    const auto objects = two_objects();
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})}};
    desc.symbols = {{.name = "abs", .value = 4, .type = STT_NOTYPE, .shndx = SHN_ABS},
                    {.name = "local_one", .section = ".text", .binding = STB_LOCAL}};
    std::vector<ElfObject> with_abs;
    with_abs.push_back(parse(desc));
    for (const char* root : {"abs", "local_one", "undef", "only_external"}) {
        const std::vector<std::string> roots = {"main", root};
        auto retained = reachable_sections(root == std::string("undef") ? objects : with_abs, roots);
        ASSERT_FALSE(retained);
        const std::string missing = root == std::string("undef") ? root : "main";
        // The first missing root in root order is reported.
        EXPECT_EQ(link_message(retained.error()),
                  "link error: missing retained symbol " + (root == std::string("undef") ? missing : "main"));
    }
    // A root defined only as an absolute symbol counts as missing.
    const std::vector<std::string> roots = {"abs"};
    EXPECT_EQ(reachable_sections(with_abs, roots).error().message(), "link error: missing retained symbol abs");
}

// Locals of one name in two objects do not clash, while a global and a weak of the same name do.
TEST(ReachableSections, DuplicateDefinitions) {
    auto object_with = [](const char* name, unsigned char binding) {
        ObjectDescription desc;
        desc.sections = {{.name = ".text", .data = words({0})}};
        desc.symbols = {{.name = "main", .section = ".text"}, {.name = name, .section = ".text", .binding = binding}};
        return desc;
    };
    std::vector<ElfObject> objects;
    objects.push_back(parse(object_with("shared", STB_LOCAL)));
    // The second object renames its "main" to "other", so only "shared" can collide.
    ObjectDescription second = object_with("shared", STB_LOCAL);
    second.symbols[0].name = "other";
    objects.push_back(parse(second));
    const std::vector<std::string> roots = {"main"};
    EXPECT_TRUE(reachable_sections(objects, roots)) << "two locals of one name do not conflict";

    objects.clear();
    objects.push_back(parse(object_with("shared", STB_GLOBAL)));
    second = object_with("shared", STB_WEAK);
    second.symbols[0].name = "other";
    objects.push_back(parse(second));
    EXPECT_EQ(reachable_sections(objects, roots).error().message(), "link error: duplicate symbol shared");

    // The first duplicate in object and table order wins over later ones.
    ObjectDescription many;
    many.sections = {{.name = ".text", .data = words({0})}};
    many.symbols = {{.name = "b", .section = ".text"}, {.name = "z", .section = ".text"},
                    {.name = "z", .section = ".text"}, {.name = "b", .section = ".text"}};
    objects.clear();
    objects.push_back(parse(many));
    EXPECT_EQ(reachable_sections(objects, roots).error().message(), "link error: duplicate symbol z");
}

// Reader faults met during the walk come back as Object errors, not Link errors; here a symbol
// sits in section 77, which does not exist.
TEST(ReachableSections, ReaderFailuresDuringTheWalkAreObjectErrors) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})}};
    desc.symbols = {{.name = "main", .section = ".text"}, {.name = "broken", .shndx = 77}};
    desc.relocations = {{.section = ".text", .entries = {{.offset = 0, .symbol = "broken", .type = 4}}}};
    std::vector<ElfObject> objects;
    objects.push_back(parse(desc));
    const std::vector<std::string> roots = {"main"};
    auto retained = reachable_sections(objects, roots);
    ASSERT_FALSE(retained);
    EXPECT_EQ(retained.error().kind(), ElfError::Kind::Object);

    desc.symbols.pop_back();
    // A relocation naming symbol 40 in a table holding only "main" fails the same way.
    desc.relocations[0].entries[0] = {.offset = 0, .type = 4, .symbol_index = 40};
    objects.clear();
    objects.push_back(parse(desc));
    EXPECT_EQ(reachable_sections(objects, roots).error().kind(), ElfError::Kind::Object);
}

// One apply_relocation call at offset 0 of an 8-byte image. error holds the message after "link
// error: ".
struct RelocationCase {
    std::uint32_t type;
    std::uint64_t value;
    std::uint32_t base;
    Bytes expected;  // the image after the relocation, or empty when it fails
    std::string error;
};

// Each field goes into the little-endian word at offset 0 and keeps the bits outside it: type 3
// puts 0xFFFFF into the low 20 bits of 0xDDCCBBAA, giving 0xDDCFFFFF. Types 6 to 9 drop 2 low bits
// and 14, 15, 16 drop 3, 4, 5, which must be zero. Type 6 with 0x4C010 and base 0x4C000 stores
// (0x10) >> 2 = 4. Too-wide errors print the shifted value: 0x100000 >> 2 = 0x40000 for type 7.
TEST(ApplyRelocation, EveryType) {
    const Bytes before = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22};
    // Type 9 splits its 16 bits, the low 12 into bits 0 to 11 and the top 4 into bits 16 to 19.
    // 0x3FFFC >> 2 = 0xFFFF turns 0xDDCCBBAA into 0xDDCFBFFF, and (0x1008 - 0x1002) >> 2 = 1 gives
    // 0xDDC0B001. Types 10, 13, 18 and 255 are rejected as unknown.
    const std::vector<RelocationCase> cases = {
        {0, 0xFFFFFFFFFFFF, 0, before, ""},
        {1, 0x7F, 0, {0x7F, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {1, 0x100, 0, {}, "unrepresentable relocation type 1 value 0x100"},
        {2, 0xBEEF, 0, {0xEF, 0xBE, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {2, 0x10000, 0, {}, "unrepresentable relocation type 2 value 0x10000"},
        {3, 0xFFFFF, 0, {0xFF, 0xFF, 0xCF, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {3, 0x100000, 0, {}, "unrepresentable relocation type 3 value 0x100000"},
        {4, 0x12345678, 0, {0x78, 0x56, 0x34, 0x12, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {4, 0x100000000, 0, {}, "unrepresentable relocation type 4 value 0x100000000"},
        {5, 0x0102030405060708, 0, {8, 7, 6, 5, 4, 3, 2, 1}, ""},
        {6, 0x4C010, 0x4C000, {0x04, 0x00, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {6, 0x4BFFC, 0x4C000, {}, "unrepresentable relocation type 6 value 0x4bffc"},
        {6, 0x4C012, 0x4C000, {}, "unrepresentable relocation type 6 value 0x12"},
        {6, 0x4C000 + 0x40000, 0x4C000, {}, "unrepresentable relocation type 6 value 0x10000"},
        {6, 0x4C011, 0x4C001, {0x04, 0x00, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {7, 0xFFFFC, 0, {0xFF, 0xFF, 0xCF, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {7, 0x100000, 0, {}, "unrepresentable relocation type 7 value 0x40000"},
        {7, 0x6, 0, {}, "unrepresentable relocation type 7 value 0x6"},
        {8, 0x1FFFFC, 0, {0xFF, 0xFF, 0xCF, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {8, 0x200000, 0, {}, "unrepresentable relocation type 8 value 0x80000"},
        {9, 0x3FFFC, 0, {0xFF, 0xBF, 0xCF, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {9, 0x40000, 0, {}, "unrepresentable relocation type 9 value 0x10000"},
        {9, 0x1002, 0, {}, "unrepresentable relocation type 9 value 0x1002"},
        {9, 0xFFC, 0x1000, {}, "unrepresentable relocation type 9 value 0xffc"},
        // The alignment test comes before the base is taken off.
        {9, 0x1008, 0x1002, {0x01, 0xB0, 0xC0, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {10, 0, 0, {}, "unknown Quorvane relocation 10"},
        {13, 4, 0, {}, "unknown Quorvane relocation 13"},
        {14, 0x7FFF8, 0, {0xFF, 0xFF, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {14, 0x7FFFC, 0, {}, "unrepresentable relocation type 14 value 0x7fffc"},
        {14, 0x80000, 0, {}, "unrepresentable relocation type 14 value 0x10000"},
        {15, 0x20, 0, {0x02, 0x00, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {15, 0x100000, 0, {}, "unrepresentable relocation type 15 value 0x10000"},
        {16, 0x40, 0, {0x02, 0x00, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {16, 0x50, 0, {}, "unrepresentable relocation type 16 value 0x50"},
        {17, 0x1FFFFF, 0, {0xFF, 0xFF, 0xDF, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, ""},
        {17, 0x200000, 0, {}, "unrepresentable relocation type 17 value 0x200000"},
        {18, 0, 0, {}, "unknown Quorvane relocation 18"},
        {255, 0, 0, {}, "unknown Quorvane relocation 255"},
    };
    for (const RelocationCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " value 0x" << std::hex << c.value);
        Bytes image = before;
        // The relocation always targets offset 0 of a fresh copy of before.
        auto applied = apply_relocation(image, 0, c.type, c.value, c.base);
        if (c.error.empty()) {
            ASSERT_TRUE(applied) << applied.error().message();
            EXPECT_EQ(image, c.expected);
        } else {
            ASSERT_FALSE(applied);
            EXPECT_EQ(link_message(applied.error()), "link error: " + c.error);
            EXPECT_EQ(image, before) << "a failed relocation leaves the image unchanged";
        }
    }
}

// Every inserted field, written with its largest value into a word whose
// field bits are all clear and all other bits set: a mask one bit too narrow
// or too wide shows as a word other than all ones.
TEST(ApplyRelocation, InsertedFieldsCoverExactlyTheirBits) {
    struct Case {
        std::uint32_t type;
        std::uint64_t value;
        std::uint32_t word;  // the field's bits clear, every other bit set
    };
    // The clear bits give each field: 0x000FFFFF for type 3, 0x0003FFFF for 7, 0x0007FFFF for 8,
    // 0x000F0FFF for 9, split around bits 12 to 15, and 0x001FFFFF for 17.
    const Case cases[] = {
        {3, 0xFFFFF, 0xFFF00000},      {7, 0xFFFFC, 0xFFFC0000}, {8, 0x1FFFFC, 0xFFF80000},
        {9, 0x3FFFC, 0xFFF0F000},      {17, 0x1FFFFF, 0xFFE00000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        Bytes image = words({c.word, 0});
        ASSERT_TRUE(apply_relocation(image, 0, c.type, c.value, 0));
        EXPECT_EQ(image, words({0xFFFFFFFF, 0}));
    }
    // Bit 19 alone, from a word where it is clear.
    Bytes image = words({0, 0});
    // 0x80000 is the top bit of type 3's 20-bit field, so it must land exactly there and set
    // nothing else.
    ASSERT_TRUE(apply_relocation(image, 0, 3, 0x80000, 0));
    EXPECT_EQ(image, words({0x80000, 0}));
}

// Types 2, 6, 14, 15 and 16 write two bytes, which fit at offset 6 of 8; the others touch four or
// eight bytes and are refused. An offset of UINT64_MAX - 1 would wrap once the width is added, and
// every type must still report it as outside.
TEST(ApplyRelocation, BoundsOfTheWholeImage) {
    Bytes image(8, 0);
    // Type 1 past the end reads as an unrepresentable value.
    EXPECT_EQ(apply_relocation(image, 8, 1, 5, 0).error().message(),
              "link error: unrepresentable relocation type 1 value 0x5");
    for (std::uint32_t type : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 14u, 15u, 16u, 17u}) {
        auto applied = apply_relocation(image, 6, type, 0, 0);
        if (type == 2 || type == 6 || (type >= 14 && type <= 16)) {
            EXPECT_TRUE(applied) << type;
        } else {
            ASSERT_FALSE(applied) << type;
            EXPECT_EQ(applied.error().message(), "link error: relocation outside section") << type;
        }
        EXPECT_EQ(apply_relocation(image, UINT64_MAX - 1, type, 0, 0).error().message(),
                  "link error: relocation outside section")
            << type;
    }
    // The successful writes stored zeros, and the failed ones wrote nothing, so the image is still
    // all zero.
    EXPECT_EQ(image, Bytes(8, 0));
}

TEST(Align, PowersOfTwoAndOverflow) {
    // align rounds up to a multiple of a power of two: 0x1001 to 16 gives 0x1010. An alignment of
    // 0 or 24 is rejected, and UINT64_MAX - 2 has no multiple of 8 within 64 bits.
    EXPECT_EQ(align(0x1001, 16).value(), 0x1010u);
    EXPECT_EQ(align(0x1000, 16).value(), 0x1000u);
    EXPECT_EQ(align(7, 1).value(), 7u);
    EXPECT_EQ(align(0x1001, 24).error().message(), "link error: non-power-of-two section alignment");
    EXPECT_EQ(align(0x1001, 0).error().message(), "link error: non-power-of-two section alignment");
    EXPECT_EQ(align(UINT64_MAX - 2, 8).error().message(), "link error: alignment overflow");
    EXPECT_EQ(align(UINT64_MAX, 1).value(), UINT64_MAX);
    // align_address keeps the result within 32 bits, so 0xFFFFFFF1 would need 0x100000000 and
    // fails.
    EXPECT_EQ(align_address(0xFFFFFFF1, 16).error().message(), "link error: aligned address overflow");
    EXPECT_EQ(align_address(0xFFFFFFF0, 16).value(), 0xFFFFFFF0u);
    EXPECT_EQ(align_address(3, 3).error().message(), "link error: non-power-of-two section alignment");
}

TEST(Placement, FirstMatchOrDiscarded) {
    // placement returns the first entry for the given object and section. Object 1 section 1
    // appears twice, and the first, at 0x104, wins. Object 0 section 2 was never placed, which
    // reads as a discarded section.
    const std::vector<PlacedSection> placed = {{0, 1, 0, 4, 0x100}, {1, 1, 4, 4, 0x104}, {1, 1, 8, 4, 0x200}};
    EXPECT_EQ(placement(placed, 1, 1).value().address, 0x104u);
    EXPECT_EQ(placement(placed, 0, 2).error().message(), "link error: symbol refers to discarded section");
}

TEST(ImageAccess, ReadAndWriteBounds) {
    Bytes image = {1, 2, 3, 4, 5};
    // read_u32 takes four bytes little-endian, so offset 1 reads 2, 3, 4, 5 as 0x05040302, while
    // offset 2 would need a sixth byte.
    EXPECT_EQ(read_u32(image, 1).value(), 0x05040302u);
    EXPECT_EQ(read_u32(image, 2).error().message(), "link error: relocation outside section");
    EXPECT_EQ(read_u32(image, UINT64_MAX).error().message(), "link error: relocation outside section");
    const Bytes four = {9, 9, 9, 9};
    // A 4-byte write at offset 2 would end at 6, past the 5 bytes, while an empty write exactly at
    // the end is allowed. Offsets near UINT64_MAX would wrap when the length is added and still
    // fail.
    EXPECT_EQ(write(image, image.size() - 3, four).error().message(), "link error: relocation outside section");
    EXPECT_EQ(write(image, UINT64_MAX - 1, four).error().message(), "link error: relocation outside section");
    EXPECT_TRUE(write(image, 5, Bytes{}));
    EXPECT_TRUE(write(image, 1, four));
    EXPECT_EQ(image, (Bytes{1, 9, 9, 9, 9}));
}

}  // namespace
