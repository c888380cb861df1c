// Tile debug words and the TDI, scripted as the driver's debug access drives them.
#include "harness.hpp"

namespace device_model::testing {
namespace {

// TDI instruction words run by tdi(). A get leaves its value inside the stopped context, and
// PUT_TDI_DATA then moves it into the TDI data word, which is why tdi_read issues the two in that
// order.
constexpr std::uint32_t GET_STATUS = 0x41000001;
constexpr std::uint32_t GET_PC = 0x41000000;
constexpr std::uint32_t PUT_TDI_DATA = 0x43008070;

class Debug : public ::testing::Test {
protected:
    // Runs `code` at 0x4C010 on tile 2.
    void start(const std::vector<std::uint32_t>& code) {
        // Tile memory is written directly through the model, not through the window, so no host
        // accesses are spent loading the code.
        ASSERT_TRUE(host.model->write_tile_memory(2, 0x4C010, words_to_bytes(code)));
        host.model->start_tile(2, 0x4C010);
    }
    // CONTEXT_STATES packs two bits per context: context 3 sits in bits 6 and 7. The tests read 0
    // as inactive, 1 as running, 2 as stopped by request and 3 as stopped by an exception.
    std::uint32_t state(std::uint32_t context = 0) { return host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_CONTEXT_STATES)) >> (2 * context) & 3; }
    // The driver's TDI instruction: command, selector, instruction, then poll the status.
    std::uint32_t tdi(std::uint32_t instruction, std::uint32_t context = 0) {
        // Command 6 has to come first; without it the status reports ERROR_BAD_REQUEST.
        host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_COMMAND), 6);
        host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_CONTEXT), context);
        host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_INSTRUCTION), instruction);
        std::uint32_t status = vyx_hw::TILE_DEBUG_TDI_STATUS_BUSY;
        // Polls at most 100 times and returns the last status read, so a TDI that never finishes
        // comes back with BUSY still set instead of hanging the test.
        for (int i = 0; i < 100 && (status & vyx_hw::TILE_DEBUG_TDI_STATUS_BUSY) != 0; ++i) {
            status = host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS));
        }
        return status;
    }
    std::uint32_t tdi_read(std::uint32_t get) {
        // Both instructions must succeed with status 0 before the data word holds the fetched
        // value.
        EXPECT_EQ(tdi(get), 0u);
        EXPECT_EQ(tdi(PUT_TDI_DATA), 0u);
        return host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_DATA));
    }

    Host host;
    // A brz on r0 to its own address. r0 starts at 0, so the branch is always taken and the
    // context stays running at 0x4C010.
    const std::uint32_t spin = word(tile_isa::encode_brz(0, 0x4C010));
};

TEST_F(Debug, StopRequestAndReleaseOfARunningContext) {
    start({spin});
    EXPECT_EQ(state(), 1u);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    EXPECT_EQ(state(), 2u);
    // The spin never advances, so the stopped pc is the spin's own address.
    EXPECT_EQ(tdi_read(GET_PC), 0x4C010u);
    EXPECT_EQ(tdi_read(GET_STATUS), 0u);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 0);
    EXPECT_EQ(state(), 2u);  // clearing the request alone does not resume it
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_RELEASE), 1);
    EXPECT_EQ(state(), 1u);
    EXPECT_TRUE(host.model->violations().empty());
}

// Release is ignored while the request bit stays set: the context remains in state 2.
TEST_F(Debug, ReleaseWhileTheRequestStandsKeepsTheContextStopped) {
    start({spin});
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_RELEASE), 1);
    EXPECT_EQ(state(), 2u);
}

// Context 3 was never started. The request stops it anyway (state 2), TDI works on it, and the
// release returns it to inactive (0), not to running.
TEST_F(Debug, InactiveContextStopsOnRequestAndReturnsToInactive) {
    EXPECT_EQ(state(3), 0u);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1u << 3);
    EXPECT_EQ(state(3), 2u);
    EXPECT_EQ(tdi(GET_STATUS, 3), 0u);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 0);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_RELEASE), 1u << 3);
    EXPECT_EQ(state(3), 0u);
}

// setzi at 0x4C010 runs, then trap 2 at 0x4C014 stops the context in state 3. The exception number
// sits in status bits 4 to 7, so trap 2 reads 0x20, and the pc stays on the trap. A trap leaves
// STOP_REQUEST at 0.
TEST_F(Debug, TrappedContextReportsStatusAndPcOfTheTrap) {
    start({word(tile_isa::encode_setzi(1, 7)), word(tile_isa::encode_trap(2))});
    host.model->advance(1);
    EXPECT_EQ(state(), 3u);
    EXPECT_EQ(tdi_read(GET_STATUS), 0x20u);
    EXPECT_EQ(tdi_read(GET_PC), 0x4C014u);
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST)), 0u);
}

