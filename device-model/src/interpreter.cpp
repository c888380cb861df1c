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

using vyx_hw::TileExceptionKind;
// The exceptions the model raises itself, as numbers.
constexpr std::uint32_t EXCEPTION_NONE = vyx_hw::tile_exception_number(TileExceptionKind::None);
constexpr std::uint32_t EXCEPTION_INVALID_ADDR = vyx_hw::tile_exception_number(TileExceptionKind::InvalidMemoryAddress);
constexpr std::uint32_t EXCEPTION_INVALID_OP = vyx_hw::tile_exception_number(TileExceptionKind::InvalidOperand);
constexpr std::uint32_t EXCEPTION_INVALID_PC = vyx_hw::tile_exception_number(TileExceptionKind::InvalidProgramCounter);
constexpr std::uint32_t EXCEPTION_INVALID_INSTR = vyx_hw::tile_exception_number(TileExceptionKind::InvalidInstruction);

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

// Operations of a decoded word: memory's NOT_DECODED and PAGE_END, INVALID,
// then tile_isa's forms in their order, and the host sync apart from the
// other zones.
constexpr std::uint8_t NOT_DECODED = DecodedWord::NOT_DECODED;
constexpr std::uint8_t PAGE_END = DecodedWord::PAGE_END;
constexpr std::uint8_t INVALID = 2;
constexpr std::uint8_t FIRST_FORM = 3;
constexpr std::uint8_t operation(Op op) { return static_cast<std::uint8_t>(FIRST_FORM + static_cast<std::uint8_t>(op)); }
constexpr std::uint8_t SYNC_HOST = operation(Op::Halt) + 1;
// Branches and calls whose target is another word of their own page, so the
// loop goes on in the page's decoded forms without looking the target up.
constexpr std::uint8_t BRZ_NEAR = SYNC_HOST + 1;
constexpr std::uint8_t BNZ_NEAR = BRZ_NEAR + 1;
constexpr std::uint8_t CALL_NEAR = BNZ_NEAR + 1;
constexpr std::size_t OPERATIONS = CALL_NEAR + 1;

// Every operation that executes, in order from INVALID: X(label, operation).
#define VYX_EXECUTED_OPERATIONS(X)                                                                          \
    X(invalid, INVALID) X(setzi, operation(Op::Setzi)) X(addi, operation(Op::Addi)) X(add, operation(Op::Add)) \
    X(sub, operation(Op::Sub)) X(shl, operation(Op::Shl)) X(brz, operation(Op::Brz)) X(bnz, operation(Op::Bnz)) \
    X(call, operation(Op::Call)) X(br, operation(Op::Br)) X(put, operation(Op::Put)) X(get, operation(Op::Get)) \
    X(ld32, operation(Op::Ld32)) X(st32, operation(Op::St32)) X(ld16, operation(Op::Ld16))                    \
    X(st16, operation(Op::St16)) X(sync, operation(Op::Sync)) X(trap, operation(Op::Trap))                     \
    X(halt, operation(Op::Halt)) X(sync_host, SYNC_HOST) X(brz_near, BRZ_NEAR) X(bnz_near, BNZ_NEAR)       \
    X(call_near, CALL_NEAR)

// The decoded form of `word`: register fields in a, b, c and the operand the
// operation needs in `value`, already scaled and extended. `address` is
// where the form is kept for, in a page's decoded forms, or 0 for a form
// used once: a branch or call from there to another word of its page
// becomes a near one.
DecodedWord decode_word(const DecodeTable& table, std::uint32_t word, std::uint32_t address = 0) {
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
    case Op::Shl:
        d.value = field(word, tile_isa::imm12);
        if (d.value >= 32) {
            // Every bit shifted out: the same as setting register b to zero.
            d = {operation(Op::Setzi), d.b, 0, 0, 0};
        }
        break;
    case Op::Brz:
    case Op::Bnz:
    case Op::Call:
        d.value = field(word, tile_isa::target19) * 4;
        if (address != 0 && d.value != address && (d.value ^ address) < MEMORY_PAGE_SIZE) {
            d.op = op == Op::Brz ? BRZ_NEAR : op == Op::Bnz ? BNZ_NEAR : CALL_NEAR;
        }
        break;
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
    case Op::Halt: d.value = EXCEPTION_NONE; break;
    }
    return d;
}

