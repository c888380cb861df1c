// The assembler in-process: every instruction form through its assembly
// text, the relocations each kind of symbol operand produces, the section and
// symbol directives, and the located diagnostics.
#include <algorithm>
#include <random>

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "tile_sdk.hpp"

namespace {

using tile_sdk::assemble;
using tile_sdk::RelocTarget;

// Assembles four bytes starting at offset into a 32-bit value, lowest address in the low byte, so
// bytes 00 C0 34 19 read back as 0x1934C000. The indexing is unchecked, so offset+3 must lie
// inside s.bytes.
std::uint32_t word_at(const tile_sdk::Section& s, std::size_t offset) {
    return static_cast<std::uint32_t>(s.bytes[offset]) | static_cast<std::uint32_t>(s.bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(s.bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(s.bytes[offset + 3]) << 24;
}

// The disassembly of any word of any form assembles back to that word.
TEST(Assembler, EveryFormAssemblesFromItsListing) {
    // The fixed seed gives the same random operand words on every run, so a failing form can be
    // reproduced.
    std::mt19937 rng(99);
    for (const tile_isa::Form& form : tile_isa::forms()) {
        std::string source = ".text\n";
        std::vector<std::uint32_t> words;
        for (int n = 0; n < 64; ++n) {
            // Bits inside form.mask come from form.match and every other bit is random. Each word
            // therefore stays within the form while its operand fields vary.
            std::uint32_t word = form.match | (static_cast<std::uint32_t>(rng()) & ~form.mask);
            words.push_back(word);
            // Each listing line follows ".text", so word n of this loop lands at byte offset 4*n
            // of the only section. That layout is what the comparison below relies on.
            source += tile_isa::disassemble(word, 0) + "\n";
        }
        auto object = assemble(source);
        // The form name is streamed into the failure message so a rejected listing points to its
        // form.
        ASSERT_TRUE(object) << form.name << ": " << object.error().message;
        ASSERT_EQ(object->sections.size(), 1u);
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(word_at(object->sections[0], 4 * i), words[i]) << form.name;
        }
        // Operands printed by the disassembler are all numbers, so none of them may turn into a
        // relocation.
        EXPECT_TRUE(object->sections[0].relocations.empty());
    }
}

// Register names are accepted in either case, and hex prefixes as 0X or 0x. Immediates may be
// negative hex or binary with 0b, the xa7 name is accepted, and trailing comments may begin with
// ';', '//' or '#'.
TEST(Assembler, OperandSpellings) {
    auto object = assemble(
        "  setzi R3, 0X4c000 ; comment\n"
        "  addi r1, r2, -0x10 // comment\n"
        "  get r1, 0x10 # comment\n"
        "  put xa7, r15\n"
        "  shl r1, r1, 0b11\n");
    ASSERT_TRUE(object) << object.error().message;
    const auto& text = object->sections[0];
    EXPECT_EQ(word_at(text, 0), 0x1934C000u);
    EXPECT_EQ(word_at(text, 4), tile_isa::encode_addi(1, 2, -16).value());
    EXPECT_EQ(word_at(text, 8), 0x41100010u);
    EXPECT_EQ(word_at(text, 12), 0x43F080A7u);
    EXPECT_EQ(word_at(text, 16), tile_isa::encode_shl(1, 1, 3).value());
}

TEST(Assembler, SymbolOperandsBecomeRelocations) {
    auto object = assemble(
        "        .text\n"
        "        .global entry\n"
        "entry:  setzi r2, data_word+8\n"
        "        call r10, external\n"
        ".Lback: brz r0, .Lback\n"
        "        bnz r1, entry-4\n"
        "        .data\n"
        "data_word:\n"
        "        .word external+1, 7\n"
        "        .half external\n"
        "        .byte external\n"
        "        .p2align 3\n"
        "        .quad external\n");
    ASSERT_TRUE(object) << object.error().message;
    const auto& text = object->sections[0];
    const auto& data = object->sections[1];
    ASSERT_EQ(text.relocations.size(), 4u);
    // The name is compared only for Symbol targets, because section-relative targets carry no
    // symbol name.
    auto check = [](const tile_sdk::Relocation& r, std::uint32_t offset, std::uint32_t type, RelocTarget::Kind kind,
                    std::string_view name, std::int64_t addend) {
        EXPECT_EQ(r.offset, offset);
        EXPECT_EQ(r.type, type);
        EXPECT_EQ(r.target.kind, kind);
        if (kind == RelocTarget::Kind::Symbol) {
            EXPECT_EQ(r.target.symbol, name);
        }
        EXPECT_EQ(r.addend, addend);
    };
    check(text.relocations[0], 0, 3, RelocTarget::Kind::Symbol, "data_word", 8);
    check(text.relocations[1], 4, 8, RelocTarget::Kind::Symbol, "external", 0);
    // .Lback sits at offset 8 of .text, so the relocation names the section with addend 8 instead
    // of a symbol.
    check(text.relocations[2], 8, 8, RelocTarget::Kind::Section, "", 8);  // .L labels are section-relative
    // The arithmetic stays in the addend: entry-4 keeps the symbol entry with addend -4.
    check(text.relocations[3], 12, 8, RelocTarget::Kind::Symbol, "entry", -4);
    ASSERT_EQ(data.relocations.size(), 4u);
    check(data.relocations[0], 0, 4, RelocTarget::Kind::Symbol, "external", 1);
    check(data.relocations[1], 8, 2, RelocTarget::Kind::Symbol, "external", 0);
    check(data.relocations[2], 10, 1, RelocTarget::Kind::Symbol, "external", 0);
    check(data.relocations[3], 16, 5, RelocTarget::Kind::Symbol, "external", 0);
    EXPECT_EQ(word_at(data, 4), 7u);
    // .p2align 3 raises the alignment of .data to 2^3 = 8.
    EXPECT_EQ(data.align, 8u);
    // Symbol operands leave their field zero for the linker.
    EXPECT_EQ(word_at(text, 0), 0x19200000u);
    // external is used but never defined or declared global, and it still comes out undefined with
    // Global binding.
    auto external = std::ranges::find(object->symbols, "external", &tile_sdk::Symbol::name);
    ASSERT_NE(external, object->symbols.end());
    EXPECT_EQ(external->section, tile_sdk::Symbol::undefined);
    EXPECT_EQ(external->binding, tile_sdk::Binding::Global);
    auto word = std::ranges::find(object->symbols, "data_word", &tile_sdk::Symbol::name);
    // data_word has no .global, so it stays Local; section index 1 is .data, the second section
    // opened.
    EXPECT_EQ(word->binding, tile_sdk::Binding::Local);
    EXPECT_EQ(word->section, 1);
}

// A local constant defined above is its value in every field: the words are
// those of the numbers written out, with no relocation. A global constant,
// and a name defined only below, stay symbols.
TEST(Assembler, LocalConstantsAreNumbersInInstructions) {
    // Reference source with every constant written out: slot+3 = 12, base-4 = 0x4bffc, slot-7 = 2.
    // The constant-based source must match it byte for byte.
    const std::string_view with_numbers =
        "        st32 r1, r2, r0, 9\n"
        "        addi r3, r2, 12\n"
        "        setzi r4, 0x4bffc\n"
        "        call r10, 0x4c000\n"
        "        trap 2\n";
    auto numbers = assemble(with_numbers);
    ASSERT_TRUE(numbers) << numbers.error().message;
    auto object = assemble(
        "        .equ slot, 9\n"
        "        .set base, 0x4c000\n"
        "        .set shared, 12\n"
        "        .global shared\n"
        "        st32 r1, r2, r0, slot\n"
        "        addi r3, r2, slot+3\n"
        "        setzi r4, base-4\n"
        "        call r10, base\n"
        "        trap slot-7\n"
        "        setzi r5, shared\n"
        "        setzi r6, later\n"
        "        .equ later, 5\n");
    ASSERT_TRUE(object) << object.error().message;
    const auto& text = object->sections[0];
    const auto& expected = numbers->sections[0].bytes;
    // The two trailing setzi lines, with operands shared and later, add 8 bytes at offsets 20 and
    // 24. They are the only relocations.
    ASSERT_EQ(text.bytes.size(), expected.size() + 8);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), text.bytes.begin()));
    ASSERT_EQ(text.relocations.size(), 2u);
    EXPECT_EQ(text.relocations[0].offset, 20u);
    EXPECT_EQ(text.relocations[0].target.symbol, "shared");
    EXPECT_EQ(text.relocations[1].offset, 24u);
    EXPECT_EQ(text.relocations[1].target.symbol, "later");
    // A constant used above its definition is no number.
    auto early = assemble("addi r1, r1, later\n.equ later, 5\n");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "addi operand 3 cannot be a symbol");
}

