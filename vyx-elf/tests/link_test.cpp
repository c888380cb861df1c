// The tile image linker: placement, image contents, symbol table, relocation,
// entry, segments, log events and every failure.
#include <unistd.h>

#include <cstdio>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "vyx_elf.hpp"
#include "vyx_support/log.hpp"

namespace {

using namespace vyx_elf;
using namespace vyx_elf::fixtures;
using vyx_support::log::CapturingSink;
using vyx_support::log::ScopedSink;

// Fills a buffer of the given size with one repeated byte, so that placed section data can be told
// apart from zero gap bytes by value.
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// Builds the description into ELF bytes and links that single object through the byte-input
// overload, so each test can go from a description straight to a linked image or an ElfError.
std::expected<LinkedImage, ElfError> link_one(const ObjectDescription& desc, const LinkOptions& options) {
    const std::vector<Bytes> objects = {build_object(desc)};
    return link(std::span<const Bytes>(objects), options);
}

// Gives "linked" on success, so an EXPECT_EQ against an expected error message also fails visibly
// when the link unexpectedly works.
std::string link_failure(const ObjectDescription& desc, const LinkOptions& options) {
    auto image = link_one(desc, options);
    if (image) {
        return "linked";
    }
    return image.error().message();
}

// Two text sections A (0xC0 bytes, alignment 4) and B (0x80, alignment 16).
ObjectDescription worked_example() {
    ObjectDescription desc;
    desc.sections = {{.name = ".text.a", .alignment = 4, .data = filled(0xC0, 0xA1)},
                     {.name = ".text.b", .alignment = 16, .data = filled(0x80, 0xB2)}};
    desc.symbols = {{.name = "a", .section = ".text.a"}, {.name = "b", .section = ".text.b", .value = 8}};
    // The relocation at offset 0 of A names b with type 4. In these tests type 4 stores the
    // symbol's resolved address plus the addend as a whole little-endian word.
    desc.relocations = {{.section = ".text.a", .entries = {{.offset = 0, .symbol = "b", .type = 4}}}};
    return desc;
}

// A is 0xC0 bytes at 0x1000 and ends at 0x10C0. B, aligned to 16, would also start at 0x10C0 but
// end at 0x1140, past the 0x1100 region end, so it moves to 0x2000. The regions are listed out of
// order, yet placement starts in the lower one.
TEST(Link, WorkedPlacementExample) {
    LinkOptions options{.regions = {{0x2000, 0x3000}, {0x1000, 0x1100}}, .entry_symbol = "a", .image_base = 0x1000};
    auto image = link_one(worked_example(), options);
    ASSERT_TRUE(image) << image.error().message();
    // 0xC0 + 0x80: the jump from the first region to the second adds no image bytes, so image
    // offsets need not follow address distance.
    EXPECT_EQ(image->bytes.size(), 0x140u);
    EXPECT_EQ(image->segments,
              (std::vector<LinkedSegment>{{0, 0xC0, 0x1000}, {0xC0, 0x80, 0x2000}}));
    EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t, std::less<>>{{"a", 0x1000}, {"b", 0x2008}}));
    EXPECT_EQ(image->entry, 0x1000u);
    EXPECT_EQ(image->base, 0x1000u);
    // The type 4 relocation overwrote the first word of A with b's address, 0x2000 + 8.
    EXPECT_EQ(read_u32(image->bytes, 0).value(), 0x2008u);
    // Byte 4 is past the 4-byte relocated word, so it keeps A's fill value.
    EXPECT_EQ(image->bytes[4], 0xA1);
    EXPECT_EQ(image->bytes[0xC0], 0xB2);
}

// The same object linked from raw bytes and from an already parsed ElfObject must give equal
// images, so either input path can be used.
TEST(Link, ParsedAndByteInputsGiveTheSameImage) {
    LinkOptions options{.entry_symbol = "a", .image_base = 0x4C000};
    const Bytes bytes = build_object(worked_example());
    const std::vector<Bytes> raw = {bytes};
    std::vector<ElfObject> parsed;
    parsed.push_back(*ElfObject::parse(bytes));
    auto from_bytes = link(std::span<const Bytes>(raw), options);
    auto from_parsed = link(std::span<const ElfObject>(parsed), options);
    ASSERT_TRUE(from_bytes && from_parsed);
    EXPECT_EQ(*from_bytes, *from_parsed);
}

TEST(Link, EmptyRegionListPlacesFromTheBase) {
    LinkOptions options{.entry_symbol = "a", .image_base = 0x4C000};
    auto image = link_one(worked_example(), options);
    ASSERT_TRUE(image) << image.error().message();
    // A at 0x4C000, B aligned to 0x4C0C0: back to back, one segment.
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0, 0x140, 0x4C000}}));
    // B starts at 0x4C0C0, which is already 16-aligned, and b lies 8 bytes into it.
    EXPECT_EQ(image->symbols.at("b"), 0x4C0C8u);
}

