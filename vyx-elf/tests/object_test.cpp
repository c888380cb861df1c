// The ELF32 reader: sections, contents with decompression, relocations of REL
// and RELA sections, symbol classification with extended indices, program
// headers, and malformed input that must fail without crashing.
#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "vyx_elf.hpp"

namespace {

using namespace vyx_elf;
using namespace vyx_elf::fixtures;

// Fills the buffer with k*13 + k/7, keeping the low 8 bits. Byte 7 is 91 + 1 = 92, and byte 20 is
// 260 + 2 = 262, stored as 6. The same size always gives the same bytes, so a test can compare
// inflated contents against a second call.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t k = 0; k < size; ++k) {
        bytes[k] = static_cast<std::uint8_t>(k * 13 + k / 7);
    }
    return bytes;
}

// Section indices count from 1 because header 0 is the null entry. The nine described sections
// come first, then the .symtab, .strtab and .shstrtab the builder adds, twelve in all. TLS makes
// the non-executable .tdata and .tbss Other, while the executable .tcode stays placeable. The
// non-allocated .comment and the allocated SHT_NOTE section are Other as well.
TEST(ElfObject, SectionsInHeaderOrderWithKinds) {
    ObjectDescription desc;
    desc.sections = {
        {.name = ".text", .data = words({1, 2})},
        {.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .data = words({3})},
        {.name = ".tdata", .flags = SHF_ALLOC | SHF_WRITE | SHF_TLS, .data = words({4})},
        {.name = ".tcode", .flags = SHF_ALLOC | SHF_EXECINSTR | SHF_TLS, .data = words({4})},
        {.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .size = 64},
        {.name = ".tbss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE | SHF_TLS, .size = 64},
        {.name = ".comment", .flags = 0, .alignment = 1, .data = {'h', 'i', 0}},
        {.name = ".note", .type = SHT_NOTE, .flags = SHF_ALLOC, .data = words({0, 0, 0})},
        {.name = "", .data = {}},
    };
    auto object = ElfObject::parse(build_object(desc));
    ASSERT_TRUE(object) << object.error().message();
    const std::vector<std::pair<std::string, SectionKind>> expected = {
        {".text", SectionKind::PlaceableContents},     {".data", SectionKind::PlaceableContents},
        {".tdata", SectionKind::Other},                {".tcode", SectionKind::PlaceableContents},
        {".bss", SectionKind::PlaceableUninitialised}, {".tbss", SectionKind::Other},
        {".comment", SectionKind::Other},              {".note", SectionKind::Other},
        {"", SectionKind::PlaceableContents},          {".symtab", SectionKind::Other},
        {".strtab", SectionKind::Other},               {".shstrtab", SectionKind::Other},
    };
    // Nine described sections plus the three tables the builder appends.
    ASSERT_EQ(object->sections().size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const Section& section = object->sections()[k];
        EXPECT_EQ(section.index, k + 1);
        ASSERT_TRUE(section.name);
        EXPECT_EQ(*section.name, expected[k].first);
        EXPECT_EQ(section.kind, expected[k].second) << expected[k].first;
    }
    // SHT_NOBITS keeps its header size of 64 while contents() succeeds with no bytes, so the
    // contents' length is not the section size.
    const Section& bss = object->sections()[4];
    EXPECT_EQ(bss.size, 64u);
    ASSERT_TRUE(bss.contents());
    EXPECT_TRUE(bss.contents()->empty());
    EXPECT_EQ(*object->sections()[0].contents(), words({1, 2}));
    // Index 0 is the null header and 13 is one past the last of the twelve, so both lookups come
    // back empty. section(2) is .data, holding one 4-byte word.
    EXPECT_FALSE(object->section(0));
    EXPECT_FALSE(object->section(13));
    EXPECT_EQ((*object->section(2))->size, 4u);
}

TEST(ElfObject, CompressedSectionsInflate) {
    // Both formats run through the same round trip, with SHF_COMPRESSED set on the section by the
    // builder.
    for (Compression compression : {Compression::Zlib, Compression::Zstd}) {
        ObjectDescription desc;
        desc.sections = {{.name = ".debug_info", .flags = 0, .alignment = 1, .data = pattern(5000),
                          .compression = compression}};
        auto object = ElfObject::parse(build_object(desc));
        ASSERT_TRUE(object) << object.error().message();
        const Section& section = object->sections()[0];
        EXPECT_NE(section.flags & SHF_COMPRESSED, 0u);
        ASSERT_TRUE(section.contents()) << section.contents().error().message();
        EXPECT_EQ(*section.contents(), pattern(5000));
        // The header's size is the compressed size, not the inflated one.
        EXPECT_LT(section.size, 5000u);
    }
}

// Damaged compressed data fails only that section's contents.
TEST(ElfObject, BadCompressedDataFailsItsContentsOnly) {
    // patch_at is a byte offset into the section's on-disk data, which opens with the 12-byte
    // ELF32 compression header. Offset 0 is the compression type, 4 the claimed inflated size, and
    // 12 the first stream byte.
    struct Case {
        const char* what;
        Compression compression;
        std::size_t patch_at;  // offset in the section data
        std::uint32_t value;
    };
    // Each case overwrites one 32-bit word. 0xFFFFFFFF at offset 12 spoils the stream's start;
    // 6000 and 100 at offset 4 disagree with the real 5000 bytes; 7 at offset 0 is no known
    // compression type. 0xFFFFFFF0 claims a size past the per-section limit, which fails the
    // contents but not the parse.
    const Case cases[] = {
        {"zlib stream corrupt", Compression::Zlib, 12, 0xFFFFFFFF},
        {"zstd frame corrupt", Compression::Zstd, 12, 0xFFFFFFFF},
        {"zlib size too large", Compression::Zlib, 4, 6000},
        {"zstd size too small", Compression::Zstd, 4, 100},
        {"unknown compression", Compression::Zlib, 0, 7},
        {"forged huge size", Compression::Zstd, 4, 0xFFFFFFF0},
    };
    for (const Case& c : cases) {
        ObjectDescription desc;
        desc.sections = {{.name = ".text", .data = words({1})},
                         {.name = ".debug", .flags = 0, .alignment = 1, .data = pattern(5000),
                          .compression = c.compression}};
        Bytes bytes = build_object(desc);
        // Offset 16 of an ELF32 section header is sh_offset, so this finds where header 2, .debug,
        // keeps its data in the file.
        const std::size_t data = get_u32(bytes, section_header_offset(bytes, 2) + 16);
        put_u32(bytes, data + c.patch_at, c.value);
        auto object = ElfObject::parse(bytes);
        // The parse itself succeeds in every case; the damage shows only when the contents are
        // asked for.
        ASSERT_TRUE(object) << c.what;
        EXPECT_FALSE(object->sections()[1].contents()) << c.what;
        // The undamaged .text next to it still yields its contents.
        EXPECT_TRUE(object->sections()[0].contents()) << c.what;
    }
}

TEST(ElfObject, TruncatedCompressionHeaderFails) {
    ObjectDescription desc;
    desc.sections = {{.name = ".debug", .flags = 0, .alignment = 1, .data = {}}};
    Bytes bytes = build_object(desc);
    // Mark an empty section compressed: there is no room for its header.
    const std::size_t flags = section_header_offset(bytes, 1) + 8;
    put_u32(bytes, flags, get_u32(bytes, flags) | SHF_COMPRESSED);
    auto object = ElfObject::parse(bytes);
    ASSERT_TRUE(object);
    ASSERT_FALSE(object->sections()[0].contents());
    // Zero data bytes are fewer than the 12 the compression header needs, and the message names
    // the section by its header index.
    EXPECT_EQ(object->sections()[0].contents().error().message(), "section 1 has a truncated compression header");
}

// The inflated sizes compressed sections claim are added up at parse time,
// from their headers alone; past the object's total the parse fails.
TEST(ElfObject, InflatedSizesAreBoundedPerObject) {
    // 64 headers sharing one small payload that inflates to the most one
    // section may hold: 16 GiB in all.
    auto bomb = ElfObject::parse(compression_bomb(64, max_inflated_section));
    // The claimed total is 64 × 268435456 = 17179869184, past the object limit of 268435456, so
    // the whole parse fails.
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().message(),
              "compressed sections inflate to 17179869184 bytes in total, more than the 268435456 supported for one "
              "object");

    // Claims adding up to exactly the total parse (each section's contents
    // then fail on its own, its stream being shorter than its claim).
    ObjectDescription desc;
    // Three real zlib sections of 100 bytes each; only the sizes their headers claim are rewritten
    // below.
    for (const char* name : {".debug_a", ".debug_b", ".debug_c"}) {
        desc.sections.push_back(
            {.name = name, .flags = 0, .alignment = 1, .data = pattern(100), .compression = Compression::Zlib});
    }
    Bytes bytes = build_object(desc);
    // Rewrites the claimed inflated size, the word 4 bytes into the compression header at the
    // start of the section's data, which is found through sh_offset at header offset 16.
    auto claim = [&](std::size_t index, std::uint32_t size) {
        put_u32(bytes, get_u32(bytes, section_header_offset(bytes, index) + 16) + 4, size);
    };
    // Two halves of 268435456 plus a zero claim add up exactly to the object limit, which the
    // check allows.
    claim(1, max_inflated_total / 2);
    claim(2, max_inflated_total / 2);
    claim(3, 0);
    auto object = ElfObject::parse(bytes);
    ASSERT_TRUE(object) << object.error().message();
    // Section 1's stream really inflates to 100 bytes, not the 134217728 its header claims, so its
    // contents fail though the parse passed.
    EXPECT_EQ(object->sections()[0].contents().error().message(),
              "section 1 inflates to 100 bytes, its header says 134217728");
    // One more claimed byte makes the total 268435457, one past the limit, so the parse fails.
    claim(3, 1);
    EXPECT_FALSE(ElfObject::parse(bytes));
    // A claim past the per-section limit fails that section alone and does
    // not count towards the total.
    claim(3, max_inflated_section + 1);
    // The total drops back to 268435456 because the oversized claim of section 3 is left out of
    // it.
    object = ElfObject::parse(bytes);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(object->sections()[2].contents().error().message(),
              "section 3 inflates to 268435457 bytes, more than supported");
}

