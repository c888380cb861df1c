// The tile interpreter. Decoding goes through a 256-entry table built once
// from tile_isa's forms: each opcode byte lists the (at most two) forms that
// can match it, so decoding a word costs one lookup and one mask test and
// always agrees with tile_isa::decode.
#include "vyx_device_model/interpreter.hpp"

#include <array>

#include "tile_isa.hpp"
#include "vyx_support/bytes.hpp"

namespace device_model {
namespace {

using tile_isa::Op;

constexpr std::uint8_t NO_FORM = 0xFF;

struct DecodeTable {
    // Up to two candidate forms per opcode byte, by index into tile_isa::forms().
    std::array<std::array<std::uint8_t, 2>, 256> candidates;
    std::array<std::uint32_t, 32> match{};
    std::array<std::uint32_t, 32> mask{};
    std::array<Op, 32> op{};
    bool consistent = true;  // every form keys on its whole opcode byte and no byte has more than two
};

DecodeTable build_decode_table() {
    DecodeTable table{};
    for (auto& entry : table.candidates) {
        entry = {NO_FORM, NO_FORM};
    }
    const auto forms = tile_isa::forms();
    if (forms.size() > table.op.size()) {
        table.consistent = false;
        return table;
    }
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const tile_isa::Form& form = forms[i];
        table.match[i] = form.match;
        table.mask[i] = form.mask;
        table.op[i] = form.op;
        if ((form.mask & 0xFF000000) != 0xFF000000) {
            table.consistent = false;
            continue;
        }
        auto& slot = table.candidates[form.match >> 24];
        if (slot[0] == NO_FORM) {
            slot[0] = static_cast<std::uint8_t>(i);
        } else if (slot[1] == NO_FORM) {
            slot[1] = static_cast<std::uint8_t>(i);
        } else {
            table.consistent = false;
        }
    }
    return table;
}

const DecodeTable& decode_table() {
    static const DecodeTable table = build_decode_table();
    return table;
}

// The form index of `word`, or NO_FORM when it is undecodable.
inline std::uint8_t decode(const DecodeTable& table, std::uint32_t word) {
    if (!table.consistent) [[unlikely]] {
        const tile_isa::Form* form = tile_isa::decode(word);
        return form == nullptr ? NO_FORM : static_cast<std::uint8_t>(form->op);
    }
    const auto& slot = table.candidates[word >> 24];
    for (std::uint8_t index : slot) {
        if (index != NO_FORM && (word & table.mask[index]) == table.match[index]) {
            return index;
        }
    }
    return NO_FORM;
}

constexpr unsigned field(std::uint32_t word, tile_isa::Field f) { return (word >> f.shift) & ((1u << f.width) - 1); }

enum class Flow : std::uint8_t { Next, Jump, Stop, Fault };

struct Outcome {
    Flow flow;
    std::uint32_t value;  // jump target, or exception number for Stop and Fault
};

inline bool read_special(const Context& context, std::uint32_t tdi_data, unsigned number, std::uint32_t pc,
                         std::uint32_t& value) {
    switch (number) {
    case tile_isa::special_pc: value = pc; return true;
    case tile_isa::special_status: value = context.status; return true;
    case tile_isa::special_cycle: value = static_cast<std::uint32_t>(context.cycles); return true;
    case tile_isa::special_tdi_data: value = tdi_data; return true;
    case tile_isa::special_exchange_a4: value = context.exchange_setup[0]; return true;
    case tile_isa::special_exchange_a6: value = context.exchange_setup[1]; return true;
    case tile_isa::special_exchange_a7: value = context.exchange_setup[2]; return true;
    default: return false;
    }
}

inline bool write_special(Context& context, std::uint32_t& tdi_data, unsigned number, std::uint32_t value) {
    switch (number) {
    case tile_isa::special_pc:
    case tile_isa::special_status:
    case tile_isa::special_cycle: return true;  // read-only: the write is ignored
    case tile_isa::special_tdi_data: tdi_data = value; return true;
    case tile_isa::special_exchange_a4: context.exchange_setup[0] = value; return true;
    case tile_isa::special_exchange_a6: context.exchange_setup[1] = value; return true;
    case tile_isa::special_exchange_a7: context.exchange_setup[2] = value; return true;
    default: return false;
    }
}

constexpr std::uint32_t EXCEPTION_INVALID_OP = 9;

// The semantics of one instruction at `pc`. Register writes happen only when
// the instruction completes.
[[gnu::always_inline]] inline Outcome execute(const DecodeTable& table, Context& c, TileMemory& memory,
                                              std::uint32_t& tdi_data, std::uint32_t word, std::uint32_t pc) {
    const std::uint8_t index = decode(table, word);
    if (index == NO_FORM) [[unlikely]] {
        return {Flow::Fault, EXCEPTION_INVALID_INSTR};
    }
    auto& r = c.r;
    const unsigned a = field(word, tile_isa::reg_a);
    const unsigned b = field(word, tile_isa::reg_b);
    const unsigned rc = field(word, tile_isa::reg_c);
    const unsigned imm12 = field(word, tile_isa::imm12);
    switch (table.op[index]) {
    case Op::Setzi: r[a] = field(word, tile_isa::imm20); return {Flow::Next, 0};
    case Op::Addi: r[b] = r[a] + static_cast<std::uint32_t>(static_cast<std::int16_t>(word & 0xFFFF)); return {Flow::Next, 0};
    case Op::Add: r[b] = r[a] + r[rc]; return {Flow::Next, 0};
    case Op::Sub: r[b] = r[a] - r[rc]; return {Flow::Next, 0};
    case Op::Shl: r[b] = imm12 >= 32 ? 0 : r[a] << imm12; return {Flow::Next, 0};
    case Op::Brz:
        return r[a] == 0 ? Outcome{Flow::Jump, field(word, tile_isa::target19) * 4} : Outcome{Flow::Next, 0};
    case Op::Bnz:
        return r[a] != 0 ? Outcome{Flow::Jump, field(word, tile_isa::target19) * 4} : Outcome{Flow::Next, 0};
    case Op::Call: r[a] = pc + 4; return {Flow::Jump, field(word, tile_isa::target19) * 4};
    case Op::Br: return {Flow::Jump, r[a]};
    case Op::Put:
        return write_special(c, tdi_data, field(word, tile_isa::special8), r[a]) ? Outcome{Flow::Next, 0}
                                                                                : Outcome{Flow::Fault, EXCEPTION_INVALID_OP};
    case Op::Get: {
        std::uint32_t value = 0;
        if (!read_special(c, tdi_data, field(word, tile_isa::special8), pc, value)) {
            return {Flow::Fault, EXCEPTION_INVALID_OP};
        }
        r[a] = value;
        return {Flow::Next, 0};
    }
    case Op::Ld32: {
        std::uint32_t value = 0;
        if (!memory.load32(r[a] + r[rc] + 4 * imm12, value)) {
            return {Flow::Fault, EXCEPTION_INVALID_ADDR};
        }
        r[b] = value;
        return {Flow::Next, 0};
    }
    case Op::St32:
        return memory.store32(r[a] + r[rc] + 4 * imm12, r[b]) ? Outcome{Flow::Next, 0}
                                                              : Outcome{Flow::Fault, EXCEPTION_INVALID_ADDR};
    case Op::Ld16: {
        std::uint32_t value = 0;
        if (!memory.load16(r[a] + r[rc] + 2 * imm12, value)) {
            return {Flow::Fault, EXCEPTION_INVALID_ADDR};
        }
        r[b] = value;
        return {Flow::Next, 0};
    }
    case Op::St16:
        return memory.store16(r[a] + r[rc] + 2 * imm12, r[b]) ? Outcome{Flow::Next, 0}
                                                              : Outcome{Flow::Fault, EXCEPTION_INVALID_ADDR};
    case Op::Sync:
        if (field(word, tile_isa::zone4) == tile_isa::sync_zone_host) {
            c.passed_initial_sync = true;
        }
        return {Flow::Next, 0};
    case Op::Trap: return {Flow::Stop, field(word, tile_isa::code4)};
    case Op::Halt: return {Flow::Stop, tile_isa::exception_none};
    }
    return {Flow::Fault, EXCEPTION_INVALID_INSTR};
}

inline void stop(Context& context, std::uint32_t pc, std::uint32_t exception) {
    context.pc = pc;
    context.status = exception << tile_isa::status_exception_shift;
    context.state = CONTEXT_STOPPED;
}

}  // namespace

