// The driver against the device model: opening, initialization, replay, the
// whole load of an application, the trap it runs into and the error paths the
// model's fault knobs reach, all through the driver's own code.
#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "vyx_support/io.hpp"
#include "vyx_device_model.hpp"
#include "vyx_driver.hpp"

namespace vyx_driver {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each word is emitted low byte first, e.g. 0x11223344 becomes 44 33 22 11.
Bytes words_to_bytes(const std::vector<std::uint32_t>& words) {
    Bytes bytes;
    for (std::uint32_t w : words) {
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        }
    }
    return bytes;
}

// A valid secondary bootloader's load segment: header and one halt.
Bytes bootloader_segment() {
    // If the image cannot be built, EXPECT records the failure and value_or returns an empty
    // segment instead of throwing.
    auto image = tile_isa::make_bootloader_image(words_to_bytes({tile_isa::encode_halt().value()}));
    EXPECT_TRUE(image.has_value());
    return image.value_or(Bytes{});
}

// Each tile passes the host sync, then takes the patched break 0 trap.
vyx_package::Application trapping_application(std::size_t tiles, std::size_t padding = 0) {
    // The two 4-byte words sit at 0x4C010 and 0x4C014. A tile that reaches the trap therefore
    // stops with its program counter at 0x4C014.
    Bytes code = words_to_bytes({tile_isa::encode_sync(tile_isa::sync_zone_host).value(),
                                 tile_isa::encode_trap(vyx_hw::tile_exception_number(vyx_hw::TileExceptionKind::PatchedBreak0)).value()});
    // Zero padding enlarges every tile's segment, so more data goes through each batch.
    code.resize(code.size() + padding, 0);
    vyx_package::Application app;
    for (std::size_t t = 0; t < tiles; ++t) {
        app.tiles.push_back(
            {.physical_tile = static_cast<std::uint32_t>(t),
             .segments = {{.address = 0x4C010, .memory_size = static_cast<std::uint32_t>(code.size()), .data = code}}});
    }
    return app;
}

Bytes configuration(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
    std::vector<vyx_hw::ConfigWrite> writes;
    for (auto [offset, value] : records) {
        writes.push_back({offset, value});
    }
    return vyx_hw::encode_config_image(writes);
}

class ModelTest : public ::testing::Test {
protected:
    // The steps run as follows: create the model, open the device over it, initialize, replay the
    // configuration, then build a loader from a raw bootloader segment. Of the three configuration
    // records, only 0x1000 reaches the model, because the HSP ones are skipped.
    void open_model(std::uint32_t tiles) {
        device_model::Options options;
        options.tile_count = tiles;
        auto created = device_model::DeviceModel::create(options);
        ASSERT_TRUE(created.has_value()) << created.error().message();
        model = std::move(*created);
        auto opened = Device::open("/dev/vyx0", *model);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        device.emplace(std::move(*opened));
        ASSERT_TRUE(device->initialize().has_value());
        ASSERT_TRUE(device->replay_configuration(configuration({{0x302C, 9}, {0x1000, 0x55}, {0x3030, 1}})).has_value());
        auto made = Loader::from_segment(*device, bootloader_segment());
        ASSERT_TRUE(made.has_value());
        loader.emplace(std::move(*made));
    }

    // A finished or failed load must leave no buffer attached at index 0. It must also leave the
    // registers at fixed values: 0x2 for xb registers 0 to 7, 0x20820A for 8 to 15, and 0x402 for
    // CCSR.
    void expect_released() {
        EXPECT_FALSE(model->attached_buffer(0).has_value());
        for (std::uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(model->peek_register(vyx_hw::xb::address(i)), i < 8 ? 0x2u : 0x20820Au);
        }
        EXPECT_EQ(model->peek_register(vyx_hw::CCSR), 0x402u);
    }

    // Members are declared model, device, loader, so destruction runs loader, device, model; each
    // goes before what it uses.
    std::unique_ptr<device_model::DeviceModel> model;
    std::optional<Device> device;
    std::optional<Loader> loader;
};