// .text gets one REL and one RELA section, and .data gets one RELA section. Entries gather on the
// target section's list in the order their relocation sections appear, so the REL entry at offset
// 4 comes first.
TEST(ElfObject, RelocationsOfRelAndRelaSectionsInOrder) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0, 0, 0, 0})}, {.name = ".data", .data = words({0})}};
    desc.symbols = {{.name = "f", .section = ".text"}, {.name = "ext"}};
    desc.relocations = {
        {.section = ".text", .rela = false, .entries = {{.offset = 4, .symbol = "ext", .type = 8}}},
        {.section = ".data", .rela = true, .entries = {{.offset = 0, .symbol = "f", .type = 4, .addend = 8}}},
        {.section = ".text", .rela = true,
         .entries = {{.offset = 0, .symbol = "f", .type = 3, .addend = -4}, {.offset = 8, .type = 0}}},
    };
    auto object = ElfObject::parse(build_object(desc));
    ASSERT_TRUE(object) << object.error().message();
    const auto& text = object->sections()[0].relocations;
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 3u);
    EXPECT_EQ((*text)[0].offset, 4u);
    // Symbol indices follow the table with 0 as the null entry: f is 1, ext is 2, and the entry
    // written without a symbol reads as 0.
    EXPECT_EQ((*text)[0].symbol, 2u);
    EXPECT_EQ((*text)[0].type, 8u);
    // The REL entry has no addend field in its record and reads back with addend 0 here.
    EXPECT_EQ((*text)[0].addend, 0);
    EXPECT_EQ((*text)[1].addend, -4);
    EXPECT_EQ((*text)[1].symbol, 1u);
    EXPECT_EQ((*text)[2].symbol, 0u);
    const auto& data = object->sections()[1].relocations;
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 1u);
    EXPECT_EQ((*data)[0].addend, 8);
    EXPECT_EQ((*data)[0].type, 4u);
}

