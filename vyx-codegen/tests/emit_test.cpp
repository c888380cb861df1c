// Program emission: the exact code of reference programs, the loop and frame
// shapes, halfword copy runs, exchange steps and rows, and emission errors.
#include "test_support.hpp"

namespace vyx_codegen {
namespace {

using test::invalid_error;
using test::schedule_error;
using test::words_of;

// Ends each row built by exchange(). An active row has 0x1 ahead of it, so active and inactive
// rows at one address differ.
constexpr std::uint32_t ret = 0x43A00000;

// stallmark and patch_word share 0x4C300, and only the names matter for lookup. Tests that need a
// symbol absent copy this map and erase it.
const SymbolMap runtime = {
    {"vyx_stack_static_stallmark", 0x4C300},  {"vyx_stack_static_complete", 0x4C400},
    {"vyx_stack_static_worker_barrier", 0x4C500}, {"vyx_stack_static_copy_u16", 0x4C600},
    {"vyx_stack_static_repeat_call", 0x4C140}, {"vyx_stack_static_sample_cycle", 0x4C200},
    {"vyx_stack_static_patch_word", 0x4C300},  {"vyx_stack_static_patch_row", 0x4C340},
    {"kernel", 0x4C700},
};

// Reads and writes 0x4C000 and passes no arguments. Its five-word program is the base the other
// expected outputs grow from.
ComputeStep probe_step() {
    ComputeStep c;
    c.symbol = "vyx_stack_static_stallmark";
    c.output_address = TileAddress::absolute(0x4C000);
    c.input_addresses = {TileAddress::absolute(0x4C000)};
    return c;
}

// One absolute input, an absolute output and the single argument 1 form exactly the shape
// absolute_u16_copy accepts, which lets consecutive copies merge. Changing any part turns the step
// into an ordinary call.
ComputeStep copy(std::uint32_t source, std::uint32_t destination, StepProfile profile = {}) {
    ComputeStep c;
    c.symbol = "vyx_stack_static_copy_u16";
    c.output_address = TileAddress::absolute(destination);
    c.input_addresses = {TileAddress::absolute(source)};
    c.arguments = {1};
    c.profile = profile;
    return c;
}

// Both forms default to 0x5D000, so two exchanges in one program share a row address and must
// carry equal rows.
ExchangeStep exchange(bool active, std::uint32_t address = 0x5D000) {
    ExchangeStep e;
    e.active = active;
    e.incoming_base = 0x70000;
    e.program = active ? PlacedExchangeRow{address, {0x1, ret}} : PlacedExchangeRow{address, {ret}};
    return e;
}

// Always tile 0 with an empty host program, so only the steps, options and symbols vary.
std::expected<GeneratedProgram, CodegenError> emit_steps(std::vector<TileStep> steps, CodegenOptions options = {},
                                                         const SymbolMap& symbols = runtime) {
    return emit(TileProgram{0, std::move(steps)}, symbols, HostProgram{}, options);
}

// Records a failure with its message instead of aborting, then returns no words so the word
// comparison fails visibly too.
std::vector<std::uint32_t> code_of(const std::expected<GeneratedProgram, CodegenError>& generated) {
    EXPECT_TRUE(generated.has_value()) << generated.error().message();
    return generated ? words_of(generated->bytes) : std::vector<std::uint32_t>{};
}

TEST(Emit, ProbeProgram) {
    const auto generated = emit_steps({{probe_step()}});
    // Five words, so the byte size checked below is 5 × 4 = 20.
    EXPECT_WORDS(code_of(generated), 0x1924C000, 0x1934C000, 0x18A130C0, 0x1904C400, 0x43000000);
    ASSERT_TRUE(generated.has_value());
    EXPECT_TRUE(generated->exchange_rows.empty());
    // Instruction words are stored little-endian.
    EXPECT_EQ(generated->bytes.size(), 20u);
    // The first word 0x1924C000 stored low byte first gives the bytes 00, C0, 24, 19.
    EXPECT_EQ(generated->bytes[0], 0x00);
    EXPECT_EQ(generated->bytes[1], 0xC0);
    EXPECT_EQ(generated->bytes[2], 0x24);
    EXPECT_EQ(generated->bytes[3], 0x19);
}

TEST(Emit, ProbeProgramInvokedTwice) {
    CodegenOptions options;
    options.code_address = 0x4D000;
    options.invocations = 2;
    // The loop starts after three set-up words: 0x4D000 + 3 × 4 = 0x4D00C. The exit target 0x4D030
    // = 0x4D000 + 12 × 4 is the frame release word, the thirteenth word.
    EXPECT_WORDS(code_of(emit_steps({{probe_step()}}, options)),
                 0x22BBFFF8, 0x19000002, 0x4FB0F000,  // frame set-up
                 0x1924C000, 0x1934C000, 0x18A130C0,  // the step, at loop start 0x4D00C
                 0x01B0F000, 0x2200FFFF, 0x4FB0F000,  // decrement
                 0x1301340C,                          // exit branch to 0x4D030
                 0x1904D00C, 0x43000000,              // jump back
                 0x22BB0008,                          // frame release
                 0x1904C400, 0x43000000);
}

TEST(Emit, HostPhasesAndProfilesFrameTheSteps) {
    HostProgram host;
    host.initialize = {{0x1, false, std::nullopt}};
    host.inputs = {{0x2, false, std::nullopt}};
    host.outputs = {{0x3, false, std::nullopt}};
    CodegenOptions options;
    options.code_address = 0x4D000;
    options.invocations = 2;
    options.initial_profile_address = 0x4C800;
    options.final_profile_address = 0x4C900;
    // initialize runs once ahead of the frame, while inputs, samples and outputs repeat on each
    // invocation. The loop start 0x4D018 = 0x4D000 + (3 + 3) × 4.
    EXPECT_WORDS(code_of(emit(TileProgram{0, {{probe_step()}}}, runtime, host, options)),
                 0x19200001, 0x19300001, 0x18913050,  // initialize
                 0x22BBFFF8, 0x19000002, 0x4FB0F000,  // frame set-up
                 0x19200001, 0x19300002, 0x18913050,  // inputs, at loop start 0x4D018
                 0x1924C800, 0x18A13080,              // initial sample
                 0x1924C000, 0x1934C000, 0x18A130C0,  // the step
                 0x1924C900, 0x18A13080,              // final sample
                 0x19200001, 0x19300003, 0x18913050,  // outputs
                 0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13013419, 0x1904D018, 0x43000000, 0x22BB0008,  //
                 0x1904C400, 0x43000000);
}

TEST(Emit, InvocationCountZeroFailsBeforeValidation) {
    CodegenOptions options;
    options.invocations = 0;
    // The repeat has count zero, yet the invocation error is the one reported, so the option check
    // precedes program validation.
    const auto result = emit_steps({{RepeatStep{}}}, options);
    EXPECT_EQ(result.error(), invalid_error("invocation count must be nonzero"));
    EXPECT_EQ(result.error().message(), "invalid tile program: invocation count must be nonzero");
}

TEST(Emit, ValidationErrorsComeFirst) {
    EXPECT_EQ(emit_steps({{RepeatStep{}}}, {}, SymbolMap{}).error(), invalid_error("repeat count must be nonzero"));
    // With no symbols at all, the error names the completion routine rather than the step's own
    // symbol.
    EXPECT_EQ(emit_steps({{probe_step()}}, {}, SymbolMap{}).error(),
              invalid_error("missing runtime symbol vyx_stack_static_complete"));
}

TEST(Emit, MissingKernelNamesTileAndSymbol) {
    ComputeStep c = probe_step();
    c.symbol = "absent_kernel";
    const auto result = emit(TileProgram{7, {{c}}}, runtime, HostProgram{}, CodegenOptions{});
    // The message carries the TileProgram's index, 7, along with the absent name.
    EXPECT_EQ(result.error(), invalid_error("tile 7 references missing kernel symbol absent_kernel"));
}

TEST(Emit, ComputeArgumentsFollowTheInputs) {
    ComputeStep c = probe_step();
    c.symbol = "kernel";
    c.input_addresses.push_back(TileAddress::absolute(0x61000));
    c.arguments = {5, 0x12345678};
    // Arguments are loaded after the inputs. The argument 5 takes one word and 0x12345678 takes
    // three.
    EXPECT_WORDS(code_of(emit_steps({{c}})), 0x1924C000, 0x1934C000, 0x19461000, 0x19500005,  //
                 0x19612345, 0x4266A00C, 0x22660678,                                          //
                 0x18A131C0, 0x1904C400, 0x43000000);
}

TEST(Emit, TargetsAtOrAboveTwoMebibytesFailToEncode) {
    SymbolMap symbols = runtime;
    symbols["vyx_stack_static_stallmark"] = 0x200000;
    // 2 MiB is 0x200000. A call target there fails to encode as the call operand.
    EXPECT_EQ(emit_steps({{probe_step()}}, {}, symbols).error(), schedule_error("call operand"));
    CodegenOptions options;
    options.code_address = 0x200000;
    options.invocations = 2;
    // A code address there fails on the loop's brz, which only a program with more than one
    // invocation emits.
    EXPECT_EQ(emit_steps({{probe_step()}}, options).error(), schedule_error("brz operand"));
    options.code_address = 0xFFFFFFFC;
    // At 0xFFFFFFFC the code cannot fit below the end of the address space, so this fails before
    // encoding.
    EXPECT_EQ(emit_steps({{probe_step()}}, options).error(), invalid_error("generated code address overflow"));
}

TEST(Emit, RepeatLoopsOverItsBodyAndAdvancesPointers) {
    ComputeStep c = probe_step();
    c.symbol = "kernel";
    c.output_address = TileAddress::repeat_pointer(0, 4);
    c.input_addresses = {TileAddress::absolute(0x61000)};
    CodegenOptions options;
    options.code_address = 0x4D000;
    // The frame holds the counter plus one pointer, so the body starts at 0x4D000 + 5 × 4 =
    // 0x4D014. The exit 0x4D048 = 0x4D000 + 18 × 4 lands on the frame release word.
    EXPECT_WORDS(code_of(emit_steps({{RepeatStep{3, {{0x60000, 0x10}}, {{c}}, {}}}}, options)),
                 0x22BBFFF8, 0x19000003, 0x4FB0F000, 0x19060000, 0x4FB0F001,  // frame: counter, pointer 0
                 0x01B2F001, 0x22220004, 0x19361000, 0x18A131C0,              // body at 0x4D014
                 0x01B0F001, 0x22000010, 0x4FB0F001,                          // advance pointer 0
                 0x01B0F000, 0x2200FFFF, 0x4FB0F000,                          // decrement
                 0x13013412, 0x1904D014, 0x43000000,                          // exit to 0x4D048, loop back
                 0x22BB0008,                                                  // frame release
                 0x1904C400, 0x43000000);
}

TEST(Emit, RepeatFrameHoldsCounterAndPointersRoundedToEightBytes) {
    struct Case {
        std::size_t pointers;
        std::uint32_t allocate;
        std::uint32_t release;
    };
    // The frame is 4 bytes of counter plus 4 per pointer, rounded up to 8. Zero or one pointer
    // gives 8 bytes, and two give 12, which rounds to 16.
    const Case cases[] = {{0, 0x22BBFFF8, 0x22BB0008}, {1, 0x22BBFFF8, 0x22BB0008}, {2, 0x22BBFFF0, 0x22BB0010}};
    for (const Case& c : cases) {
        const RepeatStep r{1, std::vector<RepeatPointer>(c.pointers, RepeatPointer{0x60000, 4}), {}, {}};
        const auto words = code_of(emit_steps({{r}}));
        ASSERT_GE(words.size(), 3u);
        EXPECT_EQ(words.front(), c.allocate) << c.pointers;
        // The release sits third from the end because two words always follow it.
        EXPECT_EQ(words[words.size() - 3], c.release) << c.pointers;
    }
}

TEST(Emit, RepeatPointerSlotsEndAtTheWordOffsetLimit) {
    // 4095 pointer slots still encode, while 4096 push a store offset out of range, so the
    // boundary lies exactly between them.
    const RepeatStep fits{1, std::vector<RepeatPointer>(4095, RepeatPointer{0x60000, 4}), {}, {}};
    EXPECT_TRUE(emit_steps({{fits}}).has_value());
    const RepeatStep too_many{1, std::vector<RepeatPointer>(4096, RepeatPointer{0x60000, 4}), {}, {}};
    EXPECT_EQ(emit_steps({{too_many}}).error(), schedule_error("st32 operand"));
}

TEST(Emit, ConsecutiveHalfwordCopiesShareOneCall) {
    // Three consecutive copies become one call with count 3, followed inline by their source and
    // destination pairs in step order.
    EXPECT_WORDS(code_of(emit_steps({{copy(0x100, 0x200)}, {copy(0x104, 0x204)}, {copy(0x108, 0x208)}})),
                 0x19400003, 0x18A13180, 0x100, 0x200, 0x104, 0x204, 0x108, 0x208,  //
                 0x1904C400, 0x43000000);
}

// A sample splits a run: a before-sample starts a new run at its step, and an after-sample closes
// the run containing its step.
TEST(Emit, SamplesSplitHalfwordCopyRuns) {
    // A before-sample on the second copy starts a new run.
    EXPECT_WORDS(code_of(emit_steps({{copy(0x100, 0x200)}, {copy(0x104, 0x204, {0x4C900, std::nullopt})},
                                     {copy(0x108, 0x208)}})),
                 0x19400001, 0x18A13180, 0x100, 0x200,              //
                 0x1924C900, 0x18A13080,                            //
                 0x19400002, 0x18A13180, 0x104, 0x204, 0x108, 0x208,  //
                 0x1904C400, 0x43000000);
    // An after-sample on the first copy ends its run after the table.
    EXPECT_WORDS(code_of(emit_steps({{copy(0x100, 0x200, {0x4C800, 0x4C900})}, {copy(0x104, 0x204)}})),
                 0x1924C800, 0x18A13080, 0x19400001, 0x18A13180, 0x100, 0x200, 0x1924C900, 0x18A13080,  //
                 0x19400001, 0x18A13180, 0x104, 0x204,                                                  //
                 0x1904C400, 0x43000000);
}

TEST(Emit, CopyThatIsNotAnAbsoluteHalfwordCopyIsAnOrdinaryCall) {
    ComputeStep wide = copy(0x100, 0x200);
    wide.arguments = {2};
    // The argument 2 makes the wide step an ordinary call, so the one-copy run before it is
    // emitted first.
    EXPECT_WORDS(code_of(emit_steps({{copy(0x104, 0x204)}, {wide}})), 0x19400001, 0x18A13180, 0x104, 0x204,  //
                 0x19200200, 0x19300100, 0x19400002, 0x18A13180,                                           //
                 0x1904C400, 0x43000000);
}

TEST(Emit, ActiveExchangeWaitsAtTheBarrier) {
    const auto generated = emit_steps({{exchange(true)}});
    // The barrier is called only for an active exchange, and the row is returned separately for
    // the image instead of being placed inline.
    EXPECT_WORDS(code_of(generated), 0x19870000, 0x438080A4, 0x43F080A7,  // incoming base, delta
                 0x18713140, 0x19800001, 0x438080A6,                      // barrier, enable
                 0x41800003, 0x18A17400,                                  // boundary, call program
                 0x1904C400, 0x43000000);
    ASSERT_TRUE(generated.has_value());
    EXPECT_EQ(generated->exchange_rows, (std::vector<PlacedExchangeRow>{{0x5D000, {0x1, ret}}}));
}

TEST(Emit, InactiveExchangeNeedsNoBarrier) {
    SymbolMap symbols = runtime;
    symbols.erase("vyx_stack_static_worker_barrier");
    EXPECT_WORDS(code_of(emit_steps({{exchange(false)}}, {}, symbols)), 0x19870000, 0x438080A4, 0x43F080A7,
                 0x40C00000, 0x41800001, 0x18A17400, 0x1904C400, 0x43000000);
    // An active exchange anywhere, even inside a repeat, needs it.
    EXPECT_EQ(emit_steps({{RepeatStep{1, {}, {{exchange(true)}}, {}}}}, {}, symbols).error(),
              invalid_error("missing runtime symbol vyx_stack_static_worker_barrier"));
}

TEST(Emit, ExchangePatchesAndTheirRows) {
    ExchangeStep e = exchange(true);
    e.setup_patch = ExchangeSetupPatch{{0x5B000, {0}}, {0x5C000, {7}}};
    // The repeat patch is applied with the repeat counter, and the setup patch is applied once
    // before the loop.
    e.repeat_patches = {{1, {0x5A000, {10, 20}}}};
    const auto generated = emit_steps({{RepeatStep{2, {}, {{e}}, {}}}});
    const auto words = code_of(generated);
    // Frame, setup patch call, word patch call with the repeat counter, then the exchange.
    const std::vector<std::uint32_t> head = {0x22BBFFF8, 0x19000002, 0x4FB0F000,                        //
                                             0x1925D000, 0x1935B000, 0x1945C000, 0x19500001, 0x189130D0,  //
                                             0x1925D004, 0x1935A000, 0x01B4F000, 0x19500002, 0x189130C0,  //
                                             0x19870000};
    ASSERT_GE(words.size(), head.size());
    EXPECT_EQ(test::hex({words.begin(), words.begin() + static_cast<std::ptrdiff_t>(head.size())}), test::hex(head));
    ASSERT_TRUE(generated.has_value());
    // Rows come back sorted by address: the repeat patch row, the two setup rows, then the program
    // row.
    EXPECT_EQ(generated->exchange_rows, (std::vector<PlacedExchangeRow>{
                                            {0x5A000, {10, 20}}, {0x5B000, {0}}, {0x5C000, {7}}, {0x5D000, {0x1, ret}}}));
}

TEST(Emit, ExchangeRowsMergeByAddress) {
    const auto same = emit_steps({{exchange(true)}, {exchange(true)}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->exchange_rows, (std::vector<PlacedExchangeRow>{{0x5D000, {0x1, ret}}}));

    ExchangeStep other = exchange(true);
    other.program.words = {0x2, ret};
    // Identical rows at one address merge into one entry, while differing rows at one address are
    // an error.
    EXPECT_EQ(emit_steps({{exchange(true)}, {other}}).error(),
              invalid_error("different exchange rows share an address"));
}

TEST(Emit, ClassifiesSteps) {
    EXPECT_TRUE(active_exchange({exchange(true)}));
    EXPECT_FALSE(active_exchange({exchange(false)}));
    EXPECT_FALSE(active_exchange({probe_step()}));
    // active_exchange searches repeat bodies, and step_compute_profile answers only for compute
    // steps.
    EXPECT_TRUE(active_exchange({RepeatStep{1, {}, {{probe_step()}, {exchange(true)}}, {}}}));
    EXPECT_FALSE(active_exchange({RepeatStep{1, {}, {{exchange(false)}}, {}}}));

    ComputeStep sampled = probe_step();
    sampled.profile.after = 0x4C900;
    EXPECT_EQ(step_compute_profile({sampled}), sampled.profile);
    EXPECT_EQ(step_compute_profile({exchange(true)}), std::nullopt);

    // Only absolute addresses with a single input qualify, so a repeat pointer or a second input
    // returns nullopt.
    EXPECT_EQ(absolute_u16_copy(copy(0x100, 0x200)), (std::pair<std::uint32_t, std::uint32_t>{0x100, 0x200}));
    ComputeStep pointer_copy = copy(0x100, 0x200);
    pointer_copy.output_address = TileAddress::repeat_pointer(0, 0);
    EXPECT_EQ(absolute_u16_copy(pointer_copy), std::nullopt);
    ComputeStep two_inputs = copy(0x100, 0x200);
    two_inputs.input_addresses.push_back(TileAddress::absolute(0x300));
    EXPECT_EQ(absolute_u16_copy(two_inputs), std::nullopt);
}

}  // namespace
}  // namespace vyx_codegen