enum class Flow : std::uint8_t { Next, Jump, Near, Stop, Fault };

struct Outcome {
    Flow flow;
    std::uint32_t value;  // jump target (Near: another word of the page), or exception number for Stop and Fault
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

using Registers = std::array<std::uint32_t, 16>;

// The data page a context last loaded from or stored to, reached directly
// while it stays the same: most code walks memory a word at a time. Only a
// page of a tile without cell faults is held (see TileMemory::page_view);
// any other access takes TileMemory's own path. A page never written is
// held for loads (it reads zero) and for stores of zero (which leave it so),
// until a store of anything else makes it.
struct DataPage {
    static constexpr std::uint32_t NONE = ~0u;  // no offset >> MEMORY_PAGE_SHIFT is this
    std::uint32_t page = NONE;      // the held page
    std::uint32_t writable = NONE;  // the held page when it exists, so that any store goes in
    const std::uint8_t* load_bytes = nullptr;
    std::uint8_t* store_bytes = nullptr;
    DecodedWord* const* decoded = nullptr;

    // Whether tile memory `offset` lies in the held page and is aligned to `align`.
    [[gnu::always_inline]] bool holds(std::uint32_t offset, std::uint32_t align) const {
        return (offset >> MEMORY_PAGE_SHIFT) == page && (offset & (align - 1)) == 0;
    }
    // Whether a store of `value` to `offset`, aligned to `align`, can be done
    // (or, for zero on a page never written, left undone) here.
    [[gnu::always_inline]] bool takes_store(std::uint32_t offset, std::uint32_t align, std::uint32_t value) const {
        return holds(offset, align) && (page == writable || value == 0);
    }
    // The word holding `offset`, which the page holds.
    [[gnu::always_inline]] std::uint32_t load(std::uint32_t offset) const {
        return page_load32(load_bytes + (offset & (MEMORY_PAGE_SIZE - 4)));
    }
    // Stores the word holding `offset`, which takes the store, and drops its decoded form.
    [[gnu::always_inline]] void store(std::uint32_t offset, std::uint32_t value) const {
        if (page != writable) {
            return;  // zero to a page never written
        }
        page_store32(store_bytes + (offset & (MEMORY_PAGE_SIZE - 4)), value);
        if (DecodedWord* forms = *decoded) {
            forms[(offset & (MEMORY_PAGE_SIZE - 1)) >> 2].op = NOT_DECODED;
        }
    }
    // Holds the page of `offset` after an access through TileMemory.
    [[gnu::always_inline]] void hold(const TileMemory& memory, std::uint32_t offset) {
        static constexpr std::array<std::uint8_t, MEMORY_PAGE_SIZE> ZERO_PAGE{};
        const TileMemory::PageView view = memory.page_view(offset >> MEMORY_PAGE_SHIFT);
        if (!view.direct) {
            return;
        }
        page = offset >> MEMORY_PAGE_SHIFT;
        writable = view.bytes != nullptr ? page : NONE;
        load_bytes = view.bytes != nullptr ? view.bytes : ZERO_PAGE.data();
        store_bytes = view.bytes;
        decoded = view.decoded;
    }
};

// Word and half-word accesses of the interpreter: through the held data
// page when they can, through TileMemory (which checks bounds, alignment and
// cell faults) otherwise.
[[gnu::always_inline]] inline bool load32(TileMemory& memory, DataPage& data, std::uint32_t address,
                                          std::uint32_t& value) {
    const std::uint32_t offset = address - vyx_hw::TILE_MEMORY_BASE;
    if (data.holds(offset, 4)) [[likely]] {
        value = data.load(offset);
        return true;
    }
    if (!memory.load32(address, value)) {
        return false;
    }
    data.hold(memory, offset);
    return true;
}

[[gnu::always_inline]] inline bool store32(TileMemory& memory, DataPage& data, std::uint32_t address,
                                           std::uint32_t value) {
    const std::uint32_t offset = address - vyx_hw::TILE_MEMORY_BASE;
    if (data.takes_store(offset, 4, value)) [[likely]] {
        data.store(offset, value);
        return true;
    }
    if (!memory.store32(address, value)) {
        return false;
    }
    data.hold(memory, offset);
    return true;
}

[[gnu::always_inline]] inline bool load16(TileMemory& memory, DataPage& data, std::uint32_t address,
                                          std::uint32_t& value) {
    const std::uint32_t offset = address - vyx_hw::TILE_MEMORY_BASE;
    if (data.holds(offset, 2)) [[likely]] {
        value = (data.load(offset) >> (8 * (offset & 2))) & 0xFFFF;
        return true;
    }
    if (!memory.load16(address, value)) {
        return false;
    }
    data.hold(memory, offset);
    return true;
}

[[gnu::always_inline]] inline bool store16(TileMemory& memory, DataPage& data, std::uint32_t address,
                                           std::uint32_t value) {
    const std::uint32_t offset = address - vyx_hw::TILE_MEMORY_BASE;
    if (data.holds(offset, 2)) [[likely]] {
        // The word's other half as the page holds it, the new half merged in.
        const std::uint32_t shift = 8 * (offset & 2);
        const std::uint32_t word = (data.load(offset) & ~(0xFFFFu << shift)) | ((value & 0xFFFF) << shift);
        if (data.takes_store(offset, 2, word)) [[likely]] {
            data.store(offset, word);
            return true;
        }
    }
    if (!memory.store16(address, value)) {
        return false;
    }
    data.hold(memory, offset);
    return true;
}

// The semantics of operation OP at `pc` on registers `r`; `cycles` is the
// cycle counter with this instruction counted. Register writes happen only
// when the instruction completes.
template <std::uint8_t OP>
[[gnu::always_inline]] inline Outcome execute_as(const DecodedWord& d, Registers& r, Context& c, TileMemory& memory,
                                                 DataPage& data, std::uint32_t& tdi_data, std::uint32_t pc,
                                                 std::uint64_t cycles) {
    constexpr Outcome next{Flow::Next, 0};
    if constexpr (OP == operation(Op::Setzi)) {
        r[d.a] = d.value;
        return next;
    } else if constexpr (OP == operation(Op::Addi)) {
        r[d.b] = r[d.a] + d.value;
        return next;
    } else if constexpr (OP == operation(Op::Add)) {
        r[d.b] = r[d.a] + r[d.c];
        return next;
    } else if constexpr (OP == operation(Op::Sub)) {
        r[d.b] = r[d.a] - r[d.c];
        return next;
    } else if constexpr (OP == operation(Op::Shl)) {
        r[d.b] = r[d.a] << (d.value & 31);  // decoding made every shift of 32 or more a setzi of 0
        return next;
    } else if constexpr (OP == operation(Op::Brz)) {
        return r[d.a] == 0 ? Outcome{Flow::Jump, d.value} : next;
    } else if constexpr (OP == operation(Op::Bnz)) {
        return r[d.a] != 0 ? Outcome{Flow::Jump, d.value} : next;
    } else if constexpr (OP == operation(Op::Call)) {
        r[d.a] = pc + 4;
        return {Flow::Jump, d.value};
    } else if constexpr (OP == operation(Op::Br)) {
        return {Flow::Jump, r[d.a]};
    } else if constexpr (OP == operation(Op::Put)) {
        return write_special(c, tdi_data, d.value, r[d.a]) ? next : Outcome{Flow::Fault, EXCEPTION_INVALID_OP};
    } else if constexpr (OP == operation(Op::Get)) {
        std::uint32_t value = 0;
        if (!read_special(c, tdi_data, d.value, pc, cycles, value)) {
            return {Flow::Fault, EXCEPTION_INVALID_OP};
        }
        r[d.a] = value;
        return next;
    } else if constexpr (OP == operation(Op::Ld32)) {
        std::uint32_t value = 0;
        if (!load32(memory, data, r[d.a] + r[d.c] + d.value, value)) [[unlikely]] {
            return {Flow::Fault, EXCEPTION_INVALID_ADDR};
        }
        r[d.b] = value;
        return next;
    } else if constexpr (OP == operation(Op::St32)) {
        return store32(memory, data, r[d.a] + r[d.c] + d.value, r[d.b]) ? next : Outcome{Flow::Fault, EXCEPTION_INVALID_ADDR};
    } else if constexpr (OP == operation(Op::Ld16)) {
        std::uint32_t value = 0;
        if (!load16(memory, data, r[d.a] + r[d.c] + d.value, value)) {
            return {Flow::Fault, EXCEPTION_INVALID_ADDR};
        }
        r[d.b] = value;
        return next;
    } else if constexpr (OP == operation(Op::St16)) {
        return store16(memory, data, r[d.a] + r[d.c] + d.value, r[d.b]) ? next : Outcome{Flow::Fault, EXCEPTION_INVALID_ADDR};
    } else if constexpr (OP == operation(Op::Sync)) {
        return next;
    } else if constexpr (OP == SYNC_HOST) {
        c.passed_initial_sync = true;
        return next;
    } else if constexpr (OP == BRZ_NEAR) {
        return r[d.a] == 0 ? Outcome{Flow::Near, d.value} : next;
    } else if constexpr (OP == BNZ_NEAR) {
        return r[d.a] != 0 ? Outcome{Flow::Near, d.value} : next;
    } else if constexpr (OP == CALL_NEAR) {
        r[d.a] = pc + 4;
        return {Flow::Near, d.value};
    } else if constexpr (OP == operation(Op::Trap) || OP == operation(Op::Halt)) {
        return {Flow::Stop, d.value};
    } else {
        return {Flow::Fault, EXCEPTION_INVALID_INSTR};
    }
}

// One decoded instruction of any operation.
Outcome execute(const DecodedWord& d, Registers& r, Context& c, TileMemory& memory, std::uint32_t& tdi_data,
                std::uint32_t pc, std::uint64_t cycles) {
    DataPage data;
    switch (d.op) {
#define VYX_CASE(label, op) \
    case op: return execute_as<op>(d, r, c, memory, data, tdi_data, pc, cycles);
        VYX_EXECUTED_OPERATIONS(VYX_CASE)
#undef VYX_CASE
    default: return {Flow::Fault, EXCEPTION_INVALID_INSTR};
    }
}

inline void stop(Context& context, std::uint32_t pc, std::uint32_t exception) {
    context.pc = pc;
    context.status = exception << tile_isa::status_exception_shift;
    context.state = CONTEXT_STOPPED;
}

}  // namespace


