// Program validation: each rule, and that the first violation in step order wins.
#include "test_support.hpp"

namespace vyx_codegen {
namespace {

using test::invalid_error;

// Every exchange program in these cases ends with this word; the cases place other words before or
// after it.
constexpr std::uint32_t ret = 0x43A00000;

// Builds a compute step whose register need is inputs + arguments; the symbol defaults to a
// nonempty name, so a case can vary just the counts.
ComputeStep compute(std::size_t inputs, std::size_t arguments, std::string symbol = "kernel") {
    ComputeStep c;
    c.symbol = std::move(symbol);
    c.output_address = TileAddress::absolute(0x60000);
    c.input_addresses.assign(inputs, TileAddress::absolute(0x61000));
    c.arguments.assign(arguments, 0xFFFFFFFF);
    return c;
}

ExchangeStep exchange(bool active, std::vector<std::uint32_t> words, std::uint32_t address = 0x5D000) {
    ExchangeStep e;
    e.active = active;
    e.program = {address, std::move(words)};
    return e;
}

// Every pointer gets the same values, so only the pointer count decides which repeat_pointer
// indexes the body can use.
RepeatStep repeat(std::uint32_t count, std::size_t pointers, std::vector<TileStep> body) {
    return RepeatStep{count, std::vector<RepeatPointer>(pointers, RepeatPointer{0x60000, 4}), std::move(body), {}};
}

// Callers write double braces: the inner pair builds a TileStep from a step, and the outer pair
// builds the step list.
CodegenResult check(std::vector<TileStep> steps) { return validate(TileProgram{0, std::move(steps)}); }

void expect_invalid(const CodegenResult& result, const std::string& text) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), invalid_error(text));
}

TEST(Validate, ComputeOperandCount) {
    EXPECT_TRUE(check({{compute(1, 0)}}).has_value());
    EXPECT_TRUE(check({{compute(4, 3)}}).has_value());
    // Four inputs and four arguments make 8, one past the 7 allowed, while 4 + 3 = 7 passes on the
    // line above.
    expect_invalid(check({{compute(4, 4)}}), "kernel kernel needs 8 input/argument registers; 1..=7 are supported");
    const auto none = check({{compute(0, 0, "vyx_stack_static_stallmark")}});
    expect_invalid(none, "kernel vyx_stack_static_stallmark needs 0 input/argument registers; 1..=7 are supported");
    EXPECT_EQ(none.error().message(),
              "invalid tile program: kernel vyx_stack_static_stallmark needs 0 input/argument registers; 1..=7 are "
              "supported");
    // Two arguments are within 1..=7, so the empty symbol is the only fault in this case.
    expect_invalid(check({{compute(0, 2, "")}}), "compute symbol is empty");
}

TEST(Validate, RepeatPointerAddresses) {
    ComputeStep c = compute(1, 0);
    // Pointer index 1 fails with no enclosing repeat. Inside a repeat with two pointers, indexes 0
    // and 1 exist, so the step passes there, but index 2 on the output fails.
    c.input_addresses[0] = TileAddress::repeat_pointer(1, 8);
    expect_invalid(check({{c}}), "compute address refers to an unavailable repeat pointer");
    EXPECT_TRUE(check({{repeat(2, 2, {{c}})}}).has_value());
    c.output_address = TileAddress::repeat_pointer(2, 0);
    expect_invalid(check({{repeat(2, 2, {{c}})}}), "compute address refers to an unavailable repeat pointer");
}

TEST(Validate, Repeats) {
    // A repeat inside a repeat is rejected even with count 1. A count of 0 fails on its own, and
    // an empty body with count 1 passes.
    expect_invalid(check({{repeat(1, 0, {{repeat(1, 0, {})}})}}), "nested finalized repeats are not yet supported");
    expect_invalid(check({{repeat(0, 0, {})}}), "repeat count must be nonzero");
    EXPECT_TRUE(check({{repeat(1, 0, {})}}).has_value());
}

TEST(Validate, ExchangeProgramBoundaryAndParticipation) {
    // An inactive step may hold only the closing ret word, while an active one needs words before
    // it; either mismatch gives the participation error.
    EXPECT_TRUE(check({{exchange(false, {ret})}}).has_value());
    EXPECT_TRUE(check({{exchange(true, {0x12345678, ret})}}).has_value());
    expect_invalid(check({{exchange(true, {ret})}}), "exchange participation does not match timed program");
    expect_invalid(check({{exchange(false, {0x1, ret})}}), "exchange participation does not match timed program");

    const std::string boundary = "exchange phase has an invalid boundary or timed program";
    // Each case breaks one thing: an address that is not a multiple of four, an empty program, a
    // word after ret, or one of two specific first words.
    expect_invalid(check({{exchange(false, {ret}, 0x4C002)}}), boundary);
    expect_invalid(check({{exchange(false, {})}}), boundary);
    expect_invalid(check({{exchange(true, {ret, 0x1})}}), boundary);
    expect_invalid(check({{exchange(true, {0x40C00000, ret})}}), boundary);
    expect_invalid(check({{exchange(true, {0x41800003, ret})}}), boundary);
}

TEST(Validate, SetupPatchShape) {
    ExchangeStep e = exchange(true, {0x1, ret});
    // The setup patch's two word lists pass at equal length 2, but shortening one list to length
    // 1, or making both empty, is rejected.
    e.setup_patch = ExchangeSetupPatch{{0x5B000, {0, 1}}, {0x5C000, {7, 8}}};
    EXPECT_TRUE(check({{e}}).has_value());
    e.setup_patch->values.words.pop_back();
    expect_invalid(check({{e}}), "exchange setup patch has an invalid shape");
    e.setup_patch = ExchangeSetupPatch{{0x5B000, {}}, {0x5C000, {}}};
    expect_invalid(check({{e}}), "exchange setup patch has an invalid shape");
}

TEST(Validate, RepeatPatchShape) {
    const std::string text = "exchange patch has invalid shape or address";
    ExchangeStep e = exchange(true, {0x1, ret});
    // A patch at word offset 1 with three values passes inside a repeat of count 3. The same patch
    // fails outside any repeat, in a repeat of 2, at offset 2 (past the two-word program), or at
    // address 0x5A002, which is not a multiple of four.
    e.repeat_patches = {{1, {0x5A000, {10, 20, 30}}}};
    EXPECT_TRUE(check({{repeat(3, 0, {{e}})}}).has_value());
    // Outside a repeat the patch fails here, before emission could see it.
    expect_invalid(check({{e}}), text);
    expect_invalid(check({{repeat(2, 0, {{e}})}}), text);
    e.repeat_patches[0].word_offset = 2;
    expect_invalid(check({{repeat(3, 0, {{e}})}}), text);
    e.repeat_patches[0].word_offset = 1;
    e.repeat_patches[0].values.address = 0x5A002;
    expect_invalid(check({{repeat(3, 0, {{e}})}}), text);
}

TEST(Validate, FirstViolationInStepOrderDepthFirst) {
    // The compute error inside the first repeat is reported before the zero count of the second
    // repeat, so a repeat's body is checked before later steps.
    expect_invalid(check({{repeat(1, 0, {{compute(0, 0)}})}, {repeat(0, 0, {})}}),
                   "kernel kernel needs 0 input/argument registers; 1..=7 are supported");
    // Here the repeat's own zero count wins over the invalid compute in its body, so a repeat is
    // checked before its body.
    expect_invalid(check({{repeat(0, 0, {{compute(0, 0)}})}}), "repeat count must be nonzero");
}

}  // namespace
}  // namespace vyx_codegen
