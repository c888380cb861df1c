// The interpreter: each instruction form's semantics and each exception,
// run on one context over one tile memory.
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
        std::uint64_t executed = 0;
        while (context.state == CONTEXT_RUNNING) {
            executed += run_context(context, memory, tdi_data, budget).executed;
        }
        EXPECT_EQ(context.r[2], 18u);
        EXPECT_EQ(exception(), 2u);
        EXPECT_EQ(context.pc, boundary + 20);
        EXPECT_EQ(executed, 3 * 8 + 1u);
        EXPECT_EQ(context.cycles, executed);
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