// A damaged relocation section empties only its target's relocations; other sections keep theirs
// and the object still parses.
TEST(ElfObject, BadRelocationSectionFailsItsTargetOnly) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0, 0})}, {.name = ".data", .data = words({0})}};
    desc.symbols = {{.name = "f", .section = ".text"}};
    desc.relocations = {{.section = ".text", .entries = {{.offset = 0, .symbol = "f", .type = 4}}},
                        {.section = ".data", .entries = {{.offset = 0, .symbol = "f", .type = 4}}}};
    Bytes bytes = build_object(desc);
    // The header two past the symbol table's index is taken as .text's relocation section. In a
    // section header, offset 20 is sh_size and 16 is sh_offset.
    const std::size_t rela_text = section_header_offset(bytes, section_index(desc, ".symtab") + 2);
    put_u32(bytes, rela_text + 20, 7);  // sh_size no longer a multiple of the entry size
    auto object = ElfObject::parse(bytes);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_FALSE(object->sections()[0].relocations);
    EXPECT_TRUE(object->sections()[1].relocations);

    // With the size set back to 12 bytes, only the out-of-file offset is left to fail the section.
    put_u32(bytes, rela_text + 20, 12);
    put_u32(bytes, rela_text + 16, 0xFFFFFF00);  // sh_offset past the end of the file
    object = ElfObject::parse(bytes);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_FALSE(object->sections()[0].relocations);
}

