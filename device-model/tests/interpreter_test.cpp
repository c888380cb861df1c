// The interpreter: each instruction form's semantics and each exception,
// run on one context over one tile memory.
#include <optional>
#include <set>

#include "harness.hpp"
#include "vyx_device_model/interpreter.hpp"

namespace device_model::testing {
namespace {

using tile_isa::Op;

class Interpreter : public ::testing::Test {
protected:
    // Loads `code` at 0x4C010 and runs it until it stops (or `budget` runs out).
    RunResult run(const std::vector<std::uint32_t>& code, std::uint64_t budget = 1000) {
        EXPECT_TRUE(memory.write(0x4C010, words_to_bytes(code)));
        context.pc = 0x4C010;
        context.state = CONTEXT_RUNNING;
        return run_context(context, memory, tdi_data, budget);
    }
    std::uint32_t exception() const { return context.status >> 4 & 0xF; }
    // The program's end: trap 2 at the end of `code`.
    static std::uint32_t trap() { return word(tile_isa::encode_trap(2)); }
    std::uint32_t load(std::uint32_t address) {
        std::uint32_t value = 0;
        EXPECT_TRUE(memory.load32(address, value));
        return value;
    }

    PagePool pool;
    TileMemory memory{pool};
    Context context;
    std::uint32_t tdi_data = 0;
};

TEST_F(Interpreter, ArithmeticForms) {
    context.r[2] = 0xFFFFFFFF;
    run({word(tile_isa::encode_setzi(1, 0xFFFFF)), word(tile_isa::encode_addi(3, 1, -0x10)),
         word(tile_isa::encode_add(4, 1, 2)), word(tile_isa::encode_sub(5, 3, 1)), word(tile_isa::encode_shl(6, 1, 12)),
         word(tile_isa::encode_shl(7, 1, 32)), word(tile_isa::encode_addi(8, 2, 1)), trap()});
    EXPECT_EQ(context.r[1], 0xFFFFFu);
    EXPECT_EQ(context.r[3], 0xFFFEFu);
    EXPECT_EQ(context.r[4], 0xFFFFEu);  // wraps at 32 bits
    EXPECT_EQ(context.r[5], 0xFFFFFFF0u);
    EXPECT_EQ(context.r[6], 0xFFFFF000u);
    EXPECT_EQ(context.r[7], 0u);
    EXPECT_EQ(context.r[8], 0u);
    EXPECT_EQ(context.state, CONTEXT_STOPPED);
}

// Every form once with its operands at the low end of their ranges and once
// at the high end (registers r0 and r15, immediates and targets at their
// limits), one instruction each. The results are worked out by hand from the
// meaning the instruction table gives each form.
TEST_F(Interpreter, EveryFormAtTheEndsOfItsOperandRanges) {
    struct Reg {
        unsigned r;
        std::uint32_t value;
    };
    struct Mem {
        std::uint32_t address;
        std::uint32_t value;
    };
    struct Case {
        const char* name;
        std::uint32_t word;
        std::vector<Reg> before;  // the other registers hold 0x0BAD00nn
        std::vector<Mem> memory;  // words in memory before
        std::vector<Reg> after;   // the registers it changes
        std::vector<Mem> stored;  // words in memory after
        std::uint32_t pc;         // afterwards
        std::optional<std::uint32_t> stop = std::nullopt;  // the exception it stops on
        bool host_sync = false;
    };
    using namespace tile_isa;
    constexpr std::uint32_t at = 0x4C010;
    constexpr std::uint32_t next = at + 4;
    const std::vector<Case> cases = {
        {"setzi r0, 0", word(encode_setzi(0, 0)), {{0, 0xFFFFFFFF}}, {}, {{0, 0}}, {}, next},
        {"setzi r15, 0xfffff: zero-extended", word(encode_setzi(15, 0xFFFFF)), {}, {}, {{15, 0xFFFFF}}, {}, next},
        {"addi r15, r0, 0x7fff", word(encode_addi(15, 0, 0x7FFF)), {{0, 1}}, {}, {{15, 0x8000}}, {}, next},
        {"addi r0, r15, -0x8000", word(encode_addi(0, 15, -0x8000)), {{15, 0}}, {}, {{0, 0xFFFF8000}}, {}, next},
        {"addi r1, r0, 0x4000: bit 14 is no sign", word(encode_addi(1, 0, 0x4000)), {{0, 0}}, {}, {{1, 0x4000}}, {}, next},
        {"addi r1, r0, -1: wraps", word(encode_addi(1, 0, -1)), {{0, 0}}, {}, {{1, 0xFFFFFFFF}}, {}, next},
        {"add r15, r0, r15: wraps", word(encode_add(15, 0, 15)), {{0, 0x80000000}, {15, 0x80000001}}, {}, {{15, 1}}, {}, next},
        {"add r0, r15, r0", word(encode_add(0, 15, 0)), {{0, 0xFFFFFFFF}, {15, 0xFFFFFFFF}}, {}, {{0, 0xFFFFFFFE}}, {}, next},
        {"sub r0, r15, r0: wraps", word(encode_sub(0, 15, 0)), {{0, 1}, {15, 0}}, {}, {{0, 0xFFFFFFFF}}, {}, next},
        {"sub r15, r0, r15", word(encode_sub(15, 0, 15)), {{0, 0x80000000}, {15, 0x7FFFFFFF}}, {}, {{15, 1}}, {}, next},
        {"shl r15, r0, 0", word(encode_shl(15, 0, 0)), {{0, 0x12345678}}, {}, {{15, 0x12345678}}, {}, next},
        {"shl r0, r15, 31", word(encode_shl(0, 15, 31)), {{15, 3}}, {}, {{0, 0x80000000}}, {}, next},
        {"shl r1, r2, 32", word(encode_shl(1, 2, 32)), {{2, 0xFFFFFFFF}}, {}, {{1, 0}}, {}, next},
        {"shl r1, r2, 4095", word(encode_shl(1, 2, 4095)), {{2, 1}}, {}, {{1, 0}}, {}, next},
        {"brz r0, 0: taken", word(encode_brz(0, 0)), {{0, 0}}, {}, {}, {}, 0},
        {"brz r15, 0x1ffffc: taken", word(encode_brz(15, 0x1FFFFC)), {{15, 0}}, {}, {}, {}, 0x1FFFFC},
        {"brz r15, 0x1ffffc: not taken", word(encode_brz(15, 0x1FFFFC)), {{15, 0x80000000}}, {}, {}, {}, next},
        {"bnz r15, 0x1ffffc: taken", word(encode_bnz(15, 0x1FFFFC)), {{15, 0x80000000}}, {}, {}, {}, 0x1FFFFC},
        {"bnz r0, 0: not taken", word(encode_bnz(0, 0)), {{0, 0}}, {}, {}, {}, next},
        {"call r15, 0x1ffffc", word(encode_call(15, 0x1FFFFC)), {}, {}, {{15, next}}, {}, 0x1FFFFC},
        {"call r0, 0", word(encode_call(0, 0)), {}, {}, {{0, next}}, {}, 0},
        {"br r0", word(encode_br(0)), {{0, 0xFFFFFFFC}}, {}, {}, {}, 0xFFFFFFFC},
        {"br r15", word(encode_br(15)), {{15, at}}, {}, {}, {}, at},
        {"get r15, pc", word(encode_get(15, special_pc)), {}, {}, {{15, at}}, {}, next},
        {"get r0, 0xff: no such special", word(encode_get(0, 0xFF)), {}, {}, {}, {}, at, 9},
        {"put pc, r15: ignored", word(encode_put(special_pc, 15)), {{15, 0x12345678}}, {}, {}, {}, next},
        {"put 0xff, r0: no such special", word(encode_put(0xFF, 0)), {}, {}, {}, {}, at, 9},
        {"ld32 r15, r0, r15, 4095", word(encode_ld32(15, 0, 15, 4095)), {{0, 0x50000}, {15, 4}}, {{0x54000, 0xCAFEF00D}},
         {{15, 0xCAFEF00D}}, {}, next},
        {"ld32 r0, r15, r0, 0: the address wraps", word(encode_ld32(0, 15, 0, 0)), {{0, 0xFFFFFFF8}, {15, 0x50008}},
         {{0x50000, 0x11223344}}, {{0, 0x11223344}}, {}, next},
        {"st32 r15, r0, r15, 4095", word(encode_st32(15, 0, 15, 4095)), {{0, 0x50000}, {15, 4}}, {}, {}, {{0x54000, 4}}, next},
        {"st32 r0, r15, r0, 0: the address wraps", word(encode_st32(0, 15, 0, 0)), {{0, 0xFFFFFFF0}, {15, 0x50010}}, {},
         {}, {{0x50000, 0xFFFFFFF0}}, next},
        {"ld16 r15, r0, r15, 4095: zero-extended", word(encode_ld16(15, 0, 15, 4095)), {{0, 0x50000}, {15, 2}},
         {{0x52000, 0xBEEFFFFF}}, {{15, 0xFFFF}}, {}, next},
        {"ld16 r0, r15, r0, 0: the upper half", word(encode_ld16(0, 15, 0, 0)), {{0, 0}, {15, 0x50002}},
         {{0x50000, 0x8001ABCD}}, {{0, 0x8001}}, {}, next},
        {"st16 r15, r0, r15, 4095", word(encode_st16(15, 0, 15, 4095)), {{0, 0x50000}, {15, 0x12}},
         {{0x52010, 0xFFFFFFFF}}, {}, {{0x52010, 0xFFFF0012}}, next},
        {"st16 r0, r15, r0, 0: the upper half", word(encode_st16(0, 15, 0, 0)), {{0, 0}, {15, 0x50002}},
         {{0x50000, 0xFFFFFFFF}}, {}, {{0x50000, 0x0000FFFF}}, next},
        {"sync 0", word(encode_sync(0)), {}, {}, {}, {}, next},
        {"sync 15", word(encode_sync(15)), {}, {}, {}, {}, next},
        {"sync 12: the host", word(encode_sync(12)), {}, {}, {}, {}, next, std::nullopt, true},
        {"trap 0", word(encode_trap(0)), {}, {}, {}, {}, at, 0},
        {"trap 15", word(encode_trap(15)), {}, {}, {}, {}, at, 15},
        {"halt", word(encode_halt()), {}, {}, {}, {}, at, 0},
    };
    std::set<Op> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(decode(c.word), nullptr);
        covered.insert(decode(c.word)->op);
        memory.clear();
        context = Context{};
        for (unsigned k = 0; k < 16; ++k) {
            context.r[k] = 0x0BAD0000 | k;
        }
        for (const Reg& reg : c.before) {
            context.r[reg.r] = reg.value;
        }
        auto expected = context.r;
        for (const Reg& reg : c.after) {
            expected[reg.r] = reg.value;
        }
        for (const Mem& m : c.memory) {
            ASSERT_TRUE(memory.store32(m.address, m.value));
        }
        const RunResult result = run({c.word}, 1);
        EXPECT_EQ(result.executed, 1u);
        EXPECT_EQ(context.r, expected);
        EXPECT_EQ(context.pc, c.pc);
        EXPECT_EQ(context.state, c.stop ? CONTEXT_STOPPED : CONTEXT_RUNNING);
        if (c.stop) {
            EXPECT_EQ(exception(), *c.stop);
        }
        EXPECT_EQ(context.passed_initial_sync, c.host_sync);
        for (const Mem& m : c.stored) {
            EXPECT_EQ(load(m.address), m.value) << std::hex << m.address;
        }
    }
    EXPECT_EQ(covered.size(), tile_isa::forms().size()) << "a form without a case";
}

TEST_F(Interpreter, BranchesCallAndReturn) {
    // 0x4C010 call r10, sub; 0x4C014 brz r1, +8 (taken); 0x4C018 trap 3; 0x4C01C bnz r2, 0x4C024 (taken)
    // 0x4C020 trap 3; 0x4C024 bnz r1, 0x4C020 (not taken); 0x4C028 trap 2; sub at 0x4C02C: setzi r2, 1; br r10
    run({word(tile_isa::encode_call(10, 0x4C02C)), word(tile_isa::encode_brz(1, 0x4C01C)), word(tile_isa::encode_trap(3)),
         word(tile_isa::encode_bnz(2, 0x4C024)), word(tile_isa::encode_trap(3)), word(tile_isa::encode_bnz(1, 0x4C020)),
         trap(), word(tile_isa::encode_setzi(2, 1)), word(tile_isa::encode_br(10))});
    EXPECT_EQ(context.r[10], 0x4C014u);
    EXPECT_EQ(exception(), 2u);
    EXPECT_EQ(context.pc, 0x4C028u);
}

TEST_F(Interpreter, LoadsAndStores) {
    context.r[1] = 0x50000;
    context.r[2] = 0x8;
    context.r[3] = 0xAABBCCDD;
    run({word(tile_isa::encode_st32(3, 1, 2, 2)), word(tile_isa::encode_ld32(4, 1, 0, 4)),
         word(tile_isa::encode_st16(3, 1, 0, 1)), word(tile_isa::encode_ld16(5, 1, 2, 5)),
         word(tile_isa::encode_ld16(6, 1, 0, 1)), trap()});
    EXPECT_EQ(load(0x50010), 0xAABBCCDDu);
    EXPECT_EQ(context.r[4], 0xAABBCCDDu);
    EXPECT_EQ(load(0x50000), 0xCCDD0000u);
    EXPECT_EQ(context.r[5], 0xAABBu);
    EXPECT_EQ(context.r[6], 0xCCDDu);
}

TEST_F(Interpreter, SpecialRegisters) {
    tdi_data = 0x55;
    run({word(tile_isa::encode_get(1, tile_isa::special_pc)), word(tile_isa::encode_get(2, tile_isa::special_tdi_data)),
         word(tile_isa::encode_setzi(3, 0x123)), word(tile_isa::encode_put(tile_isa::special_tdi_data, 3)),
         word(tile_isa::encode_put(tile_isa::special_exchange_a6, 3)),
         word(tile_isa::encode_get(4, tile_isa::special_exchange_a6)), word(tile_isa::encode_get(5, tile_isa::special_cycle)),
         word(tile_isa::encode_put(tile_isa::special_pc, 3)), word(tile_isa::encode_get(6, tile_isa::special_status)), trap()});
    EXPECT_EQ(context.r[1], 0x4C010u);
    EXPECT_EQ(context.r[2], 0x55u);
    EXPECT_EQ(tdi_data, 0x123u);
    EXPECT_EQ(context.r[4], 0x123u);
    EXPECT_EQ(context.r[5], 7u);  // the get of the cycle counter is the seventh instruction
    EXPECT_EQ(context.r[6], 0u);
    EXPECT_EQ(context.pc, 0x4C034u);  // the write to pc was ignored
}

TEST_F(Interpreter, HostSyncZoneMarksTheInitialSync) {
    run({word(tile_isa::encode_sync(3)), trap()});
    EXPECT_FALSE(context.passed_initial_sync);
    context = Context{};
    run({0x40C00000, trap()});
    EXPECT_TRUE(context.passed_initial_sync);
    EXPECT_EQ(exception(), 2u);
}

TEST_F(Interpreter, HaltStopsWithoutException) {
    const RunResult result = run({word(tile_isa::encode_setzi(1, 1)), word(tile_isa::encode_halt())});
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.executed, 2u);
    EXPECT_EQ(context.state, CONTEXT_STOPPED);
    EXPECT_EQ(context.status, 0u);
    EXPECT_EQ(context.pc, 0x4C014u);
}

