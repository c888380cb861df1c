// Every fault knob of the device model, one per run, driven through the
// runtime's open and load (and, for the tile debug knobs, a status read
// through the runtime's device as the probe makes it). Each run ends with the
// message the fault must produce, the node closed, and the device's ledger at
// close holding exactly what the failure path leaves behind.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "vyx_device_model.hpp"
#include "vyx_hw.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/io.hpp"

namespace vyx_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shared by the model's tile count in the test and by the application's tile list, so every
// modelled tile gets an image and no image names a tile the model lacks.
constexpr std::uint32_t tiles = 64;

// Every tile passes the host sync, then takes the patched break 0 trap.
vyx_package::Application trapping_application() {
    // Two little-endian 32-bit instruction words, 8 bytes in all, reused as the data of every
    // tile's segment.
    Bytes code;
    vyx_support::append_le32(code, tile_isa::encode_sync(tile_isa::sync_zone_host).value());
    // value() throws if the encoder rejects its operand, which ends the test run rather than
    // loading a short image.
    vyx_support::append_le32(code, tile_isa::encode_trap(vyx_hw::tile_exception_number(vyx_hw::TileExceptionKind::PatchedBreak0)).value());
    vyx_package::Application app;
    for (std::uint32_t t = 0; t < tiles; ++t) {
        // One segment per tile whose memory size equals its data size, so nothing beyond the two
        // instructions is reserved.
        app.tiles.push_back({.physical_tile = t,
                             .segments = {{.address = vyx_hw::SECONDARY_LOADER_ADDRESS,
                                           .memory_size = static_cast<std::uint32_t>(code.size()),
                                           .data = code}}});
    }
    // No device configuration writes, so a successful load ends right after the transport.
    return app;
}

// Where a run stops: at open, at load, or at the status read after the load.
enum class Stage { Open, Load, Read };

// One row of the table: the knob's name, how it is set, when it is set, and what the run and the
// close leave.
struct Case {
    const char* knob;
    // Applied to the model's faults only at `stage`, so every earlier stage runs on an unfaulted
    // model and the knob can only affect the stage it names.
    std::function<void(device_model::Faults&)> arrange;
    Stage stage;
    // The whole message of the failure; nullptr when the run succeeds.
    const char* message;
    // Compared in full, order included, with what the model recorded when the node closed; empty
    // means the failure path released everything.
    std::vector<std::string> ledger_at_close;
};

// The tail that every host-sync timeout message shares; the four timeout messages below differ
// only in the prefix naming the wait.
const std::string timeout_302c = "device timeout: HSP register 0x302c: expected 0, observed 1";