// A grows to 0xC4 bytes and ends at 0x10C4. B's 16-byte alignment pushes it to 0x10D0, leaving a
// 0xC-byte gap inside the one default region.
TEST(Link, AlignmentGapSplitsSegmentsAndStaysZero) {
    ObjectDescription desc = worked_example();
    desc.sections[0].data = filled(0xC4, 0xA1);
    LinkOptions options{.entry_symbol = "a", .image_base = 0x1000};
    auto image = link_one(desc, options);
    ASSERT_TRUE(image) << image.error().message();
    // Unlike a jump between regions, a gap inside a region is kept in the image. B sits at image
    // offset 0xD0, and the segment list splits around the gap.
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0, 0xC4, 0x1000}, {0xD0, 0x80, 0x10D0}}));
    EXPECT_EQ(image->bytes.size(), 0x150u);
    // The gap bytes 0xC4..0xCF must be zero, not A's 0xA1 fill.
    for (std::size_t k = 0xC4; k < 0xD0; ++k) {
        EXPECT_EQ(image->bytes[k], 0) << k;
    }
}

// Region ends are exclusive. A exactly fills 0x1000..0x10C0 and B exactly fills 0x2000..0x2080,
// and both still fit.
TEST(Link, SectionEndingAtItsRegionEndFits) {
    LinkOptions options{.regions = {{0x1000, 0x10C0}, {0x2000, 0x2080}}, .entry_symbol = "a", .image_base = 0};
    auto image = link_one(worked_example(), options);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0, 0xC0, 0x1000}, {0xC0, 0x80, 0x2000}}));
}

// .big (0x100 bytes) cannot fit the 0x10-byte first region and goes to 0x2000. .small would fit at
// 0x1000, but placement moves only forward, so it lands after .big at 0x2100.
TEST(Link, PlacementNeverReturnsToAnEarlierRegion) {
    ObjectDescription desc;
    desc.sections = {{.name = ".big", .data = filled(0x100, 1)}, {.name = ".small", .data = filled(4, 2)}};
    desc.symbols = {{.name = "small", .section = ".small"}, {.name = "big", .section = ".big"}};
    LinkOptions options{.regions = {{0x1000, 0x1010}, {0x2000, 0x3000}},
                        .entry_symbol = "big",
                        .retained_symbols = {"small"}};
    auto image = link_one(desc, options);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->symbols.at("small"), 0x2100u);
}

TEST(Link, RegionFailures) {
    // An empty region (start equal to end) is rejected.
    LinkOptions options{.regions = {{0x1000, 0x1100}, {0x2000, 0x2000}}, .entry_symbol = "a"};
    EXPECT_EQ(link_failure(worked_example(), options), "link error: invalid executable region");
    // A region whose end lies below its start is rejected in the same way.
    options.regions = {{0x3000, 0x2000}};
    EXPECT_EQ(link_failure(worked_example(), options), "link error: invalid executable region");

    // Sorted, the regions are (0x1000, 0x1100) and (0x2000, 0x2040). A takes 0xC0 bytes of the
    // first. B needs 0x80 bytes from 0x10C0, which overruns 0x1100, and the second region holds
    // only 0x40 bytes. The message lists the regions in sorted order, with 0x100 + 0x40 = 320
    // bytes total and 0xC0 = 192 bytes already placed.
    options.regions = {{0x2000, 0x2040}, {0x1000, 0x1100}};
    EXPECT_EQ(link_failure(worked_example(), options),
              "link error: retained section .text.b (128 bytes, alignment 16) cannot fit executable regions "
              "[(4096, 4352), (8192, 8256)] (320 bytes total, 192 image bytes already placed)");

    // libelf will not write an alignment of 12, so it is patched in.
    Bytes odd = build_object(worked_example());
    // Offset 32 in an ELF32 section header is sh_addralign. Section header 2 gets an alignment of
    // 12, which is not a power of two.
    put_u32(odd, section_header_offset(odd, 2) + 32, 12);
    options.regions = {};
    const std::vector<Bytes> objects = {odd};
    EXPECT_EQ(link(std::span<const Bytes>(objects), options).error().message(),
              "link error: non-power-of-two section alignment");

    // With no regions, the default region runs from the base to 0xFFFFFFFF exclusive. That leaves
    // 15 bytes, too few for A's 192.
    options.image_base = 0xFFFFFFF0;
    EXPECT_EQ(link_failure(worked_example(), options),
              "link error: retained section .text.a (192 bytes, alignment 4) cannot fit executable regions "
              "[(4294967280, 4294967295)] (15 bytes total, 0 image bytes already placed)");
}

