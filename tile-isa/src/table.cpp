// The instruction table and everything derived from it: decoding, encoding
// with range tests, and the one-line disassembly.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tile_isa.hpp"

namespace tile_isa {
namespace {

// A zero-width Unsigned field at bit 0 that pads the four operand slots of forms with fewer
// operands. Every loop here reads only the first field_count slots, so a padding slot is never
// encoded or printed.
constexpr Field none{OperandKind::Unsigned, 0, 0};

// The table. Fixed forms are those the generated code, the boot stub and the
// tile debug access use; the others exist for the static runtime.
constexpr std::array<Form, 18> table{{
    {Op::Setzi, "setzi", 0x19000000, 0xFF000000, {reg_a, imm20, none, none}, 2,
     "rA = imm20 (zero-extended)"},
    {Op::Addi, "addi", 0x22000000, 0xFF000000, {reg_b, reg_a, simm16, none}, 3,
     "rB = rA + simm16 (two's complement, wraps at 32 bits)"},
    {Op::Add, "add", 0x23000000, 0xFF000FFF, {reg_b, reg_a, reg_c, none}, 3,
     "rB = rA + rC (added form; wraps at 32 bits)"},
    {Op::Sub, "sub", 0x24000000, 0xFF000FFF, {reg_b, reg_a, reg_c, none}, 3,
     "rB = rA - rC (added form; wraps at 32 bits)"},
    {Op::Shl, "shl", 0x4200A000, 0xFF00F000, {reg_b, reg_a, imm12, none}, 3,
     "rB = rA << imm12 (0 when imm12 >= 32)"},
    {Op::Brz, "brz", 0x13000000, 0xFF080000, {reg_a, target19, none, none}, 2,
     "if rA == 0: pc = bits 0-18 * 4"},
    {Op::Bnz, "bnz", 0x14000000, 0xFF080000, {reg_a, target19, none, none}, 2,
     "if rA != 0: pc = bits 0-18 * 4 (added form)"},
    {Op::Call, "call", 0x18000000, 0xFF080000, {reg_a, target19, none, none}, 2,
     "rA = pc + 4; pc = bits 0-18 * 4"},
    {Op::Br, "br", 0x43000000, 0xFF0FFFFF, {reg_a, none, none, none}, 1, "pc = rA"},
    {Op::Put, "put", 0x43008000, 0xFF0FFF00, {special8, reg_a, none, none}, 2,
     "special[bits 0-7] = rA (writes to read-only specials are ignored)"},
    {Op::Get, "get", 0x41000000, 0xFF0FFF00, {reg_a, special8, none, none}, 2, "rA = special[bits 0-7]"},
    {Op::Ld32, "ld32", 0x01000000, 0xFF000000, {reg_b, reg_a, reg_c, imm12}, 4,
     "rB = mem32[rA + rC + 4 * imm12]"},
    {Op::St32, "st32", 0x4F000000, 0xFF000000, {reg_b, reg_a, reg_c, imm12}, 4,
     "mem32[rA + rC + 4 * imm12] = rB"},
    {Op::Ld16, "ld16", 0x02000000, 0xFF000000, {reg_b, reg_a, reg_c, imm12}, 4,
     "rB = zero-extended mem16[rA + rC + 2 * imm12] (added form)"},
    {Op::St16, "st16", 0x4E000000, 0xFF000000, {reg_b, reg_a, reg_c, imm12}, 4,
     "mem16[rA + rC + 2 * imm12] = low 16 bits of rB (added form)"},
    {Op::Sync, "sync", 0x40000000, 0xFF0FFFFF, {zone4, none, none, none}, 1,
     "synchronise on the zone in field A; zone 12 is the host: the first one a started context "
     "executes is its initial host synchronisation; completes at once in the model"},
    {Op::Trap, "trap", 0x50000000, 0xFFFFFFF0, {code4, none, none, none}, 1,
     "stop the context (state 3) raising exception bits 0-3; pc stays at the trap (added form)"},
    {Op::Halt, "halt", 0x51000000, 0xFFFFFFFF, {none, none, none, none}, 0,
     "stop the context (state 3) with no exception: status bits 4-7 = 0 (added form)"},
}};

// Maps the special numbers of put and get to names. format_operand prints a special8 operand by
// its name when its number is listed here and in hex otherwise, so 0x70 prints as tdi_data and
// 0x55 as 0x55. find_special looks up the other way.
constexpr std::array<Special, 7> special_table{{
    {"pc", special_pc},
    {"status", special_status},
    {"cycle", special_cycle},
    {"tdi_data", special_tdi_data},
    {"xa4", special_exchange_a4},
    {"xa6", special_exchange_a6},
    {"xa7", special_exchange_a7},
}};

// The table is in Op order, so form(op) is an index.
constexpr bool table_in_op_order() {
    // Each row's Op, cast to an integer, must equal its position: Setzi must convert to 0, Addi to
    // 1, and so on to Halt at 17.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].op) != i) {
            return false;
        }
    }
    return true;
}
// Moving a row, or inserting one out of Op order, fails the build here. Without this check,
// form(op) would silently return the wrong row.
static_assert(table_in_op_order());

