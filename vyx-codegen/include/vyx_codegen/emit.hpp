// Emission of one tile program into generated code, the runtime-call emitters
// it is built from, and the validation that precedes it.
//
// Generated code has no relocations: every branch and call target is an
// absolute tile address computed from the code address, and runtime routines
// are found by name in the symbol map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vyx_codegen/error.hpp"
#include "vyx_codegen/program.hpp"
#include "vyx_codegen/tile_code.hpp"

namespace vyx_codegen {

// Routine name to tile address, ordered by name; emission only reads it.
using SymbolMap = std::map<std::string, std::uint32_t, std::less<>>;

// The tile's generated code at options.code_address, ending in a jump to
// vyx_stack_static_complete, and the exchange rows it expects in memory.
std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolMap& symbols,
                                                   const HostProgram& host, const CodegenOptions& options);

// Runtime calls. Each may have appended words before failing.

// The routine's address, or Invalid "missing runtime symbol {}".
std::expected<std::uint32_t, CodegenError> symbol(const SymbolMap& symbols, std::string_view name);
// vyx_stack_static_sample_cycle with the store address in register 2.
CodegenResult emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t address);
// One host-runner or repeat-routine call per group of phases; nothing for none.
CodegenResult emit_host_phases(TileCode& code, const SymbolMap& symbols, std::span<const HostPhase> phases);
// One vyx_stack_static_patch_row call.
CodegenResult emit_exchange_setup_patch(TileCode& code, const ExchangeStep& exchange, const ExchangeSetupPatch& patch,
                                        const SymbolMap& symbols);
// One vyx_stack_static_patch_word call per repeat patch of the step.
CodegenResult emit_exchange_patches(TileCode& code, const ExchangeStep& exchange, std::uint32_t repeat_count,
                                    const SymbolMap& symbols);

// Step classification used by emission.

// An exchange step's active flag; a repeat is active if any body step is.
bool active_exchange(const TileStep& step);
// The profile of a compute step; none for the other variants.
std::optional<StepProfile> step_compute_profile(const TileStep& step);
// (source, destination) when the step copies one absolute halfword: one
// absolute input, an absolute output and the arguments [1].
std::optional<std::pair<std::uint32_t, std::uint32_t>> absolute_u16_copy(const ComputeStep& compute);

// Validation: success or CodegenError::Invalid, first violation in step order.

CodegenResult validate(const TileProgram& program);
CodegenResult validate_steps(std::span<const TileStep> steps, std::optional<std::size_t> pointer_count,
                             std::optional<std::uint32_t> repeat_count);
CodegenResult validate_exchange_program(const ExchangeStep& exchange);
CodegenResult validate_address(const TileAddress& address, std::optional<std::size_t> pointer_count);

}  // namespace vyx_codegen