TEST(Link, UnplaceableSectionsAreNeverPlaced) {
    ObjectDescription desc;
    // Only .text and .bss are allocatable, non-TLS and non-empty. .empty has no bytes, .info lacks
    // SHF_ALLOC, and .tdata is thread-local.
    desc.sections = {
        {.name = ".text", .data = words({0, 0, 0, 0})},
        {.name = ".empty", .data = {}},
        {.name = ".info", .flags = 0, .data = words({1})},
        {.name = ".tdata", .flags = SHF_ALLOC | SHF_WRITE | SHF_TLS, .data = words({2})},
        {.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .size = 8},
    };
    desc.symbols = {{.name = "main", .section = ".text"},  {.name = "empty", .section = ".empty"},
                    {.name = "info", .section = ".info"},  {.name = "tls", .section = ".tdata", .type = STT_OBJECT},
                    {.name = "zeros", .section = ".bss"}};
    // The relocations at offsets 0, 4 and 8 name symbols in the three sections that are not
    // placed. Any one of them makes the first link fail.
    desc.relocations = {{.section = ".text",
                         .entries = {{.offset = 0, .symbol = "empty", .type = 0},
                                     {.offset = 4, .symbol = "info", .type = 0},
                                     {.offset = 8, .symbol = "tls", .type = 0},
                                     {.offset = 12, .symbol = "zeros", .type = 4}}}};
    LinkOptions options{.entry_symbol = "main", .image_base = 0x100};
    auto image = link_one(desc, options);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "link error: symbol refers to discarded section");

    // Trimming to three entries, dropping the first two and appending the .bss relocation leaves
    // [tls, zeros]. Dropping the front then leaves only the relocation to zeros at offset 12.
    desc.relocations[0].entries.resize(3);
    desc.relocations[0].entries.erase(desc.relocations[0].entries.begin(), desc.relocations[0].entries.begin() + 2);
    desc.relocations[0].entries.push_back({.offset = 12, .symbol = "zeros", .type = 4});
    desc.relocations[0].entries.erase(desc.relocations[0].entries.begin());
    image = link_one(desc, options);
    ASSERT_TRUE(image) << image.error().message();
    // Only .text and .bss are placed; the uninitialised data is zero image bytes.
    EXPECT_EQ(image->bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0, 24, 0x100}}));
    // The symbols in unplaced sections (empty, info, tls) get no table entries.
    EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t, std::less<>>{{"main", 0x100}, {"zeros", 0x110}}));
}

TEST(Link, ExternalsResolveUndefinedSymbolsAndReplaceTableEntries) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0, 0, 0})}};
    desc.symbols = {{.name = "main", .section = ".text"},
                    {.name = "own", .section = ".text", .value = 8},
                    {.name = "host"}};
    desc.relocations = {{.section = ".text",
                         .entries = {{.offset = 0, .symbol = "host", .type = 4, .addend = 1},
                                     {.offset = 4, .symbol = "own", .type = 4}}}};
    // host is undefined in the object and is resolved only through externals. own and main are
    // defined in the object, so their externals replace only their table entries and the entry
    // address, as the checks below show.
    LinkOptions options{.entry_symbol = "main",
                        .externals = {{"host", 0x9000}, {"own", 0x7777}, {"main", 0x5000}},
                        .image_base = 0x100};
    auto image = link_one(desc, options);
    ASSERT_TRUE(image) << image.error().message();
    // host's external 0x9000 plus addend 1.
    EXPECT_EQ(read_u32(image->bytes, 0).value(), 0x9001u);
    // The object's own relocation still uses its placed address.
    EXPECT_EQ(read_u32(image->bytes, 4).value(), 0x108u);
    EXPECT_EQ(image->symbols.at("own"), 0x7777u);
    EXPECT_EQ(image->entry, 0x5000u);

    // Without the external, nothing defines host and the link fails.
    options.externals.erase("host");
    EXPECT_EQ(link_failure(desc, options), "link error: undefined symbol host");
}

// Roots must be defined in an object. An entry or retained name found only among the externals is
// not a root, so the walk fails before placement.
TEST(Link, EntryOnlyInExternalsIsAMissingRoot) {
    LinkOptions options{.entry_symbol = "boot", .externals = {{"boot", 0x4C010}}};
    EXPECT_EQ(link_failure(worked_example(), options), "link error: missing retained symbol boot");
    options.entry_symbol = "a";
    // Each retained name is checked. b exists, so the failure names nothing here.
    options.retained_symbols = {"b", "nothere"};
    EXPECT_EQ(link_failure(worked_example(), options), "link error: missing retained symbol nothere");
}

// .text.unused is never reached, so its relocation against the undefined missing raises no
// undefined-symbol error.
TEST(Link, RelocationsOfUnplacedSectionsAreIgnored) {
    ObjectDescription desc = worked_example();
    desc.sections.push_back({.name = ".text.unused", .data = words({0})});
    desc.sections.push_back({.name = ".debug", .flags = 0, .data = words({0})});
    desc.symbols.push_back({.name = "missing"});
    desc.relocations.push_back({.section = ".text.unused", .entries = {{.offset = 0, .symbol = "missing", .type = 4}}});
    // Retained but not placeable: its relocations still extend the walk, yet
    // are never applied.
    desc.symbols.push_back({.name = "debug_root", .section = ".debug", .type = STT_OBJECT});
    desc.relocations.push_back({.section = ".debug", .entries = {{.offset = 0, .symbol = "missing", .type = 99}}});
    LinkOptions options{.entry_symbol = "a", .retained_symbols = {"debug_root"}, .image_base = 0x1000};
    auto image = link_one(desc, options);
    ASSERT_TRUE(image) << image.error().message();
    // Still only A and B, 0x140 bytes. Neither extra section adds image bytes, and the unknown
    // type 99 on .debug is not rejected because it is never applied.
    EXPECT_EQ(image->bytes.size(), 0x140u);
}