// A 64-byte .data block labelled here, and for each allowed type t a ".reloc" at offset 4*t aimed
// at target+t. Types 10 to 13 are left out; types 12 and 18 are rejected in the error cases below.
TEST(Assembler, RelocDirectiveEmitsEveryAllowedType) {
    std::string source = ".data\nhere: .space 64\n";
    std::vector<std::uint32_t> types = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};
    for (std::uint32_t t : types) {
        source += fmt::format(".reloc {}, {}, target+{}\n", 4 * t, t, t);
    }
    // '.' is the current location, 64 after ".space 64", so the first extra relocation is at 64
    // with absolute value 0x1234. ".-8" is 56, and ".data+2" becomes a Section target.
    source += ".reloc ., 4, 0x1234\n.reloc .-8, 3, .data+2\n";
    auto object = assemble(source);
    ASSERT_TRUE(object) << object.error().message;
    const auto& relocs = object->sections[0].relocations;
    ASSERT_EQ(relocs.size(), types.size() + 2);
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(relocs[i].type, types[i]);
        EXPECT_EQ(relocs[i].offset, 4 * types[i]);
        EXPECT_EQ(relocs[i].target.symbol, "target");
        EXPECT_EQ(relocs[i].addend, types[i]);
    }
    EXPECT_EQ(relocs[types.size()].target.kind, RelocTarget::Kind::Absolute);
    EXPECT_EQ(relocs[types.size()].addend, 0x1234);
    EXPECT_EQ(relocs[types.size()].offset, 64u);
    EXPECT_EQ(relocs[types.size() + 1].target.kind, RelocTarget::Kind::Section);
    EXPECT_EQ(relocs[types.size() + 1].offset, 56u);
}