// Takes the decoded value from operand_value and picks the text by kind. Registers print as rN,
// targets as hex byte addresses, signed values in decimal. Unsigned fields are told apart by
// comparing against the named constants, so any unsigned field other than special8 and imm20
// prints in decimal.
std::string format_operand(Field field, std::uint32_t word) {
    std::int64_t value = operand_value(field, word);
    switch (field.kind) {
    case OperandKind::Register:
        return fmt::format("r{}", value);
    // The value is already scaled to a byte address. For brz 0x13013080 the field holds 0x13080,
    // which prints as 0x4c200.
    case OperandKind::Target:
        return fmt::format("{:#x}", value);
    case OperandKind::Signed:
        return fmt::format("{}", value);
    case OperandKind::Unsigned:
        break;
    }
    // Field equality compares the whole field, so only operands of exactly the special8 shape get
    // named.
    if (field == special8) {
        if (auto it = std::ranges::find(special_table, value, &Special::number); it != special_table.end()) {
            return std::string(it->name);
        }
        return fmt::format("{:#x}", value);
    }
    if (field == imm20) {
        return fmt::format("{:#x}", value);
    }
    return fmt::format("{}", value);
}

}  // namespace

// The whole table in Op order. The tests walk it to check every row.
std::span<const Form> forms() { return table; }

// A direct index with no search. It stays correct only because the static_assert ties each row's
// position to its Op value.
const Form& form(Op op) { return table[static_cast<std::size_t>(op)]; }

// A linear search by mnemonic. It returns nullptr for a name no row has, such as "nop".
const Form* find_form(std::string_view name) {
    auto it = std::ranges::find(table, name, &Form::name);
    return it == table.end() ? nullptr : &*it;
}

// Returns the first row whose matches accepts the word, or nullptr. The table tests check that no
// two rows can match the same word, so row order does not change the result. A word with a wrong
// bit in any fixed position decodes to nothing: 0x4200B000 fails shl because its bits 12-15 must
// be 0xA.
const Form* decode(std::uint32_t word) {
    auto it = std::ranges::find_if(table, [word](const Form& f) { return f.matches(word); });
    return it == table.end() ? nullptr : &*it;
}