TEST(Link, RelocationValueFailures) {
    struct Case {
        const char* what;
        RelocationDescription relocation;
        std::string error;
    };
    // main is at 0x100 in each case. Taking 0x101 away gives -1. Offset 6 needs bytes 6..9 of an
    // 8-byte section. Symbol index 50 is past the symbol table, so that case fails as a malformed
    // object rather than as a link error.
    const std::vector<Case> cases = {
        {"negative", {.offset = 0, .symbol = "main", .type = 4, .addend = -0x101}, "negative relocation value"},
        {"absolute target", {.offset = 0, .type = 4}, "unsupported relocation target Absolute"},
        {"no section", {.offset = 0, .symbol = "common", .type = 4}, "relocation symbol has no section"},
        {"past the image", {.offset = 6, .symbol = "main", .type = 4}, "relocation outside section"},
        {"unknown type", {.offset = 0, .symbol = "main", .type = 12}, "unknown Quorvane relocation 12"},
        {"bad symbol index", {.offset = 0, .type = 4, .symbol_index = 50}, ""},
    };
    for (const Case& c : cases) {
        ObjectDescription desc;
        desc.sections = {{.name = ".text", .data = words({0, 0})}};
        desc.symbols = {{.name = "main", .section = ".text"},
                        {.name = "common", .type = STT_OBJECT, .shndx = SHN_COMMON}};
        desc.relocations = {{.section = ".text", .entries = {c.relocation}}};
        auto image = link_one(desc, {.entry_symbol = "main", .image_base = 0x100});
        ASSERT_FALSE(image) << c.what;
        // An empty expected text marks a case checked only by error kind.
        if (c.error.empty()) {
            EXPECT_EQ(image.error().kind(), ElfError::Kind::Object) << c.what;
        } else {
            EXPECT_EQ(image.error().message(), "link error: " + c.error) << c.what;
        }
    }
}

TEST(Link, SymbolTableRules) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0, 0})}};
    // Only named, non-"$" symbols in placed sections or absolute globals reach the table. helper
    // (local) and limit (absolute global) are kept. The local absolute, the "$x" label and the
    // section symbol are dropped.
    desc.symbols = {
        {.name = "helper", .section = ".text", .value = 4, .binding = STB_LOCAL},
        {.name = "local_abs", .value = 3, .binding = STB_LOCAL, .type = STT_NOTYPE, .shndx = SHN_ABS},
        {.name = "$x", .section = ".text", .binding = STB_LOCAL, .type = STT_NOTYPE},
        {.name = "", .section = ".text", .binding = STB_LOCAL, .type = STT_SECTION},
        {.name = "main", .section = ".text"},
        {.name = "limit", .value = 0x8000, .type = STT_NOTYPE, .shndx = SHN_ABS},
    };
    // limit is absolute, so 0x8000 + 1 is written with no base added. The second relocation refers
    // to the symbol at raw index 4, which resolves to .text's start: 0x100 + 2.
    desc.relocations = {{.section = ".text", .entries = {{.offset = 0, .symbol = "limit", .type = 4, .addend = 1},
                                                         {.offset = 4, .type = 4, .addend = 2, .symbol_index = 4}}}};
    auto image = link_one(desc, {.entry_symbol = "main", .image_base = 0x100});
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->symbols,
              (std::map<std::string, std::uint32_t, std::less<>>{{"helper", 0x104}, {"limit", 0x8000}, {"main", 0x100}}));
    EXPECT_EQ(read_u32(image->bytes, 0).value(), 0x8001u);
    EXPECT_EQ(read_u32(image->bytes, 4).value(), 0x102u);

    // Two named local definitions in placed sections are a duplicate here.
    desc.symbols.push_back({.name = "helper", .section = ".text", .binding = STB_LOCAL});
    // A second named local with the same name in a placed section collides with the first, even
    // though both are local.
    EXPECT_EQ(link_failure(desc, {.entry_symbol = "main"}), "link error: duplicate symbol helper");
}

TEST(Link, CompressedPlacedSectionSizeMismatch) {
    ObjectDescription desc;
    // 400 zero bytes, Zlib-compressed in the object. Linking it is rejected with a size-mismatch
    // error rather than being placed.
    desc.sections = {{.name = ".text", .data = filled(400, 0), .compression = Compression::Zlib}};
    desc.symbols = {{.name = "main", .section = ".text"}};
    EXPECT_EQ(link_failure(desc, {.entry_symbol = "main"}), "link error: section data size mismatch");
}

TEST(Link, MalformedObjectIsObjectError) {
    Bytes bytes = build_object(worked_example());
    // Cutting 8 bytes off the end makes parsing fail, which is reported as an Object error, not a
    // link error.
    bytes.resize(bytes.size() - 8);
    const std::vector<Bytes> objects = {bytes};
    auto image = link(std::span<const Bytes>(objects), {.entry_symbol = "a"});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), ElfError::Kind::Object);
}

