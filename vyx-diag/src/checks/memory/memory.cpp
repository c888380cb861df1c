// The memory check's host side: programs and package, free ranges, check
// block read-back and fault classes (see vyx_diag/checks/memory.hpp).
#include "checks/memory/memory.hpp"

#include <algorithm>
#include <bit>
#include <map>

#include <fmt/format.h>

#include "vyx_probe/probe.hpp"
#include "vyx_codegen.hpp"
#include "symbolize.hpp"
#include "vyx_exchange.hpp"

namespace vyx_diag::memory_check {

namespace {

// The package build reserves the generated code up to this alignment.
constexpr std::uint32_t code_reservation_alignment = 0x4000;
// The debug region free_layout looks for by this exact name; only its span is rounded up to
// code_reservation_alignment, every other region is ignored.
constexpr const char* generated_code_region = "generated tile program";

// Stores `value` little-endian in the four bytes of word `word_index`, low byte first. `bytes`
// must already hold that word, since operator[] does no bounds check.
void store_word(std::vector<std::uint8_t>& bytes, std::uint32_t word_index, std::uint32_t value) {
    for (std::uint32_t k = 0; k < 4; ++k) {
        bytes[4 * word_index + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

// Clears the low bits to reach a multiple of range_alignment, e.g. 0x1234F becomes 0x12340; the
// mask works only because range_alignment is a power of two.
std::uint32_t align_down(std::uint32_t value) { return value & ~(range_alignment - 1); }
// Takes a 64-bit value so adding 15 cannot wrap before the mask is applied, e.g. 0x10001 becomes
// 0x10010; the result is narrowed back to 32 bits.
std::uint32_t align_up(std::uint64_t value) {
    return static_cast<std::uint32_t>((value + range_alignment - 1) & ~std::uint64_t{range_alignment - 1});
}

// Programs of every logical tile: the check on the chosen ones, stallmark elsewhere.
std::expected<std::vector<vyx_codegen::TileProgram>, vyx_support::AnyError> check_programs(
    std::span<const std::uint16_t> logical_tiles) {
    // The probe's programs for the k7m0 topology are indexed by logical tile, so a tile is valid
    // exactly when it is below programs->size().
    auto programs = vyx_probe::tile_programs(vyx_exchange::Topology::k7m0());
    if (!programs) {
        return std::unexpected(programs.error());
    }
    // Each chosen tile's steps are replaced by a single call of the check routine; tiles not
    // listed keep the program the probe gave them.
    for (std::uint16_t tile : logical_tiles) {
        // One out-of-range tile fails the whole build; it is not skipped.
        if (tile >= programs->size()) {
            return std::unexpected(vyx_support::MessageError(fmt::format("no logical tile {}", tile)));
        }
        vyx_codegen::ComputeStep step;
        step.symbol = routine_symbol;
        // Calls take at least one input: the block again, which the routine ignores.
        step.output_address = vyx_codegen::TileAddress::absolute(block_address);
        step.input_addresses = {vyx_codegen::TileAddress::absolute(block_address)};
        (*programs)[tile].steps = {vyx_codegen::TileStep{std::move(step)}};
    }
    return programs;
}

// Loads the same `block` at block_address on every tile of `logical_tiles`. build_package calls
// this twice with blocks of equal size, so both builds can be expected to share one layout.
std::expected<vyx_package::Application, vyx_support::AnyError> build_with(
    const vyx_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source,
    std::span<const vyx_codegen::TileProgram> programs, std::span<const std::uint16_t> logical_tiles,
    const std::vector<std::uint8_t>& block) {
    std::vector<vyx_codegen::TileProgramData> data;
    data.reserve(logical_tiles.size());
    for (std::uint16_t tile : logical_tiles) {
        data.push_back({.data = block, .address = block_address, .tile = tile});
    }
    auto built = vyx_codegen::build_tile_program_package(programs, data, toolchain, runtime_source);
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    return std::move(*built);
}

// The first failing record's relation to the read sequence of a word: each
// bit is first read as 0 in solid M1 and first read as 1 in solid M2.
constexpr std::uint32_t first_read_of_zero = 0x01;
// Element codes are pass << 4 | step, so these two are solid M1 and solid M2, the first reads
// expecting 0 and 1 respectively.
constexpr std::uint32_t first_read_of_one = 0x02;
// The pass number (element >> 4) of the address pass: its step 0 writes each word's address, its
// step 1 reads it back.
constexpr std::uint32_t address_pass = 2;

}  // namespace

// Gathers every used span, sorts it by start, sweeps the gaps between them into quad-aligned
// tested ranges, then takes the complement within tile memory as untested.
Layout free_layout(const vyx_package::Application& application) {
    std::vector<Range> used{
        {vyx_hw::TILE_MEMORY_BASE, vyx_codegen::runtime_first_region_start},
        {vyx_codegen::host_exchange_aperture_start, vyx_codegen::runtime_state_end},
        {block_address, block_address + block_bytes},
    };
    for (const vyx_package::TileImage& image : application.tiles) {
        for (const vyx_package::Segment& segment : image.segments) {
            // The end is summed in 64 bits and clipped to TILE_MEMORY_END, so a segment reaching
            // past tile memory cannot wrap around to a small end.
            used.push_back({segment.address, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                 std::uint64_t{segment.address} + segment.memory_size,
                                                 vyx_hw::TILE_MEMORY_END))});
        }
    }
    for (const vyx_package::DebugRegion& region : application.debug_regions) {
        if (region.name == generated_code_region) {
            const std::uint64_t end = std::uint64_t{region.address} + region.size;
            // Rounds the code's end up to the reservation alignment: a region at 0x4000 of size
            // 0x2100 ends at 0x6100 and reserves up to 0x8000.
            const std::uint64_t reserved = (end + code_reservation_alignment - 1) / code_reservation_alignment *
                                           code_reservation_alignment;
            used.push_back({region.address, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                reserved, vyx_hw::TILE_MEMORY_END))});
        }
    }
    // The sweep below keeps one cursor, so it needs ranges ordered by start; overlapping or nested
    // ranges are still handled by the max on the cursor.
    std::ranges::sort(used, {}, &Range::start);

