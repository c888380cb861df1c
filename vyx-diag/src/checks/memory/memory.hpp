// The memory check beneath any report: the tile programs that run the
// device runtime's March C- routine (vyx_stack_static_memcheck) over every
// word the package leaves free, the free ranges themselves, the read-back of
// each tile's check block through tile debug access, and the fault class
// inferred from its failure records.
//
// The free ranges depend on the package's own layout, so the package is
// built twice: once with a check block of the final size but no ranges, to
// learn the layout, and once with the ranges in the block, which sits at a
// fixed address below the host exchange aperture.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyx_codegen/package.hpp"
#include "checks/check.hpp"
#include "checks/memory/record.hpp"
#include "vyx_diag/checks/memory_block.hpp"
#include "vyx_diag/report.hpp"
#include "vyx_diag/tiles.hpp"
#include "vyx_driver.hpp"
#include "vyx_elf/toolchain.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_package.hpp"
#include "vyx_support/error.hpp"

namespace vyx_diag::memory_check {

inline constexpr const char* routine_symbol = "vyx_stack_static_memcheck";

// How long a run with the memory check waits for the tiles to stop by
// default: the check walks some 600 KiB per tile, in milliseconds on
// hardware, where every tile checks its own memory at once, so 10 s leave a
// wide margin for all 1472 tiles. On the device model the deadline is device
// time, in which the tiles run at their nominal rate: the same figure holds.
inline constexpr double timeout_seconds = 10;

// The check block (memory_block.hpp, from the routine's source), the records
// and ranges in words.
inline constexpr std::uint32_t block_records = MEMCHECK_RECORDS_OFFSET / 4;
inline constexpr std::uint32_t block_ranges = MEMCHECK_RANGES_OFFSET / 4;
inline constexpr std::uint32_t record_words = MEMCHECK_RECORD_BYTES / 4;
inline constexpr std::uint32_t max_ranges = 16;
// Words the host reads back: the header and the records.
inline constexpr std::uint32_t result_words = block_records + MEMCHECK_RECORD_SLOTS * record_words;
// The routine walks four words a turn: ranges and the block are 16-byte aligned.
inline constexpr std::uint32_t range_alignment = 16;
inline constexpr std::uint32_t block_bytes = ((block_ranges + 2 * max_ranges + 2) * 4 + 15) / 16 * 16;
// The block ends where the host exchange aperture begins, in the runtime's
// first link region far above its code: inside the span every tile image
// already covers, so it adds no bytes to the load.
inline constexpr std::uint32_t block_address = vyx_codegen::host_exchange_aperture_start - block_bytes;
static_assert(block_address % range_alignment == 0);


// The free words of `application`'s tile memory: everything outside the boot
// header and stub, the host exchange aperture and runtime state, every tile's
// segments (the generated code up to its 16 KiB reservation) and the check
// block; each free range narrowed to whole 16-byte quads.
Layout free_layout(const vyx_package::Application& application);

// The check block loaded on each tile: an empty header and records, then the ranges.
std::vector<std::uint8_t> block_bytes_for(const Layout& layout);

// The package: the tiles of `logical_tiles` run the memory check, every
// other tile the boot check's stallmark call.
struct Package {
    vyx_package::Application application;
    Layout layout;
};
std::expected<Package, vyx_support::AnyError> build_package(const vyx_elf::Toolchain& toolchain,
                                                             const std::filesystem::path& runtime_source,
                                                             std::span<const std::uint16_t> logical_tiles);


// "solid M1", "checkerboard M3", "address read", ...
std::string element_name(std::uint32_t element);



// The faults the records show, by address in order of first failure:
// - a word read with all bits wrong, or with more than one bit wrong in the
//   address pass (not all of them bits the March backgrounds found wrong),
//   was reached through another address: aliasing, one fault for the word;
// - otherwise each wrong bit is a faulty cell of its own (single cell faults
//   never spoil more than one bit), one fault per bit in ascending order,
//   its class from the records in which that bit is wrong:
//   - read wrong both as 0 and as 1: coupling;
//   - always read X: stuck-at-X when it already failed at the first read of
//     the test that expects the other value (the solid background's element
//     1 for 0, element 2 for 1), transition when it held the other value
//     there and failed later.
std::vector<Fault> classify(std::span<const Record> records);

// The header and records of a check block, as read back.
struct Result {
    std::uint32_t state = 0;
    std::uint32_t failures = 0;
    std::uint32_t cycle_start = 0;
    std::uint32_t cycle_end = 0;
    // The routine's own bookkeeping of its record slots.
    std::uint32_t slots_left = MEMCHECK_RECORD_SLOTS;
    std::uint32_t next_record = block_address + MEMCHECK_RECORDS_OFFSET;
    std::vector<Record> records;  // min(failures, MEMCHECK_RECORD_SLOTS) of them
};
// Decodes the `result_words` words from the block's start; an unread word
// is an error naming it.
std::expected<Result, vyx_support::MessageError> decode_result(std::span<const std::optional<std::uint32_t>> words);


// Reads of each tested word in a walk: five in each March C-, one in the
// address pass. No walk counts more failures than these reads of every word.
inline constexpr std::uint32_t reads_per_word = 11;
// Instructions the routine executes at least per 16-byte quad of the tested
// ranges, with every word read back right: in each March C- 98 (the write
// element 7, each of the four read-write elements 19, the read element 15),
// in the address pass 28 (writes 10, reads 18). A failure only adds the
// recording's instructions. The cycle counter counts no fewer cycles than
// instructions, so a finished walk that took fewer skipped part of the work.
inline constexpr std::uint32_t min_instructions_per_quad = 224;

// The fewest cycles a whole walk of `layout` takes, and the most failures it can count.
std::uint64_t min_walk_cycles(const Layout& layout);
std::uint64_t max_walk_failures(const Layout& layout);

// What the finished block `result` holds that its routine cannot have
// written over `layout`: a failure count above the walk's reads, slot
// bookkeeping that disagrees with the count, a record outside the tested
// ranges or unlike any the walk makes (its element, the word it expected,
// a word read right, an element before the one of the record before), fewer
// cycles than the whole walk takes. Such a block is the check's own memory
// failing: its count and records say nothing of the tested memory. Nothing
// when the block is consistent.
std::optional<std::string> block_inconsistency(const Result& result, const Layout& layout);

// The reason of a tile that stopped on TEXCPT_MEMERR over a consistent
// block without failures: the stop was not the check's finding.
inline constexpr std::string_view memory_error_without_failure = "memory error with no recorded failure";

// The tile's outcome from its check block. `stop` is the tile's context
// status when it stopped, nothing if it never did: a tile that did not stop on
// TEXCPT_PBRK0 or TEXCPT_MEMERR did not get to run the check ("not run").
// A finished block is believed only when it is consistent and agrees with
// the stop (TEXCPT_MEMERR with failures, TEXCPT_PBRK0 without); otherwise the
// tile is faulty with no failures, records or faults, and its reason says
// why ("memory error with no recorded failure", "the check's own memory
// failed: ...").
TileOutcome read_outcome(vyx_driver::Device& device, const Layout& layout, const TilePlace& place,
                         std::optional<std::uint32_t> stop);

}  // namespace vyx_diag::memory_check

namespace vyx_diag::memory_check {

// The memory check as a part of the run.
const vyx_diag::Check& check();

}  // namespace vyx_diag::memory_check
