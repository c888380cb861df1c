// Program emission: one pass over the tile program that appends to a single
// TileCode. Loops (invocations, repeats) count down a counter kept in a stack
// frame and leave through a forward brz whose placeholder word is patched
// once the loop's end address is known. Exchange rows are collected as
// references during the pass and copied once, when they are merged.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "try.hpp"
#include "vyx_codegen/emit.hpp"
#include "vyx_exchange/encode.hpp"
#include "vyx_support/bytes.hpp"

namespace vyx_codegen {

namespace {

constexpr std::string_view copy_u16_symbol = "vyx_stack_static_copy_u16";
constexpr std::uint32_t slot_limit = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t register_limit = 255;
// Exchange boundary words placed before the exchange program call.
constexpr std::uint32_t exchange_start_active = 0x41800003;
constexpr std::uint32_t exchange_sync_inactive = 0x40C00000;
constexpr std::uint32_t exchange_start_inactive = 0x41800001;
// Special registers set around an exchange.
constexpr std::uint8_t special_incoming_base = 0xA4;
constexpr std::uint8_t special_exchange_enable = 0xA6;
constexpr std::uint8_t special_exchange_delta = 0xA7;

std::unexpected<CodegenError> fail(std::string text) { return std::unexpected(invalid(std::move(text))); }

// Overwrites a brz placeholder with a branch to target.
CodegenResult patch_brz(TileCode& code, std::size_t index, std::uint8_t reg, std::uint32_t target) {
    const auto word = vyx_exchange::encode_brz_m_immediate(reg, target);
    if (!word) {
        return std::unexpected(CodegenError(word.error()));
    }
    code.words[index] = *word;
    return {};
}

// The state one emission shares between its steps.
struct Emitter {
    TileCode& code;
    const SymbolMap& symbols;
    std::uint16_t tile;
    std::optional<std::uint32_t> worker_barrier;
    std::uint32_t code_address;
    std::vector<const PlacedExchangeRow*>& rows;

    CodegenResult sample(std::optional<std::uint32_t> address) {
        return address ? emit_cycle_sample(code, symbols, *address) : CodegenResult{};
    }

    CodegenResult emit_steps(std::span<const TileStep> steps, std::optional<std::size_t> pointer_count,
                             std::optional<std::uint32_t> repeat_count) {
        std::size_t i = 0;
        while (i < steps.size()) {
            const TileStep& step = steps[i];
            if (const auto* c = std::get_if<ComputeStep>(&step.value);
                c && c->symbol == copy_u16_symbol && absolute_u16_copy(*c)) {
                const auto end = emit_copy_run(steps, i);
                if (!end) {
                    return std::unexpected(end.error());
                }
                i = *end;
                continue;
            }
            if (const auto* e = std::get_if<ExchangeStep>(&step.value)) {
                VYX_CODEGEN_TRY(emit_exchange(*e, repeat_count));
            } else if (const auto* c = std::get_if<ComputeStep>(&step.value)) {
                VYX_CODEGEN_TRY(sample(c->profile.before));
                VYX_CODEGEN_TRY(emit_compute(*c, pointer_count));
                VYX_CODEGEN_TRY(sample(c->profile.after));
            } else {
                const auto& r = std::get<RepeatStep>(step.value);
                VYX_CODEGEN_TRY(sample(r.profile.before));
                VYX_CODEGEN_TRY(emit_repeat(r));
                VYX_CODEGEN_TRY(sample(r.profile.after));
            }
            ++i;
        }
        return {};
    }