// Traps with 3 at 0x4C014 (status 0x30), then tries releases with and without a standing request.
TEST_F(Debug, ReleaseOfATrappedContextRunsOnFromItsPc) {
    start({word(tile_isa::encode_setzi(1, 7)), word(tile_isa::encode_trap(3)), word(tile_isa::encode_setzi(2, 5)),
           word(tile_isa::encode_trap(2))});
    host.model->advance(1);
    ASSERT_EQ(state(), 3u);
    EXPECT_EQ(tdi_read(GET_PC), 0x4C014u);
    // A standing stop request keeps it where it is.
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_RELEASE), 1);
    EXPECT_EQ(state(), 3u);
    EXPECT_EQ(tdi_read(GET_STATUS), 0x30u);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 0);
    // Released, it executes the trap at its pc again.
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_RELEASE), 1);
    host.model->advance(1);
    EXPECT_EQ(state(), 3u);
    EXPECT_EQ(tdi_read(GET_PC), 0x4C014u);
    EXPECT_EQ(tdi_read(GET_STATUS), 0x30u);
    // With the trap replaced, it runs on to the next one, the status cleared on the way.
    ASSERT_TRUE(host.model->write_tile_memory(2, 0x4C014, words_to_bytes(std::vector<std::uint32_t>{word(tile_isa::encode_setzi(3, 9))})));
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_RELEASE), 1);
    host.model->advance(1);
    EXPECT_EQ(state(), 3u);
    EXPECT_EQ(tdi_read(GET_PC), 0x4C01Cu);
    EXPECT_EQ(tdi_read(GET_STATUS), 0x20u);
    EXPECT_EQ(host.model->context(2, 0).r[3], 9u);
    EXPECT_EQ(host.model->context(2, 0).r[2], 5u);
    EXPECT_TRUE(host.model->violations().empty());
}

// A running context refuses TDI with ERROR_NOT_STOPPED and the attempt is recorded as a violation.
TEST_F(Debug, TdiOnARunningContextFails) {
    start({spin});
    EXPECT_EQ(tdi(GET_STATUS), vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_NOT_STOPPED);
    EXPECT_TRUE(host.violated("which is not stopped"));
}

TEST_F(Debug, TdiWithoutTheExecuteCommandFails) {
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_INSTRUCTION), GET_STATUS);
    // The first read uses up the one busy access that follows the instruction write, so the second
    // read shows the final status.
    host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS));
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS)), vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_BAD_REQUEST);
    EXPECT_TRUE(host.violated("with command 0"));
}

TEST_F(Debug, TdiInstructionThatFaultsReportsAnError) {
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    // 0xFFFFFFFF does not decode, so the TDI reports ERROR_EXCEPTION while the context's own
    // status stays 0.
    EXPECT_EQ(tdi(0xFFFFFFFF), vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_EXCEPTION);
    EXPECT_EQ(host.model->context(2, 0).status, 0u);  // the context itself is untouched
}

// By default the status is busy for exactly one read after the instruction write, then 0 for
// GET_STATUS.
TEST_F(Debug, TdiStatusStaysBusyForTheConfiguredAccesses) {
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_COMMAND), 6);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_INSTRUCTION), GET_STATUS);
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS)), vyx_hw::TILE_DEBUG_TDI_STATUS_BUSY);
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS)), 0u);
}

// With three busy accesses, two reads show the fault's error bit together with busy, and the third
// shows the error bit alone.
TEST_F(Debug, FaultErrorStatusShowsWhileBusyThenAlone) {
    Options options = test_options();
    options.tdi_busy_accesses = 3;
    Host slow(options);
    slow.model->faults().tdi_status = 0x1;
    slow.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    slow.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_COMMAND), 6);
    slow.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_INSTRUCTION), GET_STATUS);
    EXPECT_EQ(slow.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS)), 0x9u);
    EXPECT_EQ(slow.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS)), 0x9u);
    EXPECT_EQ(slow.read(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_TDI_STATUS)), 0x1u);
}

TEST_F(Debug, FaultTdiBusyForever) {
    host.model->faults().tdi_busy_forever = true;
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    // tdi() gives up after its 100 polls and returns a status with BUSY still set.
    EXPECT_NE(tdi(GET_STATUS) & vyx_hw::TILE_DEBUG_TDI_STATUS_BUSY, 0u);
}

TEST_F(Debug, FaultContextNeverStops) {
    // The pair names tile 2, context 0. That context stays running (state 1) through the request,
    // so TDI fails as on any running context.
    host.model->faults().unstoppable_contexts.insert({2, 0});
    EXPECT_EQ(state(), 1u);
    host.write(vyx_hw::tile_debug_register(2, vyx_hw::TILE_DEBUG_STOP_REQUEST), 1);
    EXPECT_EQ(state(), 1u);
    EXPECT_EQ(tdi(GET_STATUS), vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_NOT_STOPPED);
}

// Debug word 12 just stores what is written. A write to the read-only CONTEXT_STATES word leaves
// it reading 0 on the idle tile 63 and is recorded as a violation.
TEST(DebugWords, OtherWordsAreStorageAndStateIsReadOnly) {
    Host host;
    host.write(vyx_hw::tile_debug_register(63, 12), 0x1234);
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(63, 12)), 0x1234u);
    host.write(vyx_hw::tile_debug_register(63, vyx_hw::TILE_DEBUG_CONTEXT_STATES), 0xFF);
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(63, vyx_hw::TILE_DEBUG_CONTEXT_STATES)), 0u);
    EXPECT_TRUE(host.violated("read-only debug word 0 of tile 63"));
    // Beyond the modelled tiles the words are plain registers.
    host.write(vyx_hw::tile_debug_register(64, vyx_hw::TILE_DEBUG_CONTEXT_STATES), 3);
    EXPECT_EQ(host.read(vyx_hw::tile_debug_register(64, vyx_hw::TILE_DEBUG_CONTEXT_STATES)), 3u);
}

}  // namespace
}  // namespace device_model::testing