// "$x" and "label" differ only in name, yet only "label" counts as defined, while the global "$g"
// does. Symbols given no binding, such as "undef" and "tls", read as global.
TEST(ElfObject, SymbolClassification) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})}};
    desc.symbols = {
        {.name = "file.S", .binding = STB_LOCAL, .type = STT_FILE, .shndx = SHN_ABS},
        {.name = "", .section = ".text", .binding = STB_LOCAL, .type = STT_SECTION},
        {.name = "$x", .section = ".text", .binding = STB_LOCAL, .type = STT_NOTYPE},
        {.name = "label", .section = ".text", .binding = STB_LOCAL, .type = STT_NOTYPE},
        {.name = "$g", .section = ".text", .binding = STB_GLOBAL, .type = STT_NOTYPE},
        {.name = "weak", .section = ".text", .binding = STB_WEAK, .type = STT_FUNC},
        {.name = "abs", .value = 0x1234, .binding = STB_GLOBAL, .type = STT_NOTYPE, .shndx = SHN_ABS},
        {.name = "common", .binding = STB_GLOBAL, .type = STT_OBJECT, .shndx = SHN_COMMON},
        {.name = "undef", .type = STT_NOTYPE},
        {.name = "tls", .section = ".text", .type = STT_TLS},
    };
    auto object = ElfObject::parse(build_object(desc));
    ASSERT_TRUE(object) << object.error().message();
    auto symbols = object->symbols();
    ASSERT_EQ(symbols.size(), desc.symbols.size());
    struct Expect {
        bool file, undefined, absolute, defined, global, weak;
    };
    // Columns follow Expect's fields. The absolute and common symbols are neither defined nor
    // undefined, and the TLS symbol, though placed in .text, is not defined.
    const Expect expected[] = {
        {true, false, false, false, false, false},  {false, false, false, false, false, false},
        {false, false, false, false, false, false}, {false, false, false, true, false, false},
        {false, false, false, true, true, false},   {false, false, false, true, true, true},
        {false, false, true, false, true, false},   {false, false, false, false, true, false},
        {false, true, false, false, true, false},   {false, false, false, false, true, false},
    };
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        const Symbol& symbol = symbols[k];
        SCOPED_TRACE(desc.symbols[k].name);
        // symbols() leaves out the null entry, so position k holds table index k + 1.
        EXPECT_EQ(symbol.index, k + 1);
        EXPECT_EQ(symbol.is_file(), expected[k].file);
        EXPECT_EQ(symbol.is_undefined(), expected[k].undefined);
        EXPECT_EQ(symbol.is_absolute(), expected[k].absolute);
        EXPECT_EQ(symbol.is_defined(), expected[k].defined);
        EXPECT_EQ(symbol.is_global(), expected[k].global);
        EXPECT_EQ(symbol.is_weak(), expected[k].weak);
    }
    EXPECT_EQ(symbols[3].section_index, 1u);
    // An SHN_ABS symbol has no section index, only its value.
    EXPECT_FALSE(symbols[6].section_index);
    EXPECT_EQ(symbols[6].value, 0x1234u);
    // 0 is the null entry and 11 is one past the ten described symbols.
    EXPECT_FALSE(object->symbol(0));
    EXPECT_FALSE(object->symbol(11));
}

