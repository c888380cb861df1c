// The secondary loader's side of the transport: batches of frames, the
// execute sentinel and the initial synchronization, each a raised host sync
// mark that the device brings back to 0 - or, when anything is off, does not.
#include <algorithm>
#include <functional>

#include "harness.hpp"
#include "vyx_device_model/tile_faults.hpp"

namespace device_model::testing {
namespace {

using Images = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

// Byte i is seed + 7 * i truncated to 8 bits: seed 1 gives 1, 8, 15 and so on, so different seeds
// give different images.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// A program at 0x4C010: `setzi r1, 1`, the runtime's initial host sync, then
// the trap for TEXCPT_PBRK0 at 0x4C018.
std::vector<std::uint8_t> sync_then_trap() {
    const std::vector<std::uint32_t> code{word(tile_isa::encode_setzi(1, 1)), word(tile_isa::encode_sync(12)),
                                          word(tile_isa::encode_trap(2))};
    return words_to_bytes(code);
}

class Transport : public ::testing::Test {
protected:
    // Each test starts with the bootloader installed for 64 tiles and a 1 MiB host buffer prepared
    // for transport; an ASSERT failing here stops the test before its body.
    void SetUp() override {
        ASSERT_TRUE(host.install(valid_bootloader(), 64));
        host.prepare_transport(buffer);
    }