TEST(Link, CrossObjectLinkWithWeakAndExtendedIndices) {
    ObjectDescription first;
    first.sections = {{.name = ".text", .data = words({0, 0})}};
    first.symbols = {{.name = "main", .section = ".text"}, {.name = "far"}};
    // first uses a REL (not RELA) section, so the addend is taken from the zero word at offset 0.
    // Type 8 writes far's address divided by 4.
    first.relocations = {{.section = ".text", .rela = false, .entries = {{.offset = 0, .symbol = "far", .type = 8}}}};
    ObjectDescription second;
    second.sections = {{.name = ".pad", .data = words({0})}, {.name = ".text", .data = words({0xFFFFFFFF})}};
    // far is a weak definition whose section comes from the extended index table, pointing at
    // section 2, the second object's .text.
    second.symbols = {{.name = "far", .value = 0, .binding = STB_WEAK, .xindex = 2}};
    const std::vector<Bytes> objects = {build_object(first), build_object(second)};
    auto image = link(std::span<const Bytes>(objects), {.entry_symbol = "main", .image_base = 0x4C000});
    ASSERT_TRUE(image) << image.error().message();
    // first's 8-byte .text sits at 0x4C000 and far's 4-byte section follows at 0x4C008. .pad is
    // never reached, so the image is 12 bytes.
    EXPECT_EQ(image->symbols.at("far"), 0x4C008u);
    // 0x4C008 / 4 = 0x13002, the type 8 value.
    EXPECT_EQ(read_u32(image->bytes, 0).value(), 0x4C008u / 4);
    EXPECT_EQ(image->bytes.size(), 12u);
}

TEST(Link, LogEvents) {
    CapturingSink sink;
    ScopedSink scope(sink);
    LinkOptions options{.regions = {{0x2000, 0x3000}, {0x1000, 0x1100}},
                        .entry_symbol = "a",
                        .externals = {{"x", 7}},
                        .image_base = 0x1000};
    ASSERT_TRUE(link_one(worked_example(), options));
    std::vector<const vyx_support::log::Event*> events;
    for (const auto& event : sink.events) {
        // Only the linker's own events are counted; other targets may log too.
        if (event.target == "vyx_elf") {
            events.push_back(&event);
        }
    }
    ASSERT_EQ(events.size(), 4u);
    for (const auto* event : events) {
        EXPECT_EQ(event->level, vyx_support::log::Level::Debug);
    }
    EXPECT_EQ(events[0]->message, "linking tile image");
    EXPECT_EQ(*events[0]->field("objects"), "1");
    EXPECT_EQ(*events[0]->field("relocation_base"), "0x1000");
    // The log shows regions in the order given, even though placement uses them sorted.
    EXPECT_EQ(*events[0]->field("regions"), "[(8192, 12288), (4096, 4352)]");
    EXPECT_EQ(*events[0]->field("entry"), "a");
    EXPECT_EQ(events[1]->message, "retained reachable sections");
    EXPECT_EQ(*events[1]->field("sections"), "2");
    EXPECT_EQ(events[2]->message, "resolved linked symbols");
    // The resolved symbols include the externals, so x: 7 appears although no object defines it.
    EXPECT_EQ(*events[2]->field("symbols"), R"({"a": 4096, "b": 8200, "x": 7})");
    EXPECT_EQ(events[3]->message, "tile image linked");
    // 0x140 image bytes; 3 symbols counting x; entry is a's address.
    EXPECT_EQ(*events[3]->field("bytes"), "320");
    EXPECT_EQ(*events[3]->field("symbols"), "3");
    EXPECT_EQ(*events[3]->field("entry"), "0x1000");
}

TEST(Link, MissingEntrySymbolAfterRelocation) {
    // The entry is retained through its section but the symbol itself is
    // never a table entry: an untyped local "$" label.
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})}};
    // A global STT_TLS symbol with a leading "$" is not accepted as a root, so the link stops at
    // the reachability walk.
    desc.symbols = {{.name = "$start", .section = ".text", .binding = STB_GLOBAL, .type = STT_TLS}};
    auto image = link_one(desc, {.entry_symbol = "$start"});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "link error: missing retained symbol $start");

    // Retained through its definition but never placed (a non-allocated
    // section): reachability passes, the symbol table has no entry for it.
    desc.sections.push_back({.name = ".note.entry", .flags = 0, .data = words({0})});
    desc.symbols = {{.name = "start", .section = ".note.entry", .type = STT_OBJECT}};
    EXPECT_EQ(link_failure(desc, {.entry_symbol = "start"}), "link error: missing entry symbol start");
}

// Forged sizes and alignments: a text section `f` and one forged section
// retained through `x`. Both are patched into the headers after writing, as
// a writer would otherwise lay the file out to match.
Bytes forged(std::uint32_t size_field, std::uint32_t alignment_field) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})},
                     {.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .size = 4}};
    desc.symbols = {{.name = "f", .section = ".text"}, {.name = "x", .section = ".bss", .type = STT_OBJECT}};
    Bytes bytes = build_object(desc);
    // Offsets 20 and 32 in an ELF32 section header are sh_size and sh_addralign. .bss is NOBITS,
    // so forging its size needs no matching file data.
    const std::size_t header = section_header_offset(bytes, section_index(desc, ".bss"));
    put_u32(bytes, header + 20, size_field);
    put_u32(bytes, header + 32, alignment_field);
    return bytes;
}

// A .bss of 0xF0000000 bytes.
Bytes huge_bss() { return forged(0xF0000000, 4); }
// A .bss aligned to 0x80000000.
Bytes huge_alignment() { return forged(4, 0x80000000); }

