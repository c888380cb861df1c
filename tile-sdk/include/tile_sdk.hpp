// The stand-in SDK's library behind `tamc`, `tam-objdump` and the bootloader
// generator: the assembler (source text to an in-memory object), the ELF32
// writer and reader (through libelf), the output container and the metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_elf/inspect.hpp"
#include "vyx_support/error.hpp"

namespace tile_sdk {

inline constexpr std::string_view target_name = "vyx21";

// ---- The in-memory object ----------------------------------------------------

// A relocation's target: a named symbol, a section (its section symbol), or
// nothing (an absolute relocation, symbol index 0).
struct RelocTarget {
    enum class Kind : std::uint8_t { Absolute, Symbol, Section };
    Kind kind = Kind::Absolute;
    std::string symbol;     // Kind::Symbol
    std::size_t section = 0;  // Kind::Section: index into Object::sections
};

struct Relocation {
    std::uint32_t offset;
    std::uint32_t type;
    RelocTarget target;
    std::int64_t addend;
};

struct Section {
    std::string name;
    std::uint32_t type;   // SHT_PROGBITS or SHT_NOBITS
    std::uint32_t flags;  // SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR
    std::uint32_t align = 1;
    std::vector<std::uint8_t> bytes;  // contents (PROGBITS)
    std::uint32_t nobits_size = 0;    // size (NOBITS)
    std::vector<Relocation> relocations;

    std::uint32_t size() const;
};

enum class Binding : std::uint8_t { Local, Global, Weak };

struct Symbol {
    static constexpr std::int64_t undefined = -1;
    static constexpr std::int64_t absolute = -2;

    std::string name;
    std::int64_t section = undefined;  // index into Object::sections, or undefined / absolute
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    Binding binding = Binding::Local;
    std::uint8_t type = 0;  // STT_NOTYPE, STT_OBJECT or STT_FUNC
};

struct Object {
    std::vector<Section> sections;
    std::vector<Symbol> symbols;  // in definition order; written locals first
};

// ---- The assembler -----------------------------------------------------------

// A source error at a line (from 1).
struct Diagnostic {
    std::size_t line;
    std::string message;
};

// Assembles the whole source or reports its first error.
std::expected<Object, Diagnostic> assemble(std::string_view source);

// ---- ELF ---------------------------------------------------------------------

// The ELF32 little-endian relocatable object (machine 248) for the object.
std::expected<std::vector<std::uint8_t>, vyx_support::MessageError> write_relocatable(const Object& object);

// An ELF32 little-endian executable (machine 248) with one PT_LOAD segment of
// these bytes at `address`, entry `entry`.
std::expected<std::vector<std::uint8_t>, vyx_support::MessageError> write_executable(
    std::span<const std::uint8_t> segment, std::uint32_t address, std::uint32_t entry);

// Links an object made of one section at `base` by itself: every relocation
// must resolve inside the object (types 3, 4 and 8). Used for the bootloader.
std::expected<std::vector<std::uint8_t>, vyx_support::MessageError> link_flat(const Object& object,
                                                                              std::uint32_t base);

// A listing of every allocated section of an ELF object: instructions of
// executable sections disassembled, data as words, symbols as labels and
// relocations as annotations.
std::expected<std::string, vyx_support::MessageError> disassemble_object(std::span<const std::uint8_t> elf);

// ---- Container and metadata --------------------------------------------------
//
// Container ("kernel.gp"), all integers little-endian u32:
//   0  magic "TAMCGP1" and a zero byte (8 bytes)
//   8  target name length T, 12 object length N, 16 metadata length M
//   20 target name (T bytes), then the ELF object (N bytes), then the
//      metadata JSON (M bytes); nothing after.
struct Container {
    std::string target;
    std::vector<std::uint8_t> object;
    std::string metadata;
};

std::vector<std::uint8_t> write_container(const Container& container);
// The container in these bytes, or "not a tamc container" for anything else.
std::expected<Container, vyx_support::MessageError> read_container(std::span<const std::uint8_t> bytes);

// The JSON metadata of an object: target, source, sections (name, size,
// alignment, flags, relocation count), symbols (name, section, value, size,
// binding, type) and the relocation types used.
std::string metadata_json(const Object& object, std::string_view source_name);

}  // namespace tile_sdk