// Isolates the field with its mask and shifts it down to bit 0, then interprets the raw bits by
// kind.
std::int64_t operand_value(Field field, std::uint32_t word) {
    std::uint32_t raw = (word & field.mask()) >> field.shift;
    switch (field.kind) {
    case OperandKind::Signed: {
        // XOR with the sign bit followed by subtracting it sign-extends the field. For a 16-bit
        // field holding 0xFFF8, the sign is 0x8000, the XOR gives 0x7FF8 = 32760, and 32760 -
        // 32768 = -8.
        std::uint32_t sign = std::uint32_t{1} << (field.width - 1);
        return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
    }
    case OperandKind::Target:
        // The field stores a word index, and the result is its byte address: a raw 0x7FFFF gives
        // 0x1FFFFC.
        return static_cast<std::int64_t>(raw) * 4;
    case OperandKind::Register:
    case OperandKind::Unsigned:
        break;
    }
    // Register and unsigned operands come back zero-extended, unchanged.
    return raw;
}

// For OperandCount, operand_ holds the count the form expects. For OperandRange, it holds the
// 0-based index, reported 1-based: the imm20 of setzi is index 1 and reads "setzi operand 2 out of
// range".
std::string EncodeError::message() const {
    if (kind_ == Kind::OperandCount) {
        return fmt::format("{} takes {} operands", form_, operand_);
    }
    return fmt::format("{} operand {} out of range", form_, operand_ + 1);
}

// Requires exactly field_count operands. It starts from match, so every fixed bit is already set,
// then checks each operand in order and ORs it in at its shift. The first operand out of range
// stops encoding and names its index.
std::expected<std::uint32_t, EncodeError> encode(const Form& form, std::span<const std::int64_t> operands) {
    if (operands.size() != form.field_count) {
        return std::unexpected(EncodeError(EncodeError::Kind::OperandCount, form.name, form.field_count));
    }
    std::uint32_t word = form.match;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        Field field = form.fields[i];
        std::int64_t value = operands[i];
        // The number of distinct raw values the field holds, e.g. 4096 for a 12-bit field.
        std::int64_t limit = std::int64_t{1} << field.width;
        std::int64_t raw = value;
        bool fits = false;
        switch (field.kind) {
        case OperandKind::Register:
        case OperandKind::Unsigned:
            // Accepts 0 to limit - 1. For example, encode_setzi rejects register 16 and encode_shl
            // rejects an imm12 of 4096.
            fits = value >= 0 && value < limit;
            break;
        case OperandKind::Signed:
            // The range is [-limit/2, limit/2), which for 16 bits is -32768 to 32767. Masking then
            // stores the two's complement: -8 becomes 0xFFF8, and -32768 becomes 0x8000.
            fits = value >= -(limit / 2) && value < limit / 2;
            raw = value & (limit - 1);
            break;
        case OperandKind::Target:
            // A target must be a non-negative multiple of 4 whose word index fits the field.
            // 0x4C002 fails the alignment test, 0x200000 gives index 0x80000 (one past 19 bits),
            // and 0x1FFFFC gives 0x7FFFF, which fits.
            fits = value >= 0 && value % 4 == 0 && value / 4 < limit;
            raw = value / 4;
            break;
        }
        if (!fits) {
            return std::unexpected(EncodeError(EncodeError::Kind::OperandRange, form.name, i));
        }
        // Every raw value passed its range test, so it fits its width and cannot spill into a
        // neighbouring operand or the fixed bits.
        word |= static_cast<std::uint32_t>(raw) << field.shift;
    }
    return word;
}

// Views the list's own storage as a span. The span is used only during the call, and the result
// keeps no reference to it.
std::expected<std::uint32_t, EncodeError> encode(Op op, std::initializer_list<std::int64_t> operands) {
    return encode(form(op), std::span<const std::int64_t>(operands.begin(), operands.size()));
}