// Same as the description overload, for objects already built or forged as bytes.
std::string link_failure(const Bytes& object, const LinkOptions& options) {
    const std::vector<Bytes> objects = {object};
    auto image = link(std::span<const Bytes>(objects), options);
    return image ? "linked" : image.error().message();
}

// Retaining x places the forged .bss even though no relocation reaches it.
const LinkOptions forged_options{.entry_symbol = "f", .retained_symbols = {"x"}};

// With no regions the image is bounded: sizes and alignment gaps are checked
// against the bound before anything is allocated.
TEST(Link, DefaultRegionHoldsAtMostTheImageLimit) {
    struct Case {
        const char* name;
        Bytes object;
        std::uint32_t image_base;
        std::string error;
    };
    // Forges only the .bss size, keeping alignment 4, so the image size is 4 bytes of .text plus
    // the given size.
    const auto fill = [](std::uint64_t size) { return forged(static_cast<std::uint32_t>(size), 4); };
    // The limit is 67108864 bytes. At base 0, .bss follows .text at 4, giving 4 + 4026531840. The
    // forged alignment puts .bss at 0x80000000, giving 0x80000000 + 4. From base 0x4C000, 4 +
    // (limit - 3) is one byte over, counted as image size, not address. At 0xFFFF8000 the default
    // region holds only 0x7FFF bytes, so the region error comes first.
    const Case cases[] = {
        {"huge section", huge_bss(), 0,
         "link error: retained section .bss (4026531840 bytes, alignment 4) would make the image 4026531844 bytes, "
         "more than the 67108864 bytes a link without regions allows"},
        {"huge alignment gap", huge_alignment(), 0,
         "link error: retained section .bss (4 bytes, alignment 2147483648) would make the image 2147483652 bytes, "
         "more than the 67108864 bytes a link without regions allows"},
        // The bound counts from the base.
        {"one byte past the bound", fill(max_default_image_size - 3), 0x4C000,
         "link error: retained section .bss (67108861 bytes, alignment 4) would make the image 67108865 bytes, "
         "more than the 67108864 bytes a link without regions allows"},
        // Near the top of the address space the region itself is what is too small.
        {"past the address space", fill(0x10000), 0xFFFF8000,
         "link error: retained section .bss (65536 bytes, alignment 4) cannot fit executable regions "
         "[(4294934528, 4294967295)] (32767 bytes total, 4 image bytes already placed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkOptions options = forged_options;
        options.image_base = c.image_base;
        EXPECT_EQ(link_failure(c.object, options), c.error);
    }

    // A section may end exactly on the bound.
    LinkOptions options = forged_options;
    options.image_base = 0x4C000;
    // 4 bytes of .text plus limit - 4 bytes of .bss end exactly on the limit and link.
    const std::vector<Bytes> at_limit = {fill(max_default_image_size - 4)};
    auto image = link(std::span<const Bytes>(at_limit), options);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->bytes.size(), max_default_image_size);
    EXPECT_EQ(image->symbols.at("x"), 0x4C004u);

    // Given regions bound the image themselves.
    options.regions = {{0x4C000, 0xE8000}};
    EXPECT_EQ(link_failure(huge_alignment(), options),
              "link error: retained section .bss (4 bytes, alignment 2147483648) cannot fit executable regions "
              "[(311296, 950272)] (638976 bytes total, 4 image bytes already placed)");
}

// Every forged object fails with its own error: the compression bomb as a
// malformed object, the forged sizes as sections past the image bound.
void expect_forged_objects_fail() {
    // inspect_object rejects this object as malformed, and linking it fails with the same error
    // kind.
    const Bytes bomb = compression_bomb(64, max_inflated_section);
    EXPECT_EQ(inspect_object(bomb).error().kind(), ElfError::Kind::Object);
    const std::vector<Bytes> objects = {bomb};
    auto image = link(std::span<const Bytes>(objects), {.entry_symbol = "f"});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), ElfError::Kind::Object);
    EXPECT_TRUE(link_failure(huge_bss(), forged_options).ends_with("bytes a link without regions allows"));
    EXPECT_TRUE(link_failure(huge_alignment(), forged_options).ends_with("bytes a link without regions allows"));
    // One section at the per-section limit alone is inspected by inflating it.
    EXPECT_TRUE(inspect_object(compression_bomb(1, max_inflated_section)));
}

// Run only by the test below, in a child process with a limited address space.
TEST(ForgedObjects, DISABLED_FailInThisProcess) { expect_forged_objects_fail(); }

// The forged objects once more in a child process whose address space is
// limited to about 4 GB: without their bounds they asked for 4 to 16 GiB and
// died of std::bad_alloc. Sanitizer builds reserve more address space than
// that for themselves, so there the checks run in this process only.
TEST(ForgedObjects, FailUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    // Address-sanitizer builds run the checks directly instead of in a limited child process.
    expect_forged_objects_fail();
#else
    std::string self(4096, '\0');
    // readlink does not terminate the path, so the string is cut to the returned length.
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(length, 0);
    self.resize(static_cast<std::size_t>(length));
    // ulimit -v takes KiB, so 4000000 is about 4 GB. The test binary is passed as $0 and
    // re-executed with only the disabled test enabled. 2>&1 captures its diagnostics too.
    const std::string command = "bash -c 'ulimit -v 4000000 && exec \"$0\" --gtest_also_run_disabled_tests "
                                "--gtest_filter=ForgedObjects.DISABLED_FailInThisProcess' '" +
                                self + "' 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until EOF so the child's whole output is available in the failure messages.
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, child)) {
        output.append(buffer, read);
    }
    const int status = pclose(child);
    // A child killed by a signal, such as an abort after std::bad_alloc, does not count as exited.
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // A zero exit status alone would also follow a filter that matched nothing, so the pass line
    // proves the test actually ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