// A symbol given an xindex has its section looked up in the extended index table. An entry of 2
// resolves to .data and makes the symbol defined, and an entry of 0 leaves it with no section. A
// symbol with a direct section ignores the table.
TEST(ElfObject, ExtendedSectionIndices) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})}, {.name = ".data", .data = words({0})}};
    desc.symbols = {{.name = "via_table", .xindex = 2},
                    {.name = "zero_entry", .xindex = 0},
                    {.name = "direct", .section = ".text"}};
    auto object = ElfObject::parse(build_object(desc));
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(object->symbols()[0].section_index, 2u);
    EXPECT_TRUE(object->symbols()[0].is_defined());
    EXPECT_FALSE(object->symbols()[1].section_index);
    EXPECT_EQ(object->symbols()[2].section_index, 1u);
}

// A real object with more sections than the header fields can count.
TEST(ElfObject, SectionIndicesPastTheReservedRange) {
    ObjectDescription desc;
    // 0xFF10 filler sections push .text above 0xFF00, the start of ELF's reserved index range. Its
    // symbol must then carry SHN_XINDEX, with the real index coming through the extended table.
    desc.filler_sections = 0xFF10;
    desc.sections = {{.name = ".text", .data = words({7})}};
    desc.symbols = {{.name = "far", .section = ".text"}};
    auto object = ElfObject::parse(build_object(desc));
    ASSERT_TRUE(object) << object.error().message();
    const std::size_t text = section_index(desc, ".text");
    ASSERT_GT(text, 0xFF00u);
    EXPECT_EQ(object->symbols()[0].shndx, SHN_XINDEX);
    EXPECT_EQ(object->symbols()[0].section_index, text);
    EXPECT_EQ(*(*object->section(text))->name, ".text");
    // The last header still resolves its name, so the name table's own index, also above 0xFF00,
    // is read correctly.
    EXPECT_EQ(*object->sections().back().name, ".shstrtab");
}

// Multi-byte fields are stored most significant byte first, and the symbol value 0x10 and the
// addend 3 must come back unchanged.
TEST(ElfObject, BigEndianObjectsRead) {
    ObjectDescription desc;
    desc.big_endian = true;
    desc.sections = {{.name = ".text", .data = words({1})}};
    desc.symbols = {{.name = "f", .section = ".text", .value = 0x10}};
    desc.relocations = {{.section = ".text", .entries = {{.offset = 0, .symbol = "f", .type = 4, .addend = 3}}}};
    auto object = ElfObject::parse(build_object(desc));
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(object->symbols()[0].value, 0x10u);
    EXPECT_EQ((*object->sections()[0].relocations)[0].addend, 3);
}

// A name that cannot be read leaves only that section's or symbol's name empty; the object and the
// other names survive.
TEST(ElfObject, UnreadableNamesFailAlone) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})}};
    // The first symbol's name bytes are not readable as a name.
    desc.symbols = {{.name = "\xff\xfe", .section = ".text"}, {.name = "good", .section = ".text"}};
    Bytes bytes = build_object(desc);
    // Section name offset far outside the name table.
    put_u32(bytes, section_header_offset(bytes, 1), 0x100000);
    auto object = ElfObject::parse(bytes);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_FALSE(object->sections()[0].name);
    EXPECT_FALSE(object->symbols()[0].name);
    EXPECT_EQ(*object->symbols()[1].name, "good");
}

