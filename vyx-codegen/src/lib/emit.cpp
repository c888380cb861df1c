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

#include "vyx_codegen/emit.hpp"
#include "vyx_exchange/encode.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

namespace {

// Compute steps that call this routine with one absolute input, one absolute output and the single
// argument 1 are merged by emit_copy_run into one call followed by an inline table, instead of one
// kernel call per step.
constexpr std::string_view copy_u16_symbol = "vyx_stack_static_copy_u16";
// Frame loads and stores take a 16-bit offset, so a repeat pointer's slot (its index plus 1, since
// slot 0 is the counter) must not exceed 65535.
constexpr std::uint32_t slot_limit = std::numeric_limits<std::uint16_t>::max();
// Register numbers are u8, so every register a kernel input or argument is loaded into must be at
// most 255.
constexpr std::size_t register_limit = 255;
// The invocation frame holds only its counter (word 0), padded to 8 bytes.
constexpr std::int32_t invocation_frame_bytes = 8;
// Exchange boundary words placed before the exchange program call.
constexpr std::uint32_t exchange_start_active = 0x41800003;
// An inactive exchange places this word and then exchange_start_inactive, in that order, where an
// active exchange places the barrier call, the enable write and exchange_start_active.
constexpr std::uint32_t exchange_sync_inactive = 0x40C00000;
constexpr std::uint32_t exchange_start_inactive = 0x41800001;
// Special registers set around an exchange.
constexpr std::uint8_t special_incoming_base = 0xA4;
// Set to 1 only before an active exchange; inactive exchanges leave it untouched.
constexpr std::uint8_t special_exchange_enable = 0xA6;
// Loaded from reg::delta before every exchange, active or not.
constexpr std::uint8_t special_exchange_delta = 0xA7;

// Every failure raised in this file becomes the Invalid kind, which CodegenError::message reports
// as "invalid tile program: " followed by the text.
std::unexpected<CodegenError> fail(std::string text) { return std::unexpected(invalid(std::move(text))); }

// Overwrites a brz placeholder with a branch to target.
CodegenResult patch_brz(TileCode& code, std::size_t index, std::uint8_t condition, std::uint32_t target) {
    // brz appends exactly one word, so writing the re-encoded word into that one slot leaves every
    // later word, and the addresses already computed from them, where they were.
    VYX_ASSIGN_OR_RETURN(code.words[index], vyx_exchange::encode_brz_m_immediate(condition, target));
    return {};
}

// A frame of `frame_bytes` whose word 0 counts `count` iterations down.
CodegenResult open_countdown_frame(TileCode& code, std::int32_t frame_bytes, std::uint32_t count) {
    // The stack pointer moves down first so that word 0 of the new frame sits at offset 0 from
    // reg::stack, which is where the store below and every later counter load look.
    VYX_RETURN_IF_ERROR(code.add_immediate(reg::stack, reg::stack, -frame_bytes));
    // Stores take their value from a register, so the count passes through the scratch register,
    // which this overwrites.
    VYX_RETURN_IF_ERROR(code.setzi(reg::scratch, count));
    return code.st32(reg::scratch, reg::stack, reg::delta, 0);
}

// The end of a loop over a countdown frame: decrements word 0, jumps back to
// `loop_start` unless it reached zero, then releases the frame. The exit brz
// is a placeholder until the address after the jump is known.
CodegenResult close_countdown_loop(TileCode& code, std::uint32_t code_address, std::uint32_t loop_start,
                                   std::int32_t frame_bytes) {
    // The counter is reloaded from the frame rather than kept in a register because the loop body,
    // and the jump back itself, overwrite the scratch register.
    VYX_RETURN_IF_ERROR(code.ld32(reg::scratch, reg::stack, reg::delta, 0));
    VYX_RETURN_IF_ERROR(code.add_immediate(reg::scratch, reg::scratch, -1));
    VYX_RETURN_IF_ERROR(code.st32(reg::scratch, reg::stack, reg::delta, 0));
    // The index of the brz word is recorded before it is appended so that patch_brz can overwrite
    // exactly that word later.
    const std::size_t exit_branch = code.words.size();
    // Target 0 is a placeholder: the exit address is only known after the jump back, which setzi
    // makes one or three words long depending on loop_start. With a count of 3 the counter reads
    // 2, then 1, and the body runs again each time; on the third pass it reaches 0 and brz leaves
    // the loop.
    VYX_RETURN_IF_ERROR(code.brz(reg::scratch, 0));
    VYX_RETURN_IF_ERROR(code.jump(loop_start));
    // The address right after the jump's br, which is where the frame release below is placed.
    VYX_ASSIGN_OR_RETURN(const std::uint32_t done, code.address(code_address));
    VYX_RETURN_IF_ERROR(patch_brz(code, exit_branch, reg::scratch, done));
    // Only the exit path reaches this add, so the frame stays allocated while the loop jumps back
    // for further iterations.
    return code.add_immediate(reg::stack, reg::stack, frame_bytes);
}

// The state one emission shares between its steps.
struct Emitter {
    // The one buffer that every step of the emission appends to.
    TileCode& code;
    const SymbolMap& symbols;
    // Used only to name the tile in error messages.
    std::uint16_t tile;
    // Set by emit only when some step, at any depth, is an active exchange.
    std::optional<std::uint32_t> worker_barrier;
    // The load address of the code, needed by TileCode::address for loop starts and exit targets.
    std::uint32_t code_address;
    // Pointers into the ExchangeSteps of the program being emitted, in emission order; they are
    // only valid while that program lives, and merge_rows copies them out before emit returns.
    std::vector<const PlacedExchangeRow*>& rows;

