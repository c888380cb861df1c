// Test fixture builder: writes ELF32 objects and executables through libelf
// from a readable description, so every test states the one fault it needs.
// Reusable by any module's tests (link vyx_elf_test_support).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <elf.h>

#include "vyx_support/io.hpp"

namespace vyx_elf::fixtures {

using vyx_support::Bytes;

enum class Compression { None, Zlib, Zstd };

struct SectionDescription {
    std::string name;
    std::uint32_t type = SHT_PROGBITS;
    std::uint32_t flags = SHF_ALLOC | SHF_EXECINSTR;
    std::uint32_t alignment = 4;
    Bytes data;                 // contents, before compression
    std::uint32_t size = 0;     // size of an SHT_NOBITS section
    Compression compression = Compression::None;
    // With compression: this many zero bytes follow `data` in the inflated
    // contents. Compressed a chunk at a time, so a section that inflates to
    // hundreds of megabytes is written without ever holding them.
    std::uint64_t zeros = 0;
};

struct SymbolDescription {
    std::string name;
    // Name of the defining section; empty for undefined (unless `shndx` set).
    std::string section;
    std::uint32_t value = 0;
    unsigned char binding = STB_GLOBAL;
    unsigned char type = STT_FUNC;
    // Raw st_shndx (SHN_ABS, SHN_COMMON, SHN_XINDEX, or any number).
    std::optional<std::uint16_t> shndx;
    // Extended-index table entry; implies st_shndx = SHN_XINDEX.
    std::optional<std::uint32_t> xindex;
};

struct RelocationDescription {
    std::uint32_t offset = 0;
    // Target symbol by name; empty means symbol index 0 unless `symbol_index`.
    std::string symbol;
    std::uint32_t type = 0;
    std::int32_t addend = 0;
    std::optional<std::uint32_t> symbol_index;
};

struct RelocationSectionDescription {
    std::string section;  // the section relocated
    bool rela = true;
    std::vector<RelocationDescription> entries;
};

struct ObjectDescription {
    std::uint16_t machine = 248;
    bool big_endian = false;
    std::vector<SectionDescription> sections;
    // Table order as given; the null entry is added in front.
    std::vector<SymbolDescription> symbols;
    std::vector<RelocationSectionDescription> relocations;
    // Empty sections placed before the described ones, to push their indices
    // past SHN_LORESERVE.
    std::size_t filler_sections = 0;
    // Always write an extended-index table, even when no symbol needs one.
    bool extended_index_table = false;
};

// Header indices of the sections build_object writes: 0 null, then fillers,
// then the described sections in order, then .symtab, .strtab, the optional
// .symtab_shndx, the relocation sections in order and .shstrtab.
std::size_t section_index(const ObjectDescription& desc, const std::string& name);

Bytes build_object(const ObjectDescription& desc);

struct SegmentDescription {
    std::uint32_t type = PT_LOAD;
    std::uint32_t vaddr = 0;
    Bytes data{};
    std::optional<std::uint32_t> memsz{};  // defaults to the data size
    std::uint32_t flags = PF_R | PF_X;
};

Bytes build_executable(const std::vector<SegmentDescription>& segments, std::uint16_t machine = 248);

// Little-endian field access for patching faults into built files.
std::uint32_t get_u32(const Bytes& bytes, std::size_t offset);
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value);
void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value);
// File offset of the ELF32 section header `index` of a little-endian file.
std::size_t section_header_offset(const Bytes& bytes, std::size_t index);
// Points section header `to` at the bytes of section `from` (offset, size and
// flags), the way a forged file shares one payload between many headers.
void share_section_data(Bytes& bytes, std::size_t from, std::size_t to);

// A forged object: `headers` compressed sections (".z0", ".z1", ...) whose
// headers all point at one zstd payload inflating to `inflated` zero bytes.
Bytes compression_bomb(std::size_t headers, std::uint64_t inflated);

// Code words as little-endian bytes.
Bytes words(std::initializer_list<std::uint32_t> values);

}  // namespace vyx_elf::fixtures
