// The instruction encoders. Operands are tested in the order of their
// parameters (the add immediate first); the first failure names its operand.
#include "vyx_exchange/encode.hpp"

namespace vyx_exchange {

namespace {

// Register fields are 4 bits wide, so registers 0 to 15 fit and 16 is the first rejected.
constexpr std::uint8_t register_limit = 16;
// Targets are stored as word numbers (target >> 2) below register field A at bit 20, so the byte
// target must stay below 0x200000: the largest, 0x1FFFFC, becomes 0x7FFFF.
constexpr std::uint32_t target_limit = 0x200000;
// Offsets and shift counts sit in the 12 bits below field C, so 0xFFF is the largest that fits.
constexpr std::uint16_t offset_limit = 0x1000;

// Every failure is reported as ExchangeError::Schedule carrying the operand text, which becomes
// the tail of the message.
std::unexpected<ExchangeError> schedule(const char* operand) {
    return std::unexpected(ExchangeError(ExchangeError::Schedule{operand}));
}

bool is_register(std::uint8_t reg) { return reg < register_limit; }
// A target must be word-aligned because the encoders drop its low two bits; 0x4C002, for example,
// is rejected.
bool is_target(std::uint32_t target) { return target % 4 == 0 && target < target_limit; }

}  // namespace

Encoded encode_br_m(std::uint8_t reg) {
    if (!is_register(reg)) {
        return schedule("branch register");
    }
    return br_m(reg);
}

Encoded encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
    // The immediate takes the 20 bits below field A, so 0xFFFFF is the largest accepted.
    if (!is_register(reg) || immediate >= 0x100000u) {
        return schedule("setzi operand");
    }
    return setzi_m(reg, immediate);
}

Encoded encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
    if (!is_register(reg)) {
        return schedule("put source register");
    }
    // The special number fills the low 8 bits and needs no test, since a uint8_t cannot exceed
    // them.
    return 0x43008000u | std::uint32_t{reg} << 20 | special;
}

Encoded encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
    // The immediate is tested before the registers, so a call with both a bad immediate and a bad
    // register reports the immediate.
    if (immediate < -32768 || immediate > 32767) {
        return schedule("add immediate operand");
    }
    if (!is_register(destination) || !is_register(source)) {
        return schedule("add register operand");
    }
    // This keeps the two's-complement low 16 bits, so -8 becomes 0xFFF8 and -32768 becomes 0x8000.
    const std::uint32_t low = static_cast<std::uint32_t>(immediate) & 0xFFFFu;
    return 0x22000000u | std::uint32_t{source} << 20 | std::uint32_t{destination} << 16 | low;
}

Encoded encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target) {
    if (!is_register(reg) || !is_target(target)) {
        return schedule("brz operand");
    }
    // The target is stored as a word number: 0x4C200 >> 2 gives 0x13080.
    return 0x13000000u | std::uint32_t{reg} << 20 | target >> 2;
}

Encoded encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate) {
    if (!is_register(destination) || !is_register(source) || immediate >= offset_limit) {
        return schedule("shift-left operand");
    }
    return 0x4200A000u | std::uint32_t{source} << 20 | std::uint32_t{destination} << 16 | immediate;
}

Encoded encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target) {
    if (!is_register(return_register) || !is_target(target)) {
        return schedule("call operand");
    }
    return 0x18000000u | std::uint32_t{return_register} << 20 | target >> 2;
}

Encoded encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset) {
    if (!is_register(destination) || !is_register(base) || !is_register(delta) || word_offset >= offset_limit) {
        return schedule("ld32 operand");
    }
    // The base goes in field A, the destination in B and the delta in C; the store below uses the
    // same layout with the source in B.
    return 0x01000000u | std::uint32_t{base} << 20 | std::uint32_t{destination} << 16 | std::uint32_t{delta} << 12 |
           word_offset;
}

Encoded encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset) {
    if (!is_register(source) || !is_register(base) || !is_register(delta) || word_offset >= offset_limit) {
        return schedule("st32 operand");
    }
    return 0x4F000000u | std::uint32_t{base} << 20 | std::uint32_t{source} << 16 | std::uint32_t{delta} << 12 |
           word_offset;
}

}  // namespace vyx_exchange