    Host host;
    HostBuffer buffer{1 << 20};
};

TEST_F(Transport, ABatchIsWrittenAtTheLoaderAddressAndAcknowledged) {
    // Tile 5's 993 bytes and tile 9's 3000 bytes must land byte for byte at the secondary loader
    // address.
    const Images images = {{5, pattern(993, 1)}, {9, pattern(3000, 2)}};
    buffer.fill_batch(images);
    ASSERT_TRUE(host.handshake());
    for (const auto& [tile, image] : images) {
        std::vector<std::uint8_t> loaded(image.size());
        ASSERT_TRUE(host.model->tile_memory(tile).read(vyx_hw::SECONDARY_LOADER_ADDRESS, loaded));
        EXPECT_EQ(loaded, image);
        EXPECT_TRUE(host.model->tile_loaded(tile));
    }
    // The zero padding of the last frame is written too.
    std::uint32_t padding = 1;
    // 993 bytes end inside the word at offset 992, so offset 996 is the first padding word;
    // padding starts at 1 so that only a real 0 read passes.
    ASSERT_TRUE(host.model->tile_memory(5).load32(vyx_hw::SECONDARY_LOADER_ADDRESS + 996, padding));
    EXPECT_EQ(padding, 0u);
    EXPECT_EQ(host.model->accepted_batches(), 1u);
    // One accepted batch and one acknowledged mark, with no other marks raised.
    EXPECT_EQ(host.model->acknowledged_marks(), 1u);
    EXPECT_TRUE(host.model->violations().empty());
}

// A full load of all 64 tiles: the batch, then the all-ones sentinel (phase Started), then
// handshake(1), which returns once every tile has made its initial sync (phase Synchronized).
TEST_F(Transport, SentinelStartsLoadedTilesAndFinalMarkWaitsForTheirInitialSync) {
    Images images;
    for (std::uint32_t t = 0; t < 64; ++t) {
        images.push_back({t, sync_then_trap()});
    }
    buffer.fill_batch(images);
    ASSERT_TRUE(host.handshake());
    std::memset(buffer.data(), 0xFF, buffer.size());
    ASSERT_TRUE(host.handshake());
    EXPECT_EQ(host.model->transport_phase(), TransportPhase::Started);
    ASSERT_TRUE(host.handshake(1));
    EXPECT_EQ(host.model->transport_phase(), TransportPhase::Synchronized);
    for (std::uint32_t t : {0u, 63u}) {
        // Context-state bits 3, status 0x20 and pc 0x4C018 show each tile stopped on its trap
        // after syncing; tiles 0 and 63 cover both ends.
        EXPECT_EQ(host.read(vyx_hw::tile_debug_register(t, vyx_hw::TILE_DEBUG_CONTEXT_STATES)) & 3, 3u);
        EXPECT_EQ(host.model->context(t, 0).status, 0x20u);
        EXPECT_EQ(host.model->context(t, 0).pc, 0x4C018u);
    }
    EXPECT_TRUE(host.model->violations().empty());
}

// The link's costs in device time: a batch's mark comes back once its bytes
// have crossed the link at its rate and the mark's latency has passed, and
// the link faults stretch exactly that.
TEST(TransportLink, AMarkComesBackAfterItsBytesAndItsLatency) {
    const double bytes = vyx_hw::SLOT_TABLE_SIZE + 6.0 * vyx_hw::FRAME_SIZE;  // 2 + 4 frames
    // At 4e9 bytes per second, bytes / 4e9 gives seconds and the factor 1e6 gives microseconds.
    const double nominal = bytes / 4e9 * 1e6;                                // microseconds
    // With no faults the mark returns after the transfer plus 1 µs; bandwidth 0.25 makes the
    // transfer four times as long; mark-latency=50 adds 50; late-marks=300 adds 300 at @1 and
    // nothing at @0; a vyx1 entry leaves device 0 alone.
    const struct {
        const char* faults;
        double microseconds;
    } cases[] = {
        {"", nominal + 1},
        {"link-bandwidth=0.25", 4 * nominal + 1},
        {"mark-latency=50", nominal + 51},
        {"late-marks=300@1", nominal + 301},
        {"late-marks=300@0", nominal + 1},
        {"vyx1:mark-latency=50", nominal + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        Host host;
        // The model is device 0 of 2; the empty list sets nothing.
        ASSERT_TRUE(apply_fault_list(c.faults, 64, host.model->faults(), 0, 2).has_value());
        ASSERT_TRUE(host.install(valid_bootloader(), 64));
        HostBuffer buffer{1 << 20};
        host.prepare_transport(buffer);
        buffer.fill_batch({{5, pattern(993, 1)}, {9, pattern(3000, 2)}});
        const auto start = host.model->now();
        ASSERT_TRUE(host.handshake());
        // The host sees it on its first read after: within a microsecond.
        const double taken = std::chrono::duration<double, std::micro>(host.model->now() - start).count();
        EXPECT_GE(taken, c.microseconds);
        // Up to 2 µs beyond the expected time is allowed.
        EXPECT_LE(taken, c.microseconds + 2);
    }
}

// Which marks come late is drawn per mark from the seed: the same seed picks
// the same marks, another seed others.
TEST(TransportLink, LateMarksAreDrawnPerMarkFromTheSeed) {
    // 24 batches, each to a different tile from 0 to 23, each timed; a mark that takes over 400 µs
    // counts as late, since a late one adds 500.
    auto late_marks = [](const char* seed) {
        Host host;
        EXPECT_TRUE(apply_fault_list("late-marks=500@0.5", 64, host.model->faults()).has_value());
        EXPECT_TRUE(apply_fault_seed(seed, host.model->faults()).has_value());
        EXPECT_TRUE(host.install(valid_bootloader(), 64));
        HostBuffer buffer{1 << 20};
        host.prepare_transport(buffer);
        std::vector<bool> late;
        for (int mark = 0; mark < 24; ++mark) {
            buffer.fill_batch({{static_cast<std::uint32_t>(mark), pattern(100, 3)}});
            const auto start = host.model->now();
            EXPECT_TRUE(host.handshake());
            late.push_back(host.model->now() - start > std::chrono::microseconds(400));
        }
        return late;
    };
    const std::vector<bool> first = late_marks("7");
    // Seed 7 replays its own pattern, and seed 8 must give another.
    EXPECT_EQ(late_marks("7"), first);
    EXPECT_NE(late_marks("8"), first);
    const auto count = std::ranges::count(first, true);
    // At @0.5 about 12 of the 24 marks are late; 4 to 20 is accepted.
    EXPECT_GT(count, 3);
    EXPECT_LT(count, 21);
}

TEST_F(Transport, FinalMarkIsNotAcknowledgedWhileATileHasNotSynchronized) {
    // Tile 1 spins before its sync: `brz r0, 0x4C010` with r0 = 0.
    const std::vector<std::uint32_t> spin{word(tile_isa::encode_brz(0, 0x4C010))};
    buffer.fill_batch({{0, sync_then_trap()}, {1, words_to_bytes(spin)}});
    ASSERT_TRUE(host.handshake());
    std::memset(buffer.data(), 0xFF, buffer.size());
    ASSERT_TRUE(host.handshake());
    // The final mark gets no answer within the handshake's bound, and the phase stays Started.
    EXPECT_FALSE(host.handshake(2, 1000));
    EXPECT_EQ(host.model->transport_phase(), TransportPhase::Started);
    // A tile that stops without syncing counts as well.
    host.write(vyx_hw::tile_debug_register(1, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    EXPECT_EQ(host.read(vyx_hw::HSP_HOST_SYNC_MARK), 2u);
    EXPECT_EQ(host.read(vyx_hw::HSP_HOST_SYNC_MARK), 0u);
}

TEST_F(Transport, SentinelMustBeAllOnes) {
    buffer.fill_batch({{0, sync_then_trap()}});
    ASSERT_TRUE(host.handshake());
    std::memset(buffer.data(), 0xFF, buffer.size());
    // Only the last byte, offset 1048575 of the 1 MiB buffer, is cleared, and that alone makes the
    // sentinel refused.
    buffer.data()[buffer.size() - 1] = 0;
    EXPECT_FALSE(host.handshake(1, 100));
    EXPECT_TRUE(host.violated("execute sentinel buffer holds 0x00 at offset 1048575"));
}

// One fault per case in an otherwise good batch of tiles 3 (2 frames) and 4.
TEST_F(Transport, MalformedBatchesAreNotAcknowledgedAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void(HostBuffer&)> corrupt;
        const char* reason;
    };
    // Offsets assume a 4096-byte slot table of offset and frame-count word pairs (slot 0 at 0 and
    // 4, slot 1 at 8 and 12), then 1024-byte frames: tile 3's 1500 bytes fill frames at 4096 and
    // 5120, so tile 4's frame starts at 6144.
    const std::size_t tile4 = 4096 + 2 * 1024;
    // Frame words: +0 frame number, +4 tile, +8 flags with 0x08000000 on the last frame only, +12
    // reserved; frame byte 1020 is trailer byte 12. "beyond buffer" gives slot 1 60 frames, and
    // 6144 + 60 * 1024 = 67584 passes the 64 KiB buffer.
    const std::vector<Case> cases = {
        {"frame number", [](HostBuffer& b) { b.put32(4096 + 1024, 5); }, "slot 0 frame 1 is numbered 5"},
        {"tile changes", [](HostBuffer& b) { b.put32(4096 + 1024 + 4, 4); }, "slot 0 frame 1 names tile 4, expected 3"},
        {"tile beyond device", [=](HostBuffer& b) { b.put32(tile4 + 4, 64); }, "names tile 64, beyond the 64 tiles"},
        {"tile twice", [=](HostBuffer& b) { b.put32(tile4 + 4, 3); }, "tile 3 appears twice"},
        {"missing last flag", [](HostBuffer& b) { b.put32(4096 + 1024 + 8, 0); }, "frame 1 has flags 0x0, expected 0x8000000"},
        {"early last flag", [](HostBuffer& b) { b.put32(4096 + 8, 0x08000000); }, "frame 0 has flags 0x8000000, expected 0x0"},
        {"reserved", [](HostBuffer& b) { b.put32(4096 + 12, 1); }, "reserved word 0x1"},
        {"trailer", [](HostBuffer& b) { b.data()[4096 + 1020] = 0; }, "trailer byte 12 is 0x00"},
        {"gap between tiles", [](HostBuffer& b) { b.put32(8, 4096 + 3 * 1024); }, "slot 1 frames at offset 7168, expected 6144"},
        {"too many frames", [](HostBuffer& b) { b.put32(4, 644); }, "slot 0 has 644 frames"},
        {"beyond buffer", [](HostBuffer& b) { b.put32(12, 60); }, "beyond the"},
        {"used after empty", [](HostBuffer& b) { b.put32(8, 0); b.put32(12, 0); b.put32(16, 6144); b.put32(20, 1); },
         "slot 2 is used after the empty slot 1"},
        {"table tail", [](HostBuffer& b) { b.data()[600] = 1; }, "slot table byte 600 is not zero"},
        {"empty table", [](HostBuffer& b) { std::memset(b.data(), 0, 4096); }, "the slot table is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host and a 64 KiB buffer per case, so no case sees another's rejected state.
        Host fresh;
        HostBuffer batch(1 << 16);
        ASSERT_TRUE(fresh.install(valid_bootloader(), 64));
        fresh.prepare_transport(batch);
        batch.fill_batch({{3, pattern(1500, 3)}, {4, pattern(100, 4)}});
        c.corrupt(batch);
        EXPECT_FALSE(fresh.handshake(1, 100));
        EXPECT_TRUE(fresh.violated(c.reason)) << (fresh.model->violations().empty() ? "" : fresh.model->violations()[0]);
        EXPECT_FALSE(fresh.model->tile_loaded(3));
        // A refused batch writes nothing, not even tile 3's frames that come before the fault.
        EXPECT_EQ(fresh.model->tile_memory(3).pages_in_use(), 1u);  // the bootloader's page only
    }
}

// The device answers only in the state the exchange-buffer guard leaves it.
TEST(TransportState, MarksAreNotAnsweredOutsideTheLoadingState) {
    struct Case {
        const char* name;
        std::function<void(Host&, HostBuffer&)> disturb;
        const char* reason;
    };
    // Each disturbance undoes one part of what prepare_transport set up: an exchange-buffer
    // control word, CCSR bits 1 or 10, the transport mode register, the attached host buffer, or a
    // tile running the secondary loader.
    const std::vector<Case> cases = {
        {"secondary bank restored", [](Host& h, HostBuffer&) { h.write(vyx_hw::xb::address(12), 0x20820A); },
         "exchange buffer 12 control (0x1c804) holds 0x20820a, expected 0x7fffffa"},
        {"primary bank parked", [](Host& h, HostBuffer&) { h.write(vyx_hw::xb::address(0), vyx_hw::xb::PARKED); }, "exchange buffer 0"},
        {"ccsr", [](Host& h, HostBuffer&) { h.write(vyx_hw::CCSR, 0x400); }, "CCSR 0x400 still has bit 1 or 10 set"},
        {"transport mode", [](Host& h, HostBuffer&) { h.write(vyx_hw::TRANSPORT_MODE, 0); }, "register 0x3044"},
        {"detached", [](Host& h, HostBuffer&) { h.ioctl(vyx_hw::IOCTL_DETACH_HOST_BUFFER, 0); },
         "host buffer index 0 is not attached"},
        {"no bootloader", [](Host& h, HostBuffer&) { h.reset(); }, "no tile runs the secondary loader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        HostBuffer buffer(1 << 16);
        ASSERT_TRUE(host.install(valid_bootloader(), 64));
        host.prepare_transport(buffer);
        buffer.fill_batch({{0, pattern(10, 0)}});
        c.disturb(host, buffer);
        EXPECT_FALSE(host.handshake(1, 100));
        EXPECT_TRUE(host.violated(c.reason)) << (host.model->violations().empty() ? "" : host.model->violations().back());
    }
}

TEST(TransportState, AnInvalidBootloaderAnswersNothing) {
    Host host;
    HostBuffer buffer(1 << 16);
    std::vector<std::uint8_t> bootloader = valid_bootloader();
    // One flipped bit in byte 0 makes the bootloader invalid; installing it still succeeds, but no
    // mark is ever answered.
    bootloader[0] ^= 1;
    ASSERT_TRUE(host.install(bootloader, 64));
    host.prepare_transport(buffer);
    buffer.fill_batch({{0, pattern(10, 0)}});
    EXPECT_FALSE(host.handshake(1, 100));
    EXPECT_TRUE(host.violated("the installed secondary loader is not valid"));
}

TEST_F(Transport, UnacknowledgedMarkKnob) {
    // Marks are counted from 0: the first handshake is mark 0 and is answered, while mark 1 is
    // not, so the register stays at 1.
    host.model->faults().unacknowledged_marks = {1};
    buffer.fill_batch({{0, pattern(10, 0)}});
    EXPECT_TRUE(host.handshake());
    buffer.fill_batch({{1, pattern(10, 0)}});
    EXPECT_FALSE(host.handshake(1, 1000));
    EXPECT_EQ(host.read(vyx_hw::HSP_HOST_SYNC_MARK), 1u);
    EXPECT_TRUE(host.model->tile_loaded(1));  // accepted, only never acknowledged
}

TEST_F(Transport, MarkRegisterStuckAfterTheBatches) {
    // The host's wait before the execute sentinel sees the mark held at 1.
    host.model->faults().stuck_registers.push_back({vyx_hw::HSP_HOST_SYNC_MARK, 1, 1});
    buffer.fill_batch({{0, pattern(10, 0)}});
    EXPECT_TRUE(host.handshake());
    EXPECT_EQ(host.read(vyx_hw::HSP_HOST_SYNC_MARK), 1u);
    host.write(vyx_hw::HSP_HOST_SYNC_MARK, 0);
    EXPECT_EQ(host.read(vyx_hw::HSP_HOST_SYNC_MARK), 1u);
}

// Once the initial sync is done, a further raised mark gets no answer and is recorded as a
// violation.
TEST_F(Transport, MarksAfterTheInitialSyncAreRecorded) {
    buffer.fill_batch({{0, sync_then_trap()}});
    ASSERT_TRUE(host.handshake());
    std::memset(buffer.data(), 0xFF, buffer.size());
    ASSERT_TRUE(host.handshake());
    ASSERT_TRUE(host.handshake(1));
    EXPECT_FALSE(host.handshake(1, 100));
    EXPECT_TRUE(host.violated("raised after the initial synchronization"));
}

}  // namespace
}  // namespace device_model::testing
