// The probe's tile images do not depend on runtime routines it never calls:
// the memory check's section sits at the end of the runtime source, and the
// probe's package built from the source without it is byte for byte the same.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vyx_probe/probe.hpp"
#include "vyx_codegen.hpp"
#include "vyx_elf.hpp"
#include "vyx_test_support.hpp"

namespace vyx_probe {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeSections, ProbeImagesAreTheSameWithoutTheMemoryCheck) {
    const vyx_test_support::TempDir scratch("vyx_runtime_sections");
    ::setenv("VYX_KERNEL_CACHE", (scratch / "cache").c_str(), 1);
    const fs::path full = fs::path(VYX_SOURCE_DIR) / runtime_source;
    const std::string text = vyx_test_support::read_text(full);
    const std::size_t section = text.find(".section .text.memcheck");
    ASSERT_NE(section, std::string::npos);
    const fs::path without = scratch / "static_runtime.S";
    vyx_test_support::write_text(without, text.substr(0, text.rfind('\n', section) + 1));

    const auto toolchain = vyx_elf::Toolchain::from_sdk(fs::path(VYX_BINARY_DIR) / "sdk");
    auto programs = tile_programs(vyx_exchange::Topology::k7m0());
    ASSERT_TRUE(programs.has_value());
    auto with_check = vyx_codegen::build_tile_program_package(*programs, {}, toolchain, full);
    ASSERT_TRUE(with_check.has_value()) << with_check.error().message();
    auto without_check = vyx_codegen::build_tile_program_package(*programs, {}, toolchain, without);
    ASSERT_TRUE(without_check.has_value()) << without_check.error().message();
    ::unsetenv("VYX_KERNEL_CACHE");

    ASSERT_EQ(with_check->tiles.size(), without_check->tiles.size());
    for (std::size_t k = 0; k < with_check->tiles.size(); ++k) {
        ASSERT_EQ(with_check->tiles[k], without_check->tiles[k]) << "physical tile " << with_check->tiles[k].physical_tile;
    }
    EXPECT_EQ(with_check->debug_symbols, without_check->debug_symbols);
    EXPECT_FALSE(std::ranges::any_of(with_check->debug_symbols, [](const vyx_package::DebugSymbol& symbol) {
        return symbol.name == "vyx_stack_static_memcheck";
    }));
}

}  // namespace
}  // namespace vyx_probe