    Layout layout;
    std::uint32_t cursor = vyx_hw::TILE_MEMORY_BASE;
    // Each gap is narrowed inward to whole quads: 0x1008..0x1030 becomes 0x1010..0x1030, and a gap
    // with no whole quad inside it is dropped.
    auto free_between = [&](std::uint32_t start, std::uint32_t end) {
        const std::uint32_t first = align_up(start);
        const std::uint32_t last = align_down(end);
        if (first < last) {
            layout.tested.push_back({first, last});
            layout.tested_bytes += last - first;
        }
    };
    for (const Range& range : used) {
        if (range.start > cursor) {
            free_between(cursor, range.start);
        }
        // max keeps the cursor from moving back when a range lies inside an earlier, longer one.
        cursor = std::max(cursor, range.end);
    }
    // The gap after the last used range, up to the end of tile memory.
    free_between(cursor, vyx_hw::TILE_MEMORY_END);

    // The complement of the tested ranges, so untested covers both the used spans and the slivers
    // free_between trimmed off to reach quad alignment.
    std::uint32_t at = vyx_hw::TILE_MEMORY_BASE;
    for (const Range& range : layout.tested) {
        if (range.start > at) {
            layout.untested.push_back({at, range.start});
        }
        at = range.end;
    }
    if (at < vyx_hw::TILE_MEMORY_END) {
        layout.untested.push_back({at, vyx_hw::TILE_MEMORY_END});
    }
    return layout;
}

// The block starts zero-filled, giving an empty header and record slots; the ranges follow as
// start and end word pairs from block_ranges, and only the first max_ranges of them are written.
std::vector<std::uint8_t> block_bytes_for(const Layout& layout) {
    std::vector<std::uint8_t> bytes(block_bytes, 0);
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(layout.tested.size(), max_ranges));
    for (std::uint32_t k = 0; k < count; ++k) {
        store_word(bytes, block_ranges + 2 * k, layout.tested[k].start);
        store_word(bytes, block_ranges + 2 * k + 1, layout.tested[k].end);
    }
    // With no range the last pair is the sentinel before the first.
    store_word(bytes, MEMCHECK_LAST_RANGE, block_address + 4 * (block_ranges + 2 * count) - 8);
    return bytes;
}

