// The hardware autoloader, driven with the loader's installation sequence.
#include "harness.hpp"

namespace device_model::testing {
namespace {

// Installing on 48 tiles names tiles 0 to 47. The loop checks the first and the last of them byte
// for byte at BOOTLOADER_ADDRESS, and tile 48, one past the count, must stay without the
// bootloader.
TEST(Autoloader, InstallsTheBootloaderOnTheNamedTiles) {
    Host host;
    const std::vector<std::uint8_t> bootloader = valid_bootloader();
    ASSERT_TRUE(host.install(bootloader, 48));
    for (std::uint32_t tile : {0u, 47u}) {
        std::vector<std::uint8_t> installed(bootloader.size());
        ASSERT_TRUE(host.model->tile_memory(tile).read(vyx_hw::BOOTLOADER_ADDRESS, installed));
        EXPECT_EQ(installed, bootloader);
        EXPECT_TRUE(host.model->bootloader_installed(tile));
    }
    EXPECT_FALSE(host.model->bootloader_installed(48));
    EXPECT_TRUE(host.model->violations().empty());
}

// With autoloader_busy_accesses at 3, the first run's control write leaves BUSY set for two reads
// of the control register and clear on the third. The values are the ones install computes for a
// one-KiB image: 1 * 1024 | 0x2000000 = 0x2000400, and a last-word field of 255 & 0x3F = 0x3F, so
// 0x3F | 0x100100 = 0x10013F.
TEST(Autoloader, StaysBusyForSomeAccessesPerRun) {
    Options options = test_options();
    options.autoloader_busy_accesses = 3;
    Host host(options);
    const std::vector<std::uint8_t> bootloader = valid_bootloader();
    host.write(vyx_hw::AUTOLOADER_CONTROL, 0);
    for (std::size_t k = 0; k < bootloader.size() / 4; ++k) {
        std::uint32_t w = 0;
        std::memcpy(&w, bootloader.data() + 4 * k, 4);
        host.write(vyx_hw::AUTOLOADER_DATA, w);
    }
    host.write(vyx_hw::AUTOLOADER_DESCRIPTOR, 0x2000400);
    host.write(vyx_hw::AUTOLOADER_CONTROL, 0x10013F);
    EXPECT_NE(host.read(vyx_hw::AUTOLOADER_CONTROL) & vyx_hw::AUTOLOADER_CONTROL_BUSY, 0u);
    EXPECT_NE(host.read(vyx_hw::AUTOLOADER_CONTROL) & vyx_hw::AUTOLOADER_CONTROL_BUSY, 0u);
    EXPECT_EQ(host.read(vyx_hw::AUTOLOADER_CONTROL) & vyx_hw::AUTOLOADER_CONTROL_BUSY, 0u);
}

TEST(Autoloader, AnInvalidBootloaderIsInstalledButRecorded) {
    Host host;
    std::vector<std::uint8_t> bootloader = valid_bootloader();
    bootloader[20] ^= 1;  // breaks the checksum
    // install still completes with the broken image; the damage shows only as a recorded
    // violation.
    ASSERT_TRUE(host.install(bootloader, 64));
    EXPECT_TRUE(host.violated("not a valid secondary bootloader"));
}

// Each departure from the installation sequence stops the autoloader and is
// recorded; nothing is installed.
TEST(Autoloader, RejectsAnyOtherSequence) {
    // Every case streams the same 256 data words after a zeroing control write, then makes its own
    // writes; reason is a substring that one recorded violation must contain.
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // after 256 data words
        const char* reason;
    };
    // Each case departs from install's sequence for a one-KiB image in one place: a first
    // descriptor of 2 KiB (0x2000800), a first control without the 0x3F last-word field, a second
    // descriptor naming 2 KiB, and a second control naming 65 tiles, since 64 * 512 | 0x13F
    // encodes tiles - 1 = 64.
    const std::vector<Case> cases = {
        {"wrong size", {{vyx_hw::AUTOLOADER_DESCRIPTOR, 0x2000800}}, "first descriptor 0x2000800"},
        {"wrong first control", {{vyx_hw::AUTOLOADER_DESCRIPTOR, 0x2000400}, {vyx_hw::AUTOLOADER_CONTROL, 0x100100}},
         "first run control 0x100100"},
        {"wrong second descriptor",
         {{vyx_hw::AUTOLOADER_DESCRIPTOR, 0x2000400}, {vyx_hw::AUTOLOADER_CONTROL, 0x10013F}, {vyx_hw::AUTOLOADER_DESCRIPTOR, 0x209C002}},
         "second descriptor 0x209c002"},
        {"too many tiles",
         {{vyx_hw::AUTOLOADER_DESCRIPTOR, 0x2000400},
          {vyx_hw::AUTOLOADER_CONTROL, 0x10013F},
          {vyx_hw::AUTOLOADER_DESCRIPTOR, 0x209C001},
          {vyx_hw::AUTOLOADER_CONTROL, 64 * 512 | 0x13F}},
         "second run control"},
        {"control before descriptor", {{vyx_hw::AUTOLOADER_CONTROL, 0x10013F}}, "control 0x10013f written while streaming"},
    };
    const std::vector<std::uint8_t> bootloader = valid_bootloader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.write(vyx_hw::AUTOLOADER_CONTROL, 0);
        for (std::size_t k = 0; k < bootloader.size() / 4; ++k) {
            std::uint32_t w = 0;
            std::memcpy(&w, bootloader.data() + 4 * k, 4);
            host.write(vyx_hw::AUTOLOADER_DATA, w);
        }
        for (auto [offset, value] : c.writes) {
            // Each write first waits for BUSY to clear, as install does between its runs; a case
            // whose autoloader never clears stops here.
            ASSERT_TRUE(host.wait_autoloader());
            host.write(offset, value);
        }
        // The last write may start a run, so this wait lets it end before the violations are read.
        host.wait_autoloader();
        // On failure, the first recorded violation is printed to show what was recorded instead.
        EXPECT_TRUE(host.violated(c.reason)) << (host.model->violations().empty() ? "" : host.model->violations()[0]);
        // Tile 0 left without the bootloader shows that the stopped sequence installed nothing.
        EXPECT_FALSE(host.model->bootloader_installed(0));
    }
}

// With BUSY stuck, the control register reads busy before anything is written, and install returns
// false once wait_autoloader spends its 1000 reads after the first run's control write.
TEST(Faults, AutoloaderStuckBusy) {
    Host host;
    host.model->faults().autoloader_stuck_busy = true;
    EXPECT_NE(host.read(vyx_hw::AUTOLOADER_CONTROL) & vyx_hw::AUTOLOADER_CONTROL_BUSY, 0u);
    EXPECT_FALSE(host.install(valid_bootloader(), 64));
}

}  // namespace
}  // namespace device_model::testing