TEST_F(Interpreter, BudgetEndsARunWithoutStopping) {
    const RunResult result = run({word(tile_isa::encode_brz(0, 0x4C010))}, 100);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.executed, 100u);
    EXPECT_EQ(context.state, CONTEXT_RUNNING);
    EXPECT_EQ(context.cycles, 100u);
}

// A jump to itself spins for the whole budget, which the interpreter takes
// in one step: the state after it is that of executing it budget times.
TEST_F(Interpreter, AJumpToItselfSpinsForTheWholeBudget) {
    const struct {
        const char* form;
        std::uint32_t word;
    } spins[] = {
        {"brz taken", word(tile_isa::encode_brz(0, 0x4C014))},
        {"bnz taken", word(tile_isa::encode_bnz(3, 0x4C014))},
        {"br", word(tile_isa::encode_br(4))},
        {"call", word(tile_isa::encode_call(5, 0x4C014))},
    };
    for (const auto& spin : spins) {
        SCOPED_TRACE(spin.form);
        context = Context{};
        context.r[3] = 1;
        context.r[4] = 0x4C014;
        const std::uint64_t budget = 1'000'000'007;
        const RunResult result = run({word(tile_isa::encode_setzi(1, 9)), spin.word, trap()}, budget);
        EXPECT_FALSE(result.stopped);
        EXPECT_EQ(result.executed, budget);
        EXPECT_EQ(context.cycles, budget);
        EXPECT_EQ(context.state, CONTEXT_RUNNING);
        EXPECT_EQ(context.pc, 0x4C014u);
        EXPECT_EQ(context.r[1], 9u);
        EXPECT_EQ(context.r[5], std::string_view(spin.form) == "call" ? 0x4C018u : 0u);
    }
}