// Builds once with an empty block of the final size to learn the layout, then rebuilds with the
// ranges in the block and requires the layout to be unchanged.
std::expected<Package, vyx_support::AnyError> build_package(const vyx_elf::Toolchain& toolchain,
                                                             const std::filesystem::path& runtime_source,
                                                             std::span<const std::uint16_t> logical_tiles) {
    auto programs = check_programs(logical_tiles);
    if (!programs) {
        return std::unexpected(std::move(programs.error()));
    }
    // The layout, from a build whose blocks have the final size and no ranges.
    auto sizing = build_with(toolchain, runtime_source, *programs, logical_tiles, block_bytes_for(Layout{}));
    if (!sizing) {
        return std::unexpected(std::move(sizing.error()));
    }
    // The layout comes from the sizing build's segments and debug regions.
    Layout layout = free_layout(*sizing);
    // The block has room for max_ranges pairs only; more ranges fail the build rather than leaving
    // free memory unchecked.
    if (layout.tested.size() > max_ranges) {
        return std::unexpected(vyx_support::MessageError(
            fmt::format("the package leaves {} free ranges; the memory check takes at most {}", layout.tested.size(),
                        max_ranges)));
    }
    // The same build with the ranges in place.
    auto built = build_with(toolchain, runtime_source, *programs, logical_tiles, block_bytes_for(layout));
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    // Only the block's contents differ between the builds, so an unchanged layout is expected; a
    // moved one would leave the block naming ranges the package now uses, so it is an error.
    if (free_layout(*built) != layout) {
        return std::unexpected(vyx_support::MessageError("the package layout moved between its two builds"));
    }
    return Package{std::move(*built), std::move(layout)};
}

// Splits the code as pass << 4 | step: 0x13 gives "checkerboard M3", 0x21 "address read", and 0x25
// falls through to "element 0x25".
std::string element_name(std::uint32_t element) {
    const std::uint32_t pass = element >> 4;
    const std::uint32_t step = element & 0xF;
    if (pass == 0 || pass == 1) {
        return fmt::format("{} M{}", pass == 0 ? "solid" : "checkerboard", step);
    }
    if (pass == address_pass && step <= 1) {
        return step == 0 ? "address write" : "address read";
    }
    return fmt::format("element {:#x}", element);
}

// Unclassified, like any value outside the listed enumerators, ends at the final "unclassified".
std::string_view fault_class_name(FaultClass fault_class) {
    switch (fault_class) {
    case FaultClass::StuckAt0: return "stuck-at-0";
    case FaultClass::StuckAt1: return "stuck-at-1";
    case FaultClass::Transition: return "transition";
    case FaultClass::Coupling: return "coupling";
    case FaultClass::Aliasing: return "aliasing";
    case FaultClass::Unclassified: break;
    }
    return "unclassified";
}

// Inverts fault_class_name by a linear search over all_fault_classes; an unknown name gives
// nothing.
std::optional<FaultClass> fault_class_from_name(std::string_view name) {
    for (FaultClass fault_class : all_fault_classes) {
        if (fault_class_name(fault_class) == name) {
            return fault_class;
        }
    }
    return std::nullopt;
}

