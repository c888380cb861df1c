// Builds one tile program and validates a one-tile application with the
// installed libraries; opens nothing. Prints "ok" and exits 0 on success.
#include <cstdio>

#include "vyx_codegen.hpp"
#include "vyx_package.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support.hpp"

// Builds one compute step for tile 0 and emits it with a two-symbol runtime table. It then
// packages the code as a one-segment tile image and validates it. Each failure prints its report
// to stderr and returns 1.
int main() {
    vyx_codegen::ComputeStep step;
    step.symbol = "vyx_stack_static_stallmark";
    // The step reads and writes the same absolute tile address.
    step.input_addresses = {vyx_codegen::TileAddress::absolute(0x4C000)};
    step.output_address = vyx_codegen::TileAddress::absolute(0x4C000);
    const vyx_codegen::TileProgram program{.tile = 0, .steps = {vyx_codegen::TileStep{step}}};
    // Gives emit the address of each runtime symbol it may reference, including the step's own
    // symbol.
    const vyx_codegen::SymbolMap runtime = {
        {"vyx_stack_static_stallmark", 0x4C300},
        {"vyx_stack_static_complete", 0x4C400},
    };
    vyx_codegen::CodegenOptions options;
    // This address must match the entry point and segment address below, or the packaged image
    // points away from the emitted code.
    options.code_address = 0x4D000;
    auto generated = vyx_codegen::emit(program, runtime, vyx_codegen::HostProgram{}, options);
    if (!generated) {
        std::fprintf(stderr, "%s", vyx_support::format_report(generated.error()).c_str());
        return 1;
    }
    // A successful emit that produced no bytes is still treated as a failure.
    if (generated->bytes.empty()) {
        std::fputs("emit produced no code\n", stderr);
        return 1;
    }

    vyx_package::Application application;
    // memory_size equals the code's length, so the segment holds exactly the emitted bytes at the
    // entry point.
    application.tiles.push_back(vyx_package::TileImage{
        .physical_tile = 0,
        .entry_point = 0x4D000,
        .segments = {vyx_package::Segment{.address = 0x4D000,
                                          .memory_size = static_cast<std::uint32_t>(generated->bytes.size()),
                                          .data = generated->bytes}},
    });
    if (auto valid = vyx_package::validate(application); !valid) {
        std::fprintf(stderr, "%s", vyx_support::format_report(valid.error()).c_str());
        return 1;
    }
    std::printf("ok: %zu bytes of tile code, application valid\n", generated->bytes.size());
    return 0;
}
