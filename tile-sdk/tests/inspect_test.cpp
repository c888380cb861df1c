// The objects tamc writes, as the host's own object inspection and toolchain
// see them: the static runtime compiles through Toolchain::compile with this
// SDK and passes inspect_object with every root symbol defined.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vyx_elf.hpp"

namespace {

namespace fs = std::filesystem;

// The source tree comes from VYX_SOURCE_DIR when set, else from the build-time default.
// VYX_KERNEL_CACHE is pointed at a per-process directory that is removed before and after, so each
// run starts empty and leaves nothing behind.
TEST(Inspect, StaticRuntimeCompilesAndPassesInspection) {
    const char* source_dir = std::getenv("VYX_SOURCE_DIR");
    fs::path repo = source_dir != nullptr ? fs::path(source_dir) : fs::path(TILE_SDK_TEST_SOURCE_DIR);
    fs::path cache = fs::temp_directory_path() / ("tile_sdk_inspect_" + std::to_string(::getpid()));
    fs::remove_all(cache);
    ASSERT_EQ(::setenv("VYX_KERNEL_CACHE", cache.c_str(), 1), 0);

    auto toolchain = vyx_elf::Toolchain::from_sdk(TILE_SDK_TEST_SDK_DIR);
    auto artifact = toolchain.compile(repo / "device" / "static_runtime.S", "static_runtime", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    auto summary = artifact->inspect();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->architecture, "Quorvane");
    // The expected symbol lists are in sorted order. Relocation types 3 and 8 are the ones the
    // assembler gives setzi and call/branch operands.
    EXPECT_EQ(summary->defined_symbols,
              (std::vector<std::string>{"vyx_stack_static_complete", "vyx_stack_static_copy_u16",
                                        "vyx_stack_static_host_run", "vyx_stack_static_memcheck",
                                        "vyx_stack_static_patch_row",
                                        "vyx_stack_static_patch_word", "vyx_stack_static_repeat_call",
                                        "vyx_stack_static_sample_cycle", "vyx_stack_static_stallmark",
                                        "vyx_stack_static_start", "vyx_stack_static_worker_barrier"}));
    EXPECT_EQ(summary->undefined_symbols,
              (std::vector<std::string>{"vyx_stack_static_completion", "vyx_stack_static_program"}));
    EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 8}));
    fs::remove_all(cache);
}

}  // namespace