    // Joins the absolute halfword copies from steps[first] on into one call
    // followed by its inline table, as long as no sample falls between them.
    // Returns the index after the run.
    std::expected<std::size_t, CodegenError> emit_copy_run(std::span<const TileStep> steps, std::size_t first) {
        const auto& head = std::get<ComputeStep>(steps[first].value);
        VYX_CODEGEN_TRY(sample(head.profile.before));
        std::size_t end = first + 1;
        while (end < steps.size()) {
            if (const auto profile = step_compute_profile(steps[end - 1]); profile && profile->after) {
                break;
            }
            const auto* next = std::get_if<ComputeStep>(&steps[end].value);
            if (!next || next->symbol != copy_u16_symbol || next->profile.before || !absolute_u16_copy(*next)) {
                break;
            }
            ++end;
            if (next->profile.after) {
                break;
            }
        }
        const std::size_t copies = end - first;
        if (!std::in_range<std::uint32_t>(copies)) {
            return fail("halfword copy table is too large");
        }
        VYX_CODEGEN_TRY(code.setzi(4, static_cast<std::uint32_t>(copies)));
        const auto routine = symbol(symbols, copy_u16_symbol);
        if (!routine) {
            return std::unexpected(routine.error());
        }
        VYX_CODEGEN_TRY(code.call(*routine, 10));
        // The table follows the call inline; the routine returns past it.
        for (std::size_t k = first; k < end; ++k) {
            const auto [source, destination] = *absolute_u16_copy(std::get<ComputeStep>(steps[k].value));
            code.instruction(source);
            code.instruction(destination);
        }
        VYX_CODEGEN_TRY(sample(std::get<ComputeStep>(steps[end - 1].value).profile.after));
        return end;
    }

    CodegenResult emit_exchange(const ExchangeStep& e, std::optional<std::uint32_t> repeat_count) {
        VYX_CODEGEN_TRY(sample(e.profile.before));
        if (e.setup_patch) {
            VYX_CODEGEN_TRY(emit_exchange_setup_patch(code, e, *e.setup_patch, symbols));
        }
        if (!e.repeat_patches.empty()) {
            if (!repeat_count) {
                return fail("exchange patches outside repeat");
            }
            VYX_CODEGEN_TRY(emit_exchange_patches(code, e, *repeat_count, symbols));
        }
        VYX_CODEGEN_TRY(code.setzi(8, e.incoming_base));
        VYX_CODEGEN_TRY(code.put_special(special_incoming_base, 8));
        VYX_CODEGEN_TRY(code.put_special(special_exchange_delta, 15));
        if (e.active) {
            // Looked up by emit whenever the program has an active exchange.
            if (!worker_barrier) {
                return std::unexpected(symbol(symbols, "vyx_stack_static_worker_barrier").error());
            }
            VYX_CODEGEN_TRY(code.call(*worker_barrier, 7));
            VYX_CODEGEN_TRY(code.setzi(8, 1));
            VYX_CODEGEN_TRY(code.put_special(special_exchange_enable, 8));
            code.instruction(exchange_start_active);
        } else {
            code.instruction(exchange_sync_inactive);
            code.instruction(exchange_start_inactive);
        }
        VYX_CODEGEN_TRY(code.call(e.program.address, 10));
        VYX_CODEGEN_TRY(sample(e.profile.after));
        rows.push_back(&e.program);
        if (e.setup_patch) {
            rows.push_back(&e.setup_patch->offsets);
            rows.push_back(&e.setup_patch->values);
        }
        for (const ExchangePatch& patch : e.repeat_patches) {
            rows.push_back(&patch.values);
        }
        return {};
    }

    CodegenResult emit_compute(const ComputeStep& c, std::optional<std::size_t> pointer_count) {
        const std::size_t inputs = c.input_addresses.size();
        if (inputs > register_limit) {
            return fail("kernel input count exceeds u8");
        }
        const std::size_t argument_base = 3 + inputs;
        if (argument_base > register_limit) {
            return fail("kernel input register overflow");
        }
        VYX_CODEGEN_TRY(emit_address(2, c.output_address, pointer_count));
        for (std::size_t k = 0; k < inputs; ++k) {
            VYX_CODEGEN_TRY(emit_address(static_cast<std::uint8_t>(3 + k), c.input_addresses[k], pointer_count));
        }
        for (std::size_t k = 0; k < c.arguments.size(); ++k) {
            // Also keeps the register number from wrapping around u8.
            if (k > register_limit || argument_base + k > register_limit) {
                return fail("kernel argument count exceeds u8");
            }
            VYX_CODEGEN_TRY(code.setzi(static_cast<std::uint8_t>(argument_base + k), c.arguments[k]));
        }
        const auto kernel = symbols.find(c.symbol);
        if (kernel == symbols.end()) {
            return fail(fmt::format("tile {} references missing kernel symbol {}", tile, c.symbol));
        }
        return code.call(kernel->second, 10);
    }

