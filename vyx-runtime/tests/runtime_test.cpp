// The runtime facade against the device model: opening and configuring,
// loading with the application's configuration writes, and the failures the
// model's fault knobs reach, each read back as the whole error chain.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "vyx_device_model.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/io.hpp"
#include "vyx_test_support.hpp"

namespace vyx_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Both the model's tile count and the number of tile images in each application.
constexpr std::uint32_t tiles = 64;

// Reads exactly 8 bytes from `magic`; the 7-letter magics used here supply their terminating NUL
// as the eighth byte, so a shorter argument reads past its storage.
Bytes configuration(const Records& records, const char* magic = "VYXCFG1") {
    return vyx_test_support::configuration_image(records, std::string_view(magic, 8));
}

// Every tile passes the host sync, then takes the patched break 0 trap.
vyx_package::Application trapping_application(std::vector<vyx_package::DeviceConfigWrite> writes) {
    // Two little-endian instruction words, a host sync and then a trap, 8 bytes per tile.
    Bytes code;
    vyx_support::append_le32(code, tile_isa::encode_sync(tile_isa::sync_zone_host).value());
    vyx_support::append_le32(code, tile_isa::encode_trap(vyx_hw::tile_exception_number(vyx_hw::TileExceptionKind::PatchedBreak0)).value());
    vyx_package::Application app;
    for (std::uint32_t t = 0; t < tiles; ++t) {
        app.tiles.push_back(
            {.physical_tile = t,
             .segments = {{.address = 0x4C010, .memory_size = static_cast<std::uint32_t>(code.size()), .data = code}}});
    }
    // Kept in the caller's order; Runtime::load applies them in this order after the transport.
    app.device_config_writes = std::move(writes);
    return app;
}

// Passes everything to the model and records the offset of every register store.
class RecordingNode final : public vyx_driver::NodeInterface {
public:
    // Holds a reference, so the wrapped node must outlive this recorder.
    explicit RecordingNode(vyx_driver::NodeInterface& inner) : inner_(inner) {}

    int open(const char* path, int flags) override { return inner_.open(path, flags); }
    int close(int fd) override { return inner_.close(fd); }
    // Only a mapping of configuration-window size on a real descriptor sets the base; any other
    // mapping passes through without moving it.
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        void* mapped = inner_.map(length, prot, flags, fd, offset);
        if (length == vyx_hw::CONFIG_WINDOW_SIZE && fd >= 0) {
            window_ = static_cast<char*>(mapped);
        }
        return mapped;
    }
    int unmap(void* address, std::size_t length) override { return inner_.unmap(address, length); }
    int ioctl(int fd, unsigned long request, unsigned long argument) override {
        return inner_.ioctl(fd, request, argument);
    }
    std::uint32_t load32(const volatile std::uint32_t* address) override { return inner_.load32(address); }
    void store32(volatile std::uint32_t* address, std::uint32_t value) override {
        // Recorded as an offset from the window base, so a store to window + 0x1000 is logged as
        // 0x1000; logged before forwarding, so the order matches the call order even if the model
        // reacts.
        stores.emplace_back(static_cast<std::uint32_t>(reinterpret_cast<volatile char*>(address) - window_), value);
        inner_.store32(address, value);
    }
    Clock::time_point now() override { return inner_.now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { inner_.sleep_for(duration); }

    // Public so a test can clear it after open and compare it after load.
    Records stores;

private:
    vyx_driver::NodeInterface& inner_;
    // Null until the configuration window is mapped; offsets computed before then are not
    // meaningful.
    volatile char* window_ = nullptr;
};

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = make_model();
        auto elf = vyx_support::read_file(VYX_BINARY_DIR "/sdk/bin/vyx/tile_bootloader_cc_vyx21.elf");
        ASSERT_TRUE(elf.has_value()) << elf.error().message();
        bootloader_ = std::move(*elf);
    }

    // Static so tests can build extra models; uses EXPECT because ASSERT cannot return from a
    // non-void function, and returns nullptr on failure.
    static std::unique_ptr<device_model::DeviceModel> make_model() {
        device_model::Options options;
        options.tile_count = tiles;
        auto created = device_model::DeviceModel::create(options);
        EXPECT_TRUE(created.has_value()) << created.error().message();
        return created ? std::move(*created) : nullptr;
    }

    // The node is free again: the runtime released its device.
    void expect_closed() {
        // The reopened device is dropped at the end of this call, so the node is free again for
        // the next check.
        auto reopened = vyx_driver::Device::open("/dev/vyx0", *model_);
        EXPECT_TRUE(reopened.has_value()) << reopened.error().message();
    }

    std::unique_ptr<device_model::DeviceModel> model_;
    Bytes bootloader_;
};

