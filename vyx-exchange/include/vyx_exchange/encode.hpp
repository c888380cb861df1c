// Encoders of the tile instruction forms that generated code uses. Each one
// tests its operands in a fixed order and returns the word or an
// ExchangeError::Schedule naming the first operand that does not fit.
//
// Word layout: opcode in bits 24-31, register field A in 20-23, B in 16-19,
// C in 12-15, immediates in the low bits.
#pragma once

#include <cstdint>
#include <expected>

#include "vyx_exchange/error.hpp"

namespace vyx_exchange {

using Encoded = std::expected<std::uint32_t, ExchangeError>;

// Raw forms without range tests; callers pass operands the encoders accept.
constexpr std::uint32_t br_m(std::uint8_t reg) { return 0x43000000u | std::uint32_t{reg} << 20; }
constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
    return 0x19000000u | std::uint32_t{reg} << 20 | immediate;
}

// br rA: jump to the address in the register.
Encoded encode_br_m(std::uint8_t reg);
// setzi rA, imm20 (immediate below 0x100000).
Encoded encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);
// put special[special] = rA.
Encoded encode_put_special_m(std::uint8_t special, std::uint8_t reg);
// rB(destination) = rA(source) + simm16.
Encoded encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
// brz rA, target (word-aligned byte address below 0x200000).
Encoded encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target);
// rB(destination) = rA(source) << imm12.
Encoded encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate);
// call rA, target: rA = return address.
Encoded encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target);
// rB = mem32[rA(base) + rC(delta) + 4 * word offset].
Encoded encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset);
// mem32[rA(base) + rC(delta) + 4 * word offset] = rB.
Encoded encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset);

}  // namespace vyx_exchange