// Each exception stops the context in state 3 with its number and the pc of
// the offending instruction (or fetch).
TEST_F(Interpreter, Exceptions) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> code;
        std::uint32_t exception;
        std::uint32_t pc;
    };
    const std::vector<Case> cases = {
        {"trap 15", {0x19100001, 0x5000000F}, 15, 0x4C014},
        {"undecodable word", {0x19100001, 0xFFFFFFFF}, 12, 0x4C014},
        {"stray bits", {0x51000001}, 12, 0x4C010},
        {"untouched memory", {0x19100001, word(tile_isa::encode_br(2))}, 12, 0x60000},
        {"fetch below code", {word(tile_isa::encode_setzi(1, 0x4B000)), word(tile_isa::encode_br(1))}, 10, 0x4B000},
        {"fetch at the end", {word(tile_isa::encode_setzi(1, 0xE8000)), word(tile_isa::encode_br(1))}, 10, 0xE8000},
        {"unaligned fetch", {word(tile_isa::encode_setzi(1, 0x4C012)), word(tile_isa::encode_br(1))}, 10, 0x4C012},
        {"load below memory", {word(tile_isa::encode_ld32(2, 0, 0, 0))}, 8, 0x4C010},
        {"store at the end", {word(tile_isa::encode_setzi(1, 0xE8000)), word(tile_isa::encode_st32(2, 1, 0, 0))}, 8, 0x4C014},
        {"straddling the end", {word(tile_isa::encode_setzi(1, 0xE7FFE)), word(tile_isa::encode_st16(2, 1, 0, 1))}, 8, 0x4C014},
        {"unaligned load", {word(tile_isa::encode_setzi(1, 0x50002)), word(tile_isa::encode_ld32(2, 1, 0, 0))}, 8, 0x4C014},
        {"unknown special", {word(tile_isa::encode_get(1, 0x55))}, 9, 0x4C010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory.clear();
        context = Context{};
        context.r[2] = 0x60000;
        const RunResult result = run(c.code);
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(context.state, CONTEXT_STOPPED);
        EXPECT_EQ(exception(), c.exception);
        EXPECT_EQ(context.pc, c.pc);
    }
}

