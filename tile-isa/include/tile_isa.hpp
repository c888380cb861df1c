// The tile instruction set of the model: one table of instruction forms
// (name, match, mask, operand fields) that the assembler, the disassembler and
// the device model's interpreter all read, plus the special registers, the
// context status layout and the rule for a valid installed bootloader.
//
// A word is a little-endian u32. The opcode sits in bits 24-31; register
// fields are A = bits 20-23, B = bits 16-19, C = bits 12-15. Every bit that a
// form does not use as an operand is part of its mask and must be zero, so a
// word with stray bits decodes to no form (an invalid instruction).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_hw/registers.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_support/error.hpp"

namespace tile_isa {

// How an operand field reads in assembly and in the interpreter.
enum class OperandKind : std::uint8_t {
    Register,  // r0-r15
    Unsigned,  // the field's value
    Signed,    // the field as two's complement
    Target,    // a byte address; the field holds it divided by 4
};

struct Field {
    OperandKind kind;
    std::uint8_t shift;  // lowest bit of the field
    std::uint8_t width;  // number of bits

    constexpr std::uint32_t mask() const { return ((std::uint32_t{1} << width) - 1) << shift; }
    friend constexpr bool operator==(const Field&, const Field&) = default;
};

inline constexpr Field reg_a{OperandKind::Register, 20, 4};
inline constexpr Field reg_b{OperandKind::Register, 16, 4};
inline constexpr Field reg_c{OperandKind::Register, 12, 4};
inline constexpr Field imm20{OperandKind::Unsigned, 0, 20};
inline constexpr Field simm16{OperandKind::Signed, 0, 16};
inline constexpr Field imm12{OperandKind::Unsigned, 0, 12};
inline constexpr Field target19{OperandKind::Target, 0, 19};
inline constexpr Field special8{OperandKind::Unsigned, 0, 8};
inline constexpr Field zone4{OperandKind::Unsigned, 20, 4};  // the sync zone, in field A
inline constexpr Field code4{OperandKind::Unsigned, 0, 4};   // the trap's exception number

// One tag per form, in table order.
enum class Op : std::uint8_t {
    Setzi,
    Addi,
    Add,
    Sub,
    Shl,
    Brz,
    Bnz,
    Call,
    Br,
    Put,
    Get,
    Ld32,
    St32,
    Ld16,
    St16,
    Sync,
    Trap,
    Halt,
};

struct Form {
    Op op;
    std::string_view name;  // the assembly mnemonic, unique in the table
    std::uint32_t match;
    std::uint32_t mask;
    std::array<Field, 4> fields;  // operands in assembly order
    std::uint8_t field_count;
    std::string_view meaning;  // what the interpreter does, for the listing and the docs

    std::span<const Field> operands() const { return {fields.data(), field_count}; }
    bool matches(std::uint32_t word) const { return (word & mask) == match; }
};

// Every form, in `Op` order.
std::span<const Form> forms();
const Form& form(Op op);
// The form named so in assembly, or nullptr.
const Form* find_form(std::string_view name);
// The one form the word belongs to, or nullptr for an undecodable word.
const Form* decode(std::uint32_t word);

// An operand's value in the word: a register number, an unsigned or
// sign-extended immediate, or a byte address for targets.
std::int64_t operand_value(Field field, std::uint32_t word);

// An operand that does not fit its field, or the wrong number of operands.
class EncodeError final : public vyx_support::Error {
public:
    enum class Kind : std::uint8_t { OperandCount, OperandRange };
    EncodeError(Kind kind, std::string_view form, std::size_t operand)
        : kind_(kind), form_(form), operand_(operand) {}