TEST_F(RuntimeTest, OpenResetsAndConfiguresTheDevice) {
    {
        // The second record targets the host-sync register, which the open must skip while still
        // applying the first.
        auto runtime = Runtime::open("/dev/vyx0", configuration({{0x1000, 0x55}, {0x302C, 9}}), *model_);
        ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
        // Exactly one ICU reset per open.
        EXPECT_EQ(model_->icu_resets(), 1u);
        EXPECT_EQ(model_->peek_register(0x1000), 0x55u);
        // Captured host-sync writes are not replayed.
        EXPECT_EQ(model_->peek_register(0x302C), 0u);
        // The device keeps the node it was opened with, here the model itself.
        EXPECT_EQ(&runtime->device().node(), model_.get());
    }
    // Runs after the runtime's scope ended, so success shows its destructor closed the node.
    expect_closed();
}

TEST_F(RuntimeTest, MissingNodeFailsAfterSignalsAreBlocked) {
    // Saved so the thread's mask can be restored after the test, since open changes it.
    sigset_t original;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &original), 0);
    const vyx_test_support::TempDir scratch("vyx_runtime_no_node");
    const auto missing = scratch / "node";

    struct Case {
        const char* name;
        vyx_driver::NodeInterface& node;
        std::string path;
    };
    // The real Linux node on a path inside an empty temp dir, and the model on a node it does not
    // provide; both expect the same "not found" chain.
    for (const Case& c : {Case{"linux node", vyx_driver::linux_node(), missing.string()},
                          Case{"model", *model_, "/dev/vyx1"}}) {
        SCOPED_TRACE(c.name);
        sigset_t none;
        sigemptyset(&none);
        // Cleared before each open, so any blocked signal observed afterwards was blocked by this
        // open even though it failed.
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);

        auto runtime = Runtime::open(c.path, configuration({}), c.node);
        ASSERT_FALSE(runtime.has_value());
        EXPECT_EQ(runtime.error().message(), "driver error: open VYX device: No such file or directory (os error 2)");
        ASSERT_NE(runtime.error().cause(), nullptr);
        EXPECT_EQ(runtime.error().cause()->message(), "open VYX device: No such file or directory (os error 2)");

        sigset_t now;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
        // A sample of signals, including the first real-time one, that must all be blocked.
        for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGIO, SIGRTMIN}) {
            EXPECT_EQ(sigismember(&now, signal), 1) << signal;
        }
    }
    // Restores the saved mask so later tests on this thread start unblocked.
    pthread_sigmask(SIG_SETMASK, &original, nullptr);
}

