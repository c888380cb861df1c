// The symbols a kernel build plan asks the runtime link to keep.
#include "vyx_codegen/kernel.hpp"

namespace vyx_codegen {

std::vector<std::string> KernelBuildPlan::retained_symbols() const {
    std::vector<std::string> symbols;
    for (const KernelCompilation& compilation : compilations) {
        symbols.insert(symbols.end(), compilation.retained_symbols.begin(), compilation.retained_symbols.end());
    }
    return symbols;
}

}  // namespace vyx_codegen
