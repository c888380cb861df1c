// The tile interpreter. Each word is decoded once, into an operation and its
// fields (DecodedWord), kept beside the tile's memory page; a store to the
// word drops that form, so patched code runs as patched. Identifying a word
// goes through a 256-entry table built once from tile_isa's forms: each
// opcode byte lists the (at most two) forms that can match it, so it always
// agrees with tile_isa::decode.
#include "vyx_device_model/interpreter.hpp"

#include <array>

#include "tile_isa.hpp"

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

// Operations of a decoded word: NOT_DECODED (0), INVALID, then tile_isa's
// forms in their order, and the host sync apart from the other zones.
constexpr std::uint8_t NOT_DECODED = 0;
constexpr std::uint8_t INVALID = 1;
constexpr std::uint8_t FIRST_FORM = 2;
constexpr std::uint8_t operation(Op op) { return static_cast<std::uint8_t>(FIRST_FORM + static_cast<std::uint8_t>(op)); }
constexpr std::uint8_t SYNC_HOST = operation(Op::Halt) + 1;

// The decoded form of `word`: register fields in a, b, c and the operand the
// operation needs in `value`, already scaled and extended.
DecodedWord decode_word(const DecodeTable& table, std::uint32_t word) {
    const std::uint8_t index = decode(table, word);
    if (index == NO_FORM) {
        return {INVALID, 0, 0, 0, 0};
    }
    const Op op = table.op[index];
    DecodedWord d{operation(op), static_cast<std::uint8_t>(field(word, tile_isa::reg_a)),
                  static_cast<std::uint8_t>(field(word, tile_isa::reg_b)), static_cast<std::uint8_t>(field(word, tile_isa::reg_c)),
                  0};
    switch (op) {
    case Op::Setzi: d.value = field(word, tile_isa::imm20); break;
    case Op::Addi: d.value = static_cast<std::uint32_t>(static_cast<std::int16_t>(word & 0xFFFF)); break;
    case Op::Add:
    case Op::Sub:
    case Op::Br: break;
    case Op::Shl: d.value = field(word, tile_isa::imm12); break;
    case Op::Brz:
    case Op::Bnz:
    case Op::Call: d.value = field(word, tile_isa::target19) * 4; break;
    case Op::Put:
    case Op::Get: d.value = field(word, tile_isa::special8); break;
    case Op::Ld32:
    case Op::St32: d.value = 4 * field(word, tile_isa::imm12); break;
    case Op::Ld16:
    case Op::St16: d.value = 2 * field(word, tile_isa::imm12); break;
    case Op::Sync:
        if (field(word, tile_isa::zone4) == tile_isa::sync_zone_host) {
            d.op = SYNC_HOST;
        }
        break;
    case Op::Trap: d.value = field(word, tile_isa::code4); break;
    case Op::Halt: d.value = tile_isa::exception_none; break;
    }
    return d;
}

enum class Flow : std::uint8_t { Next, Jump, Stop, Fault };

struct Outcome {
    Flow flow;
    std::uint32_t value;  // jump target, or exception number for Stop and Fault
};