    CodegenResult emit_address(std::uint8_t reg, const TileAddress& address, std::optional<std::size_t> pointer_count) {
        if (const auto* absolute = std::get_if<TileAddress::Absolute>(&address.value)) {
            return code.setzi(reg, absolute->address);
        }
        const auto& pointer = std::get<TileAddress::RepeatPointer>(address.value);
        if (!pointer_count) {
            return fail("repeat pointer used outside repeat body");
        }
        if (pointer.index >= *pointer_count) {
            return fail("repeat pointer index is out of range");
        }
        const std::uint32_t slot = std::uint32_t{pointer.index} + 1;
        if (slot > slot_limit) {
            return fail("too many repeat pointers");
        }
        VYX_CODEGEN_TRY(code.ld32(reg, 11, 15, static_cast<std::uint16_t>(slot)));
        return code.add_unsigned(reg, pointer.offset);
    }

    CodegenResult emit_repeat(const RepeatStep& r) {
        const std::size_t n = r.iterated_pointers.size();
        if (n == std::numeric_limits<std::size_t>::max()) {
            return fail("repeat frame size overflow");
        }
        // Word 0 counts the iterations down; word k holds pointer k - 1.
        const std::size_t frame_words = n + 1;
        constexpr std::size_t i32_max = std::numeric_limits<std::int32_t>::max();
        if (frame_words > i32_max / 4) {
            return fail("repeat frame is too large");
        }
        const std::size_t frame_bytes = (frame_words * 4 + 7) / 8 * 8;
        if (frame_bytes > i32_max) {
            return fail("repeat frame is too large");
        }
        const auto frame = static_cast<std::int32_t>(frame_bytes);

        VYX_CODEGEN_TRY(code.add_immediate(11, 11, -frame));
        VYX_CODEGEN_TRY(code.setzi(0, r.count));
        VYX_CODEGEN_TRY(code.st32(0, 11, 15, 0));
        for (std::size_t k = 0; k < n; ++k) {
            VYX_CODEGEN_TRY(code.setzi(0, r.iterated_pointers[k].initial_address));
            if (k + 1 > slot_limit) {
                return fail("too many repeat pointers");
            }
            VYX_CODEGEN_TRY(code.st32(0, 11, 15, static_cast<std::uint16_t>(k + 1)));
        }
        const auto loop_start = code.address(code_address);
        if (!loop_start) {
            return std::unexpected(loop_start.error());
        }

        VYX_CODEGEN_TRY(emit_steps(r.body, n, r.count));

        for (std::size_t k = 0; k < n; ++k) {
            if (k + 1 > slot_limit) {
                return fail("too many repeat pointers");
            }
            const auto slot = static_cast<std::uint16_t>(k + 1);
            VYX_CODEGEN_TRY(code.ld32(0, 11, 15, slot));
            VYX_CODEGEN_TRY(code.add_unsigned(0, r.iterated_pointers[k].stride_bytes));
            VYX_CODEGEN_TRY(code.st32(0, 11, 15, slot));
        }
        VYX_CODEGEN_TRY(code.ld32(0, 11, 15, 0));
        VYX_CODEGEN_TRY(code.add_immediate(0, 0, -1));
        VYX_CODEGEN_TRY(code.st32(0, 11, 15, 0));
        const std::size_t exit_branch = code.words.size();
        VYX_CODEGEN_TRY(code.brz(0, 0));
        VYX_CODEGEN_TRY(code.jump(*loop_start));
        const auto done = code.address(code_address);
        if (!done) {
            return std::unexpected(done.error());
        }
        VYX_CODEGEN_TRY(patch_brz(code, exit_branch, 0, *done));
        return code.add_immediate(11, 11, frame);
    }
};

// One row per address in ascending order; rows at one address must agree.
std::expected<std::vector<PlacedExchangeRow>, CodegenError> merge_rows(
    const std::vector<const PlacedExchangeRow*>& rows) {
    std::map<std::uint32_t, const PlacedExchangeRow*> by_address;
    for (const PlacedExchangeRow* row : rows) {
        const auto [at, inserted] = by_address.try_emplace(row->address, row);
        if (!inserted && at->second->words != row->words) {
            return fail("different exchange rows share an address");
        }
    }
    std::vector<PlacedExchangeRow> merged;
    merged.reserve(by_address.size());
    for (const auto& [address, row] : by_address) {
        merged.push_back(*row);
    }
    return merged;
}

vyx_support::Bytes little_endian_bytes(const std::vector<std::uint32_t>& words) {
    vyx_support::Bytes bytes(words.size() * 4);
    for (std::size_t k = 0; k < words.size(); ++k) {
        vyx_support::store_le32(bytes.data() + 4 * k, words[k]);
    }
    return bytes;
}

}  // namespace

bool active_exchange(const TileStep& step) {
    if (const auto* e = std::get_if<ExchangeStep>(&step.value)) {
        return e->active;
    }
    if (const auto* r = std::get_if<RepeatStep>(&step.value)) {
        return std::ranges::any_of(r->body, active_exchange);
    }
    return false;
}

std::optional<StepProfile> step_compute_profile(const TileStep& step) {
    if (const auto* c = std::get_if<ComputeStep>(&step.value)) {
        return c->profile;
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> absolute_u16_copy(const ComputeStep& compute) {
    if (compute.input_addresses.size() != 1 || compute.arguments.size() != 1 || compute.arguments[0] != 1) {
        return std::nullopt;
    }
    const auto* source = std::get_if<TileAddress::Absolute>(&compute.input_addresses[0].value);
    const auto* destination = std::get_if<TileAddress::Absolute>(&compute.output_address.value);
    if (!source || !destination) {
        return std::nullopt;
    }
    return std::pair{source->address, destination->address};
}

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolMap& symbols,
                                                   const HostProgram& host, const CodegenOptions& options) {
    if (options.invocations == 0) {
        return fail("invocation count must be nonzero");
    }
    VYX_CODEGEN_TRY(validate(program));
    const auto complete = symbol(symbols, "vyx_stack_static_complete");
    if (!complete) {
        return std::unexpected(complete.error());
    }

    TileCode code;
    VYX_CODEGEN_TRY(emit_host_phases(code, symbols, host.initialize));
    const bool loop = options.invocations > 1;
    if (loop) {
        // Invocation frame: word 0 counts the invocations still to run.
        VYX_CODEGEN_TRY(code.add_immediate(11, 11, -8));
        VYX_CODEGEN_TRY(code.setzi(0, options.invocations));
        VYX_CODEGEN_TRY(code.st32(0, 11, 15, 0));
    }
    const auto invocation_start = code.address(options.code_address);
    if (!invocation_start) {
        return std::unexpected(invocation_start.error());
    }
    VYX_CODEGEN_TRY(emit_host_phases(code, symbols, host.inputs));
    if (options.initial_profile_address) {
        VYX_CODEGEN_TRY(emit_cycle_sample(code, symbols, *options.initial_profile_address));
    }

    std::optional<std::uint32_t> worker_barrier;
    if (std::ranges::any_of(program.steps, active_exchange)) {
        const auto found = symbol(symbols, "vyx_stack_static_worker_barrier");
        if (!found) {
            return std::unexpected(found.error());
        }
        worker_barrier = *found;
    }
    std::vector<const PlacedExchangeRow*> rows;
    Emitter emitter{code, symbols, program.tile, worker_barrier, options.code_address, rows};
    VYX_CODEGEN_TRY(emitter.emit_steps(program.steps, std::nullopt, std::nullopt));

    if (options.final_profile_address) {
        VYX_CODEGEN_TRY(emit_cycle_sample(code, symbols, *options.final_profile_address));
    }
    VYX_CODEGEN_TRY(emit_host_phases(code, symbols, host.outputs));
    if (loop) {
        VYX_CODEGEN_TRY(code.ld32(0, 11, 15, 0));
        VYX_CODEGEN_TRY(code.add_immediate(0, 0, -1));
        VYX_CODEGEN_TRY(code.st32(0, 11, 15, 0));
        const std::size_t exit_branch = code.words.size();
        VYX_CODEGEN_TRY(code.brz(0, 0));
        VYX_CODEGEN_TRY(code.jump(*invocation_start));
        const auto done = code.address(options.code_address);
        if (!done) {
            return std::unexpected(done.error());
        }
        VYX_CODEGEN_TRY(patch_brz(code, exit_branch, 0, *done));
        VYX_CODEGEN_TRY(code.add_immediate(11, 11, 8));
    }
    VYX_CODEGEN_TRY(code.jump(*complete));

    auto merged = merge_rows(rows);
    if (!merged) {
        return std::unexpected(merged.error());
    }
    return GeneratedProgram{little_endian_bytes(code.words), std::move(*merged)};
}

}  // namespace vyx_codegen