// Sections are numbered in order of first appearance: .rodata.tab is 0, .scratch is 1 and .text is
// 2.
TEST(Assembler, SectionsAndSymbolAttributes) {
    auto object = assemble(
        ".section .rodata.tab, \"a\"\n"
        "tab: .word 1\n"
        ".section .scratch, \"aw\", @nobits\n"
        ".weak scratch\n"
        "scratch: .space 32\n"
        ".set limit, 0x58000\n"
        ".global limit\n"
        ".text\n"
        ".type f, @function\n"
        "f: halt\n"
        ".size f, .-f\n");
    ASSERT_TRUE(object) << object.error().message;
    ASSERT_EQ(object->sections.size(), 3u);
    // Flag string "a" maps to SHF_ALLOC alone, and "aw" with @nobits gives an SHT_NOBITS section.
    EXPECT_EQ(object->sections[0].flags, static_cast<std::uint32_t>(SHF_ALLOC));
    EXPECT_EQ(object->sections[1].type, static_cast<std::uint32_t>(SHT_NOBITS));
    // The nobits section still reports the 32 bytes reserved by ".space 32".
    EXPECT_EQ(object->sections[1].size(), 32u);
    EXPECT_EQ(object->sections[2].flags, static_cast<std::uint32_t>(SHF_ALLOC | SHF_EXECINSTR));
    // The lambda dereferences the search result directly, so each name looked up is one defined in
    // the source above.
    auto find = [&](std::string_view name) { return *std::ranges::find(object->symbols, name, &tile_sdk::Symbol::name); };
    EXPECT_EQ(find("scratch").binding, tile_sdk::Binding::Weak);
    // A constant made by .set and then .global is kept as a symbol in the absolute section, with
    // the number as its value.
    EXPECT_EQ(find("limit").section, tile_sdk::Symbol::absolute);
    EXPECT_EQ(find("limit").value, 0x58000u);
    EXPECT_EQ(find("f").type, STT_FUNC);
    // ".size f, .-f" is evaluated right after the single 4-byte halt, so 4 - 0 = 4.
    EXPECT_EQ(find("f").size, 4u);
}

