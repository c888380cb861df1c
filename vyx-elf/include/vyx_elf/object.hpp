// The ELF32 reader the module stands on. `ElfObject::parse` reads a whole
// relocatable object once through libelf and keeps an owned, immutable copy of
// everything the inspector, the reachability walk and the linker ask of it:
// sections in header order with their (decompressed) contents and relocations,
// and the symbol table with extended section indices resolved.
//
// Failures that concern one item (a section's contents, the relocations aimed
// at a section, a name) are kept with that item and reported only when the
// item is asked for, so a fault in a section nobody reads never fails a link.
// Program headers of executables are read separately (`read_program_headers`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_support/io.hpp"

namespace vyx_elf {

using vyx_support::Bytes;

// The three groups of sections the module distinguishes.
enum class SectionKind {
    // SHT_PROGBITS with SHF_ALLOC, and either SHF_EXECINSTR or not SHF_TLS.
    PlaceableContents,
    // SHT_NOBITS without SHF_TLS.
    PlaceableUninitialised,
    // Everything else: never placed.
    Other,
};

struct Relocation {
    // Position of the relocated field relative to the section start.
    std::uint64_t offset = 0;
    // Symbol table index of the target; 0 means no symbol (an absolute target).
    std::uint32_t symbol = 0;
    // `r_addend` for SHT_RELA, 0 for SHT_REL.
    std::int64_t addend = 0;
    // The ELF relocation type `r_type`.
    std::uint32_t type = 0;
};

struct Section {
    std::uint64_t index = 0;
    // Fails for a bad string offset or a name that is not valid UTF-8.
    std::expected<std::string, ObjectError> name = std::unexpected(ObjectError("no name"));
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t size = 0;
    std::uint64_t alignment = 0;
    SectionKind kind = SectionKind::Other;
    // With SHF_COMPRESSED inflated (zlib or zstd); empty for SHT_NOBITS.
    std::expected<Bytes, ObjectError> contents;
    // The entries of every SHT_REL and SHT_RELA section whose sh_info names
    // this section, section by section in header order.
    std::expected<std::vector<Relocation>, ObjectError> relocations;
};

struct Symbol {
    std::uint64_t index = 0;
    std::expected<std::string, ObjectError> name = std::unexpected(ObjectError("no name"));
    std::uint64_t value = 0;
    std::uint8_t type = 0;     // STT_*
    std::uint8_t binding = 0;  // STB_*
    std::uint16_t shndx = 0;   // st_shndx as stored
    // st_shndx in 1..0xFEFF, or the non-zero extended index for SHN_XINDEX.
    std::optional<std::uint64_t> section_index;

    bool is_file() const { return type == 4; /* STT_FILE */ }
    bool is_undefined() const { return shndx == 0; }
    bool is_absolute() const { return shndx == 0xFFF1 && !is_file(); }
    bool is_global() const { return binding != 0; /* not STB_LOCAL */ }
    bool is_weak() const { return binding == 2; /* STB_WEAK */ }
    bool is_defined() const;
};

class ElfObject {
public:
    // Parses an ELF32 object (either byte order). Fails for anything libelf
    // rejects and for malformed section headers, symbol tables and
    // extended-index tables.
    static std::expected<ElfObject, ObjectError> parse(std::span<const std::uint8_t> bytes);

    // Every section except the null section, in header order.
    std::span<const Section> sections() const {
        return sections_.empty() ? std::span<const Section>() : std::span(sections_).subspan(1);
    }
    std::expected<const Section*, ObjectError> section(std::uint64_t index) const;
    std::size_t section_count() const { return sections_.size(); }

    // Every symbol except the null entry, in table order.
    std::span<const Symbol> symbols() const {
        return symbols_.empty() ? std::span<const Symbol>() : std::span(symbols_).subspan(1);
    }
    std::expected<const Symbol*, ObjectError> symbol(std::uint64_t index) const;
    // Table indices of every symbol whose name reads, sorted by name in byte
    // order, equal names in table order. Lets the linker build its sorted
    // tables without sorting on every link.
    std::span<const std::uint32_t> symbols_by_name() const { return by_name_; }

private:
    std::vector<Section> sections_;  // including the null section at index 0
    std::vector<Symbol> symbols_;    // including the null entry, or empty
    std::vector<std::uint32_t> by_name_;
};

// One program header of an ELF32 file, in host order.
struct ProgramHeader {
    std::uint32_t type = 0;  // PT_*
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t paddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t flags = 0;
    std::uint32_t align = 0;
};

// The program headers of an ELF32 file in file order; `Object` on failure.
std::expected<std::vector<ProgramHeader>, ElfError> read_program_headers(std::span<const std::uint8_t> elf);
// The `filesz` file bytes of one segment; `Object` when they lie outside the file.
std::expected<Bytes, ElfError> read_segment(std::span<const std::uint8_t> elf, const ProgramHeader& header);

}  // namespace vyx_elf