// The interpreter loop, threaded: every operation's code ends by jumping
// straight to the next instruction's. `left` counts the instructions still
// allowed, the current one included. Registers live in a local copy while
// the context runs.
RunResult run_context(Context& context, TileMemory& memory, std::uint32_t& tdi_data, std::uint64_t budget) {
    RunResult result;
    if (budget == 0) {
        return result;
    }
    const DecodeTable& table = decode_table();
    static const void* const handlers[OPERATIONS] = {
        &&not_decoded, &&page_end,
#define VYX_LABEL(label, op) &&op_##label,
        VYX_EXECUTED_OPERATIONS(VYX_LABEL)
#undef VYX_LABEL
    };

    Registers r = context.r;
    std::uint32_t tdi = tdi_data;
    const std::uint64_t cycles_before = context.cycles;
    std::uint64_t left = budget;
    std::uint32_t pc = context.pc;
    std::uint32_t page_base = 0;
    DecodedWord* words = nullptr;  // the decoded forms of the page at page_base
    DecodedWord* d = nullptr;  // the current instruction's, in `words`
    DecodedWord uncached[2];  // one word decoded for this execution only, then PAGE_END
    DataPage data;
    bool fetch_fault = false;
    Outcome outcome{};

// The address of the current instruction.
#define VYX_PC() (page_base + 4 * static_cast<std::uint32_t>(d - words))
#define VYX_DISPATCH() goto* handlers[d->op]

enter:
    // A new pc: a jump out of the page, the page's end or the start.
    if ((pc & 3) != 0 || pc - vyx_hw::TILE_MEMORY_BASE >= vyx_hw::TILE_MEMORY_SIZE) [[unlikely]] {
        stop(context, pc, EXCEPTION_INVALID_PC);
        result.stopped = true;
        fetch_fault = true;
        --left;
        goto done;
    }
    words = memory.decoded_page(pc);
    if (words != nullptr) [[likely]] {
        page_base = pc & ~(MEMORY_PAGE_SIZE - 1);
        d = words + ((pc & (MEMORY_PAGE_SIZE - 1)) >> 2);
    } else {
        // No host memory for decoded forms: this one word, decoded each time
        // and never near (its page has no forms to go on in).
        uncached[0] = decode_word(table, memory.fetch32(pc));
        uncached[1].op = PAGE_END;
        words = uncached;
        page_base = pc;
        d = words;
    }
    VYX_DISPATCH();

not_decoded:
    *d = decode_word(table, memory.fetch32(VYX_PC()), VYX_PC());
    VYX_DISPATCH();

page_end:
    pc = VYX_PC();
    goto enter;

// The next instruction, or a near jump's target, goes straight on while
// budget is left; every other jump, a stop and a fault go through `flow`.
#define VYX_HANDLER(label, op)                                                                                  \
    op_##label : outcome = execute_as<op>(*d, r, context, memory, data, tdi, VYX_PC(),                         \
                                          cycles_before + (budget - left) + 1);                                 \
    if (outcome.flow == Flow::Next) [[likely]] {                                                               \
        ++d;                                                                                                   \
        if (--left == 0) [[unlikely]] {                                                                        \
            pc = VYX_PC();                                                                                     \
            goto done;                                                                                         \
        }                                                                                                      \
        VYX_DISPATCH();                                                                                        \
    }                                                                                                          \
    if (outcome.flow == Flow::Near) {                                                                          \
        d = words + ((outcome.value & (MEMORY_PAGE_SIZE - 1)) >> 2);                                           \
        if (--left == 0) [[unlikely]] {                                                                        \
            pc = outcome.value;                                                                                \
            goto done;                                                                                         \
        }                                                                                                      \
        VYX_DISPATCH();                                                                                        \
    }                                                                                                          \
    goto flow;
    VYX_EXECUTED_OPERATIONS(VYX_HANDLER)