std::vector<Fault> classify(std::span<const Record> records) {
    // Records by address, in the order of each address's first failure.
    std::vector<std::uint32_t> order;
    // The map groups records by address, while `order` keeps the order of each address's first
    // failure, which the map's sorted iteration would lose.
    std::map<std::uint32_t, std::vector<const Record*>> by_address;
    for (const Record& record : records) {
        auto& list = by_address[record.address];
        if (list.empty()) {
            order.push_back(record.address);
        }
        list.push_back(&record);
    }

    std::vector<Fault> faults;
    for (std::uint32_t address : order) {
        const auto& list = by_address[address];
        // Bits the March backgrounds found wrong: cells of their own, which
        // spoil the address pass's word as much as any other.
        std::uint32_t march_bits = 0;
        for (const Record* r : list) {
            // Address-pass records are left out, so march_bits holds only the bits the March
            // elements found wrong.
            march_bits |= (r->element >> 4) == address_pass ? 0 : r->expected ^ r->read;
        }
        // Aliasing when a read is wholly wrong, or an address-pass read has two or more wrong bits
        // and at least one not already wrong under March: expected 0x1000 read 0x1018 gives wrong
        // bits 0x18, aliased unless both are in march_bits.
        const bool aliased = std::ranges::any_of(list, [&](const Record* r) {
            const std::uint32_t wrong = r->expected ^ r->read;
            return wrong == 0xFFFFFFFF ||
                   ((r->element >> 4) == address_pass && std::popcount(wrong) > 1 && (wrong & ~march_bits) != 0);
        });
        if (aliased) {
            // The aliasing fault takes the address's first failing record and names no bit.
            const Record& first = *list.front();
            faults.push_back({.address = address, .bit = std::nullopt, .expected = first.expected, .read = first.read,
                              .element = first.element, .fault_class = FaultClass::Aliasing});
            continue;
        }
        std::uint32_t wrong_bits = 0;
        for (const Record* r : list) {
            wrong_bits |= r->expected ^ r->read;
        }
        // Single-cell faults spoil one bit each: every wrong bit is a cell of its own.
        for (std::uint32_t left = wrong_bits; left != 0; left &= left - 1) {
            const auto bit = static_cast<std::uint8_t>(std::countr_zero(left));
            const Record* first = nullptr;
            bool reads_zero = false;
            bool reads_one = false;
            for (const Record* r : list) {
                if (((r->expected ^ r->read) >> bit & 1) == 0) {
                    continue;
                }
                // first ends up as the earliest record with this bit wrong; it cannot stay null,
                // since every bit of wrong_bits is wrong in some record.
                first = first != nullptr ? first : r;
                ((r->read >> bit) & 1 ? reads_one : reads_zero) = true;
            }
            // Transition is the fallback: a bit always read 1 whose first failure is in
            // checkerboard M2 rather than solid M1 held 0 at its first test and is a transition
            // fault.
            FaultClass fault_class = FaultClass::Transition;
            if (reads_zero && reads_one) {
                fault_class = FaultClass::Coupling;
            } else if (reads_one && first->element == first_read_of_zero) {
                fault_class = FaultClass::StuckAt1;
            } else if (reads_zero && first->element == first_read_of_one) {
                fault_class = FaultClass::StuckAt0;
            }
            faults.push_back({.address = address, .bit = bit, .expected = first->expected, .read = first->read,
                              .element = first->element, .fault_class = fault_class});
        }
    }
    return faults;
}

// Checks the length and that every word was read before decoding, so the dereferences below cannot
// meet an empty optional.
std::expected<Result, vyx_support::MessageError> decode_result(std::span<const std::optional<std::uint32_t>> words) {
    if (words.size() < result_words) {
        return std::unexpected(vyx_support::MessageError(
            fmt::format("check block has {} words, expected {}", words.size(), result_words)));
    }
    for (std::uint32_t k = 0; k < result_words; ++k) {
        if (!words[k]) {
            return std::unexpected(vyx_support::MessageError(
                fmt::format("check block word {} at {:#x} could not be read", k, block_address + 4 * k)));
        }
    }
    Result result{.state = *words[MEMCHECK_STATE], .failures = *words[MEMCHECK_FAILURES],
                  .cycle_start = *words[MEMCHECK_CYCLE_START], .cycle_end = *words[MEMCHECK_CYCLE_END],
                  .slots_left = *words[MEMCHECK_SLOTS_LEFT], .next_record = *words[MEMCHECK_NEXT_RECORD],
                  .records = {}};
    // The failure count can exceed the slots; only as many records as slots are decoded.
    const std::uint32_t recorded = std::min(result.failures, MEMCHECK_RECORD_SLOTS);
    for (std::uint32_t k = 0; k < recorded; ++k) {
        // Record k begins record_words * k words past the records' offset in the block.
        const std::uint32_t at = block_records + record_words * k;
        result.records.push_back({*words[at + MEMCHECK_RECORD_ADDRESS], *words[at + MEMCHECK_RECORD_EXPECTED],
                                  *words[at + MEMCHECK_RECORD_READ], *words[at + MEMCHECK_RECORD_ELEMENT]});
    }
    return result;
}