TEST_F(Interpreter, FaultingInstructionsChangeNoRegister) {
    context.r[4] = 0x1234;
    run({word(tile_isa::encode_ld32(4, 0, 0, 0))});
    EXPECT_EQ(context.r[4], 0x1234u);
}

TEST_F(Interpreter, DebugInstructionsRunAtThePcWithoutAdvancingIt) {
    context.pc = 0x4C100;
    context.state = CONTEXT_STOPPED_BY_REQUEST;
    EXPECT_EQ(execute_debug_instruction(context, memory, tdi_data, 0x41000000), 0u);
    EXPECT_EQ(execute_debug_instruction(context, memory, tdi_data, 0x43008070), 0u);
    EXPECT_EQ(tdi_data, 0x4C100u);
    EXPECT_EQ(context.pc, 0x4C100u);
    EXPECT_EQ(execute_debug_instruction(context, memory, tdi_data, 0xFFFFFFFF), 12u);
    EXPECT_EQ(context.state, CONTEXT_STOPPED_BY_REQUEST);
}

// Code patched while it runs: a store to a word that already ran (and was
// decoded) makes the next pass execute the new word, whichever way the word
// was written. The loop runs its body twice; the body's first pass sets r2
// with the original word, then the patch is written, and the second pass
// runs the patched word.
TEST_F(Interpreter, PatchedCodeRunsAsPatched) {
    struct Case {
        const char* name;
        std::uint32_t patch;  // r7: the word (or half) the body stores
        std::uint32_t store;  // the body's patching instruction; r1 holds the patched word's address
        std::uint32_t r2;
        std::uint32_t exception;
        std::uint32_t pc;
    };
    const std::uint32_t st32 = word(tile_isa::encode_st32(7, 1, 0, 0));
    const std::uint32_t st16 = word(tile_isa::encode_st16(7, 1, 0, 0));
    const std::vector<Case> cases = {
        {"st32 of another instruction", word(tile_isa::encode_setzi(2, 0x222)), st32, 0x222, 2, 0x4C02C},
        {"st16 of its low half", 0x0333, st16, 0x333, 2, 0x4C02C},
        {"st32 of a trap", word(tile_isa::encode_trap(6)), st32, 0x111, 6, 0x4C01C},
        {"st32 of zero", 0, st32, 0x111, 12, 0x4C01C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory.clear();
        context = Context{};
        context.r[7] = c.patch;
        run({word(tile_isa::encode_setzi(1, 0x4C01C)), word(tile_isa::encode_setzi(6, 2)),
             word(tile_isa::encode_addi(6, 6, -1)),     // 0x4C018: loop
             word(tile_isa::encode_setzi(2, 0x111)),    // 0x4C01C: the patched word
             c.store,                                   // 0x4C020
             word(tile_isa::encode_bnz(6, 0x4C018)),    // 0x4C024
             word(tile_isa::encode_get(3, tile_isa::special_pc)), trap()});
        EXPECT_EQ(context.state, CONTEXT_STOPPED);
        EXPECT_EQ(context.r[2], c.r2);
        EXPECT_EQ(exception(), c.exception);
        EXPECT_EQ(context.pc, c.pc);
    }
}

// Words rewritten from outside between runs: by the host (the loader's
// path) and by a store a debugger runs on the stopped context.
TEST_F(Interpreter, CodeRewrittenBetweenRunsRunsAsRewritten) {
    const std::vector<std::uint32_t> spin{word(tile_isa::encode_addi(2, 2, 1)), word(tile_isa::encode_brz(0, 0x4C010))};
    run(spin, 10);
    ASSERT_EQ(context.state, CONTEXT_RUNNING);
    ASSERT_TRUE(memory.write(0x4C014, words_to_bytes(std::vector<std::uint32_t>{word(tile_isa::encode_trap(4))})));
    run_context(context, memory, tdi_data, 10);
    EXPECT_EQ(exception(), 4u);
    EXPECT_EQ(context.pc, 0x4C014u);

    memory.clear();
    context = Context{};
    run(spin, 10);
    context.state = CONTEXT_STOPPED_BY_REQUEST;
    context.r[5] = 0x4C010;
    context.r[6] = word(tile_isa::encode_trap(7));
    ASSERT_EQ(execute_debug_instruction(context, memory, tdi_data, word(tile_isa::encode_st32(6, 5, 0, 0))), 0u);
    context.state = CONTEXT_RUNNING;
    run_context(context, memory, tdi_data, 10);
    EXPECT_EQ(exception(), 7u);
    EXPECT_EQ(context.pc, 0x4C010u);
}

// Straight-line code and branches across the boundary of memory's pages, with
// the budget running out on either side of it.
TEST_F(Interpreter, CodeAcrossPageBoundaries) {
    const std::uint32_t boundary = vyx_hw::TILE_MEMORY_BASE + MEMORY_PAGE_SIZE;
    // Six increments of r2 from boundary - 12 on, then a branch back to the
    // first while r3 counts down from 3, then a trap.
    std::vector<std::uint32_t> code(6, word(tile_isa::encode_addi(2, 2, 1)));
    code.push_back(word(tile_isa::encode_addi(3, 3, -1)));
    code.push_back(word(tile_isa::encode_bnz(3, boundary - 12)));
    code.push_back(trap());
    for (std::uint64_t budget : {1u, 3u, 4u, 7u, 1000u}) {
        SCOPED_TRACE(budget);
        memory.clear();
        context = Context{};
        context.r[3] = 3;
        ASSERT_TRUE(memory.write(boundary - 12, words_to_bytes(code)));
        context.pc = boundary - 12;
        context.state = CONTEXT_RUNNING;
        // Bounded: a broken interpreter that never reaches the trap fails here.
        std::uint64_t executed = 0;
        for (int runs = 0; runs < 100 && context.state == CONTEXT_RUNNING; ++runs) {
            executed += run_context(context, memory, tdi_data, budget).executed;
        }
        ASSERT_EQ(context.state, CONTEXT_STOPPED);
        EXPECT_EQ(context.r[2], 18u);
        EXPECT_EQ(exception(), 2u);
        EXPECT_EQ(context.pc, boundary + 20);
        EXPECT_EQ(executed, 3 * 8 + 1u);
        EXPECT_EQ(context.cycles, executed);
    }
}

// Loops that walk memory a word at a time, whose loads and stores go to the
// same page run after run: what they store and load is what tile memory
// holds, a page never written is made only by a store of something other
// than zero, and a page read as zero that a store then makes reads back the
// stored word.
TEST_F(Interpreter, WalksOverMemoryLoadAndStoreWhatTileMemoryHolds) {
    // r1 from 0x50000 by 4 up to r2 = 0x50C00 (three pages): store r3 at r1,
    // load it back into r4, sum r4 into r5.
    const std::vector<std::uint32_t> walk{
        word(tile_isa::encode_setzi(1, 0x50000)), word(tile_isa::encode_setzi(2, 0x50C00)),
        word(tile_isa::encode_st32(3, 1, 0, 0)),  // 0x4C018: loop
        word(tile_isa::encode_ld32(4, 1, 0, 0)), word(tile_isa::encode_add(5, 5, 4)),
        word(tile_isa::encode_addi(1, 1, 4)), word(tile_isa::encode_sub(6, 1, 2)),
        word(tile_isa::encode_bnz(6, 0x4C018)), trap()};
    for (const std::uint32_t value : {0u, 7u}) {
        SCOPED_TRACE(value);
        memory.clear();
        context = Context{};
        context.r[3] = value;
        run(walk, 100'000);
        ASSERT_EQ(exception(), 2u);
        EXPECT_EQ(context.r[5], value * 768);
        EXPECT_EQ(memory.pages_in_use(), value == 0 ? 1u : 4u);  // the code's page, and the walked ones
        EXPECT_EQ(load(0x50000), value);
        EXPECT_EQ(load(0x50BFC), value);
    }

    // Loads of a page never written, then stores into it: a word, a half of
    // the next word, a half of zero; each read back.
    memory.clear();
    context = Context{};
    context.r[1] = 0x50400;
    context.r[3] = 0x1234;
    run({word(tile_isa::encode_ld32(4, 1, 0, 0)), word(tile_isa::encode_st16(0, 1, 0, 0)),
         word(tile_isa::encode_ld16(5, 1, 0, 1)), word(tile_isa::encode_st32(3, 1, 0, 0)),
         word(tile_isa::encode_ld32(6, 1, 0, 0)), word(tile_isa::encode_st16(3, 1, 0, 3)),
         word(tile_isa::encode_ld32(7, 1, 0, 1)), word(tile_isa::encode_st16(0, 1, 0, 0)),
         word(tile_isa::encode_ld32(8, 1, 0, 0)), trap()});
    ASSERT_EQ(exception(), 2u);
    EXPECT_EQ(context.r[4], 0u);
    EXPECT_EQ(context.r[5], 0u);
    EXPECT_EQ(context.r[6], 0x1234u);
    EXPECT_EQ(context.r[7], 0x12340000u);
    EXPECT_EQ(context.r[8], 0u);
    EXPECT_EQ(load(0x50404), 0x12340000u);
}

// A page whose data was stored to before its code ran: the decoded forms
// made when it runs are dropped by the stores that follow.
TEST_F(Interpreter, StoresDropFormsMadeAfterTheirPageWasFirstStoredTo) {
    // A routine at 0x4C400 (the next page): setzi r2, 0x111; br r10.
    ASSERT_TRUE(memory.write(0x4C400, words_to_bytes(std::vector<std::uint32_t>{
                                          word(tile_isa::encode_setzi(2, 0x111)), word(tile_isa::encode_br(10))})));
    context.r[1] = 0x4C400;
    context.r[3] = 0xAB;
    context.r[4] = word(tile_isa::encode_setzi(2, 0x222));
    run({word(tile_isa::encode_st32(3, 1, 0, 8)),   // data in the routine's page, before it ran
         word(tile_isa::encode_call(10, 0x4C400)),  // decodes the routine
         word(tile_isa::encode_add(5, 2, 0)),       // r5: what it set
         word(tile_isa::encode_st32(4, 1, 0, 0)),   // patches its first word
         word(tile_isa::encode_call(10, 0x4C400)), trap()});
    ASSERT_EQ(exception(), 2u);
    EXPECT_EQ(context.r[5], 0x111u);
    EXPECT_EQ(context.r[2], 0x222u);
    EXPECT_EQ(load(0x4C420), 0xABu);
}

// Cell faults act on every access of a loop that walks one page, the
// first and every later one.
TEST_F(Interpreter, CellFaultsActOnEveryAccessOfAWalk) {
    const std::vector<CellFault> faults{{CellFault::Kind::Stuck, 0x50008, 1u << 4, 1u << 4, 0},
                                        {CellFault::Kind::Alias, 0x50010, 0, 0, 0x50014}};
    memory.attach_cell_faults(faults);
    // r1 from 0x50000 by 4 to 0x50020: store r1's low half, then sum every word read back.
    run({word(tile_isa::encode_setzi(1, 0x50000)), word(tile_isa::encode_setzi(2, 0x50020)),
         word(tile_isa::encode_st16(1, 1, 0, 0)),  // 0x4C018: loop
         word(tile_isa::encode_addi(1, 1, 4)), word(tile_isa::encode_sub(6, 1, 2)),
         word(tile_isa::encode_bnz(6, 0x4C018)), word(tile_isa::encode_setzi(1, 0x50000)),
         word(tile_isa::encode_ld32(4, 1, 0, 0)),  // 0x4C02C: loop
         word(tile_isa::encode_add(5, 5, 4)), word(tile_isa::encode_addi(1, 1, 4)),
         word(tile_isa::encode_sub(6, 1, 2)), word(tile_isa::encode_bnz(6, 0x4C02C)), trap()},
        1000);
    ASSERT_EQ(exception(), 2u);
    // Words 0x0000 to 0x001C; 0x0008 with bit 4 stuck at 1 reads 0x0018, and
    // 0x50014 reaches the cell of 0x50010, so both read 0x0014.
    EXPECT_EQ(context.r[5], 0x00u + 0x04 + 0x18 + 0x0C + 0x14 + 0x14 + 0x18 + 0x1C);
}

// A loop of near branches, a near call and memory accesses, run in slices
// of every size: each slice ends where a run of that many instructions
// ends, so the state after every slicing is the state after one run.
TEST_F(Interpreter, SlicedRunsEndWhereOneRunWould) {
    // r2 counts down from 5; each turn calls a routine in the page that adds
    // r2 to r3 and stores r3 at 0x50000 + 4 * r2; then a trap.
    const std::vector<std::uint32_t> code{
        word(tile_isa::encode_setzi(2, 5)), word(tile_isa::encode_setzi(1, 0x50000)),
        word(tile_isa::encode_call(10, 0x4C030)),  // 0x4C018: loop
        word(tile_isa::encode_addi(2, 2, -1)), word(tile_isa::encode_bnz(2, 0x4C018)),
        word(tile_isa::encode_brz(2, 0x4C02C)),  // 0x4C024: taken
        trap(),                                  // 0x4C028: skipped
        word(tile_isa::encode_trap(3)),          // 0x4C02C
        word(tile_isa::encode_add(3, 3, 2)),     // 0x4C030: the routine
        word(tile_isa::encode_shl(4, 2, 2)), word(tile_isa::encode_st32(3, 1, 4, 0)), word(tile_isa::encode_br(10))};
    run(code, 1000);
    ASSERT_EQ(exception(), 3u);
    const Context whole = context;
    ASSERT_EQ(whole.cycles, 2 + 5 * 7 + 2u);
    for (const std::uint64_t slice : {1u, 2u, 3u, 4u, 5u, 7u, 11u}) {
        SCOPED_TRACE(slice);
        memory.clear();
        context = Context{};
        run(code, slice);
        std::uint64_t executed = slice;
        for (int runs = 0; runs < 100 && context.state == CONTEXT_RUNNING; ++runs) {
            const std::uint64_t before = context.cycles;
            const RunResult result = run_context(context, memory, tdi_data, slice);
            EXPECT_EQ(result.executed, context.cycles - before);
            executed += result.executed;
            EXPECT_TRUE(result.stopped || result.executed == slice);
        }
        EXPECT_EQ(executed, whole.cycles);
        EXPECT_EQ(context.r, whole.r);
        EXPECT_EQ(context.pc, whole.pc);
        EXPECT_EQ(context.status, whole.status);
        EXPECT_EQ(load(0x50004), 15u);
        EXPECT_EQ(load(0x50014), 5u);
    }
}

// The interpreter decodes exactly what the instruction table decodes.
TEST(InterpreterDecode, AgreesWithTheTableOnEveryOpcodeByte) {
    const std::uint32_t invalid_instruction = vyx_hw::tile_exception_number(vyx_hw::TileExceptionKind::InvalidInstruction);
    PagePool pool;
    TileMemory memory(pool);
    for (std::uint32_t opcode = 0; opcode < 256; ++opcode) {
        for (std::uint32_t low : {0u, 0x8000u, 0xA000u, 0x70u, 0x80000u, 0xFFFFFFu, 0x1u}) {
            const std::uint32_t w = opcode << 24 | low;
            Context context;
            context.pc = 0x4C010;
            context.r.fill(0x50000);
            std::uint32_t tdi = 0;
            const std::uint32_t raised = execute_debug_instruction(context, memory, tdi, w);
            if (tile_isa::decode(w) == nullptr) {
                EXPECT_EQ(raised, invalid_instruction) << std::hex << w;
            } else {
                EXPECT_NE(raised, invalid_instruction) << std::hex << w;
            }
        }
    }
}

}  // namespace
}  // namespace device_model::testing
