// The tile image linker: relocatable ELF32 objects in, one executable image
// for a tile's memory out. Retains the sections reachable from the entry and
// the retained symbols, places them into the executable regions, copies their
// contents, builds the symbol table (with the caller's externals) and applies
// every relocation of the placed sections.
//
// `link` over bytes parses every object and is what a single link needs.
// Callers that link the same objects many times with different externals
// parse once with `ElfObject::parse` and call the overload over parsed
// objects: the result is the same, only the parsing is not repeated.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyx_elf/error.hpp"
#include "vyx_elf/object.hpp"

namespace vyx_elf {

// With no regions given, the image holds at most this many bytes: the default
// region from `image_base` to 0xFFFFFFFF is filled only that far, so that a
// forged section size or alignment fails as a section that cannot fit instead
// of asking for gigabytes. Far more than any tile memory.
inline constexpr std::uint64_t max_default_image_size = std::uint64_t{64} << 20;

struct LinkOptions {
    // Executable address ranges, start inclusive, end exclusive. May be empty:
    // then everything goes from `image_base` up to 0xFFFFFFFF, at most
    // `max_default_image_size` bytes of it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
    std::string entry_symbol;
    std::vector<std::string> retained_symbols;
    // Names with fixed addresses; they replace object symbols of the same name.
    std::map<std::string, std::uint32_t, std::less<>> externals;
    // Relocation base, start of the default region and `base` of the result.
    std::uint32_t image_base = 0;
    // Whether the result carries the symbol table. Callers that link the same
    // objects for many tiles and read only the image, its segments and the
    // entry leave it out: it is most of what such a link costs.
    bool symbol_table = true;
};

struct LinkedSegment {
    std::uint64_t offset = 0;  // position in `bytes`
    std::uint64_t size = 0;
    std::uint32_t address = 0;  // tile address of the first byte
    friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
    Bytes bytes;
    std::vector<LinkedSegment> segments;  // in placement order
    std::map<std::string, std::uint32_t, std::less<>> symbols;
    std::uint32_t base = 0;
    std::uint32_t entry = 0;
    friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

std::expected<LinkedImage, ElfError> link(std::span<const Bytes> objects, const LinkOptions& options);
std::expected<LinkedImage, ElfError> link(std::span<const ElfObject> objects, const LinkOptions& options);

namespace detail {
class LinkPlans;
}

// Links of one list of parsed objects repeated with other externals' values,
// as a package build links its runtime once per tile. What a link computes
// from the objects and the options' shape alone (everything in `LinkOptions`
// but the externals' values and `symbol_table`) is prepared by the session's
// first link of that shape and kept, so each further link only puts the
// values in. Every link gives what `link` gives for the same arguments. The
// session borrows the objects, which must outlive it, and belongs to one
// thread at a time.
class LinkSession {
public:
    explicit LinkSession(std::span<const ElfObject> objects);
    ~LinkSession();
    LinkSession(LinkSession&&) noexcept;
    LinkSession& operator=(LinkSession&&) noexcept;

    std::expected<LinkedImage, ElfError> link(const LinkOptions& options);

private:
    std::span<const ElfObject> objects_;
    std::unique_ptr<detail::LinkPlans> plans_;
};

}  // namespace vyx_elf