// Each named encoder passes its arguments in the form's field order from the table. That order is
// not always register order: put takes the special first, and get takes the register first.
std::expected<std::uint32_t, EncodeError> encode_setzi(std::int64_t a, std::int64_t imm) {
    return encode(Op::Setzi, {a, imm});
}
std::expected<std::uint32_t, EncodeError> encode_addi(std::int64_t b, std::int64_t a, std::int64_t imm) {
    return encode(Op::Addi, {b, a, imm});
}
std::expected<std::uint32_t, EncodeError> encode_add(std::int64_t b, std::int64_t a, std::int64_t c) {
    return encode(Op::Add, {b, a, c});
}
std::expected<std::uint32_t, EncodeError> encode_sub(std::int64_t b, std::int64_t a, std::int64_t c) {
    return encode(Op::Sub, {b, a, c});
}
std::expected<std::uint32_t, EncodeError> encode_shl(std::int64_t b, std::int64_t a, std::int64_t imm) {
    return encode(Op::Shl, {b, a, imm});
}
std::expected<std::uint32_t, EncodeError> encode_brz(std::int64_t a, std::int64_t target) {
    return encode(Op::Brz, {a, target});
}
std::expected<std::uint32_t, EncodeError> encode_bnz(std::int64_t a, std::int64_t target) {
    return encode(Op::Bnz, {a, target});
}
std::expected<std::uint32_t, EncodeError> encode_call(std::int64_t a, std::int64_t target) {
    return encode(Op::Call, {a, target});
}
std::expected<std::uint32_t, EncodeError> encode_br(std::int64_t a) { return encode(Op::Br, {a}); }
std::expected<std::uint32_t, EncodeError> encode_put(std::int64_t special, std::int64_t a) {
    return encode(Op::Put, {special, a});
}
std::expected<std::uint32_t, EncodeError> encode_get(std::int64_t a, std::int64_t special) {
    return encode(Op::Get, {a, special});
}
// The last operand is a count of words; the instruction scales it by 4 when it runs, so encode
// stores it unscaled.
std::expected<std::uint32_t, EncodeError> encode_ld32(std::int64_t b, std::int64_t a, std::int64_t c,
                                                      std::int64_t words) {
    return encode(Op::Ld32, {b, a, c, words});
}
std::expected<std::uint32_t, EncodeError> encode_st32(std::int64_t b, std::int64_t a, std::int64_t c,
                                                      std::int64_t words) {
    return encode(Op::St32, {b, a, c, words});
}
// The last operand counts halfwords: the instruction scales it by 2, and encode stores it
// unscaled.
std::expected<std::uint32_t, EncodeError> encode_ld16(std::int64_t b, std::int64_t a, std::int64_t c,
                                                      std::int64_t halves) {
    return encode(Op::Ld16, {b, a, c, halves});
}
std::expected<std::uint32_t, EncodeError> encode_st16(std::int64_t b, std::int64_t a, std::int64_t c,
                                                      std::int64_t halves) {
    return encode(Op::St16, {b, a, c, halves});
}
std::expected<std::uint32_t, EncodeError> encode_sync(std::int64_t zone) { return encode(Op::Sync, {zone}); }
std::expected<std::uint32_t, EncodeError> encode_trap(std::int64_t exception) {
    return encode(Op::Trap, {exception});
}
// With no operands, the result is halt's match word, 0x51000000.
std::expected<std::uint32_t, EncodeError> encode_halt() { return encode(Op::Halt, {}); }

// The pc argument is ignored because targets are stored absolute and print without it. A word no
// row matches prints as .word with 8 hex digits, e.g. ".word 0x4200b000". Operands follow the
// mnemonic after one space and are separated by ", ".
std::string disassemble(std::uint32_t word, std::uint32_t /*pc*/) {
    const Form* f = decode(word);
    if (f == nullptr) {
        return fmt::format(".word {:#010x}", word);
    }
    std::string text(f->name);
    for (std::size_t i = 0; i < f->field_count; ++i) {
        text += i == 0 ? " " : ", ";
        text += format_operand(f->fields[i], word);
    }
    return text;
}

std::span<const Special> specials() { return special_table; }

// A linear search by name that returns nullptr for an unknown name.
const Special* find_special(std::string_view name) {
    auto it = std::ranges::find(special_table, name, &Special::name);
    return it == special_table.end() ? nullptr : &*it;
}

}  // namespace tile_isa