#endif
}

}  // namespace

namespace {

// A word written by a relocation with a fixed value and by one with an
// external's value, in both orders, next to relocations that only ever see
// fixed values; one external also serves as the entry.
ObjectDescription shared_words() {
    ObjectDescription desc;
    // own is at 0x100C with base 0x1000. Type 4 writes 0x100C into word 2. Type 1 at offset 13
    // with addend -0x100C writes 0 into byte 13. Words 0 and 1 each get two overlapping
    // relocations.
    desc.sections = {{.name = ".text", .data = words({0xFFFFFFFF, 0xFFFFFFFF, 0xAAAAAAAA, 0x12345678, 0})}};
    desc.symbols = {{.name = "main", .section = ".text"},
                    {.name = "own", .section = ".text", .value = 12},
                    {.name = "host"},
                    {.name = "start"}};
    // Order matters within a word. At offset 0 own's type 17 is applied first, then host's type 3.
    // At offset 4 host comes first, then own's type 7.
    desc.relocations = {{.section = ".text",
                         .entries = {{.offset = 0, .symbol = "own", .type = 17},
                                     {.offset = 0, .symbol = "host", .type = 3},
                                     {.offset = 4, .symbol = "host", .type = 3, .addend = -8},
                                     {.offset = 4, .symbol = "own", .type = 7},
                                     {.offset = 8, .symbol = "own", .type = 4},
                                     {.offset = 13, .symbol = "own", .type = 1, .addend = -0x100C}}}};
    return desc;
}

// start's value follows host's, so every external changes between links while their names stay the
// same.
LinkOptions shared_words_options(std::uint32_t host) {
    return {.entry_symbol = "main",
            .retained_symbols = {"own"},
            .externals = {{"host", host}, {"start", host + 4}},
            .image_base = 0x1000};
}

}  // namespace

// Links of one parsed object in a session, again and again with other
// externals' values each time, give what a link of freshly parsed bytes
// gives: image, symbols, entry and failures alike, whatever order the values
// come in. A copy of the parsed object links alike on its own.
TEST(LinkSession, RepeatedLinksOfParsedObjectsMatchFreshLinks) {
    const Bytes bytes = build_object(shared_words());
    const std::vector<Bytes> raw = {bytes};
    std::vector<ElfObject> parsed;
    parsed.push_back(*ElfObject::parse(bytes));
    LinkSession session(parsed);
    // The copy is taken after the session is built on parsed and is linked on its own.
    const ElfObject copy = parsed.front();
    // 4 makes host - 8 negative and 0x100000 is too wide for type 3, so failures come between
    // successes. 0x2000 repeats to show that a link after others matches its first result.
    for (std::uint32_t host : {0x2000u, 4u, 0x3FFF0u, 0x100000u, 0x2000u, 0x7FFF8u, 0x10u}) {
        SCOPED_TRACE(host);
        LinkOptions options = shared_words_options(host);
        auto fresh = link(std::span<const Bytes>(raw), options);
        auto again = session.link(options);
        auto through_copy = link(std::span<const ElfObject>(&copy, 1), options);
        ASSERT_EQ(fresh.has_value(), again.has_value());
        ASSERT_EQ(fresh.has_value(), through_copy.has_value());
        if (fresh) {
            EXPECT_EQ(*fresh, *again);
            EXPECT_EQ(*fresh, *through_copy);
        } else {
            EXPECT_EQ(fresh.error().message(), again.error().message());
            EXPECT_EQ(fresh.error().message(), through_copy.error().message());
        }
    }
    // The values themselves: own at 0x100C; host 0x2000 goes over the low 20
    // bits that own's 21-bit field set in word 0, and under own's target in
    // word 1.
    auto image = session.link(shared_words_options(0x2000));
    ASSERT_TRUE(image) << image.error().message();
    // Type 17 set the low 21 bits to 0x100C, giving 0xFFE0100C. Type 3 then rewrote the low 20
    // bits with 0x2000, leaving bit 20 clear.
    EXPECT_EQ(read_u32(image->bytes, 0).value(), 0xFFE02000u);
    // host - 8 = 0x1FF8 went in first. Type 7 then wrote 0x100C / 4 = 0x403 over those low bits.
    EXPECT_EQ(read_u32(image->bytes, 4).value(), 0xFFF00403u);
    EXPECT_EQ(read_u32(image->bytes, 8).value(), 0x100Cu);
    EXPECT_EQ(image->bytes[13], 0x00);
    EXPECT_EQ(image->symbols.at("start"), 0x2004u);
    // A value only some externals give fails, and the next link succeeds.
    auto negative = session.link(shared_words_options(4));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message(), "link error: negative relocation value");
    // 0x100000 needs 21 bits, one more than the 20-bit type 3 field holds.
    auto too_wide = session.link(shared_words_options(0x100000));
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(too_wide.error().message(), "link error: unrepresentable relocation type 3 value 0x100000");
    // A failed link leaves the session able to link again.
    EXPECT_TRUE(session.link(shared_words_options(0x3000)));
}