    Kind kind() const { return kind_; }
    std::size_t operand() const { return operand_; }
    // "{form} takes {n} operands" or "{form} operand {i} out of range" (i from 1).
    std::string message() const override;

private:
    Kind kind_;
    std::string form_;
    std::size_t operand_;
};

// Builds the form's word from its operands in assembly order. Targets are
// byte addresses (multiple of 4, below 0x200000), signed fields take
// -2^(w-1)..2^(w-1)-1, the others 0..2^w-1.
std::expected<std::uint32_t, EncodeError> encode(const Form& form, std::span<const std::int64_t> operands);
std::expected<std::uint32_t, EncodeError> encode(Op op, std::initializer_list<std::int64_t> operands);

// One helper per form, operands in assembly order.
std::expected<std::uint32_t, EncodeError> encode_setzi(std::int64_t a, std::int64_t imm);
std::expected<std::uint32_t, EncodeError> encode_addi(std::int64_t b, std::int64_t a, std::int64_t imm);
std::expected<std::uint32_t, EncodeError> encode_add(std::int64_t b, std::int64_t a, std::int64_t c);
std::expected<std::uint32_t, EncodeError> encode_sub(std::int64_t b, std::int64_t a, std::int64_t c);
std::expected<std::uint32_t, EncodeError> encode_shl(std::int64_t b, std::int64_t a, std::int64_t imm);
std::expected<std::uint32_t, EncodeError> encode_brz(std::int64_t a, std::int64_t target);
std::expected<std::uint32_t, EncodeError> encode_bnz(std::int64_t a, std::int64_t target);
std::expected<std::uint32_t, EncodeError> encode_call(std::int64_t a, std::int64_t target);
std::expected<std::uint32_t, EncodeError> encode_br(std::int64_t a);
std::expected<std::uint32_t, EncodeError> encode_put(std::int64_t special, std::int64_t a);
std::expected<std::uint32_t, EncodeError> encode_get(std::int64_t a, std::int64_t special);
std::expected<std::uint32_t, EncodeError> encode_ld32(std::int64_t b, std::int64_t a, std::int64_t c, std::int64_t words);
std::expected<std::uint32_t, EncodeError> encode_st32(std::int64_t b, std::int64_t a, std::int64_t c, std::int64_t words);
std::expected<std::uint32_t, EncodeError> encode_ld16(std::int64_t b, std::int64_t a, std::int64_t c, std::int64_t halves);
std::expected<std::uint32_t, EncodeError> encode_st16(std::int64_t b, std::int64_t a, std::int64_t c, std::int64_t halves);
std::expected<std::uint32_t, EncodeError> encode_sync(std::int64_t zone);
std::expected<std::uint32_t, EncodeError> encode_trap(std::int64_t exception);
std::expected<std::uint32_t, EncodeError> encode_halt();

// One line of assembly for the word, e.g. "call r10, 0x4c300"; an undecodable
// word reads ".word 0x12345678". `pc` is the word's address: a target equal to
// the next word is still printed absolute, so the listing reassembles.
std::string disassemble(std::uint32_t word, std::uint32_t pc);

// Special registers (get/put, bits 0-7).
inline constexpr std::uint8_t special_pc = 0x00;
inline constexpr std::uint8_t special_status = 0x01;     // context status word
inline constexpr std::uint8_t special_cycle = 0x10;      // cycle counter, read-only
inline constexpr std::uint8_t special_tdi_data = 0x70;   // TDI data, debug word 7
inline constexpr std::uint8_t special_exchange_a4 = 0xA4;  // exchange set-up: stored only
inline constexpr std::uint8_t special_exchange_a6 = 0xA6;
inline constexpr std::uint8_t special_exchange_a7 = 0xA7;

struct Special {
    std::string_view name;  // usable in assembly in place of the number
    std::uint8_t number;
};
std::span<const Special> specials();
const Special* find_special(std::string_view name);

// Context status word: the exception number in bits 4-7.
inline constexpr std::uint32_t status_exception_shift = vyx_hw::CONTEXT_STATUS_EXCEPTION_SHIFT;
inline constexpr std::uint32_t status_exception_mask = vyx_hw::CONTEXT_STATUS_EXCEPTION_MASK;

// The exceptions are vyx_hw::TileExceptionKind; a trap raises any of them.

// The sync zone of host synchronisation (word 0x40C00000). The first sync on
// this zone that a context executes after it was started is its initial host
// synchronisation; the device model acknowledges the loader's final mark once
// every started tile has passed it or stopped. Every sync completes at once in
// the model (there is one context per tile), so execution continues after it.
inline constexpr std::uint8_t sync_zone_host = 12;

// Executable tile memory is vyx_hw's tile memory window: fetches outside
// [TILE_MEMORY_BASE, TILE_MEMORY_END) fault.

// ---- The secondary bootloader ------------------------------------------------
//
// The bootloader image is loaded at 0x4C000 and begins with a 16-byte header,
// four little-endian u32:
//   0: magic 0x314C4254 (the bytes "TBL1")
//   4: version, 1
//   8: image length L in bytes, header included (16 < L <= 4096, multiple of 4)
//  12: CRC-32 (IEEE 802.3, reflected, as zlib's crc32) of image bytes 16..L
// followed by the code, whose entry is 0x4C010. A valid installed bootloader
// is that image, then nothing but zero bytes up to the installed length (the
// autoloader pads to a multiple of 1024), at most 4096 bytes in all.
inline constexpr std::uint32_t bootloader_base = vyx_hw::BOOTLOADER_ADDRESS;
inline constexpr std::uint32_t bootloader_entry = vyx_hw::SECONDARY_LOADER_ADDRESS;
inline constexpr std::uint32_t bootloader_header_bytes = 16;
inline constexpr std::uint32_t bootloader_max_bytes = 4096;
inline constexpr std::uint32_t bootloader_magic = 0x314C4254;
inline constexpr std::uint32_t bootloader_version = 1;

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The bootloader image for this code (placed at 0x4C010), header included, or
// an error when it would exceed 4096 bytes or the code is empty or not whole
// words.
std::expected<std::vector<std::uint8_t>, vyx_support::MessageError> make_bootloader_image(
    std::span<const std::uint8_t> code);

// Whether the bytes installed at 0x4C000 are a valid bootloader (see above).
bool is_valid_bootloader(std::span<const std::uint8_t> installed_bytes);

}  // namespace tile_isa
