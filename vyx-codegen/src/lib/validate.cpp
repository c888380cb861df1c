// Validation of a tile program against the register and stack conventions
// of generated code. Stops at the first violation, in step order, depth first.
#include <fmt/format.h>

#include <algorithm>

#include "vyx_codegen/emit.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

namespace {

// The return from the exchange program call (br r10), and the boundary words
// that generated code places before that call itself.
constexpr std::uint32_t exchange_return_word = 0x43A00000;
constexpr std::uint32_t exchange_boundary_words[] = {0x40C00000, 0x41800003};
// Registers 3 to 9 carry kernel inputs and arguments.
constexpr std::size_t kernel_value_registers = 7;

std::unexpected<CodegenError> fail(std::string text) { return std::unexpected(invalid(std::move(text))); }

// repeat_count is set only for steps inside a repeat body, so any repeat patch outside a repeat is
// rejected; inside one, each patch needs exactly one value word per iteration (a repeat of count 3
// needs 3 words), a word_offset that indexes a word of the timed program, and a 4-byte-aligned
// value address.
CodegenResult validate_exchange(const ExchangeStep& e, std::optional<std::uint32_t> repeat_count) {
    VYX_RETURN_IF_ERROR(validate_exchange_program(e));
    // A setup patch needs at least one offset and exactly one value word per offset.
    if (e.setup_patch &&
        (e.setup_patch->offsets.words.empty() || e.setup_patch->offsets.words.size() != e.setup_patch->values.words.size())) {
        return fail("exchange setup patch has an invalid shape");
    }
    for (const ExchangePatch& p : e.repeat_patches) {
        if (!repeat_count || *repeat_count != p.values.words.size() || p.word_offset >= e.program.words.size() ||
            p.values.address % 4 != 0) {
            return fail("exchange patch has invalid shape or address");
        }
    }
    return {};
}

// pointer_count is the number of iterated pointers of the enclosing repeat, or empty at top level.
CodegenResult validate_compute(const ComputeStep& c, std::optional<std::size_t> pointer_count) {
    if (c.symbol.empty()) {
        return fail("compute symbol is empty");
    }
    const std::size_t values = c.input_addresses.size() + c.arguments.size();
    // At least one input is required; inputs plus arguments must fit the seven registers, so 2
    // inputs with 5 arguments pass and 2 with 6 fail.
    if (c.input_addresses.empty() || values > kernel_value_registers) {
        return fail(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported", c.symbol, values,
                                kernel_value_registers));
    }
    VYX_RETURN_IF_ERROR(validate_address(c.output_address, pointer_count));
    for (const TileAddress& input : c.input_addresses) {
        VYX_RETURN_IF_ERROR(validate_address(input, pointer_count));
    }
    return {};
}

}  // namespace

// At top level there is neither a pointer count nor a repeat count, so repeat-pointer addresses
// and repeat patches fail here.
CodegenResult validate(const TileProgram& program) { return validate_steps(program.steps, std::nullopt, std::nullopt); }

CodegenResult validate_steps(std::span<const TileStep> steps, std::optional<std::size_t> pointer_count,
                             std::optional<std::uint32_t> repeat_count) {
    for (const TileStep& step : steps) {
        if (const auto* e = std::get_if<ExchangeStep>(&step.value)) {
            VYX_RETURN_IF_ERROR(validate_exchange(*e, repeat_count));
        } else if (const auto* c = std::get_if<ComputeStep>(&step.value)) {
            VYX_RETURN_IF_ERROR(validate_compute(*c, pointer_count));
        } else {
            const auto& r = std::get<RepeatStep>(step.value);
            // A pointer count is present only while checking a repeat body, so this rejects a
            // repeat nested in another repeat.
            if (pointer_count) {
                return fail("nested finalized repeats are not yet supported");
            }
            if (r.count == 0) {
                return fail("repeat count must be nonzero");
            }
            // The body is checked with its own pointer count and iteration count; because nesting
            // is rejected above, recursion goes at most one level deep.
            VYX_RETURN_IF_ERROR(validate_steps(r.body, r.iterated_pointers.size(), r.count));
        }
    }
    return {};
}

CodegenResult validate_exchange_program(const ExchangeStep& exchange) {
    const PlacedExchangeRow& program = exchange.program;
    // Any boundary word anywhere in the program, including its last word, makes the program
    // invalid.
    const bool boundary_inside = std::ranges::any_of(program.words, [](std::uint32_t word) {
        return std::ranges::find(exchange_boundary_words, word) != std::end(exchange_boundary_words);
    });
    if (program.address % 4 != 0 || program.words.empty() || program.words.back() != exchange_return_word ||
        boundary_inside) {
        return fail("exchange phase has an invalid boundary or timed program");
    }
    // A participating tile needs at least one word before the return; a program that is only the
    // return word must be inactive.
    if (exchange.active != (program.words.size() >= 2)) {
        return fail("exchange participation does not match timed program");
    }
    return {};
}

CodegenResult validate_address(const TileAddress& address, std::optional<std::size_t> pointer_count) {
    // Fixed addresses always pass; a pointer index must be below the count, so with 2 iterated
    // pointers only indices 0 and 1 are accepted.
    if (const auto* pointer = std::get_if<TileAddress::RepeatPointer>(&address.value)) {
        if (!pointer_count || pointer->index >= *pointer_count) {
            return fail("compute address refers to an unavailable repeat pointer");
        }
    }
    return {};
}

}  // namespace vyx_codegen