    // An absent address emits nothing, so every step can call this for both of its profile points
    // unconditionally.
    CodegenResult sample(std::optional<std::uint32_t> address) {
        return address ? emit_cycle_sample(code, symbols, *address) : CodegenResult{};
    }

    // pointer_count and repeat_count describe the innermost enclosing repeat (its pointer count
    // and its iteration count); both are nullopt at top level, which makes repeat pointers and
    // repeat patches fail there.
    CodegenResult emit_steps(std::span<const TileStep> steps, std::optional<std::size_t> pointer_count,
                             std::optional<std::uint32_t> repeat_count) {
        std::size_t i = 0;
        while (i < steps.size()) {
            const TileStep& step = steps[i];
            // The copy check comes before the general dispatch so that mergeable copies are
            // batched; a copy step that fails absolute_u16_copy falls through to emit_compute and
            // becomes an ordinary kernel call.
            if (const auto* c = std::get_if<ComputeStep>(&step.value);
                c && c->symbol == copy_u16_symbol && absolute_u16_copy(*c)) {
                // The returned index is already past the whole run, so the loop continues without
                // the ++i below.
                VYX_ASSIGN_OR_RETURN(i, emit_copy_run(steps, i));
                continue;
            }
            if (const auto* e = std::get_if<ExchangeStep>(&step.value)) {
                VYX_RETURN_IF_ERROR(emit_exchange(*e, repeat_count));
            } else if (const auto* c = std::get_if<ComputeStep>(&step.value)) {
                VYX_RETURN_IF_ERROR(sample(c->profile.before));
                VYX_RETURN_IF_ERROR(emit_compute(*c, pointer_count));
                VYX_RETURN_IF_ERROR(sample(c->profile.after));
            } else {
                // Any step that is neither an exchange nor a compute step is taken as a
                // RepeatStep; std::get throws bad_variant_access if the step holds something else.
                const auto& r = std::get<RepeatStep>(step.value);
                VYX_RETURN_IF_ERROR(sample(r.profile.before));
                VYX_RETURN_IF_ERROR(emit_repeat(r));
                VYX_RETURN_IF_ERROR(sample(r.profile.after));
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
        VYX_RETURN_IF_ERROR(sample(head.profile.before));
        std::size_t end = first + 1;
        while (end < steps.size()) {
            // A sample after the previous step must run between the two copies, so it ends the
            // run. For a head with an after-sample this stops the loop at once and leaves a run of
            // one.
            if (const auto profile = step_compute_profile(steps[end - 1]); profile && profile->after) {
                break;
            }
            const auto* next = std::get_if<ComputeStep>(&steps[end].value);
            // The run stops at the first step that calls another symbol, has a before-sample or
            // uses a repeat pointer; emit_steps then handles that step normally.
            if (!next || next->symbol != copy_u16_symbol || next->profile.before || !absolute_u16_copy(*next)) {
                break;
            }
            ++end;
            // A copy with an after-sample is still included but closes the run, so its sample
            // follows the table. Copies A, B (with after-sample), C give one run A and B, then C
            // starts a new run.
            if (next->profile.after) {
                break;
            }
        }
        // At least 1, since the head is always counted.
        const std::size_t copies = end - first;
        if (!std::in_range<std::uint32_t>(copies)) {
            return fail("halfword copy table is too large");
        }
        // The number of table entries goes in reg::copy_count before the call.
        VYX_RETURN_IF_ERROR(code.setzi(reg::copy_count, static_cast<std::uint32_t>(copies)));
        VYX_ASSIGN_OR_RETURN(const std::uint32_t routine, symbol(symbols, copy_u16_symbol));
        VYX_RETURN_IF_ERROR(code.call(routine, reg::call_return));
        // The table follows the call inline; the routine returns past it.
        for (std::size_t k = first; k < end; ++k) {
            const auto [source, destination] = *absolute_u16_copy(std::get<ComputeStep>(steps[k].value));
            code.instruction(source);
            code.instruction(destination);
        }
        // Only the last copy of a run can have an after-sample, because an earlier one would have
        // ended the run.
        VYX_RETURN_IF_ERROR(sample(std::get<ComputeStep>(steps[end - 1].value).profile.after));
        return end;
    }

    // Emits, in order: the before-sample, any rewriting of the exchange program's words, the
    // special-register writes, the barrier or sync words, the call into the exchange program, and
    // the after-sample.
    CodegenResult emit_exchange(const ExchangeStep& e, std::optional<std::uint32_t> repeat_count) {
        VYX_RETURN_IF_ERROR(sample(e.profile.before));
        if (e.setup_patch) {
            VYX_RETURN_IF_ERROR(emit_exchange_setup_patch(code, e, *e.setup_patch, symbols));
        }
        if (!e.repeat_patches.empty()) {
            // Repeat patches read word 0 of the enclosing repeat's frame, so an exchange with
            // repeat patches is rejected at top level.
            if (!repeat_count) {
                return fail("exchange patches outside repeat");
            }
            VYX_RETURN_IF_ERROR(emit_exchange_patches(code, e, *repeat_count, symbols));
        }
        // put_special takes its value from a register, so the incoming base passes through
        // reg::special_value.
        VYX_RETURN_IF_ERROR(code.setzi(reg::special_value, e.incoming_base));
        VYX_RETURN_IF_ERROR(code.put_special(special_incoming_base, reg::special_value));
        VYX_RETURN_IF_ERROR(code.put_special(special_exchange_delta, reg::delta));
        if (e.active) {
            // Looked up by emit whenever the program has an active exchange.
            if (!worker_barrier) {
                return std::unexpected(symbol(symbols, "vyx_stack_static_worker_barrier").error());
            }
            // The barrier call comes before the enable write and the start word.
            VYX_RETURN_IF_ERROR(code.call(*worker_barrier, reg::barrier_return));
            VYX_RETURN_IF_ERROR(code.setzi(reg::special_value, 1));
            VYX_RETURN_IF_ERROR(code.put_special(special_exchange_enable, reg::special_value));
            code.instruction(exchange_start_active);
        } else {
            code.instruction(exchange_sync_inactive);
            code.instruction(exchange_start_inactive);
        }
        VYX_RETURN_IF_ERROR(code.call(e.program.address, reg::call_return));
        VYX_RETURN_IF_ERROR(sample(e.profile.after));
        // Rows are recorded only once the exchange has been emitted without error: the program
        // row, then the setup patch's offsets and values rows, then each repeat patch's values
        // row.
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

    // Registers: reg::argument holds the output address, inputs follow from reg::first_input, and
    // arguments follow the last input. With 2 inputs and 1 argument, the output is in r2, the
    // inputs in r3 and r4, and the argument in r5.
    CodegenResult emit_compute(const ComputeStep& c, std::optional<std::size_t> pointer_count) {
        const std::size_t inputs = c.input_addresses.size();
        if (inputs > register_limit) {
            return fail("kernel input count exceeds u8");
        }
        const std::size_t argument_base = reg::first_input + inputs;
        // The input count alone may fit in u8 while the registers it needs do not: 253 inputs give
        // an argument_base of 256, which this rejects.
        if (argument_base > register_limit) {
            return fail("kernel input register overflow");
        }
        VYX_RETURN_IF_ERROR(emit_address(reg::argument, c.output_address, pointer_count));
        for (std::size_t k = 0; k < inputs; ++k) {
            VYX_RETURN_IF_ERROR(
                emit_address(static_cast<std::uint8_t>(reg::first_input + k), c.input_addresses[k], pointer_count));
        }
        for (std::size_t k = 0; k < c.arguments.size(); ++k) {
            // Also keeps the register number from wrapping around u8.
            if (k > register_limit || argument_base + k > register_limit) {
                return fail("kernel argument count exceeds u8");
            }
            VYX_RETURN_IF_ERROR(code.setzi(static_cast<std::uint8_t>(argument_base + k), c.arguments[k]));
        }
        // Looked up directly rather than through symbol() so that the error message can name the
        // tile.
        const auto kernel = symbols.find(c.symbol);
        if (kernel == symbols.end()) {
            return fail(fmt::format("tile {} references missing kernel symbol {}", tile, c.symbol));
        }
        return code.call(kernel->second, reg::call_return);
    }

    CodegenResult emit_address(std::uint8_t target, const TileAddress& address,
                               std::optional<std::size_t> pointer_count) {
        // An absolute address is a constant, loaded in one or three words by setzi.
        if (const auto* absolute = std::get_if<TileAddress::Absolute>(&address.value)) {
            return code.setzi(target, absolute->address);
        }
        // A repeat pointer is read from the innermost repeat's frame. Because nested repeats push
        // their own frame below the outer one, only the innermost repeat's pointers can be
        // reached.
        const auto& pointer = std::get<TileAddress::RepeatPointer>(address.value);
        if (!pointer_count) {
            return fail("repeat pointer used outside repeat body");
        }
        if (pointer.index >= *pointer_count) {
            return fail("repeat pointer index is out of range");
        }
        // Computed in 32 bits so that index 65535 gives 65536 and is rejected, instead of wrapping
        // to slot 0, which is the counter.
        const std::uint32_t slot = std::uint32_t{pointer.index} + 1;
        if (slot > slot_limit) {
            return fail("too many repeat pointers");
        }
        VYX_RETURN_IF_ERROR(code.ld32(target, reg::stack, reg::delta, static_cast<std::uint16_t>(slot)));
        // The offset is added in chunks of at most 0x7FFF; an offset of 0 adds no words.
        return code.add_unsigned(target, pointer.offset);
    }

    CodegenResult emit_repeat(const RepeatStep& r) {
        const std::size_t n = r.iterated_pointers.size();
        // Keeps the n + 1 below from wrapping.
        if (n == std::numeric_limits<std::size_t>::max()) {
            return fail("repeat frame size overflow");
        }
        // Word 0 counts the iterations down; word k holds pointer k - 1.
        const std::size_t frame_words = n + 1;
        constexpr std::size_t i32_max = std::numeric_limits<std::int32_t>::max();
        // Bounds the word count so that the byte count fits the int32 immediate that add_immediate
        // takes.
        if (frame_words > i32_max / 4) {
            return fail("repeat frame is too large");
        }
        // Rounded up to a multiple of 8: n = 1 gives 2 words and 8 bytes, and n = 2 gives 3 words,
        // 12 bytes, rounded to 16. Invocation frames are also 8 bytes.
        const std::size_t frame_bytes = (frame_words * 4 + 7) / 8 * 8;
        // Rounding up can carry a byte count that was just within range past i32_max.
        if (frame_bytes > i32_max) {
            return fail("repeat frame is too large");
        }
        const auto frame = static_cast<std::int32_t>(frame_bytes);

        // The counter is written first, then each pointer's initial address into slots 1 through
        // n.
        VYX_RETURN_IF_ERROR(open_countdown_frame(code, frame, r.count));
        for (std::size_t k = 0; k < n; ++k) {
            VYX_RETURN_IF_ERROR(code.setzi(reg::scratch, r.iterated_pointers[k].initial_address));
            if (k + 1 > slot_limit) {
                return fail("too many repeat pointers");
            }
            VYX_RETURN_IF_ERROR(code.st32(reg::scratch, reg::stack, reg::delta, static_cast<std::uint16_t>(k + 1)));
        }
        // The loop starts after the frame has been set up, so later iterations neither reset the
        // counter nor reset the pointers.
        VYX_ASSIGN_OR_RETURN(const std::uint32_t loop_start, code.address(code_address));

        // The body gets this repeat's pointer count and iteration count, so its repeat pointers
        // and exchange patches refer to this frame.
        VYX_RETURN_IF_ERROR(emit_steps(r.body, n, r.count));

        // After each pass, every pointer moves forward by its stride: with initial address 0x1000
        // and stride 8, the body sees 0x1000, then 0x1008, then 0x1010, and so on.
        for (std::size_t k = 0; k < n; ++k) {
            if (k + 1 > slot_limit) {
                return fail("too many repeat pointers");
            }
            const auto slot = static_cast<std::uint16_t>(k + 1);
            VYX_RETURN_IF_ERROR(code.ld32(reg::scratch, reg::stack, reg::delta, slot));
            VYX_RETURN_IF_ERROR(code.add_unsigned(reg::scratch, r.iterated_pointers[k].stride_bytes));
            VYX_RETURN_IF_ERROR(code.st32(reg::scratch, reg::stack, reg::delta, slot));
        }
        // Exits after r.count passes and releases the frame of frame bytes.
        return close_countdown_loop(code, code_address, loop_start, frame);
    }
};

// One row per address in ascending order; rows at one address must agree.
std::expected<std::vector<PlacedExchangeRow>, CodegenError> merge_rows(
    const std::vector<const PlacedExchangeRow*>& rows) {
    // The ordered map both sorts the rows by address and collapses duplicates.
    std::map<std::uint32_t, const PlacedExchangeRow*> by_address;
    for (const PlacedExchangeRow* row : rows) {
        // The first row seen at an address is kept. A later row there with the same words is
        // dropped; one with different words fails the whole emission. Only the words are compared.
        const auto [at, inserted] = by_address.try_emplace(row->address, row);
        if (!inserted && at->second->words != row->words) {
            return fail("different exchange rows share an address");
        }
    }
    std::vector<PlacedExchangeRow> merged;
    merged.reserve(by_address.size());
    for (const auto& [address, row] : by_address) {
        // Copies each kept row out of the program, so the result no longer depends on it.
        merged.push_back(*row);
    }
    return merged;
}

// Word k becomes bytes 4k to 4k+3, least significant first, matching code address + 4 × k.
vyx_support::Bytes little_endian_bytes(const std::vector<std::uint32_t>& words) {
    vyx_support::Bytes bytes(words.size() * 4);
    for (std::size_t k = 0; k < words.size(); ++k) {
        vyx_support::store_le32(bytes.data() + 4 * k, words[k]);
    }
    return bytes;
}

}  // namespace

// Looks through repeat bodies at any depth, so emit resolves the worker barrier even when the only
// active exchange is nested.
bool active_exchange(const TileStep& step) {
    if (const auto* e = std::get_if<ExchangeStep>(&step.value)) {
        return e->active;
    }
    if (const auto* r = std::get_if<RepeatStep>(&step.value)) {
        return std::ranges::any_of(r->body, active_exchange);
    }
    return false;
}

// Exchange and repeat steps give nullopt, so the caller reads a profile only from compute steps.
std::optional<StepProfile> step_compute_profile(const TileStep& step) {
    if (const auto* c = std::get_if<ComputeStep>(&step.value)) {
        return c->profile;
    }
    return std::nullopt;
}

// The symbol is not checked here; callers compare it with copy_u16_symbol themselves. Any
// repeat-pointer address, or an argument list other than exactly {1}, disqualifies the step.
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

// Layout of the emitted code: the initialize phases once, then a loop over the invocations
// containing the input phases, the initial sample, the steps, the final sample and the output
// phases, and finally a jump to the completion routine.
std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolMap& symbols,
                                                   const HostProgram& host, const CodegenOptions& options) {
    // One invocation emits no frame and no loop; zero would have no valid countdown and is
    // rejected.
    if (options.invocations == 0) {
        return fail("invocation count must be nonzero");
    }
    VYX_RETURN_IF_ERROR(validate(program));
    // Resolved before anything is emitted, so a missing completion symbol fails at once.
    VYX_ASSIGN_OR_RETURN(const std::uint32_t complete, symbol(symbols, "vyx_stack_static_complete"));

    TileCode code;
    // Placed before the invocation frame, so these phases run once, not once per invocation.
    VYX_RETURN_IF_ERROR(emit_host_phases(code, symbols, host.initialize));
    const bool loop = options.invocations > 1;
    if (loop) {
        // Invocation frame: word 0 counts the invocations still to run.
        VYX_RETURN_IF_ERROR(open_countdown_frame(code, invocation_frame_bytes, options.invocations));
    }
    // The loop jumps back to this point, after the counter is set, so input phases run on each
    // invocation.
    VYX_ASSIGN_OR_RETURN(const std::uint32_t invocation_start, code.address(options.code_address));
    VYX_RETURN_IF_ERROR(emit_host_phases(code, symbols, host.inputs));
    if (options.initial_profile_address) {
        VYX_RETURN_IF_ERROR(emit_cycle_sample(code, symbols, *options.initial_profile_address));
    }

    std::optional<std::uint32_t> worker_barrier;
    // The barrier symbol is required only when some step, at any depth, is an active exchange.
    if (std::ranges::any_of(program.steps, active_exchange)) {
        VYX_ASSIGN_OR_RETURN(worker_barrier, symbol(symbols, "vyx_stack_static_worker_barrier"));
    }
    std::vector<const PlacedExchangeRow*> rows;
    // The emitter holds references to code and rows, so both must outlive emit_steps.
    Emitter emitter{code, symbols, program.tile, worker_barrier, options.code_address, rows};
    // Top-level steps have no enclosing repeat, hence both nullopt.
    VYX_RETURN_IF_ERROR(emitter.emit_steps(program.steps, std::nullopt, std::nullopt));

    if (options.final_profile_address) {
        VYX_RETURN_IF_ERROR(emit_cycle_sample(code, symbols, *options.final_profile_address));
    }
    VYX_RETURN_IF_ERROR(emit_host_phases(code, symbols, host.outputs));
    if (loop) {
        VYX_RETURN_IF_ERROR(
            close_countdown_loop(code, options.code_address, invocation_start, invocation_frame_bytes));
    }
    // The jump overwrites the scratch register; no code follows it.
    VYX_RETURN_IF_ERROR(code.jump(complete));

    // Merged only after all code is emitted; a conflict discards everything that was generated.
    VYX_ASSIGN_OR_RETURN(std::vector<PlacedExchangeRow> merged, merge_rows(rows));
    return GeneratedProgram{little_endian_bytes(code.words), std::move(merged)};
}

}  // namespace vyx_codegen