TEST(ElfObject, MalformedObjectsFailWithoutCrashing) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({1, 2, 3})}};
    desc.symbols = {{.name = "f", .section = ".text"}};
    desc.relocations = {{.section = ".text", .entries = {{.offset = 0, .symbol = "f", .type = 4}}}};
    const Bytes good = build_object(desc);
    // Every prefix of the file either parses or fails; none crashes.
    for (std::size_t length = 0; length < good.size(); ++length) {
        // Each prefix is a view of good's bytes. Length 0 covers empty input.
        auto object = ElfObject::parse(std::span(good).first(length));
        if (object) {
            // Contents are forced for each section of any prefix that parses, since they are read
            // only when asked for.
            for (const Section& section : object->sections()) {
                (void)section.contents();
            }
        }
    }
    // A truncated section-header table and a truncated symbol table fail.
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(section_header_offset(good, 2)));
    EXPECT_FALSE(ElfObject::parse(truncated));
    Bytes bad_symtab = good;
    // Offset 20 is sh_size, and 20 bytes is not a whole number of 16-byte ELF32 symbols. Unlike
    // relocation damage, this fails the whole parse.
    put_u32(bad_symtab, section_header_offset(good, section_index(desc, ".symtab")) + 20, 20);
    auto object = ElfObject::parse(bad_symtab);
    ASSERT_FALSE(object);
    EXPECT_TRUE(object.error().message().starts_with("symbol table")) << object.error().message();
    // Damage to any single byte never crashes the reader, the inspector or
    // the linker; each either succeeds or returns an error.
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Four masks per byte: the lowest bit, the highest bit, a mixed pattern and every bit.
        for (std::uint8_t flip : {0x01, 0x80, 0xA5, 0xFF}) {
            Bytes damaged = good;
            damaged[at] ^= flip;
            (void)ElfObject::parse(damaged);
            (void)inspect_object(damaged);
            const std::vector<Bytes> objects = {damaged};
            (void)link(std::span<const Bytes>(objects), {.entry_symbol = "f", .image_base = 0x4C000});
        }
    }
}

// Empty input and a 5-byte buffer fail. The 64-byte buffer has the ELF magic but class 2,
// ELFCLASS64, with little-endian data and version 1.
TEST(ElfObject, NotElf32) {
    EXPECT_FALSE(ElfObject::parse(Bytes{}));
    EXPECT_FALSE(ElfObject::parse(Bytes{'h', 'e', 'l', 'l', 'o'}));
    Bytes elf64(64, 0);
    elf64[0] = 0x7F, elf64[1] = 'E', elf64[2] = 'L', elf64[3] = 'F', elf64[4] = 2, elf64[5] = 1, elf64[6] = 1;
    auto object = ElfObject::parse(elf64);
    ASSERT_FALSE(object);
}

// Three segments: a PT_LOAD with 1000 file bytes, a PT_NOTE, and a PT_LOAD with no file bytes but
// 64 in memory.
TEST(ProgramHeaders, LoadSegmentsAndTheirBytes) {
    const Bytes code = pattern(1000);
    const Bytes elf = build_executable({{.vaddr = 0x4C000, .data = code},
                                        {.type = PT_NOTE, .vaddr = 0, .data = words({1})},
                                        {.vaddr = 0x60000, .data = {}, .memsz = 64}});
    auto headers = read_program_headers(elf);
    ASSERT_TRUE(headers) << headers.error().message();
    ASSERT_EQ(headers->size(), 3u);
    EXPECT_EQ((*headers)[0].type, PT_LOAD);
    EXPECT_EQ((*headers)[0].vaddr, 0x4C000u);
    EXPECT_EQ((*headers)[0].filesz, 1000u);
    EXPECT_EQ((*headers)[1].type, PT_NOTE);
    EXPECT_EQ((*headers)[2].memsz, 64u);
    // read_segment returns the filesz bytes found at the segment's file offset.
    EXPECT_EQ(read_segment(elf, (*headers)[0]).value(), code);

    ProgramHeader outside = (*headers)[0];
    // With the offset 10 bytes before the end, the 1000 file bytes run past the file, and the read
    // fails as an Object error.
    outside.offset = static_cast<std::uint32_t>(elf.size() - 10);
    auto failed = read_segment(elf, outside);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ElfError::Kind::Object);
}

TEST(ProgramHeaders, MalformedFilesAreObjectErrors) {
    Bytes elf = build_executable({{.vaddr = 0x4C000, .data = pattern(100)}});
    // 60 bytes hold the 52-byte ELF32 header but only 8 of the 32 bytes the single program header
    // needs at offset 52.
    Bytes truncated(elf.begin(), elf.begin() + 60);
    auto headers = read_program_headers(truncated);
    ASSERT_FALSE(headers);
    EXPECT_EQ(headers.error().kind(), ElfError::Kind::Object);
    // The count shown is the header's own, not the (smaller) one libelf read.
    EXPECT_EQ(headers.error().message(),
              "object error: program header table of 1 entries at offset 52 does not fit the 60-byte file");
    // Three bytes are not even an ELF header, and this too is an Object error.
    EXPECT_EQ(read_program_headers(Bytes{1, 2, 3}).error().kind(), ElfError::Kind::Object);
}

}  // namespace