inline bool read_special(const Context& context, std::uint32_t tdi_data, unsigned number, std::uint32_t pc,
                         std::uint64_t cycles, std::uint32_t& value) {
    switch (number) {
    case tile_isa::special_pc: value = pc; return true;
    case tile_isa::special_status: value = context.status; return true;
    case tile_isa::special_cycle: value = static_cast<std::uint32_t>(cycles); return true;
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

// The semantics of one decoded instruction at `pc`; `cycles` is the cycle
// counter with this instruction counted. Register writes happen only when the
// instruction completes.
[[gnu::always_inline]] inline Outcome execute(const DecodedWord& d, Context& c, TileMemory& memory,
                                              std::uint32_t& tdi_data, std::uint32_t pc, std::uint64_t cycles) {
    auto& r = c.r;
    switch (d.op) {
    case operation(Op::Setzi): r[d.a] = d.value; return {Flow::Next, 0};
    case operation(Op::Addi): r[d.b] = r[d.a] + d.value; return {Flow::Next, 0};
    case operation(Op::Add): r[d.b] = r[d.a] + r[d.c]; return {Flow::Next, 0};
    case operation(Op::Sub): r[d.b] = r[d.a] - r[d.c]; return {Flow::Next, 0};
    case operation(Op::Shl): r[d.b] = d.value >= 32 ? 0 : r[d.a] << d.value; return {Flow::Next, 0};
    case operation(Op::Brz): return r[d.a] == 0 ? Outcome{Flow::Jump, d.value} : Outcome{Flow::Next, 0};
    case operation(Op::Bnz): return r[d.a] != 0 ? Outcome{Flow::Jump, d.value} : Outcome{Flow::Next, 0};
    case operation(Op::Call): r[d.a] = pc + 4; return {Flow::Jump, d.value};
    case operation(Op::Br): return {Flow::Jump, r[d.a]};
    case operation(Op::Put):
        return write_special(c, tdi_data, d.value, r[d.a]) ? Outcome{Flow::Next, 0} : Outcome{Flow::Fault, EXCEPTION_INVALID_OP};
    case operation(Op::Get): {
        std::uint32_t value = 0;
        if (!read_special(c, tdi_data, d.value, pc, cycles, value)) {
            return {Flow::Fault, EXCEPTION_INVALID_OP};
        }
        r[d.a] = value;
        return {Flow::Next, 0};
    }
    case operation(Op::Ld32): {
        std::uint32_t value = 0;
        if (!memory.load32(r[d.a] + r[d.c] + d.value, value)) [[unlikely]] {
            return {Flow::Fault, EXCEPTION_INVALID_ADDR};
        }
        r[d.b] = value;
        return {Flow::Next, 0};
    }
    case operation(Op::St32):
        return memory.store32(r[d.a] + r[d.c] + d.value, r[d.b]) ? Outcome{Flow::Next, 0}
                                                                 : Outcome{Flow::Fault, EXCEPTION_INVALID_ADDR};
    case operation(Op::Ld16): {
        std::uint32_t value = 0;
        if (!memory.load16(r[d.a] + r[d.c] + d.value, value)) {
            return {Flow::Fault, EXCEPTION_INVALID_ADDR};
        }
        r[d.b] = value;
        return {Flow::Next, 0};
    }
    case operation(Op::St16):
        return memory.store16(r[d.a] + r[d.c] + d.value, r[d.b]) ? Outcome{Flow::Next, 0}
                                                                 : Outcome{Flow::Fault, EXCEPTION_INVALID_ADDR};
    case operation(Op::Sync): return {Flow::Next, 0};
    case SYNC_HOST: c.passed_initial_sync = true; return {Flow::Next, 0};
    case operation(Op::Trap):
    case operation(Op::Halt): return {Flow::Stop, d.value};
    default: return {Flow::Fault, EXCEPTION_INVALID_INSTR};
    }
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
    std::uint64_t left = budget;
    const std::uint64_t cycles_before = context.cycles;
    bool counted_fetch_fault = false;
    while (left > 0) {
        if ((pc & 3) != 0 || pc - vyx_hw::TILE_MEMORY_BASE >= vyx_hw::TILE_MEMORY_SIZE) [[unlikely]] {
            stop(context, pc, EXCEPTION_INVALID_PC);
            result.stopped = true;
            counted_fetch_fault = true;
            --left;
            break;
        }
        // Straight-line code runs inside one page's decoded words; a jump or
        // the page's end finds the next page.
        const std::uint32_t page_base = pc & ~(MEMORY_PAGE_SIZE - 1);
        DecodedWord* decoded = memory.decoded_page(pc);
        DecodedWord scratch;
        std::uint32_t index = (pc & (MEMORY_PAGE_SIZE - 1)) >> 2;
        for (;;) {
            DecodedWord* slot = decoded != nullptr ? &decoded[index] : &scratch;
            if (slot->op == NOT_DECODED || decoded == nullptr) [[unlikely]] {
                *slot = decode_word(table, memory.fetch32(page_base + 4 * index));
            }
            const DecodedWord d = *slot;
            --left;
            const std::uint32_t at = page_base + 4 * index;
            const Outcome outcome = execute(d, context, memory, tdi_data, at, cycles_before + (budget - left));
            if (outcome.flow == Flow::Next) [[likely]] {
                ++index;
                if (left == 0 || index == MEMORY_PAGE_WORDS) [[unlikely]] {
                    pc = page_base + 4 * index;
                    break;
                }
            } else if (outcome.flow == Flow::Jump) {
                pc = outcome.value;
                if (left == 0 || (pc & ~(MEMORY_PAGE_SIZE - 1)) != page_base || (pc & 3) != 0) {
                    break;
                }
                index = (pc & (MEMORY_PAGE_SIZE - 1)) >> 2;
            } else {
                stop(context, at, outcome.value);
                result.stopped = true;
                break;
            }
        }
        if (result.stopped) {
            break;
        }
    }
    result.executed = budget - left;
    // A fetch outside tile memory counts as executed but takes no cycle.
    context.cycles = cycles_before + result.executed - (counted_fetch_fault ? 1 : 0);
    if (!result.stopped) {
        context.pc = pc;
    }
    return result;
}

std::uint32_t execute_debug_instruction(Context& context, TileMemory& memory, std::uint32_t& tdi_data,
                                        std::uint32_t word) {
    const Outcome outcome =
        execute(decode_word(decode_table(), word), context, memory, tdi_data, context.pc, context.cycles);
    switch (outcome.flow) {
    case Flow::Next: break;
    case Flow::Jump: context.pc = outcome.value; break;
    case Flow::Stop: stop(context, context.pc, outcome.value); break;
    case Flow::Fault: return outcome.value;
    }
    return EXCEPTION_NONE;
}

}  // namespace device_model