TEST_F(ModelTest, LoadedTilesRunIntoTheirTrap) {
    open_model(128);
    EXPECT_EQ(model->peek_register(0x1000), 0x55u);
    auto app = trapping_application(128, 20000);
    auto loaded = loader->load(app, 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(model->violations().empty()) << model->violations().front();
    // A batch holds 64 tiles, so 128 tiles take 2 batches.
    EXPECT_EQ(model->accepted_batches(), 2u);
    EXPECT_TRUE(model->tile_loaded(0));
    EXPECT_TRUE(model->tile_loaded(127));
    expect_released();

    std::uint32_t state = 0;
    // Polls at most 1000 times for tile 0, context 0 to reach state 3, before its trap status is
    // read.
    for (int polls = 0; polls < 1000 && state != 3; ++polls) {
        state = device->tile_context_state(0, 0).value();
    }
    ASSERT_EQ(state, 3u);
    auto status = device->read_tile_context_status(0, 0);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(TileException::from_status(*status), TileException::PatchedBreak0);
    auto pc = device->read_tile_program_counter(0, 0);
    ASSERT_TRUE(pc.has_value()) << pc.error().message();
    EXPECT_EQ(*pc, 0x4C014u);
}

// A timed load records each handshake with the bytes its mark handed over,
// timed to a register access on the node's clock: the model's link reads
// them at 4 GB/s and brings each mark back 1 us later, 100 us later with
// that much mark latency.
TEST_F(ModelTest, ATimedLoadRecordsEveryHandshakeToAnAccess) {
    using namespace std::chrono_literals;
    // Each latency gets a fresh model. The loader and device are released first because they use
    // the model that open_model replaces.
    for (const auto latency : {0us, 100us}) {
        SCOPED_TRACE(latency.count());
        loader.reset();
        device.reset();
        open_model(128);
        model->faults().mark_delay = latency;
        const auto app = trapping_application(128, 20000);
        LoadTimings timings;
        ASSERT_TRUE(loader->load(app, 0, {}, &timings).has_value());
        ASSERT_EQ(timings.handshakes.size(), 4u);
        const Handshake::Kind kinds[] = {Handshake::Kind::Batch, Handshake::Kind::Batch,
                                         Handshake::Kind::ExecuteSentinel, Handshake::Kind::InitialSync};
        // Two batches of 64 tiles, each a slot table and 21 frames a tile.
        const std::uint64_t batch = vyx_hw::SLOT_TABLE_SIZE + 64 * 21 * vyx_hw::FRAME_SIZE;
        // The execute sentinel hands over a whole buffer; the initial sync hands over no bytes.
        const std::uint64_t bytes[] = {batch, batch, vyx_hw::BUFFER_SIZE, 0};
        for (std::size_t i = 0; i < 4; ++i) {
            const Handshake& handshake = timings.handshakes[i];
            EXPECT_EQ(handshake.kind, kinds[i]);
            EXPECT_EQ(handshake.bytes, bytes[i]);
            // Raising the mark is a write and a read back; then reads until it is down.
            const auto nominal = std::chrono::nanoseconds(bytes[i] / 4) + 1us + latency;
            EXPECT_GE(handshake.time, nominal);
            EXPECT_LE(handshake.time, nominal + 4us);
        }
    }
}

// Mark 1, the second batch when there are 128 tiles, is never acknowledged. The timeout is wrapped
// in the step's name, and the load still releases everything.
TEST_F(ModelTest, UnacknowledgedBatchTimesOutAndReleasesEverything) {
    open_model(128);
    model->faults().unacknowledged_marks = {1};
    auto loaded = loader->load(trapping_application(128), 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(),
              "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1");
    expect_released();
}

// With 64 tiles there is one batch, so mark 1 is the execute sentinel and mark 2 the initial sync.
// The stuck 0x302C fails earlier, during the wait before the sentinel.
TEST_F(ModelTest, StalledHandshakesNameTheirStep) {
    struct Case {
        std::function<void(device_model::Faults&)> arrange;
        const char* message;
    };
    for (const Case& c : {
             Case{[](device_model::Faults& f) { f.unacknowledged_marks = {1}; },
                  "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
             Case{[](device_model::Faults& f) { f.unacknowledged_marks = {2}; },
                  "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, "
                  "observed 1"},
             Case{[](device_model::Faults& f) { f.stuck_registers = {{0x302C, 1, 1}}; },
                  "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, "
                  "observed 1"},
         }) {
        open_model(64);
        c.arrange(model->faults());
        auto loaded = loader->load(trapping_application(64), 0);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message(), c.message);
        EXPECT_FALSE(model->attached_buffer(0).has_value());
        // Dropped in dependency order, so the next pass opens a fresh model.
        loader.reset();
        device.reset();
        model.reset();
    }
}

// Three faults hit one device in turn. A busy autoloader ends the load, a wrong ICU reply ends
// initialize, and a context that will not stop makes reading its status time out.
TEST_F(ModelTest, DeviceErrorsReachTheDriverThroughTheModel) {
    open_model(64);
    model->faults().autoloader_stuck_busy = true;
    auto loaded = loader->load(trapping_application(64), 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "device timeout: hardware autoloader");

    model->faults().icu_reply = 0x12340000;
    auto initialized = device->initialize();
    ASSERT_FALSE(initialized.has_value());
    EXPECT_EQ(initialized.error().message(), "invalid device data: unexpected ICU reset response");

    model->faults().unstoppable_contexts = {{3, 0}};
    auto status = device->read_tile_context_status(3, 0);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "device timeout: stopping tile context");
}

TEST_F(ModelTest, SdkBootloaderIsInstalledFromItsElfFile) {
    open_model(64);
    // Reads the bootloader ELF from the build tree; the loader's bootloader size must be a
    // multiple of 1024.
    auto elf = vyx_support::read_file(VYX_BINARY_DIR "/sdk/bin/vyx/tile_bootloader_cc_vyx21.elf");
    ASSERT_TRUE(elf.has_value()) << elf.error().message();
    auto sdk_loader = Loader::create(*device, *elf);
    ASSERT_TRUE(sdk_loader.has_value()) << sdk_loader.error().message();
    EXPECT_EQ(sdk_loader->bootloader().size() % 1024, 0u);
    auto loaded = sdk_loader->load(trapping_application(64), 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(model->violations().empty()) << model->violations().front();
    EXPECT_TRUE(model->bootloader_installed(63));
    EXPECT_TRUE(model->tile_loaded(63));
}

// 1472 tiles in 64-tile batches make 23 batches.
TEST_F(ModelTest, FullDeviceLoadOf1472Tiles) {
    open_model(1472);
    auto loaded = loader->load(trapping_application(1472), 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(model->violations().empty()) << model->violations().front();
    EXPECT_EQ(model->accepted_batches(), 23u);
    EXPECT_TRUE(model->tile_loaded(1471));
    expect_released();
}

}  // namespace
}  // namespace vyx_driver
