// The ELF32 reader the module stands on. `ElfObject::parse` reads a whole
// relocatable object once through libelf and keeps an owned, immutable copy of
// everything the inspector, the reachability walk and the linker ask of it:
// sections in header order with their relocations, the file bytes their
// contents lie in, and the symbol table with extended section indices
// resolved.
//
// Failures that concern one item (a section's contents, the relocations aimed
// at a section, a name) are kept with that item and reported only when the
// item is asked for, so a fault in a section nobody reads never fails a link.
//
// Compressed sections (zlib or zstd) are inflated only when their contents
// are asked for, never at parse time. Their inflated sizes are bounded: one
// section may claim at most `max_inflated_section` bytes (a larger claim fails
// that section's contents), and all sections of one object together at most
// `max_inflated_total` bytes (a larger total fails the parse). Section headers
// may share their bytes, so without the total an object of a few kilobytes
// could ask for gigabytes.
//
// Program headers of executables are read separately (`read_program_headers`).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_support/io.hpp"

namespace vyx_elf {

using vyx_support::Bytes;

// The most bytes one compressed section may inflate to, and all compressed
// sections of one object together: far more than any tile memory, small
// enough that a forged header cannot exhaust the host.
inline constexpr std::uint64_t max_inflated_section = std::uint64_t{256} << 20;
inline constexpr std::uint64_t max_inflated_total = std::uint64_t{256} << 20;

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
    // The entries of every SHT_REL and SHT_RELA section whose sh_info names
    // this section, section by section in header order.
    std::expected<std::vector<Relocation>, ObjectError> relocations;

    // The contents, with SHF_COMPRESSED inflated (zlib or zstd) on every
    // call; empty for SHT_NOBITS.
    std::expected<Bytes, ObjectError> contents() const;
    // The same without a copy where there is nothing to inflate: a view of
    // the object's file bytes, or of `storage` holding the inflated bytes.
    // The view lives as long as this section (or a copy of it) and `storage`.
    std::expected<std::span<const std::uint8_t>, ObjectError> contents(Bytes& storage) const;
    bool compressed() const { return compressed_; }

private:
    friend class ObjectReader;

    // The whole file, shared by every section of the object and its copies.
    std::shared_ptr<const Bytes> file_;
    // The section's bytes in `file_` as stored (compressed or not).
    std::uint64_t data_offset_ = 0;
    std::uint64_t data_size_ = 0;
    bool compressed_ = false;
    bool big_endian_ = false;
    // Set when the stored bytes themselves cannot be read.
    std::optional<ObjectError> data_error_;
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
    friend class ObjectReader;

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
