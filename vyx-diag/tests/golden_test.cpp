// Every report format of one device and of three, and of runs with the
// memory check on one device and on two, written from fixed records
// and compared byte for byte with the outputs saved in tests/golden. The JSON
// also reads back into the same document. VYX_DIAG_UPDATE_GOLDEN=1 saves the
// current outputs instead, for a deliberate change of format.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/boot/boot.hpp"

#include "checks/memory/memory.hpp"
#include "checks/soak/soak.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_test_support.hpp"

namespace vyx_diag {
namespace {

namespace fs = std::filesystem;

const fs::path golden_dir = fs::path(VYX_SOURCE_DIR) / "vyx-diag/tests/golden";

TileReport tile(std::uint16_t logical, std::uint16_t physical, TileState state, std::uint32_t status, const char* exception) {
    TileReport t;
    t.logical = logical;
    t.physical = physical;
    t.row = static_cast<std::uint16_t>(physical / 64);
    t.column = static_cast<std::uint16_t>(physical % 64);
    t.state = state;
    t.context_state = state == TileState::Running ? 1 : 3;
    t.status = status;
    t.pc = 0x4C03C;
    t.exception = exception;
    return t;
}

// A device with tiles in every state: a corrupted stop with its words, a
// running tile placed outside every region, an unreadable one.
Report failing_device(std::string path) {
    Report report;
    report.tool_version = "0.1.0";
    report.device_path = std::move(path);
    report.backend = "model";
    report.configuration = "k7m0 <test>.cfg";
    report.sdk = "/opt/sdk";
    report.timeout_seconds = 2;
    report.finished_at = 1700000000.5;
    report.result = Result::Failed;
    report.phases = {{"build", 0.25}, {"open", 0.001}, {"load", 1.5}, {"examine", 0.0625}};
    report.tiles = {tile(0, 0, TileState::Ok, 0x20, "TEXCPT_PBRK0"), tile(44, 1408, TileState::Ok, 0x20, "TEXCPT_PBRK0"),
                    tile(182, 5, TileState::Exception, 0x31, "TEXCPT_INVALID_INSTR"),
                    tile(458, 1345, TileState::Running, 0, "TEXCPT_NONE"),
                    tile(1020, 700, TileState::Exception, 0x21, "TEXCPT_PBRK1")};
    TileReport unreadable;
    unreadable.logical = 1471;
    unreadable.physical = 63;
    unreadable.column = 63;
    unreadable.error = "device timeout: TDI instruction";
    report.tiles.push_back(unreadable);

    StopSite& stop = report.tiles[2].stop.emplace();
    stop.region = "linked executable";
    stop.symbol = "main";
    stop.offset = 0x24;
    for (std::uint32_t i = 0; i < 3; ++i) {
        StopWord& word = stop.words.emplace_back();
        word.address = 0x4C038 + 4 * i;
        word.expected = 0x19000000 + i;
        word.disassembly = fmt::format("setzi r0, {:#x}", i);
    }
    stop.words[0].word = 0x19000000;
    stop.words[1].word = 0xE6FB3FE7;
    stop.words[1].disassembly = ".word 0xe6fb3fe7";
    stop.words[1].expected_disassembly = "setzi r0, 0x1";
    StopSite& outside = report.tiles[3].stop.emplace();
    outside.error = "tile debug: context would not stop";
    report.tiles[3].error = "context 0 did not stop within 2 s";
    return report;
}

RunReport one_device() {
    RunReport run;
    run.tool_version = "0.1.0";
    run.finished_at = 1700000000.5;
    run.result = Result::Failed;
    run.devices = {failing_device("/dev/vyx0")};
    return run;
}

// The failing device, one whose load failed, and one cut short by the time
// limit in its open phase.
RunReport three_devices() {
    RunReport run = one_device();
    run.device_list = true;
    Report load_failed = failing_device("/dev/vyx1");
    load_failed.error = "driver error: device timeout: hardware autoloader";
    load_failed.phases.resize(2);
    load_failed.tiles.clear();
    Report cut_short = failing_device("/dev/vyx2");
    cut_short.result = Result::Error;
    cut_short.error = "time limit of 300 s reached in phase \"open on /dev/vyx2\", which did not finish";
    cut_short.unfinished_phase = "open";
    cut_short.phases.resize(1);
    cut_short.tiles.clear();
    run.devices.push_back(std::move(load_failed));
    run.devices.push_back(std::move(cut_short));
    return run;
}

// A run given a device list of one.
RunReport one_listed_device() {
    RunReport run = one_device();
    run.device_list = true;
    run.devices[0].device_path = "/dev/vyx3";
    return run;
}

// The failing device with the memory check on its tiles: a stuck bit and
// an aliased pair on two tiles that booted, one tile whose check block could
// not be read, and the tiles that did not boot not run.
Report memory_device(std::string path) {
    using memory_check::Check;
    using memory_check::TileOutcome;
    using MemoryOutcome = memory_check::Outcome;
    Report report = failing_device(std::move(path));
    report.timeout_seconds = 10;
    Check& check = report.checks.put<Check>();
    check.timeout_seconds = 10;
    check.layout.tested = {{0x4C620, 0x5BF40}, {0x60000, 0xE8000}};
    check.layout.untested = {{0x4C000, 0x4C620}, {0x5BF40, 0x60000}};
    check.layout.tested_bytes = (0x5BF40 - 0x4C620) + (0xE8000 - 0x60000);
    report.tiles.push_back(tile(1000, 1000, TileState::Ok, 0xE0, "TEXCPT_MEMERR"));
    report.tiles.push_back(tile(1001, 1001, TileState::Ok, 0x20, "TEXCPT_PBRK0"));
    std::ranges::sort(report.tiles, {}, &TileReport::logical);
    for (const TileReport& booted : report.tiles) {
        TileOutcome& tile = check.tiles.emplace_back();
        tile.place = {booted.logical, booted.physical, booted.row, booted.column};
        tile.tested_bytes = check.layout.tested_bytes;
        tile.outcome = booted.state == TileState::Ok ? MemoryOutcome::Clean : MemoryOutcome::NotRun;
        tile.cycles = booted.state == TileState::Ok ? std::optional<std::uint32_t>(22'000'000) : std::nullopt;
        if (booted.state == TileState::Exception) {
            tile.reason = fmt::format("the tile stopped on {}", booted.exception.value_or("-"));
        } else if (booted.state == TileState::Running) {
            tile.reason = "the tile did not stop";
        } else if (booted.state == TileState::Unreadable) {
            tile.reason = "the tile could not be read: " + booted.error.value_or("-");
        }
    }
    TileOutcome& stuck = check.tiles[1];  // logical 44
    stuck.outcome = MemoryOutcome::Faulty;
    stuck.failures = 3;
    stuck.records = {{0x90000, 0, 8, 0x01}, {0x90000, 0, 8, 0x03}, {0x90000, 0x55555555, 0x5555555D, 0x11}};
    stuck.faults = memory_check::classify(stuck.records);
    TileOutcome& aliased = check.tiles[4];  // logical 1000
    aliased.outcome = MemoryOutcome::Faulty;
    aliased.failures = 11;
    aliased.records = {{0x90400, 0, 0xFFFFFFFF, 0x01}, {0x93400, 0x93400, 0x90400, 0x21}};
    aliased.faults = memory_check::classify(aliased.records);
    TileOutcome& unread = check.tiles[5];  // logical 1001
    unread.outcome = MemoryOutcome::NotRun;
    unread.cycles = std::nullopt;
    unread.reason = "the check block could not be read: device timeout: TDI instruction";
    return report;
}

RunReport memory_run() {
    RunReport run = single_device_run(memory_device("/dev/vyx0"));
    run.tool_version = "0.1.0";
    run.finished_at = 1700000000.5;
    return run;
}

// Two devices with the memory check: the faulty one and one whose build failed.
RunReport memory_devices() {
    RunReport run = memory_run();
    run.device_list = true;
    Report failed = memory_device("/dev/vyx1");
    failed.result = Result::Error;
    failed.error = "the package leaves 17 free ranges; the memory check takes at most 16";
    failed.phases.clear();
    failed.tiles.clear();
    failed.checks.find<memory_check::Check>()->tiles.clear();
    failed.checks.find<memory_check::Check>()->layout = {};
    run.devices.push_back(std::move(failed));
    return run;
}

// The failing device after a soak of 40 cycles of the boot check, cut short: its
// failing tiles failed in every cycle but one, which failed in some.
RunReport soak_run() {
    RunReport run = one_device();
    Soak& soak = run.devices[0].checks.put<Soak>();
    soak.cycles_requested = 50;
    soak.cycles = 40;
    soak.cut_short = true;
    soak.tiles = {{.place = {182, 5, 0, 5}, .failed_by = {{"exception", 40}}, .first = 1, .last = 40},
                  {.place = {1020, 700, 10, 60}, .failed_by = {{"exception", 40}}, .first = 1, .last = 40},
                  {.place = {1471, 63, 0, 63}, .failed_by = {{"unreadable", 40}}, .first = 1, .last = 40},
                  {.place = {458, 1345, 21, 1}, .failed_by = {{"running", 9}, {"unreadable", 2}}, .first = 3,
                   .last = 37}};
    return run;
}

void compare(const fs::path& name, const std::string& text) {
    const fs::path path = golden_dir / name;
    if (const char* update = std::getenv("VYX_DIAG_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
        vyx_test_support::write_text(path, text);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(text, vyx_test_support::read_text(path)) << name;
}

struct Run {
    const char* name;
    RunReport run;
};

std::vector<Run> runs() {
    return {{"one", one_device()},
            {"one-listed", one_listed_device()},
            {"three", three_devices()},
            {"memory", memory_run()},
            {"memory-two", memory_devices()},
            {"soak", soak_run()}};
}

TEST(GoldenOutputs, EveryFormatOfOneDeviceAndOfThree) {
    for (const auto& [name, run] : runs()) {
        SCOPED_TRACE(name);
        const std::string base = name;
        compare(base + ".txt", human_text(run, false));
        compare(base + ".color.txt", human_text(run, true));
        compare(base + ".json", json_text(run));
        compare(base + ".prom", prometheus_text(run));
        for (const Report& device : run.devices) {
            compare(device_map_path(base + ".svg", device.device_path), svg_map(device));
        }
    }
}

// The report's text writes the tiles itself; it must be the document's own
// dump, also for text that needs escaping or is not UTF-8.
TEST(GoldenOutputs, JsonTextIsTheDocumentsDump) {
    auto cases = runs();
    RunReport hostile = three_devices();
    TileReport& tile = hostile.devices[0].tiles[1];
    tile.exception = "quote \" backslash \\ control \x01\x1f tab \t";
    tile.error = "ill-formed \xff\xfe, then \xc3\xa9t\xc3\xa9 and \u2028";
    hostile.devices[0].tiles[4].exception = std::nullopt;
    hostile.devices[0].device_path = "\x01tiles 0";
    cases.push_back({"hostile", std::move(hostile)});
    for (const auto& [name, run] : cases) {
        const std::string dumped = nlohmann::json(run).dump(2);
        EXPECT_EQ(json_text(run), dumped + "\n") << name;
        // Written by the deferral, not by the document dump it falls back on.
        TileTextDeferral deferral;
        const nlohmann::json document = run;
        EXPECT_EQ(deferral.splice(document.dump(2)), dumped) << name;
    }
}

TEST(GoldenOutputs, JsonReadsBackIntoTheSameDocument) {
    for (const auto& [name, run] : runs()) {
        const std::string text = vyx_test_support::read_text(golden_dir / (std::string(name) + ".json"));
        auto back = run_from_json(nlohmann::json::parse(text));
        ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message();
        EXPECT_EQ(nlohmann::json(*back).dump(2) + "\n", text) << name;
    }
}

}  // namespace
}  // namespace vyx_diag
