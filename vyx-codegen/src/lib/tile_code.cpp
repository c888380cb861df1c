// The tile code assembler: every word goes through an encoder, whose error
// becomes CodegenError::Exchange.
#include "vyx_codegen/tile_code.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vyx_exchange/encode.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

namespace {

// Immediates below 2^20 fit in the single-word setzi.
constexpr std::uint32_t setzi_limit = 0x100000;
// The largest chunk that add_unsigned adds at a time.
constexpr std::uint32_t add_step = 0x7FFF;

}  // namespace

namespace ex = vyx_exchange;

// Appends an encoder's word or returns its error.
static CodegenResult append(std::vector<std::uint32_t>& words, const ex::Encoded& encoded) {
    VYX_ASSIGN_OR_RETURN(const std::uint32_t word, encoded);
    words.push_back(word);
    return {};
}

// 0xFFFFF takes one word. 0x12345678 takes three: setzi 0x12345, shl 12 giving 0x12345000, then
// add 0x678.
CodegenResult TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
    if (immediate < setzi_limit) {
        return append(words, ex::encode_setzi_m(reg, immediate));
    }
    // Upper 20 bits, shifted into place, plus the low 12: the add is never negative.
    VYX_RETURN_IF_ERROR(append(words, ex::encode_setzi_m(reg, immediate >> 12)));
    VYX_RETURN_IF_ERROR(append(words, ex::encode_shl_m_immediate(reg, reg, 12)));
    // The low 12 bits are at most 0xFFF, so the add immediate is always positive and never borrows
    // from the upper bits.
    return append(words, ex::encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(immediate & 0xFFFu)));
}

CodegenResult TileCode::ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
    return append(words, ex::encode_ld32_m_immediate(destination, base, delta, offset));
}

CodegenResult TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
    return append(words, ex::encode_st32_m_immediate(source, base, delta, offset));
}

CodegenResult TileCode::add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
    return append(words, ex::encode_add_m_immediate(destination, source, immediate));
}

// 0x10000 becomes three adds of 0x7FFF, 0x7FFF and 0x2; 0 emits no words.
CodegenResult TileCode::add_unsigned(std::uint8_t reg, std::uint32_t immediate) {
    while (immediate != 0) {
        const std::uint32_t part = std::min(immediate, add_step);
        VYX_RETURN_IF_ERROR(add_immediate(reg, reg, static_cast<std::int32_t>(part)));
        immediate -= part;
    }
    return {};
}

CodegenResult TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
    return append(words, ex::encode_put_special_m(special, reg));
}

CodegenResult TileCode::call(std::uint32_t target, std::uint8_t return_register) {
    return append(words, ex::encode_call_m_immediate(return_register, target));
}

CodegenResult TileCode::brz(std::uint8_t reg, std::uint32_t target) {
    return append(words, ex::encode_brz_m_immediate(reg, target));
}

// Two words for a target below 0x100000, four otherwise; this is why loop exits are patched after
// the jump is emitted.
CodegenResult TileCode::jump(std::uint32_t target) {
    VYX_RETURN_IF_ERROR(setzi(reg::scratch, target));
    return append(words, ex::encode_br_m(reg::scratch));
}

// base + 4 × word count: base 0x40000 with 3 words gives 0x4000C.
std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint32_t base) const {
    constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
    if (!std::in_range<std::uint32_t>(words.size())) {
        return std::unexpected(invalid("generated code exceeds u32"));
    }
    const auto count = static_cast<std::uint32_t>(words.size());
    // Rejects a word count whose byte size, or whose sum with base, would wrap u32.
    if (count > u32_max / 4) {
        return std::unexpected(invalid("generated code size overflow"));
    }
    const std::uint32_t size = count * 4;
    if (base > u32_max - size) {
        return std::unexpected(invalid("generated code address overflow"));
    }
    return base + size;
}

}  // namespace vyx_codegen
