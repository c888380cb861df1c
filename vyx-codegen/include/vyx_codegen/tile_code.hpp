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
    // setzi(0, target) then br r0: register 0 is overwritten.
    CodegenResult jump(std::uint32_t target);

    // The tile address of the next word when the code is loaded at base.
    std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;
};

}  // namespace vyx_codegen
