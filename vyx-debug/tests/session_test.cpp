// The session library on a small device model whose tiles run hand-made
// programs: what the debugger reads against what the model holds, stepping
// against a free run of the same code, and the tile left as it was.
#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "vyx_debug/session.hpp"
#include "vyx_device_model.hpp"
#include "vyx_hw/transport.hpp"

namespace vyx_debug {
namespace {

// Unwraps one encoded instruction; a failed encode records a test failure and yields the word 0,
// so the program table is still built in full.
std::uint32_t word(std::expected<std::uint32_t, tile_isa::EncodeError> encoded) {
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or(0);
}

// 0x4C010 main: a taken brz, an untaken bnz, a call of helper, the end trap.
const std::vector<std::uint32_t> program = {
    word(tile_isa::encode_setzi(1, 5)),           // 0x4C010
    word(tile_isa::encode_setzi(2, 0)),           // 0x4C014
    word(tile_isa::encode_brz(2, 0x4C020)),       // 0x4C018 taken
    word(tile_isa::encode_trap(4)),               // 0x4C01C never reached
    word(tile_isa::encode_bnz(2, 0x4C01C)),       // 0x4C020 not taken
    word(tile_isa::encode_call(10, 0x4C040)),     // 0x4C024
    word(tile_isa::encode_trap(2)),               // 0x4C028 the end
    0, 0, 0, 0, 0,                                // 0x4C02C..0x4C03C
    word(tile_isa::encode_addi(3, 1, 7)),         // 0x4C040 helper
    word(tile_isa::encode_br(10)),                // 0x4C044
};

// Each test gets a fresh 8-tile model, a driver device opened on it, an application whose symbols
// are main and helper and whose one code region spans 0x100 bytes from 0x4C010 on all tiles, and a
// session over these.
class DebugSession : public ::testing::Test {
protected:
    void SetUp() override {
        device_model::Options options;
        options.tile_count = 8;
        auto created = device_model::DeviceModel::create(options);
        ASSERT_TRUE(created.has_value());
        model = std::move(*created);
        auto opened = vyx_driver::Device::open("/dev/vyx0", *model);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        // Device and session sit in optionals because they can only be built after the model.
        // Members are destroyed in reverse order of declaration, so the session goes first, then
        // the device, then the model.
        device.emplace(std::move(*opened));
        application.debug_symbols = {{"main", 0x4C010}, {"helper", 0x4C040}};
        application.debug_regions = {{vyx_package::DebugRegion::kAllTiles, 0x4C010, 0x100, "code"}};
        SessionOptions session_options;
        // A continue that has not stopped within 5 ms ends with reason "timeout"; the
        // spinning-tile test depends on this short limit.
        session_options.continue_timeout = std::chrono::milliseconds(5);
        session.emplace(*device, application, table, session_options);
    }

    // Loads `code` at 0x4C010 of `tile` and starts it, stopped on its first
    // instruction when `stopped`.
    void start(std::uint32_t tile, const std::vector<std::uint32_t>& code, bool stopped) {
        // Words are laid out little-endian: byte b of w is bits 8b to 8b+7. So 0xDEADBEEF is
        // stored as EF BE AD DE, the order the set test checks byte by byte.
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t w : code) {
            for (int b = 0; b < 4; ++b) {
                bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
            }
        }
        // Writes straight into the model, without the session, so the code is in place before any
        // debugger access.
        ASSERT_TRUE(model->write_tile_memory(tile, 0x4C010, bytes));
        if (stopped) {
            // The stop request is raised before start_tile, so the tile halts on its first
            // instruction at 0x4C010 and does not run.
            ASSERT_TRUE(device->write_tile_debug(static_cast<std::uint16_t>(tile), vyx_hw::TILE_DEBUG_STOP_REQUEST, 1));
        }
        model->start_tile(tile, 0x4C010);
    }

