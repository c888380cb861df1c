// Kernel object inspection: identification checks, summary contents and the
// artifact's file read.
#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "vyx_elf.hpp"

namespace {

using namespace vyx_elf;
using namespace vyx_elf::fixtures;

// All four inputs must fail identification with the same Link kind and message: a 19-byte prefix,
// a copy declaring 64-bit class, a big-endian build, and 64 bytes of 'x'.
TEST(InspectObject, IdentificationFailuresAreLinkErrors) {
    const Bytes object = build_object({.sections = {{.name = ".text", .data = words({0})}}});
    Bytes elf64 = object;
    // Byte 4 is EI_CLASS, and 2 is ELFCLASS64; nothing else in the file changes.
    elf64[4] = 2;
    ObjectDescription big_endian_object{.big_endian = true, .sections = {{.name = ".text", .data = words({0})}}};
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"19 bytes", Bytes(object.begin(), object.begin() + 19)},
        {"ELF64", elf64},
        {"big-endian", build_object(big_endian_object)},
        {"not ELF", Bytes(64, 'x')},
    };
    for (const auto& [what, bytes] : cases) {
        auto summary = inspect_object(bytes);
        ASSERT_FALSE(summary) << what;
        EXPECT_EQ(summary.error().kind(), ElfError::Kind::Link) << what;
        EXPECT_EQ(summary.error().message(), "link error: kernel object is not little-endian ELF32") << what;
    }
}

TEST(InspectObject, OtherMachineIsNamedInHex) {
    // Machine 62 is 0x3e, and the message prints it in hex.
    auto summary = inspect_object(build_object({.machine = 62, .sections = {{.name = ".text", .data = words({0})}}}));
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "link error: ELF machine 0x3e is not Quorvane");
}

TEST(InspectObject, TruncatedSectionTableIsObjectError) {
    Bytes bytes = build_object({.sections = {{.name = ".text", .data = words({0})}}});
    // Headers are 0 null, 1 .text and 2 .symtab; cutting the file 10 bytes into header 2 leaves
    // the table short of e_shnum entries.
    bytes.resize(section_header_offset(bytes, 2) + 10);
    auto summary = inspect_object(bytes);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object);
    EXPECT_TRUE(summary.error().message().starts_with("object error: ")) << summary.error().message();
    // Object errors from parsing carry the underlying error as their cause.
    ASSERT_NE(summary.error().cause(), nullptr);
}

TEST(InspectObject, SummaryOfSymbolsSectionsAndTypes) {
    ObjectDescription desc;
    // Section indices: .text 1, unnamed 2, .symtab 3, .strtab 4, .rela.text 5, .shstrtab 6.
    desc.sections = {{.name = ".text", .data = words({0, 0, 0})}, {.name = "", .data = {}}};
    desc.symbols = {
        {.name = "file.S", .binding = STB_LOCAL, .type = STT_FILE, .shndx = SHN_ABS},
        {.name = "", .section = ".text", .binding = STB_LOCAL, .type = STT_SECTION},
        {.name = "loop", .section = ".text", .binding = STB_LOCAL, .type = STT_NOTYPE},
        {.name = "loop", .section = ".text", .binding = STB_LOCAL, .type = STT_NOTYPE},
        {.name = "$d", .section = ".text", .binding = STB_LOCAL, .type = STT_NOTYPE},
        {.name = "Zeta", .section = ".text"},
        {.name = "alpha", .section = ".text", .type = STT_OBJECT},
        {.name = "abs_only", .value = 5, .type = STT_NOTYPE, .shndx = SHN_ABS},
        {.name = "\xc3\xa9t\xc3\xa9", .section = ".text"},
        {.name = "puts"},
        {.name = "memcpy", .binding = STB_WEAK},
        {.name = "bad\xff", .section = ".text"},
    };
    desc.relocations = {{.section = ".text",
                         .entries = {{.offset = 0, .symbol = "puts", .type = 4},
                                     {.offset = 4, .symbol = "alpha", .type = 1},
                                     {.offset = 8, .symbol = "memcpy", .type = 4}}}};
    auto summary = inspect_object(build_object(desc));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->architecture, "Quorvane");
    // The null header is omitted, the unnamed section appears as "", and header order is kept.
    EXPECT_EQ(summary->sections,
              (std::vector<std::string>{".text", "", ".symtab", ".strtab", ".rela.text", ".shstrtab"}));
    // Expected in byte order (so "Zeta" comes before "alpha"), with both "loop" entries kept and
    // without the STT_FILE, STT_SECTION, "$d", SHN_ABS and invalid-UTF-8 symbols.
    EXPECT_EQ(summary->defined_symbols,
              (std::vector<std::string>{"Zeta", "alpha", "loop", "loop", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"memcpy", "puts"}));
    // The types 4, 1, 4 are expected once each, in ascending order.
    EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{1, 4}));
}