TEST_F(RuntimeTest, FailureAfterOpeningClosesTheDeviceAgain) {
    struct Case {
        const char* name;
        std::function<void(device_model::Faults&)> arrange;
        Bytes configuration;
        const char* message;
    };
    // A bad image fails in replay, the ICU reply in initialisation; the mailbox failure's text is
    // not fixed, so only its prefix relation is checked.
    const Case cases[] = {
        {"wrong magic", [](device_model::Faults&) {}, configuration({{0x1000, 1}}, "VYXCFG2"),
         "driver error: invalid device data: bad configuration image"},
        {"bad ICU reply", [](device_model::Faults& f) { f.icu_reply = 0x12340000; }, configuration({}),
         "driver error: invalid device data: unexpected ICU reset response"},
        {"reset request fails", [](device_model::Faults& f) { f.ioctl_errno[vyx_hw::IOCTL_ICU_MAILBOX] = EIO; },
         configuration({}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh model per case so a previous case's open device or faults cannot affect this one.
        model_ = make_model();
        c.arrange(model_->faults());
        auto runtime = Runtime::open("/dev/vyx0", c.configuration, *model_);
        ASSERT_FALSE(runtime.has_value());
        if (c.message != nullptr) {
            EXPECT_EQ(runtime.error().message(), c.message);
        }
        // Holds for every case: the runtime message is "driver error: " followed by the wrapped
        // driver message.
        EXPECT_EQ(runtime.error().message(), "driver error: " + runtime.error().driver_error().message());
        // Cleared so the knob cannot make the reopen probe fail for its own reasons.
        model_->faults() = {};
        expect_closed();
    }
}

TEST_F(RuntimeTest, LoadRunsTheApplicationThenAppliesItsConfigurationWrites) {
    // What the loader alone writes, on an identical device.
    Records loader_stores;
    {
        // A separate model with the same options, used only to learn the loader's stores.
        auto baseline = make_model();
        RecordingNode node(*baseline);
        auto runtime = Runtime::open("/dev/vyx0", configuration({}), node);
        ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
        // Drops the stores made by open, leaving only those of the load.
        node.stores.clear();
        auto loaded = runtime->load(trapping_application({}), bootloader_, 0);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_TRUE(baseline->tile_loaded(tiles - 1));
        loader_stores = node.stores;
    }
    ASSERT_FALSE(loader_stores.empty());

    RecordingNode node(*model_);
    auto runtime = Runtime::open("/dev/vyx0", configuration({}), node);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    node.stores.clear();
    // Deliberately not in offset order, so the expectation below shows the application's order is
    // kept.
    auto loaded = runtime->load(trapping_application({{0x1004, 0x22}, {0x1000, 0x11}}), bootloader_, 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // front() is streamed only when the expectation fails, that is, only when a violation exists.
    EXPECT_TRUE(model_->violations().empty()) << model_->violations().front();

    // Loader stores first, then the two writes exactly as listed: proof that the writes follow the
    // transport and nothing else is added.
    Records expected = loader_stores;
    expected.emplace_back(0x1004, 0x22);
    expected.emplace_back(0x1000, 0x11);
    EXPECT_EQ(node.stores, expected);

    // The loaded tiles run into their trap, seen through the runtime's device.
    vyx_driver::Device& device = runtime->device();
    std::uint32_t state = 0;
    // Bounded at 1000 polls so a tile that never reaches state 3 fails the assertion below instead
    // of hanging.
    for (int polls = 0; polls < 1000 && state != 3; ++polls) {
        state = device.tile_context_state(tiles - 1, 0).value();
    }
    ASSERT_EQ(state, 3u);
    auto status = device.read_tile_context_status(tiles - 1, 0);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    // The status must decode to the trap number encoded into the tile code.
    EXPECT_EQ(vyx_driver::TileException::from_status(*status), vyx_driver::TileException::PatchedBreak0);
}

TEST_F(RuntimeTest, FailingConfigurationWriteEndsTheLoadAndKeepsEarlierWrites) {
    auto runtime = Runtime::open("/dev/vyx0", configuration({}), *model_);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    // The middle write's offset is rejected, which ends the loop between the first and third
    // writes.
    auto loaded =
        runtime->load(trapping_application({{0x1000, 0x11}, {0x80000, 1}, {0x1004, 0x22}}), bootloader_, 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "driver error: invalid device data: configuration offset 0x80000");
    // The transport finished before the writes started, so the tiles stay loaded despite the
    // failure.
    EXPECT_TRUE(model_->tile_loaded(tiles - 1));
    EXPECT_EQ(model_->peek_register(0x1000), 0x11u);
    // The write after the rejected one was never applied.
    EXPECT_EQ(model_->peek_register(0x1004), 0u);
}

TEST_F(RuntimeTest, LoadFailuresAreDriverErrors) {
    struct Case {
        const char* name;
        std::function<void(device_model::Faults&)> arrange;
        bool corrupt_bootloader;
        const char* message_start;
    };
    const Case cases[] = {
        {"bootloader not an ELF file", [](device_model::Faults&) {}, true, "driver error: ELF error: "},
        {"autoloader stuck", [](device_model::Faults& f) { f.autoloader_stuck_busy = true; }, false,
         "driver error: device timeout: hardware autoloader"},
        {"batch never acknowledged", [](device_model::Faults& f) { f.unacknowledged_marks = {0}; }, false,
         "driver error: device timeout: bootloader batch 0: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_ = make_model();
        // Opened before faults are armed, so only the load meets them.
        auto runtime = Runtime::open("/dev/vyx0", configuration({}), *model_);
        ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
        c.arrange(model_->faults());
        Bytes bootloader = bootloader_;
        if (c.corrupt_bootloader) {
            // ELF files begin with the byte 0x7F, so zeroing it makes the bootloader fail to parse
            // before anything is transported.
            bootloader[0] = 0;
        }
        auto loaded = runtime->load(trapping_application({{0x1000, 0x11}}), bootloader, 0);
        ASSERT_FALSE(loaded.has_value());
        // Prefix only, since the rest of each message carries detail the table does not pin down.
        EXPECT_TRUE(loaded.error().message().starts_with(c.message_start)) << loaded.error().message();
        ASSERT_NE(loaded.error().cause(), nullptr);
        // The runtime's cause is the wrapped driver error itself, not a copy with other text.
        EXPECT_EQ(loaded.error().cause()->message(), loaded.error().driver_error().message());
        // Nothing of the application's configuration was applied.
        EXPECT_EQ(model_->peek_register(0x1000), 0u);
    }
}

}  // namespace
}  // namespace vyx_runtime