static_assert(tile_isa::code_begin == vyx_hw::TILE_MEMORY_BASE && tile_isa::code_end == vyx_hw::TILE_MEMORY_END);
static_assert(tile_isa::exception_invalid_address == EXCEPTION_INVALID_ADDR);
static_assert(tile_isa::exception_invalid_pc == EXCEPTION_INVALID_PC);
static_assert(tile_isa::exception_invalid_instruction == EXCEPTION_INVALID_INSTR);

RunResult run_context(Context& context, TileMemory& memory, std::uint32_t& tdi_data, std::uint64_t budget) {
    const DecodeTable& table = decode_table();
    RunResult result;
    std::uint32_t pc = context.pc;
    while (result.executed < budget) {
        if ((pc & 3) != 0 || pc - vyx_hw::TILE_MEMORY_BASE >= vyx_hw::TILE_MEMORY_SIZE) [[unlikely]] {
            stop(context, pc, EXCEPTION_INVALID_PC);
            result.stopped = true;
            ++result.executed;
            break;
        }
        const std::uint8_t* chunk = memory.chunk_for(pc);
        const std::uint32_t word =
            chunk == nullptr ? 0 : vyx_support::load_le32(chunk + (pc & (MEMORY_CHUNK_SIZE - 1)));
        ++result.executed;
        ++context.cycles;
        const Outcome outcome = execute(table, context, memory, tdi_data, word, pc);
        if (outcome.flow == Flow::Next) [[likely]] {
            pc += 4;
        } else if (outcome.flow == Flow::Jump) {
            pc = outcome.value;
        } else {
            stop(context, pc, outcome.value);
            result.stopped = true;
            break;
        }
    }
    if (!result.stopped) {
        context.pc = pc;
    }
    return result;
}

std::uint32_t execute_debug_instruction(Context& context, TileMemory& memory, std::uint32_t& tdi_data,
                                        std::uint32_t word) {
    const Outcome outcome = execute(decode_table(), context, memory, tdi_data, word, context.pc);
    switch (outcome.flow) {
    case Flow::Next: break;
    case Flow::Jump: context.pc = outcome.value; break;
    case Flow::Stop: stop(context, context.pc, outcome.value); break;
    case Flow::Fault: return outcome.value;
    }
    return EXCEPTION_NONE;
}

}  // namespace device_model