TEST(InspectObject, EmptyObjectStillNamesSections) {
    // A single .text with no symbols and no relocations still produces a summary.
    auto summary = inspect_object(build_object({.sections = {{.name = ".text", .data = words({0})}}}));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_TRUE(summary->defined_symbols.empty());
    EXPECT_TRUE(summary->undefined_symbols.empty());
    EXPECT_TRUE(summary->relocation_types.empty());
    EXPECT_EQ(summary->sections.front(), ".text");
}

TEST(InspectObject, BadRelocationSectionIsObjectError) {
    ObjectDescription desc;
    desc.sections = {{.name = ".text", .data = words({0})}};
    desc.symbols = {{.name = "f", .section = ".text"}};
    desc.relocations = {{.section = ".text", .entries = {{.offset = 0, .symbol = "f", .type = 4}}}};
    Bytes bytes = build_object(desc);
    // Headers are .text 1, .symtab 2, .strtab 3 and .rela.text 4. Offset 20 is sh_size, and 5 is
    // not a multiple of the 12-byte Elf32_Rela.
    put_u32(bytes, section_header_offset(bytes, 4) + 20, 5);
    auto summary = inspect_object(bytes);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object);
}

// A compressed section that cannot be inflated makes the object malformed,
// although inspection itself never needs its bytes.
TEST(InspectObject, UndecodableCompressedSectionIsObjectError) {
    // patch_at is relative to the section's stored bytes: 0 is ch_type, 4 is ch_size, and 12 is
    // the first byte of the compressed stream after the 12-byte header.
    struct Case {
        const char* what;
        Compression compression;
        std::size_t patch_at;  // offset in the stored section data
        std::uint32_t value;
        const char* message;
    };
    const Case cases[] = {
        {"zlib stream corrupt", Compression::Zlib, 12, 0xFFFFFFFF,
         "object error: section 2 has bad zlib data: data error"},
        {"zstd frame corrupt", Compression::Zstd, 12, 0xFFFFFFFF,
         "object error: section 2 has bad zstd data: Unknown frame descriptor"},
        {"size claimed too large", Compression::Zlib, 4, 300,
         "object error: section 2 inflates to 200 bytes, its header says 300"},
        {"unknown compression", Compression::Zstd, 0, 9, "object error: section 2 uses unknown compression 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectDescription desc;
        // Section 2 is .debug_info (after null and .text), holding 200 bytes of 7, which gives the
        // inflated size of 200 in the messages.
        desc.sections = {{.name = ".text", .data = words({1})},
                         {.name = ".debug_info", .flags = 0, .alignment = 1, .data = Bytes(200, 7),
                          .compression = c.compression}};
        desc.symbols = {{.name = "f", .section = ".text"}};
        Bytes bytes = build_object(desc);
        // Inspecting the undamaged object first shows that each failure comes from the patch.
        ASSERT_TRUE(inspect_object(bytes)) << "undamaged, the object inspects";
        // The word at header offset 16 is sh_offset, where the section's stored bytes begin in the
        // file.
        put_u32(bytes, get_u32(bytes, section_header_offset(bytes, 2) + 16) + c.patch_at, c.value);
        auto summary = inspect_object(bytes);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object);
        EXPECT_EQ(summary.error().message(), c.message);
    }
}

TEST(KernelArtifact, MissingObjectIsIoNotFound) {
    // None of the paths exist, so inspect must report an Io error wrapping the OS text, with that
    // OS error as its cause.
    KernelArtifact artifact{"/nonexistent/kernel.gp", "/nonexistent/kernel.o", "/nonexistent/kernel.json"};
    auto summary = artifact.inspect();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(summary.error().message(), "I/O error: No such file or directory (os error 2)");
    ASSERT_NE(summary.error().cause(), nullptr);
    EXPECT_EQ(summary.error().cause()->message(), "No such file or directory (os error 2)");
}

TEST(ElfErrorMessages, EveryKind) {
    // Each kind has a fixed prefix. Link and tool errors carry no cause, while the JSON error's
    // cause is the JsonError itself.
    EXPECT_EQ(ElfError(vyx_support::OsError(13)).message(), "I/O error: Permission denied (os error 13)");
    EXPECT_EQ(ElfError(ObjectError("bad")).message(), "object error: bad");
    EXPECT_EQ(ElfError(ElfError::Json{JsonError("eof")}).message(), "JSON error: eof");
    EXPECT_EQ(ElfError::tool("tamc exited with exit status: 1").message(),
              "tool failed: tamc exited with exit status: 1");
    EXPECT_EQ(ElfError::link("undefined symbol x").message(), "link error: undefined symbol x");
    EXPECT_EQ(ElfError::link("x").cause(), nullptr);
    EXPECT_EQ(ElfError::tool("x").cause(), nullptr);
    EXPECT_EQ(ElfError(ElfError::Json{JsonError("eof")}).cause()->message(), "eof");
}

}  // namespace
