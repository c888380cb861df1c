// The probe in-process: its tile programs, its report line, and a run on the
// device model where a tile-debug read fails, driven through the same library
// function as the program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vyx_probe/probe.hpp"
#include "vyx_device_model.hpp"
#include "vyx_test_support.hpp"

namespace vyx_probe {
namespace {

namespace fs = std::filesystem;

TEST(TilePrograms, OneStallmarkCallPerLogicalTileInOrder) {
    auto programs = tile_programs(vyx_exchange::Topology::k7m0());
    ASSERT_TRUE(programs.has_value());
    ASSERT_EQ(programs->size(), 1472u);
    for (std::size_t t = 0; t < programs->size(); ++t) {
        vyx_codegen::ComputeStep step;
        step.symbol = "vyx_stack_static_stallmark";
        step.output_address = vyx_codegen::TileAddress::absolute(0x4C000);
        step.input_addresses = {vyx_codegen::TileAddress::absolute(0x4C000)};
        const vyx_codegen::TileProgram expected{.tile = static_cast<std::uint16_t>(t),
                                                .steps = {vyx_codegen::TileStep{step}}};
        ASSERT_EQ((*programs)[t], expected) << t;
    }
}

TEST(ReportLine, FieldsAreDecimalAndZeroPaddedHexadecimal) {
    using vyx_driver::TileException;
    EXPECT_EQ(report_line(0, 0x4C3A8, 0x20, TileException::PatchedBreak0),
              "tile=0 pc=0x0004c3a8 status=0x00000020 exception=TEXCPT_PBRK0\n");
    EXPECT_EQ(report_line(1471, 0, 0, TileException::None),
              "tile=1471 pc=0x00000000 status=0x00000000 exception=TEXCPT_NONE\n");
    EXPECT_EQ(report_line(65535, 0xFFFFFFFC, 0xC0, TileException::InvalidInstruction),
              "tile=65535 pc=0xfffffffc status=0x000000c0 exception=TEXCPT_INVALID_INSTR\n");
}

// Runs the probe in this process against a model, from the source tree (where
// the runtime source is found) with a kernel cache of its own.
class ProbeRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.path();
        ::setenv("VYX_KERNEL_CACHE", (dir_ / "kernel-cache").c_str(), 1);
        previous_cwd_ = fs::current_path();
        fs::current_path(VYX_SOURCE_DIR);
        config_ = dir_ / "model.cfg";
        std::FILE* file = std::fopen(config_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite("VYXCFG1\0\0\0\0\0", 1, 12, file);
        std::fclose(file);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        ASSERT_NE(err_, nullptr);
    }
    void TearDown() override {
        std::fclose(out_);
        std::fclose(err_);
        fs::current_path(previous_cwd_);
        ::unsetenv("VYX_KERNEL_CACHE");
    }

    static std::string contents(std::FILE* file) {
        std::string text;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }

    vyx_test_support::TempDir scratch_{"vyx_stallmark_probe"};
    fs::path dir_;
    fs::path previous_cwd_;
    fs::path config_;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
};

TEST_F(ProbeRun, FailedTileDebugReadEndsTheRunWithTheDriverError) {
    auto model = device_model::DeviceModel::create();
    ASSERT_TRUE(model.has_value()) << model.error().message();
    // The context's state is a plain debug word; its status needs a TDI
    // instruction, which fails with code 1.
    (*model)->faults().tdi_status = 1;
    const std::string arguments[] = {"stallmark", config_.string(), VYX_BINARY_DIR "/sdk"};
    EXPECT_EQ(run_process(arguments, out_, err_, **model), 1);
    EXPECT_EQ(contents(out_), "");
    EXPECT_EQ(contents(err_), "Error: invalid device data: TDI instruction failed with status 0x1\n");
    EXPECT_TRUE((*model)->tile_loaded(1471));
    EXPECT_TRUE((*model)->violations().empty()) << (*model)->violations().front();
}

}  // namespace
}  // namespace vyx_probe