#undef VYX_HANDLER

flow:
    --left;
    if (outcome.flow == Flow::Jump) {
        pc = outcome.value;
        if (pc == VYX_PC()) [[unlikely]] {
            // A jump to itself is a fixed point: a branch changes nothing and
            // a call writes the same link each time, so the context spins
            // here for the rest of its budget, at once.
            left = 0;
        }
        if (left == 0) {
            goto done;
        }
        if (words != uncached && (pc & ~(MEMORY_PAGE_SIZE - 1) & ~3u) == page_base && (pc & 3) == 0) {
            d = words + ((pc & (MEMORY_PAGE_SIZE - 1)) >> 2);
            VYX_DISPATCH();
        }
        goto enter;
    }
    // A trap, a halt or a fault stops the context at the instruction.
    stop(context, VYX_PC(), outcome.value);
    result.stopped = true;
#undef VYX_DISPATCH
#undef VYX_PC

done:
    result.executed = budget - left;
    // A fetch outside tile memory counts as executed but takes no cycle.
    context.cycles = cycles_before + result.executed - (fetch_fault ? 1 : 0);
    context.r = r;
    tdi_data = tdi;
    if (!result.stopped) {
        context.pc = pc;
    }
    return result;
}

std::uint32_t execute_debug_instruction(Context& context, TileMemory& memory, std::uint32_t& tdi_data,
                                        std::uint32_t word) {
    const Outcome outcome =
        execute(decode_word(decode_table(), word), context.r, context, memory, tdi_data, context.pc, context.cycles);
    switch (outcome.flow) {
    case Flow::Next: break;
    case Flow::Jump:
    case Flow::Near: context.pc = outcome.value; break;
    case Flow::Stop: stop(context, context.pc, outcome.value); break;
    case Flow::Fault: return outcome.value;
    }
    return EXCEPTION_NONE;
}

}  // namespace device_model