std::vector<Case> cases() {
    using F = device_model::Faults;
    // Builds an arrange step that makes the one ioctl `request` fail with `error`; every other
    // request still reaches the model.
    auto ioctl_fails = [](unsigned long request, int error) {
        return [=](F& f) { f.ioctl_errno[request] = error; };
    };
    // Static because Case stores only `c_str()` pointers: the strings must outlive this call,
    // which would not hold for locals.
    static const std::string batch = "driver error: device timeout: bootloader batch 0: " + timeout_302c;
    static const std::string sentinel = "driver error: device timeout: execute sentinel: " + timeout_302c;
    static const std::string before = "driver error: device timeout: before execute sentinel: " + timeout_302c;
    static const std::string initial = "driver error: device timeout: application initial sync: " + timeout_302c;
    // Open-stage rows reach the failure before a runtime exists, which is why their close ledger
    // is empty; Load and Read rows need a fully opened device first.
    return {
        {"open_errno", [](F& f) { f.open_errno = EACCES; }, Stage::Open,
         "driver error: open VYX device: Permission denied (os error 13)", {}},
        {"map_errno", [](F& f) { f.map_errno = ENODEV; }, Stage::Open,
         "driver error: map configuration BAR: No such device (os error 19)", {}},
        {"ioctl_errno attach", ioctl_fails(vyx_hw::IOCTL_ATTACH_VYX, EIO), Stage::Open,
         "driver error: attach VYX: Input/output error (os error 5)", {}},
        {"ioctl_errno set id", ioctl_fails(vyx_hw::IOCTL_SET_VYX_ID, EIO), Stage::Open,
         "driver error: set VYX ID: Input/output error (os error 5)", {}},
        {"ioctl_errno stop monitoring", ioctl_fails(vyx_hw::IOCTL_STOP_MONITORING, EIO), Stage::Open,
         "driver error: stop monitoring: Input/output error (os error 5)", {}},
        {"ioctl_errno mailbox", ioctl_fails(vyx_hw::IOCTL_ICU_MAILBOX, EIO), Stage::Open,
         "driver error: ICU mailbox transaction: Input/output error (os error 5)", {}},
        {"ioctl_errno start monitoring", ioctl_fails(vyx_hw::IOCTL_START_MONITORING, EIO), Stage::Open,
         "driver error: start monitoring: Input/output error (os error 5)", {}},
        {"ioctl_errno accumulate errors", ioctl_fails(vyx_hw::IOCTL_ACCUMULATE_ERRORS, EIO), Stage::Open,
         "driver error: accumulate errors: Input/output error (os error 5)", {}},
        {"ioctl_errno notify reset", ioctl_fails(vyx_hw::IOCTL_NOTIFY_RESET, EIO), Stage::Open,
         "driver error: notify reset: Input/output error (os error 5)", {}},
        {"ioctl_errno secondary id", ioctl_fails(vyx_hw::IOCTL_SET_SECONDARY_VYX_ID, EIO), Stage::Open,
         "driver error: set secondary VYX ID: Input/output error (os error 5)", {}},
        {"icu_reply", [](F& f) { f.icu_reply = 0x12340000; }, Stage::Open,
         "driver error: invalid device data: unexpected ICU reset response", {}},
        {"stuck_registers 0x302c", [](F& f) { f.stuck_registers = {{vyx_hw::HSP_HOST_SYNC_MARK, 1}}; }, Stage::Open,
         "driver error: invalid device data: HSP register 0x302c did not clear: observed 1", {}},
        {"stuck_registers 0x3030", [](F& f) { f.stuck_registers = {{vyx_hw::HSP_SYNC_CONTROL_2, 7}}; }, Stage::Open,
         "driver error: invalid device data: HSP register 0x3030 did not clear: observed 7", {}},
        {"host_buffer_errno", [](F& f) { f.host_buffer_errno = ENOMEM; }, Stage::Load,
         "driver error: allocate pinned host buffer: Cannot allocate memory (os error 12)", {}},
        {"ioctl_errno attach host buffer", ioctl_fails(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, EINVAL), Stage::Load,
         "driver error: attach host buffer: Invalid argument (os error 22)", {}},
        // Detaching is part of releasing: its failure is ignored, and the
        // attachment is what the node still holds when it is closed.
        {"ioctl_errno detach host buffer", ioctl_fails(vyx_hw::IOCTL_DETACH_HOST_BUFFER, EINVAL), Stage::Load, nullptr,
         {"host buffer index 0 attached"}},
        {"autoloader_stuck_busy", [](F& f) { f.autoloader_stuck_busy = true; }, Stage::Load,
         "driver error: device timeout: hardware autoloader", {}},
        {"unacknowledged_marks batch", [](F& f) { f.unacknowledged_marks = {0}; }, Stage::Load, batch.c_str(),
         {"host sync mark 1 raised"}},
        {"unacknowledged_marks execute sentinel", [](F& f) { f.unacknowledged_marks = {1}; }, Stage::Load,
         sentinel.c_str(), {"host sync mark 1 raised"}},
        {"unacknowledged_marks initial sync", [](F& f) { f.unacknowledged_marks = {2}; }, Stage::Load,
         initial.c_str(), {"host sync mark 1 raised"}},
        {"stuck_registers 0x302c after the batch",
         [](F& f) { f.stuck_registers = {{vyx_hw::HSP_HOST_SYNC_MARK, 1, 1}}; }, Stage::Load, before.c_str(), {}},
        {"tdi_status", [](F& f) { f.tdi_status = 0x1; }, Stage::Read,
         "invalid device data: TDI instruction failed with status 0x1", {}},
        {"tdi_busy_forever", [](F& f) { f.tdi_busy_forever = true; }, Stage::Read, "device timeout: TDI instruction",
         {}},
        {"unstoppable_contexts", [](F& f) { f.unstoppable_contexts = {{0, 0}}; }, Stage::Read,
         "device timeout: stopping tile context", {}},
    };
}

