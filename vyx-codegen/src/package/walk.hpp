// The depth-first walk over a tile program's compute steps that both
// collect_compute_symbols and the package build driver use; the driver only
// looks at the names, so it visits them without copying.
#pragma once

#include <span>
#include <variant>

#include "vyx_codegen/program.hpp"

namespace vyx_codegen::detail {

// Calls visit(symbol) for every compute step in order, repeat bodies in place.
template <class Visit>
void for_each_compute_symbol(std::span<const TileStep> steps, Visit&& visit) {
    for (const TileStep& step : steps) {
        if (const auto* compute = std::get_if<ComputeStep>(&step.value)) {
            visit(compute->symbol);
        } else if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
            for_each_compute_symbol(repeat->body, visit);
        }
    }
}

}  // namespace vyx_codegen::detail
