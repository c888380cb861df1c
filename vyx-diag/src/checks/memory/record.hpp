// The memory check's record in a report, as plain data: the ranges the
// routine walked and left alone, and each checked tile's outcome with the
// failures its check block recorded and the fault classes they show. The
// check itself (package, read-back, classification) is in
// checks/memory/memory.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_diag/tiles.hpp"

namespace vyx_diag::memory_check {

// A half-open byte range of tile memory.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t bytes() const { return end - start; }
    friend bool operator==(const Range&, const Range&) = default;
};

// What the routine walks on every tile, and what it leaves alone.
struct Layout {
    std::vector<Range> tested;    // ascending, 16-byte aligned, none empty
    std::vector<Range> untested;  // the rest of tile memory: runtime, code, data, reserved, the block
    std::uint32_t tested_bytes = 0;
    friend bool operator==(const Layout&, const Layout&) = default;
};

// One failure as the routine recorded it. `element` is pass << 4 | element:
// pass 0 the solid background, 1 the checkerboard (March C- elements 0-5),
// 2 the address pass (0 writes, 1 reads).
struct Record {
    std::uint32_t address = 0;
    std::uint32_t expected = 0;
    std::uint32_t read = 0;
    std::uint32_t element = 0;
    friend bool operator==(const Record&, const Record&) = default;
};

enum class FaultClass : std::uint8_t { StuckAt0, StuckAt1, Transition, Coupling, Aliasing, Unclassified };
// "stuck-at-0", "stuck-at-1", "transition", "coupling", "aliasing", "unclassified"
// (which a run no longer gives, though saved reports may hold it).
std::string_view fault_class_name(FaultClass fault_class);
std::optional<FaultClass> fault_class_from_name(std::string_view name);
inline constexpr std::array all_fault_classes = {FaultClass::StuckAt0, FaultClass::StuckAt1, FaultClass::Transition,
                                                 FaultClass::Coupling, FaultClass::Aliasing, FaultClass::Unclassified};

// One faulty bit of a word, or a whole word, and what its records say it is.
struct Fault {
    std::uint32_t address = 0;
    std::optional<std::uint8_t> bit;  // the failing bit; none when the whole word is at fault
    std::uint32_t expected = 0;       // of its first failure
    std::uint32_t read = 0;
    std::uint32_t element = 0;
    FaultClass fault_class = FaultClass::Unclassified;
    friend bool operator==(const Fault&, const Fault&) = default;
};

enum class Outcome : std::uint8_t { Clean, Faulty, NotRun };
inline constexpr std::array all_outcomes = {Outcome::Clean, Outcome::Faulty, Outcome::NotRun};
std::string_view outcome_name(Outcome outcome);  // "clean", "faulty", "not run"
std::optional<Outcome> outcome_from_name(std::string_view name);

struct TileOutcome {
    TilePlace place;
    Outcome outcome = Outcome::NotRun;
    std::uint32_t failures = 0;
    std::vector<Record> records;
    std::vector<Fault> faults;
    std::uint32_t tested_bytes = 0;
    std::optional<std::uint32_t> cycles;  // the routine's own run time
    std::string reason;                   // why it did not run
    friend bool operator==(const TileOutcome&, const TileOutcome&) = default;
};

// The memory check of one device: what it walked, how long it waited and
// every checked tile in ascending logical order.
struct Check {
    double timeout_seconds = 0;
    Layout layout;
    std::vector<TileOutcome> tiles;

    // Tiles counted by outcome, in the order of all_outcomes.
    std::array<std::uint32_t, all_outcomes.size()> counts() const;
    friend bool operator==(const Check&, const Check&) = default;
};

}  // namespace vyx_diag::memory_check