// Reads the bootloader once per test; each case in the single test below still builds its own
// model.
class FaultTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // VYX_BINARY_DIR is a compile-time macro naming the build tree, so the test needs the SDK
        // bootloader to be built first.
        auto elf = vyx_support::read_file(VYX_BINARY_DIR "/sdk/bin/vyx/tile_bootloader_cc_vyx21.elf");
        // A failed ASSERT in SetUp skips the test body, so no case runs without a bootloader.
        ASSERT_TRUE(elf.has_value()) << elf.error().message();
        bootloader_ = std::move(*elf);
    }

    // The error message the run ends with, or nothing when it succeeds.
    std::optional<std::string> run(const Case& c, device_model::DeviceModel& model) {
        // Open-stage knobs must be in place before Runtime::open; the Load and Read branches below
        // set theirs only after the previous stage has succeeded.
        if (c.stage == Stage::Open) {
            c.arrange(model.faults());
        }
        // A one-record image writing 1 at 0x1000, enough for replay_configuration to run on every
        // case.
        const Bytes configuration = vyx_hw::encode_config_image(std::vector<vyx_hw::ConfigWrite>{{0x1000, 1}});
        // The runtime is local, so returning from run, on any path, destroys it and closes the
        // node before the caller inspects the ledger.
        auto runtime = Runtime::open("/dev/vyx0", configuration, model);
        if (!runtime) {
            return runtime.error().message();
        }
        if (c.stage == Stage::Load) {
            c.arrange(model.faults());
        }
        // A final mark of 0 is passed for every case.
        if (auto loaded = runtime->load(trapping_application(), bootloader_, 0); !loaded) {
            return loaded.error().message();
        }
        if (c.stage == Stage::Read) {
            c.arrange(model.faults());
            // Tile 0, context 0, read through the runtime's own device; Read knobs are armed only
            // now, so the load above ran unfaulted.
            if (auto status = runtime->device().read_tile_context_status(0, 0); !status) {
                return status.error().message();
            }
        }
        // Reached only when every stage up to the row's stage succeeded, as for the detach row
        // whose failure is ignored.
        return std::nullopt;
    }

    Bytes bootloader_;
};

// A fresh model per row keeps one knob's faults and ledger from reaching the next row.
TEST_F(FaultTableTest, EveryKnobEndsWithItsMessageAndACleanNode) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.knob);
        device_model::Options options;
        options.tile_count = tiles;
        auto model = device_model::DeviceModel::create(options);
        ASSERT_TRUE(model.has_value());

        // By the time run returns, the runtime is destroyed, so the ledger below reflects the node
        // after close.
        const std::optional<std::string> failure = run(c, **model);
        if (c.message == nullptr) {
            // The streamed `*failure` is evaluated only when the expectation fails, that is, only
            // when a message exists.
            EXPECT_FALSE(failure.has_value()) << *failure;
        } else {
            // value_or turns an unexpected success into a readable mismatch instead of an
            // exception from value().
            EXPECT_EQ(failure.value_or("(no failure)"), c.message);
        }
        // The runtime is gone and closed the node; what the close found left.
        const std::vector<std::string> now = (*model)->ledger();
        // Whatever the path, no entry may still report the node as open.
        EXPECT_EQ(std::count(now.begin(), now.end(), "the node is open"), 0);
        EXPECT_EQ((*model)->ledger_at_close(), c.ledger_at_close);
    }
}

}  // namespace
}  // namespace vyx_runtime
