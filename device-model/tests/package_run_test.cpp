// The generated code really runs: the probe's package, built by the package
// builder with the stand-in SDK and the device runtime source, is loaded into
// one modelled tile, which enters through the boot stub, passes the runtime's
// start routine, runs its generated code and stops on the trap inside
// vyx_stack_static_stallmark.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "vyx_codegen.hpp"
#include "vyx_device_model.hpp"
#include "vyx_exchange.hpp"
#include "vyx_package.hpp"

namespace device_model {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t status_pbrk0 = 0x20;

vyx_codegen::TileProgram probe_program(std::uint16_t tile) {
    vyx_codegen::ComputeStep step;
    step.symbol = "vyx_stack_static_stallmark";
    step.output_address = vyx_codegen::TileAddress::absolute(0x4C000);
    step.input_addresses = {vyx_codegen::TileAddress::absolute(0x4C000)};
    return vyx_codegen::TileProgram{.tile = tile, .steps = {vyx_codegen::TileStep{std::move(step)}}};
}

std::uint32_t debug_symbol(const vyx_package::Application& application, std::string_view name) {
    auto found = std::ranges::find(application.debug_symbols, name, &vyx_package::DebugSymbol::name);
    EXPECT_NE(found, application.debug_symbols.end()) << name;
    return found == application.debug_symbols.end() ? 0 : found->address;
}

class ProbePackageRun : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = fs::temp_directory_path() / ("vyx_device_model_package_" + std::to_string(::getpid()));
        fs::remove_all(cache_);
        ::setenv("VYX_KERNEL_CACHE", cache_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VYX_KERNEL_CACHE");
        fs::remove_all(cache_);
    }

    fs::path cache_;
};

TEST_F(ProbePackageRun, TileStopsOnTheStallmarkTrap) {
    std::vector<vyx_codegen::TileProgram> programs;
    for (std::uint16_t tile = 0; tile < vyx_exchange::k7m0_tile_count; ++tile) {
        programs.push_back(probe_program(tile));
    }
    auto application = vyx_codegen::build_tile_program_package(
        programs, {}, vyx_elf::Toolchain::from_sdk(fs::path(VYX_BINARY_DIR) / "sdk"),
        fs::path(VYX_SOURCE_DIR) / "device" / "static_runtime.S");
    ASSERT_TRUE(application) << application.error().message();

    // Physical tile 0, the tile the probe watches, and one further away.
    for (const std::uint32_t physical : {0u, 1471u}) {
        SCOPED_TRACE(physical);
        auto image = vyx_package::tile_image(*application, physical);
        ASSERT_TRUE(image) << image.error().message();
        auto model = DeviceModel::create(Options{});
        ASSERT_TRUE(model) << model.error().message();
        DeviceModel& device = **model;

        // The image starts at its lowest segment: the boot stub.
        ASSERT_TRUE(device.write_tile_memory(physical, 0x4C010, *image));
        device.start_tile(physical, 0x4C010);
        for (int step = 0; step < 1000 && device.context(physical, 0).state != CONTEXT_STOPPED; ++step) {
            device.advance(1);
        }

        const Context& context = device.context(physical, 0);
        EXPECT_EQ(context.state, CONTEXT_STOPPED);
        EXPECT_EQ(context.status, status_pbrk0);
        // The trap is the routine's first instruction; it was called from the
        // tile's generated code with return register 10, inputs at 0x4C000.
        EXPECT_EQ(context.pc, debug_symbol(*application, "vyx_stack_static_stallmark"));
        const auto code = std::ranges::find(application->debug_regions, "generated tile program",
                                            &vyx_package::DebugRegion::name);
        ASSERT_NE(code, application->debug_regions.end());
        EXPECT_GT(context.r[10], code->address);
        EXPECT_LT(context.r[10], code->address + code->size);
        EXPECT_EQ(context.r[2], 0x4C000u);
        EXPECT_EQ(context.r[3], 0x4C000u);
        EXPECT_EQ(context.r[11], 0x5C000u);  // the runtime's start routine ran
        EXPECT_TRUE(device.violations().empty());
    }
}

}  // namespace
}  // namespace device_model