TEST(Assembler, ErrorsAreLocated) {
    struct Case {
        std::string_view source;
        std::size_t line;
        std::string_view message;
    };
    Case cases[] = {
        {"halt\nfrob r1\n", 2, "unknown instruction 'frob'"},
        {"setzi r0, 0x100000\n", 1, "setzi operand 2 out of range"},
        {"\n\ncall r10, 0x4c002\n", 3, "call operand 2 out of range"},
        {"setzi r16, 1\n", 1, "setzi operand 1 out of range"},
        {"br x1\n", 1, "br operand 1: expected a register, found 'x1'"},
        {"addi r1, r1\n", 1, "addi takes 3 operands"},
        {"halt\nbrz r0, .Lnowhere\nhalt\n", 2, "undefined local label .Lnowhere"},
        {"a: halt\n.data\na: .word 1\n", 3, "duplicate symbol a"},
        {".L1: halt\n.L1: halt\n", 2, "duplicate symbol .L1"},
        {".set a, 1\na: halt\n", 2, "duplicate symbol a"},
        {".frobnicate 1\n", 1, "unknown directive '.frobnicate'"},
        {".align 3\n", 1, "bad alignment '3'"},
        {".word\n", 1, ".word needs a value"},
        {".byte 256\n", 1, "value 256 does not fit 1 bytes"},
        {".reloc 0, 12, x\n", 1, "unsupported relocation type '12'"},
        {".reloc 0, 18, x\n", 1, "unsupported relocation type '18'"},
        {"addi r1, r1, sym\n", 1, "addi operand 3 cannot be a symbol"},
        {".byte 1\nhalt\n", 2, "instruction is not word aligned"},
        {".bss\n.word 1\n", 2, "data in nobits section .bss"},
        {".local ghost\nhalt\n", 1, "symbol ghost is declared but never defined"},
        {".section .x, \"q\"\n", 1, "unknown section flag 'q'"},
        {".data\n.space 0x1000000\n.byte 1\n", 3, "section .data exceeds 16 MiB"},
        {".bss\n.space 0x4000000000\n", 2, "section .bss exceeds 16 MiB"},
    };
    for (const Case& c : cases) {
        auto object = assemble(c.source);
        ASSERT_FALSE(object) << c.source;
        EXPECT_EQ(object.error().line, c.line) << c.source;
        EXPECT_EQ(object.error().message, c.message) << c.source;
    }
}

// With base 0x4C010, start is 0x4C010, loop 0x4C014 and data 0x4C018. The setzi field and the
// .word start+4 therefore resolve to 0x04C018 and 0x04C014, and only the low three bytes are
// compared.
TEST(Assembler, FlatLinkResolvesLocalReferences) {
    auto object = assemble("start: setzi r0, data\nloop: brz r0, loop\ndata: .word start+4\n");
    ASSERT_TRUE(object);
    auto image = tile_sdk::link_flat(*object, 0x4C010).value();
    ASSERT_EQ(image.size(), 12u);
    EXPECT_EQ(image[0] | image[1] << 8 | image[2] << 16, 0x04C018);
    // The branch word is rebuilt with encode_brz using the absolute address of loop.
    EXPECT_EQ(image[4] | image[5] << 8 | image[6] << 16 | image[7] << 24, tile_isa::encode_brz(0, 0x4C014).value());
    EXPECT_EQ(image[8] | image[9] << 8 | image[10] << 16, 0x04C014);
    auto undefined = assemble("call r1, elsewhere\n");
    // A reference to a symbol the object never defines makes link_flat fail.
    EXPECT_FALSE(tile_sdk::link_flat(*undefined, 0x4C010));
}

// Every truncation in the list (0, 8, 19, 20 and 25 bytes) must be rejected. One extra trailing
// byte is rejected with the same message as foreign data.
TEST(Container, RoundTripsAndRejectsOtherBytes) {
    tile_sdk::Container c{"vyx21", {1, 2, 3}, "{}"};
    auto bytes = tile_sdk::write_container(c);
    auto back = tile_sdk::read_container(bytes).value();
    EXPECT_EQ(back.target, "vyx21");
    EXPECT_EQ(back.object, c.object);
    EXPECT_EQ(back.metadata, "{}");
    for (std::size_t cut : {0u, 8u, 19u, 20u, 25u}) {
        EXPECT_FALSE(tile_sdk::read_container(std::span(bytes).first(cut))) << cut;
    }
    bytes.push_back(0);
    EXPECT_EQ(tile_sdk::read_container(bytes).error().message(), "not a tamc container");
    bytes.pop_back();
    bytes[12] = 0xFF;  // object length beyond the file
    EXPECT_FALSE(tile_sdk::read_container(bytes));
}

}  // namespace
