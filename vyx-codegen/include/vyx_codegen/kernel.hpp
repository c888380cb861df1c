// The kernel compilations planned for a package beyond the static runtime.
// Only the symbols each compilation asks the link to keep are ever read; the
// package builder always plans none.
#pragma once

#include <string>
#include <vector>

namespace vyx_codegen {

struct KernelCompilation {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> retained_symbols;
    std::string source;
    friend bool operator==(const KernelCompilation&, const KernelCompilation&) = default;
};

struct KernelBuildPlan {
    std::vector<KernelCompilation> compilations;

    // Every compilation's retained symbols, compilation by compilation, in order.
    std::vector<std::string> retained_symbols() const;

    friend bool operator==(const KernelBuildPlan&, const KernelBuildPlan&) = default;
};

}  // namespace vyx_codegen