// Tested quads times the least instructions per quad: one 0x1000-byte range is 256 quads, so 256 *
// 224 = 57344 cycles.
std::uint64_t min_walk_cycles(const Layout& layout) {
    std::uint64_t quads = 0;
    for (const Range& range : layout.tested) {
        quads += range.bytes() / range_alignment;
    }
    return quads * min_instructions_per_quad;
}

// Tested words times reads per word: one 0x1000-byte range is 1024 words, so at most 11264
// failures.
std::uint64_t max_walk_failures(const Layout& layout) {
    std::uint64_t words = 0;
    for (const Range& range : layout.tested) {
        words += range.bytes() / 4;
    }
    return words * reads_per_word;
}

namespace {

// The word the walk expects to read at `address` in `element`, or nothing
// for an element that reads nothing.
std::optional<std::uint32_t> expected_read(std::uint32_t element, std::uint32_t address) {
    const std::uint32_t pass = element >> 4;
    const std::uint32_t step = element & 0xF;
    if (pass == address_pass) {
        // The address pass expects each word to read back its own address, and only its step 1
        // reads.
        return step == 1 ? std::optional(address) : std::nullopt;
    }
    if (pass > 1 || step < 1 || step > 5) {
        return std::nullopt;
    }
    // March C-'s elements 1, 3 and 5 read the background, 2 and 4 its inverse.
    const std::uint32_t background = pass == 0 ? 0 : (address & 4) == 0 ? 0x55555555 : 0xAAAAAAAA;
    // Odd steps read the background, even steps its inverse: checkerboard M2 at 0x1000 expects
    // 0xAAAAAAAA.
    return step % 2 == 1 ? background : ~background;
}

}  // namespace

// The tests run in order and the first that fails gives the description; nothing means every test
// passed.
std::optional<std::string> block_inconsistency(const Result& result, const Layout& layout) {
    if (const std::uint64_t most = max_walk_failures(layout); result.failures > most) {
        return fmt::format("its failure count {} is above the {} reads of the walk", result.failures, most);
    }
    const std::uint32_t recorded = std::min(result.failures, MEMCHECK_RECORD_SLOTS);
    // With three failures, slots_left must be MEMCHECK_RECORD_SLOTS - 3 and next_record three
    // record sizes past the records' offset.
    if (result.slots_left != MEMCHECK_RECORD_SLOTS - recorded ||
        result.next_record != block_address + MEMCHECK_RECORDS_OFFSET + recorded * MEMCHECK_RECORD_BYTES) {
        return fmt::format("its record slots (left {}, next at {:#x}) do not match its failure count {}",
                           result.slots_left, result.next_record, result.failures);
    }
    for (std::size_t k = 0; k < result.records.size(); ++k) {
        const Record& record = result.records[k];
        // A record must name a word-aligned address inside one of the tested ranges.
        const bool tested = record.address % 4 == 0 && std::ranges::any_of(layout.tested, [&](const Range& range) {
                                return range.start <= record.address && record.address < range.end;
                            });
        if (!tested) {
            return fmt::format("record {} names {:#010x}, outside the tested memory", k, record.address);
        }
        const std::optional<std::uint32_t> expected = expected_read(record.element, record.address);
        if (!expected) {
            return fmt::format("record {} has element {:#x}, which reads nothing", k, record.element);
        }
        // The record must carry the value that element expects at that address and a read that
        // differs from it.
        if (record.expected != *expected || record.read == record.expected) {
            return fmt::format("record {} ({} at {:#010x}: expected {:#010x}, read {:#010x}) is no failure of that "
                               "element",
                               k, element_name(record.element), record.address, record.expected, record.read);
        }
        // Element codes must not decrease from record to record, as the walk runs its elements in
        // ascending code order.
        if (k > 0 && record.element < result.records[k - 1].element) {
            return fmt::format("record {} ({}) comes after an element the walk makes later", k,
                               element_name(record.element));
        }
    }
    // Unsigned subtraction gives the elapsed count even if the 32-bit counter wrapped once between
    // start and end.
    const std::uint32_t cycles = result.cycle_end - result.cycle_start;
    if (const std::uint64_t fewest = min_walk_cycles(layout); cycles < fewest) {
        return fmt::format("its cycle counter shows {} cycles, fewer than the {} of a whole walk", cycles, fewest);
    }
    return std::nullopt;
}

