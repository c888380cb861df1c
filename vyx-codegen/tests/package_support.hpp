// Helpers shared by the package building tests: a small hand-made runtime
// object, probe programs and printing of package build errors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "elf_builder.hpp"
#include "package_steps.hpp"
#include "test_support.hpp"
#include "vyx_codegen.hpp"
#include "vyx_exchange.hpp"

namespace vyx_codegen {

inline void PrintTo(const PackageBuildError& error, std::ostream* os) { *os << error.message(); }

}  // namespace vyx_codegen

namespace vyx_codegen::test {

namespace fx = vyx_elf::fixtures;

// A runtime in miniature: one code section with the entry (which loads the
// address of vyx_stack_static_program, left undefined, into r1 and branches
// there), the completion routine, the worker barrier and one kernel "k"; and a
// section nobody retains. Placed at 0x4C018 it spans 0x4C018..0x4C02C.
inline vyx_support::Bytes runtime_object(std::vector<std::string> defined = {"vyx_stack_static_start",
                                                                            "vyx_stack_static_complete",
                                                                            "vyx_stack_static_worker_barrier", "k"}) {
    const std::vector<std::pair<std::string, std::uint32_t>> offsets = {{"vyx_stack_static_start", 0},
                                                                        {"vyx_stack_static_complete", 8},
                                                                        {"vyx_stack_static_worker_barrier", 12},
                                                                        {"k", 16}};
    fx::ObjectDescription desc{
        .sections = {{.name = ".text", .data = fx::words({0x19100000, 0x43100000, 0x00000000, 0x43700000, 0x43A00000})},
                     {.name = ".text.unused", .data = fx::words({0, 0})}},
        .relocations = {{.section = ".text", .entries = {{.offset = 0, .symbol = "vyx_stack_static_program", .type = 3}}}}};
    for (const auto& [name, offset] : offsets) {
        if (std::ranges::find(defined, name) != defined.end()) {
            desc.symbols.push_back({.name = name, .section = ".text", .value = offset});
        }
    }
    desc.symbols.push_back({.name = "unused", .section = ".text.unused"});
    desc.symbols.push_back({.name = "vyx_stack_static_program", .type = STT_NOTYPE});
    return fx::build_object(desc);
}

// Logical tile `tile` calling `symbol` once, input and output at 0x4C000.
inline TileProgram compute_program(std::uint16_t tile, std::string symbol = "vyx_stack_static_stallmark") {
    return TileProgram{.tile = tile,
                       .steps = {TileStep{ComputeStep{.symbol = std::move(symbol),
                                                      .output_address = TileAddress::absolute(0x4C000),
                                                      .input_addresses = {TileAddress::absolute(0x4C000)},
                                                      .arguments = {},
                                                      .profile = {}}}}};
}

inline std::vector<TileProgram> probe_programs(std::uint16_t count = vyx_exchange::k7m0_tile_count) {
    std::vector<TileProgram> programs;
    programs.reserve(count);
    for (std::uint16_t tile = 0; tile < count; ++tile) {
        programs.push_back(compute_program(tile));
    }
    return programs;
}

inline TileStep exchange_step(std::uint32_t address, std::vector<std::uint32_t> words) {
    const bool active = words.size() >= 2;
    return TileStep{ExchangeStep{.active = active, .incoming_base = 0, .program = {address, std::move(words)}}};
}

}  // namespace vyx_codegen::test
