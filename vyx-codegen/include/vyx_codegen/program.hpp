// The host-side model of one tile's program: steps that call kernels, run
// exchange programs and repeat groups of steps, plus the host phases and
// options that frame them, and the generated code emission returns. All
// records are plain values that own their lists and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vyx_support/io.hpp"

namespace vyx_codegen {

// A row of 32-bit words and the tile address of its first word.
struct PlacedExchangeRow {
    std::uint32_t address = 0;
    std::vector<std::uint32_t> words;
    friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

// Optional cycle samples around a step, stored at the given addresses.
struct StepProfile {
    std::optional<std::uint32_t> before;
    std::optional<std::uint32_t> after;
    friend bool operator==(const StepProfile&, const StepProfile&) = default;
};

// An address operand: a fixed address, or the current value of an iterated
// pointer of the enclosing repeat plus an offset.
struct TileAddress {
    // No member initialisers here: they would make these nested types not
    // default-constructible inside TileAddress. The variant value-initialises.
    struct Absolute {
        std::uint32_t address;
        friend bool operator==(const Absolute&, const Absolute&) = default;
    };
    struct RepeatPointer {
        std::uint16_t index;
        std::uint32_t offset;
        friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
    };

    static TileAddress absolute(std::uint32_t address) { return {Absolute{address}}; }
    static TileAddress repeat_pointer(std::uint16_t index, std::uint32_t offset) {
        return {RepeatPointer{index, offset}};
    }

    std::variant<Absolute, RepeatPointer> value;
    friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// A pointer kept in a repeat's frame, advanced by stride_bytes after each iteration.
struct RepeatPointer {
    std::uint32_t initial_address = 0;
    std::uint32_t stride_bytes = 0;
    friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
};

// An exchange-program word rewritten before every run with the value of the
// current iteration of the enclosing repeat (one value per iteration).
struct ExchangePatch {
    std::uint32_t word_offset = 0;
    PlacedExchangeRow values;
    friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

// Fixed values written into exchange-program words before every run.
struct ExchangeSetupPatch {
    PlacedExchangeRow offsets;
    PlacedExchangeRow values;
    friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

// A call of a kernel or runtime routine: output in register 2, inputs from
// register 3 on, then the arguments.
struct ComputeStep {
    std::string symbol;
    TileAddress output_address;
    std::vector<TileAddress> input_addresses;
    std::vector<std::uint32_t> arguments;
    StepProfile profile;
    friend bool operator==(const ComputeStep&, const ComputeStep&) = default;
};

// A timed exchange program placed in tile memory, called as a subroutine.
struct ExchangeStep {
    bool active = false;
    std::uint32_t incoming_base = 0;
    PlacedExchangeRow program;
    std::optional<ExchangeSetupPatch> setup_patch;
    std::vector<ExchangePatch> repeat_patches;
    StepProfile profile;
    friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

struct TileStep;

// A body of steps run `count` times; the body refers to iterated pointers by index.
struct RepeatStep {
    std::uint32_t count = 0;
    std::vector<RepeatPointer> iterated_pointers;
    std::vector<TileStep> body;
    StepProfile profile;
    friend bool operator==(const RepeatStep&, const RepeatStep&);
};

struct TileStep {
    std::variant<ExchangeStep, ComputeStep, RepeatStep> value;
    friend bool operator==(const TileStep&, const TileStep&) = default;
};

inline bool operator==(const RepeatStep& a, const RepeatStep& b) {
    return a.count == b.count && a.iterated_pointers == b.iterated_pointers && a.body == b.body &&
           a.profile == b.profile;
}

struct TileProgram {
    std::uint16_t tile = 0;  // logical tile number
    std::vector<TileStep> steps;
    friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

// A host-interaction phase handed to the runtime's host routines.
struct HostPhase {
    std::uint32_t address = 0;
    bool active = false;
    std::optional<std::uint32_t> run_table;  // required when active
    friend bool operator==(const HostPhase&, const HostPhase&) = default;
};

struct HostProgram {
    std::vector<HostPhase> initialize;  // once, before the invocation loop
    std::vector<HostPhase> inputs;      // at the start of every invocation
    std::vector<HostPhase> outputs;     // at the end of every invocation
    friend bool operator==(const HostProgram&, const HostProgram&) = default;
};

struct CodegenOptions {
    std::uint32_t code_address = 0;
    std::uint32_t invocations = 1;
    std::optional<std::uint32_t> initial_profile_address;
    std::optional<std::uint32_t> final_profile_address;
    friend bool operator==(const CodegenOptions&, const CodegenOptions&) = default;
};

// Emitted code (little-endian instruction words) and every row the code
// expects in tile memory, one per address, in ascending address order.
struct GeneratedProgram {
    vyx_support::Bytes bytes;
    std::vector<PlacedExchangeRow> exchange_rows;
    friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};

}  // namespace vyx_codegen
