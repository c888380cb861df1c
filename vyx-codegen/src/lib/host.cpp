// Calls of the static runtime's routines: host phases, cycle samples and the
// rewriting of exchange-program words. Each loads its arguments into fixed
// registers, then issues one call.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "vyx_codegen/emit.hpp"
#include "vyx_support/try.hpp"

namespace vyx_codegen {

// A missing name becomes an Invalid error that names the symbol.
std::expected<std::uint32_t, CodegenError> symbol(const SymbolMap& symbols, std::string_view name) {
    const auto found = symbols.find(name);
    if (found == symbols.end()) {
        return std::unexpected(invalid(fmt::format("missing runtime symbol {}", name)));
    }
    return found->second;
}

// The destination address goes in reg::argument before the call.
CodegenResult emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t address) {
    VYX_RETURN_IF_ERROR(code.setzi(reg::argument, address));
    VYX_ASSIGN_OR_RETURN(const std::uint32_t routine, symbol(symbols, "vyx_stack_static_sample_cycle"));
    return code.call(routine, reg::call_return);
}

// An empty list emits nothing and needs none of the routine symbols.
CodegenResult emit_host_phases(TileCode& code, const SymbolMap& symbols, std::span<const HostPhase> phases) {
    if (phases.empty()) {
        return {};
    }
    std::optional<std::uint32_t> repeat_routine;
    std::optional<std::uint32_t> host_runner;
    // Each routine is resolved only if some phase needs it, so a list of only inactive phases
    // never requires the host_run symbol, and the reverse.
    if (std::ranges::any_of(phases, [](const HostPhase& p) { return !p.active; })) {
        VYX_ASSIGN_OR_RETURN(repeat_routine, symbol(symbols, "vyx_stack_static_repeat_call"));
    }
    if (std::ranges::any_of(phases, [](const HostPhase& p) { return p.active; })) {
        VYX_ASSIGN_OR_RETURN(host_runner, symbol(symbols, "vyx_stack_static_host_run"));
    }

    std::size_t s = 0;
    while (s < phases.size()) {
        const HostPhase& first = phases[s];
        // Active phases group by address; inactive ones group whatever their address.
        std::size_t end = s + 1;
        // Phases active at A, active at A, active at B, inactive at C, inactive at D give three
        // calls: host_run with a count of 2 for A, host_run with 1 for B, and repeat_call with 2
        // for C. D's address is never passed.
        while (end < phases.size() && phases[end].active == first.active &&
               (!first.active || phases[end].address == first.address)) {
            ++end;
        }
        const std::size_t n = end - s;
        if (!std::in_range<std::uint32_t>(n)) {
            return std::unexpected(invalid("host run overflow"));
        }
        // The group size is argument 0 for both routines.
        VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(0), static_cast<std::uint32_t>(n)));
        if (first.active) {
            if (!first.run_table) {
                return std::unexpected(invalid("active host phase has no run table"));
            }
            VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(1), *first.run_table));
            VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(2), first.address));
            // A group that starts with an active phase proves the any_of above found one, so
            // host_runner is set here.
            VYX_RETURN_IF_ERROR(code.call(*host_runner, reg::routine_return));
        } else {
            // An inactive group passes only its first phase's address.
            VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(1), first.address));
            VYX_RETURN_IF_ERROR(code.call(*repeat_routine, reg::routine_return));
        }
        s = end;
    }
    return {};
}

CodegenResult emit_exchange_setup_patch(TileCode& code, const ExchangeStep& exchange, const ExchangeSetupPatch& patch,
                                        const SymbolMap& symbols) {
    // Arguments: the exchange program, the offsets row, the values row, and the number of values;
    // the length of the offsets row is not passed.
    VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(0), exchange.program.address));
    VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(1), patch.offsets.address));
    VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(2), patch.values.address));
    const std::size_t n = patch.values.words.size();
    if (!std::in_range<std::uint32_t>(n)) {
        return std::unexpected(invalid("exchange setup patch is too large"));
    }
    VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(3), static_cast<std::uint32_t>(n)));
    VYX_ASSIGN_OR_RETURN(const std::uint32_t routine, symbol(symbols, "vyx_stack_static_patch_row"));
    return code.call(routine, reg::routine_return);
}

CodegenResult emit_exchange_patches(TileCode& code, const ExchangeStep& exchange, std::uint32_t repeat_count,
                                    const SymbolMap& symbols) {
    constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
    VYX_ASSIGN_OR_RETURN(const std::uint32_t routine, symbol(symbols, "vyx_stack_static_patch_word"));
    for (const ExchangePatch& patch : exchange.repeat_patches) {
        // Keeps word_offset × 4 within u32: a word_offset of 0x40000000 is rejected.
        if (patch.word_offset > u32_max / 4) {
            return std::unexpected(invalid("exchange patch offset overflow"));
        }
        const std::uint32_t byte_offset = patch.word_offset * 4;
        if (exchange.program.address > u32_max - byte_offset) {
            return std::unexpected(invalid("exchange patch address overflow"));
        }
        // The address of the program word this patch rewrites: program address + 4 × word_offset.
        VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(0), exchange.program.address + byte_offset));
        VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(1), patch.values.address));
        // Word 0 of the enclosing repeat's frame: its remaining-iteration counter.
        VYX_RETURN_IF_ERROR(code.ld32(reg::routine_argument(2), reg::stack, reg::delta, 0));
        // The full iteration count is passed next to the remaining counter in argument 2.
        VYX_RETURN_IF_ERROR(code.setzi(reg::routine_argument(3), repeat_count));
        VYX_RETURN_IF_ERROR(code.call(routine, reg::routine_return));
    }
    return {};
}

}  // namespace vyx_codegen
