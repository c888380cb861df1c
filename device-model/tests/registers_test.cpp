// The register file: plain storage, the CCSR reset value and stuck registers.
#include "harness.hpp"

namespace device_model::testing {
namespace {

TEST(Registers, PlainStorageAndCcsrResetValue) {
    Host host;
    // A fresh model reads the CCSR reset value here, while the other registers read back what was
    // last written.
    EXPECT_EQ(host.read(vyx_hw::CCSR), 0x402u);
    host.write(0x1234 * 4, 0xCAFEF00D);
    EXPECT_EQ(host.read(0x1234 * 4), 0xCAFEF00Du);
    host.write(vyx_hw::HSP_SYNC_CONTROL_2, 7);
    EXPECT_EQ(host.read(vyx_hw::HSP_SYNC_CONTROL_2), 7u);
    host.write(vyx_hw::HSP_HOST_SYNC_MARK, 0);
    EXPECT_EQ(host.read(vyx_hw::HSP_HOST_SYNC_MARK), 0u);
    // None of these writes, including the zero written to the sync mark, is recorded as a
    // violation.
    EXPECT_TRUE(host.model->violations().empty());
}

TEST(Faults, StuckHspRegisterDoesNotClear) {
    Host host;
    // With a last field of 0, the register is stuck at 5 from the start, so the write of 0 is
    // ignored.
    host.model->faults().stuck_registers.push_back({vyx_hw::HSP_SYNC_CONTROL_2, 5, 0});
    host.write(vyx_hw::HSP_SYNC_CONTROL_2, 0);
    EXPECT_EQ(host.read(vyx_hw::HSP_SYNC_CONTROL_2), 5u);
    EXPECT_EQ(host.read(vyx_hw::HSP_HOST_SYNC_MARK), 0u);
}

TEST(Faults, RegisterSticksOnlyAfterTheGivenAcknowledgements) {
    Host host;
    // With a last field of 1 and no acknowledgement yet, the write of 0 still takes effect instead
    // of the stuck value 9.
    host.model->faults().stuck_registers.push_back({0x4000, 9, 1});
    host.write(0x4000, 0);
    EXPECT_EQ(host.read(0x4000), 0u);
}

}  // namespace
}  // namespace device_model::testing
