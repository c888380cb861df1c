// The growing buffer of one tile's instruction words, with one method per
// instruction pattern generated code needs. Words come from the encoders of
// vyx_exchange; this adds 32-bit constants, unsigned adds of any size,
// absolute jumps, and the address of the next word.
//
// A method that fails may already have appended words: the caller then drops
// the whole buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vyx_codegen/error.hpp"

namespace vyx_codegen {

using CodegenResult = std::expected<void, CodegenError>;

// The registers generated code gives a fixed role.
namespace reg {
// Jump target of every jump; loop counters and pointer values on their way
// between the stack frame and arithmetic.
inline constexpr std::uint8_t scratch = 0;
// The kernel's output address; the first argument of runtime routines.
inline constexpr std::uint8_t argument = 2;
// Kernel inputs in order from here, then kernel arguments.
inline constexpr std::uint8_t first_input = 3;
// The number of entries of a halfword copy table.
inline constexpr std::uint8_t copy_count = 4;
// Return register of the worker barrier call.
inline constexpr std::uint8_t barrier_return = 7;
// The value written to special registers around an exchange.
inline constexpr std::uint8_t special_value = 8;
// Return register of host-phase and patch routines.
inline constexpr std::uint8_t routine_return = 9;
// Return register of kernel calls, exchange program calls, cycle samples and
// the halfword copy routine.
inline constexpr std::uint8_t call_return = 10;
// The stack pointer; frames are allocated downwards.
inline constexpr std::uint8_t stack = 11;
// Delta register of every frame load and store.
inline constexpr std::uint8_t delta = 15;

// Argument k of a runtime routine.
constexpr std::uint8_t routine_argument(std::uint8_t k) { return static_cast<std::uint8_t>(argument + k); }
}  // namespace reg

struct TileCode {
    // Word i sits at code address + 4 * i.
    std::vector<std::uint32_t> words;

    void instruction(std::uint32_t word) { words.push_back(word); }
    // One word below 0x100000, else setzi of the upper 20 bits, shl 12, add of the low 12.
    CodegenResult setzi(std::uint8_t reg, std::uint32_t immediate);
    CodegenResult ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
    CodegenResult st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
    CodegenResult add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
    // reg += immediate, as adds of at most 0x7FFF each; nothing for 0.
    CodegenResult add_unsigned(std::uint8_t reg, std::uint32_t immediate);
    CodegenResult put_special(std::uint8_t special, std::uint8_t reg);
    CodegenResult call(std::uint32_t target, std::uint8_t return_register);
    CodegenResult brz(std::uint8_t reg, std::uint32_t target);
    // setzi(reg::scratch, target) then br reg::scratch: the scratch register is overwritten.
    CodegenResult jump(std::uint32_t target);

    // The tile address of the next word when the code is loaded at base.
    std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;
};

}  // namespace vyx_codegen