    std::vector<std::uint8_t> memory(std::uint32_t tile) {
        std::vector<std::uint8_t> bytes(vyx_hw::TILE_MEMORY_SIZE);
        // Reads the whole tile memory from TILE_MEMORY_BASE, for byte-for-byte before and after
        // comparisons.
        EXPECT_TRUE(model->tile_memory(tile).read(vyx_hw::TILE_MEMORY_BASE, bytes));
        return bytes;
    }

    // Fails the test, naming the line and its text, when a command is refused; tests that expect a
    // refusal call session->execute directly.
    CommandResult run(const std::string& line) {
        CommandResult result = session->execute(line);
        EXPECT_TRUE(result.ok) << line << ": " << result.text;
        return result;
    }

    std::unique_ptr<device_model::DeviceModel> model;
    std::optional<vyx_driver::Device> device;
    vyx_package::Application application;
    // Logical tile k is physical tile k, so "tile 1" is physical tile 1; its 8 entries match
    // tile_count.
    const std::vector<std::uint16_t> table = {0, 1, 2, 3, 4, 5, 6, 7};
    std::optional<Session> session;
};

TEST_F(DebugSession, RegistersAreWhatTheModelHoldsAndReadingChangesNothing) {
    start(1, program, false);
    // A free run to the end: r1=5, r2=0, brz taken, bnz not taken, call helper, r3=r1+7=12, br r10
    // back to 0x4C028, then the end trap. Hence pc 0x4C028 and r3 12.
    model->advance(1);
    // Selected without a look at the tile, so that the snapshot comes first.
    ASSERT_TRUE(session->select_tile("1").has_value());
    // This snapshot is taken before the session has touched the tile, so anything the reads below
    // leave behind shows up as a difference.
    const device_model::Context before = model->context(1, 0);
    const auto bytes = memory(1);
    const CommandResult registers = run("info registers");
    // Every general register r0 to r15 must match the model's value.
    for (std::uint32_t n = 0; n < 16; ++n) {
        EXPECT_EQ(registers.json["registers"][fmt::format("r{}", n)], before.r[n]) << n;
    }
    EXPECT_EQ(registers.json["registers"]["pc"], before.pc);
    EXPECT_EQ(registers.json["registers"]["status"], before.status);
    EXPECT_EQ(before.pc, 0x4C028u);
    EXPECT_EQ(before.r[3], 12u);
    // Only reading commands; afterwards registers, pc, status and every byte of memory must be as
    // they were.
    for (const char* line : {"p $r0", "p $pc", "p $status", "x/8w main", "x/4i helper", "where", "info tiles"}) {
        run(line);
    }
    const device_model::Context& after = model->context(1, 0);
    EXPECT_EQ(after.r, before.r);
    EXPECT_EQ(after.pc, before.pc);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(memory(1), bytes);
}

// stepi through every kind of flow, against the same code run freely.
TEST_F(DebugSession, StepiMovesPcByOneInstructionOrToTheBranchTarget) {
    // Tile 1 is stepped; tile 2 runs the same program freely and serves as the reference state.
    start(1, program, true);
    start(2, program, false);
    model->advance(1);
    run("tile 1");
    // call lands on helper at 0x4C040, and br r10 returns to 0x4C028, the word after the call.
    for (const std::uint32_t expected : {0x4C014u, 0x4C018u, 0x4C020u /* brz taken */, 0x4C024u /* bnz not taken */,
                                         0x4C040u /* call */, 0x4C044u, 0x4C028u /* br */}) {
        const CommandResult step = run("stepi");
        EXPECT_EQ(step.json["pc"], expected) << step.text;
    }
    // The eighth step executes the end trap: pc stays at 0x4C028 and the stop carries its
    // exception.
    const CommandResult trap = run("stepi");
    EXPECT_EQ(trap.json["pc"], 0x4C028u);
    EXPECT_EQ(trap.json["exception"], "TEXCPT_PBRK0");
    // After stepping through every instruction, the stepped tile must hold exactly what the free
    // run left.
    EXPECT_EQ(model->context(1, 0).r, model->context(2, 0).r);
    EXPECT_EQ(model->context(1, 0).pc, model->context(2, 0).pc);
    EXPECT_EQ(model->context(1, 0).status, model->context(2, 0).status);
}

TEST_F(DebugSession, BreakpointIsHitAndEveryWordPutBack) {
    start(1, program, true);
    model->advance(1);
    run("tile 1");
    // Memory is snapshotted before the breakpoint is planted, so every later comparison proves its
    // trap word was taken out.
    const auto bytes = memory(1);
    run("break helper");
    const CommandResult hit = run("continue");
    EXPECT_EQ(hit.json["reason"], "breakpoint");
    EXPECT_EQ(hit.json["pc"], 0x4C040u);
    EXPECT_EQ(hit.json["symbol"], "helper+0x0");
    EXPECT_EQ(memory(1), bytes);  // the trap is gone while stopped
    // On from the breakpoint: its own word runs, then the end trap.
    const CommandResult end = run("continue");
    // Reason "stopped" rather than "breakpoint": this stop is the program's own trap.
    EXPECT_EQ(end.json["reason"], "stopped");
    EXPECT_EQ(end.json["pc"], 0x4C028u);
    EXPECT_EQ(end.json["exception"], "TEXCPT_PBRK0");
    // r3 is 12 only if helper's addi really ran after resuming from the breakpoint address.
    EXPECT_EQ(model->context(1, 0).r[3], 12u);
    EXPECT_EQ(memory(1), bytes);
    // Quitting must also leave memory as it was.
    run("quit");
    EXPECT_EQ(memory(1), bytes);
}

TEST_F(DebugSession, RunningTileInterruptedAndAContinueThatTimesOutLeavesNothing) {
    // A brz on r13 back to its own address: the tile loops at 0x4C010 while r13 is zero and never
    // reaches the trap after it.
    const std::uint32_t spin = word(tile_isa::encode_brz(13, 0x4C010));
    // Started without a stop request and never advanced, so the session sees the tile running.
    start(3, {spin, word(tile_isa::encode_trap(2))}, false);
    run("tile 3");
    EXPECT_EQ(run("where").json["state"], "running");
    // Reads and stepi on a running tile are refused, each with the same message naming physical
    // tile 3 context 0.
    for (const char* line : {"x/1w main", "x/1i $pc", "p $r1", "info registers", "stepi"}) {
        const CommandResult refused = session->execute(line);
        EXPECT_FALSE(refused.ok) << line;
        EXPECT_EQ(refused.json["error"], "physical tile 3 context 0 is running: interrupt it first") << line;
    }
    const CommandResult stopped = run("interrupt");
    EXPECT_EQ(stopped.json["state"], "interrupted");
    EXPECT_EQ(stopped.json["pc"], 0x4C010u);
    const auto bytes = memory(3);
    // 0x4C014 holds the trap the loop never reaches, so the continue below can only end on the 5
    // ms timeout.
    run("break 0x4C014");
    const CommandResult timeout = session->execute("continue");
    EXPECT_FALSE(timeout.ok);
    EXPECT_EQ(timeout.json["reason"], "timeout");
    // After the timeout the tile is interrupted again and the breakpoint word is restored.
    EXPECT_EQ(timeout.json["state"], "interrupted");
    EXPECT_EQ(memory(3), bytes);
    EXPECT_TRUE(session->close().has_value());
}

TEST_F(DebugSession, SetWritesOnlyWhatItNames) {
    start(1, program, true);
    model->advance(1);
    ASSERT_TRUE(session->select_tile("1").has_value());
    const auto before = model->context(1, 0);
    auto bytes = memory(1);
    run("set *0x58000 = 0xdeadbeef");
    // -2 is stored as its 32-bit two's complement, 0xFFFFFFFE.
    run("set $r7 = -2");
    // A symbol is accepted as a value: helper resolves to 0x4C040.
    run("set $pc = helper");
    EXPECT_EQ(run("x/1w 0x58000").json["words"][0]["value"], 0xDEADBEEFu);
    // Index into the snapshot relative to TILE_MEMORY_BASE; the four bytes are little-endian.
    bytes[0x58000 - vyx_hw::TILE_MEMORY_BASE + 0] = 0xEF;
    bytes[0x58000 - vyx_hw::TILE_MEMORY_BASE + 1] = 0xBE;
    bytes[0x58000 - vyx_hw::TILE_MEMORY_BASE + 2] = 0xAD;
    bytes[0x58000 - vyx_hw::TILE_MEMORY_BASE + 3] = 0xDE;
    EXPECT_EQ(memory(1), bytes);
    auto expected = before.r;
    expected[7] = 0xFFFFFFFE;
    EXPECT_EQ(model->context(1, 0).r, expected);  // r0 and r1, the scratch registers, restored
    EXPECT_EQ(model->context(1, 0).pc, 0x4C040u);
}

// A tile whose stop cannot be read is listed as unreadable, with the error,
// and the listing goes on to the other tiles.
TEST_F(DebugSession, InfoTilesListsATileItCannotReadAndGoesOn) {
    start(1, program, true);
    model->advance(1);
    model->faults().tdi_status = 3u;  // every TDI instruction fails with error code 3
    const CommandResult all = run("info tiles");
    // All 8 tiles are still listed although reading tile 1 fails.
    ASSERT_EQ(all.json["tiles"].size(), table.size()) << all.text;
    EXPECT_EQ(all.json["tiles"][1]["state"], "unreadable") << all.text;
    EXPECT_TRUE(all.json["tiles"][1].contains("error")) << all.text;
    // Tile 0 was never started, so it is inactive.
    EXPECT_EQ(all.json["tiles"][0]["state"], "inactive") << all.text;
    const CommandResult unreadable = run("info tiles unreadable");
    ASSERT_EQ(unreadable.json["tiles"].size(), 1u) << unreadable.text;
    EXPECT_EQ(unreadable.json["tiles"][0]["logical_tile"], 1) << unreadable.text;
    // Every tile except tile 1 is inactive: 8 - 1 = 7.
    EXPECT_EQ(run("info tiles inactive").json["tiles"].size(), table.size() - 1);
}

TEST_F(DebugSession, BadInputIsAClearErrorAndTheSessionGoesOn) {
    start(1, program, true);
    model->advance(1);
    run("tile 1");
    // Each bad line paired with a fragment its error must contain, in both the text and the JSON
    // error.
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"x/1w 0x10", "address 0x10 is not an aligned word of tile memory"},
        {"x/1w 0x4C012", "address 0x4c012 is not an aligned word"},
        {"x/2w 0xE7FFC", "run past the end of tile memory"},
        {"x/0w main", "the format is N then w"},
        {"x/4q main", "the format is N then w"},
        {"break nowhere", "no symbol \"nowhere\""},
        {"set $r16 = 1", "cannot set \"$r16\""},
        {"set $r1", "set takes"},
        {"p $q", "no register \"$q\""},
        {"tile 8", "logical tile 8 does not exist"},
        {"tile p99", "physical tile 99 is not a tile"},
        {"context 7", "is not a context"},
        {"delete 4", "no breakpoint \"4\""},
        {"stepi 0", "stepi takes a count"},
        {"info frobs", "unknown info command"},
        {"info tiles sleeping", "neither a state"},
        {"frobnicate", "unknown command \"frobnicate\""},
        {"help frobnicate", "no command \"frobnicate\""},
    };
    // Each case must fail without ending the session; the checks at the end show the tile and its
    // code untouched.
    for (const auto& c : cases) {
        const CommandResult result = session->execute(c.line);
        EXPECT_FALSE(result.ok) << c.line;
        EXPECT_NE(result.text.find(c.error), std::string::npos) << c.line << ": " << result.text;
        EXPECT_EQ(result.json["ok"], false);
        EXPECT_NE(result.json["error"].get<std::string>().find(c.error), std::string::npos) << c.line;
    }
    // After all the refused lines the tile is still stopped on its first instruction.
    EXPECT_EQ(run("where").json["pc"], 0x4C010u);
    EXPECT_EQ(run("x/1w main").json["words"][0]["value"], program[0]);
}

}  // namespace
}  // namespace vyx_debug