// NotRun, like any unlisted value, ends at "not run".
std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Clean: return "clean";
    case Outcome::Faulty: return "faulty";
    case Outcome::NotRun: break;
    }
    return "not run";
}

std::optional<Outcome> outcome_from_name(std::string_view name) {
    for (Outcome outcome : all_outcomes) {
        if (outcome_name(outcome) == name) {
            return outcome;
        }
    }
    return std::nullopt;
}

// Each outcome's count sits at the index of its enumerator's value.
std::array<std::uint32_t, all_outcomes.size()> Check::counts() const {
    std::array<std::uint32_t, all_outcomes.size()> counts{};
    for (const TileOutcome& tile : tiles) {
        ++counts[static_cast<std::size_t>(tile.outcome)];
    }
    return counts;
}

// Gates in order: a stop, a check-ending exception, a readable and decodable block, a finished
// state. Any failure so far leaves the tile not run with a reason, while an untrusted block makes
// it faulty.
TileOutcome read_outcome(vyx_driver::Device& device, const Layout& layout, const TilePlace& place,
                         std::optional<std::uint32_t> stop) {
    TileOutcome tile{.place = place, .outcome = Outcome::NotRun, .failures = 0, .records = {}, .faults = {},
                     .tested_bytes = layout.tested_bytes, .cycles = std::nullopt, .reason = {}};
    if (!stop) {
        tile.reason = "the tile did not stop";
        return tile;
    }
    // Only a break-0 stop or a memory-error stop counts as the check having run; any other
    // exception means it did not.
    const auto exception = vyx_driver::TileException::from_status(*stop);
    if (exception != vyx_driver::TileException::PatchedBreak0 && exception != vyx_driver::TileException::MemoryError) {
        tile.reason = fmt::format("the tile stopped on {}", exception.architecture_name());
        return tile;
    }
    // Reads only the header and records (result_words), not the ranges behind them.
    auto words = read_tile_words(device, place.physical, block_address, result_words);
    if (!words) {
        tile.reason = "the check block could not be read: " + words.error().message();
        return tile;
    }
    auto result = decode_result(*words);
    if (!result) {
        tile.reason = result.error().message();
        return tile;
    }
    if (result->state != MEMCHECK_FINISHED) {
        tile.reason = fmt::format("the check did not finish (block state {})", result->state);
        return tile;
    }
    // The cycle count is kept even when the block later proves untrusted.
    tile.cycles = result->cycle_end - result->cycle_start;
    // A block the walk cannot have left, or a stop that contradicts it: the
    // tile's memory failed, and its block says nothing more.
    std::optional<std::string> untrusted;
    if (auto inconsistent = block_inconsistency(*result, layout)) {
        untrusted = "the check's own memory failed: " + *inconsistent;
    } else if (exception == vyx_driver::TileException::MemoryError && result->failures == 0) {
        untrusted = std::string(memory_error_without_failure);
    } else if (exception == vyx_driver::TileException::PatchedBreak0 && result->failures != 0) {
        untrusted = fmt::format("the check's own memory failed: the tile stopped on {} with {} failures counted",
                                exception.architecture_name(), result->failures);
    }
    if (untrusted) {
        tile.outcome = Outcome::Faulty;
        tile.reason = std::move(*untrusted);
        return tile;
    }
    tile.failures = result->failures;
    tile.outcome = result->failures == 0 ? Outcome::Clean : Outcome::Faulty;
    // classify reads the records through a span, so it must run before they are moved into the
    // tile.
    tile.faults = classify(result->records);
    tile.records = std::move(result->records);
    return tile;
}

}  // namespace vyx_diag::memory_check