// What differs between a session's links besides the externals' values
// (entry, retained symbols, regions, base, the externals' names) is never
// taken from an earlier link.
TEST(LinkSession, RepeatedLinksFollowEveryOptionOfTheShape) {
    const Bytes bytes = build_object(shared_words());
    const std::vector<Bytes> raw = {bytes};
    std::vector<ElfObject> parsed;
    parsed.push_back(*ElfObject::parse(bytes));
    LinkSession session(parsed);
    std::vector<LinkOptions> shapes;
    // Each later shape copies the first and changes one option. A 0x10-byte first region cannot
    // hold the 20-byte .text. Dropping host makes the link fail. An external for main moves the
    // entry. Retaining main instead of own drops own as a root.
    shapes.push_back(shared_words_options(0x2000));
    shapes.push_back(shapes.front());
    shapes.back().image_base = 0x800;
    shapes.push_back(shapes.front());
    shapes.back().regions = {{0x1000, 0x1010}, {0x3000, 0x4000}};
    shapes.push_back(shapes.front());
    shapes.back().entry_symbol = "own";
    shapes.push_back(shapes.front());
    shapes.back().externals.erase("start");
    shapes.push_back(shapes.front());
    shapes.back().externals.erase("host");
    shapes.push_back(shapes.front());
    shapes.back().externals["main"] = 0x9000;
    shapes.push_back(shapes.front());
    shapes.back().retained_symbols = {"main"};
    // Two rounds make each shape follow every other shape at least once, so state carried from any
    // earlier shape would show.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            SCOPED_TRACE(k);
            auto fresh = link(std::span<const Bytes>(raw), shapes[k]);
            auto again = session.link(shapes[k]);
            ASSERT_EQ(fresh.has_value(), again.has_value());
            if (fresh) {
                EXPECT_EQ(*fresh, *again);
            } else {
                EXPECT_EQ(fresh.error().message(), again.error().message());
            }
        }
    }
}

TEST(LinkSession, RepeatedLinkLogsAsTheFirst) {
    std::vector<ElfObject> parsed;
    parsed.push_back(*ElfObject::parse(build_object(worked_example())));
    LinkSession session(parsed);
    LinkOptions options{.entry_symbol = "a", .externals = {{"x", 7}}, .image_base = 0x1000};
    std::vector<std::vector<std::pair<std::string, std::string>>> runs;
    // Only x's value differs between the two runs, and each run captures its own events.
    for (std::uint32_t x : {7u, 9u}) {
        CapturingSink sink;
        ScopedSink scope(sink);
        options.externals["x"] = x;
        ASSERT_TRUE(session.link(options));
        auto& run = runs.emplace_back();
        for (const auto& event : sink.events) {
            std::string fields;
            for (const auto& [name, value] : event.fields) {
                // Fields are joined as "name=value " pairs, so events compare as single strings.
                fields += name + "=" + value + " ";
            }
            run.emplace_back(event.message, fields);
        }
    }
    ASSERT_EQ(runs[0].size(), 4u);
    ASSERT_EQ(runs[1].size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(runs[0][k].first, runs[1][k].first);
        // The resolved-symbols event is the only one expected to differ, since it lists x.
        if (k != 2) {
            EXPECT_EQ(runs[0][k].second, runs[1][k].second);
        }
    }
    // b is 0x10C0 + 8 = 4296, and x now shows 9.
    EXPECT_EQ(runs[1][2].second, R"(symbols={"a": 4096, "b": 4296, "x": 9} )");
}

// Without the symbol table a link gives the same image, segments and entry,
// and logs the same events.
TEST(LinkSession, WithoutSymbolTableTheRestIsTheSame) {
    std::vector<ElfObject> parsed;
    parsed.push_back(*ElfObject::parse(build_object(shared_words())));
    LinkSession session(parsed);
    for (int round = 0; round < 2; ++round) {
        LinkOptions options = shared_words_options(0x2000);
        auto full = session.link(options);
        // Only the bare link is captured. The full link before it runs without this sink.
        options.symbol_table = false;
        CapturingSink sink;
        ScopedSink scope(sink);
        auto bare = session.link(options);
        ASSERT_TRUE(full && bare);
        EXPECT_TRUE(bare->symbols.empty());
        // With the table cleared, the full image must match the bare one in bytes, segments, entry
        // and base.
        full->symbols.clear();
        EXPECT_EQ(*full, *bare);
        ASSERT_EQ(sink.events.size(), 4u);
        // The log still reports all resolved symbols and their count, including own at 0x100C =
        // 4108, even though the returned table is empty.
        EXPECT_EQ(*sink.events[2].field("symbols"), R"({"host": 8192, "main": 4096, "own": 4108, "start": 8196})");
        EXPECT_EQ(*sink.events[3].field("symbols"), "4");
    }
}
