// Every report format of one device and of three, written from fixed records
// and compared byte for byte with the outputs saved in tests/golden. The JSON
// also reads back into the same document. VYX_DIAG_UPDATE_GOLDEN=1 saves the
// current outputs instead, for a deliberate change of format.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

DevicesReport one_device() {
    DevicesReport run;
    run.tool_version = "0.1.0";
    run.finished_at = 1700000000.5;
    run.result = Result::Failed;
    run.devices = {failing_device("/dev/vyx0")};
    return run;
}

// The failing device, one whose load failed, and one cut short by the time
// limit in its open phase.
DevicesReport three_devices() {
    DevicesReport run = one_device();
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
DevicesReport one_listed_device() {
    DevicesReport run = one_device();
    run.devices[0].device_path = "/dev/vyx3";
    return run;
}

// What each format writes for a run, as the program writes it: `listed`
// for a run given a device list.
std::string human(const DevicesReport& run, bool listed, bool color) {
    if (!listed) {
        return human_report(run.devices[0]) + human_details(run.devices[0], color);
    }
    return human_devices_report(run, color);
}

std::string json_text(const DevicesReport& run, bool listed) {
    return (listed ? nlohmann::json(run) : nlohmann::json(run.devices[0])).dump(2) + "\n";
}

std::string prometheus(const DevicesReport& run, bool listed) {
    return listed ? devices_prometheus_text(run) : prometheus_text(run.devices[0]);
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
    DevicesReport run;
    bool listed;
};

std::vector<Run> runs() {
    return {{"one", one_device(), false}, {"one-listed", one_listed_device(), true}, {"three", three_devices(), true}};
}

TEST(GoldenOutputs, EveryFormatOfOneDeviceAndOfThree) {
    for (const auto& [name, run, listed] : runs()) {
        SCOPED_TRACE(name);
        const std::string base = name;
        compare(base + ".txt", human(run, listed, false));
        compare(base + ".color.txt", human(run, listed, true));
        compare(base + ".json", json_text(run, listed));
        compare(base + ".prom", prometheus(run, listed));
        for (const Report& device : run.devices) {
            compare(device_map_path(base + ".svg", device.device_path), svg_map(device));
        }
    }
}

TEST(GoldenOutputs, JsonReadsBackIntoTheSameDocument) {
    for (const auto& [name, run, listed] : runs()) {
        const std::string text = vyx_test_support::read_text(golden_dir / (std::string(name) + ".json"));
        auto back = devices_report_from_json(nlohmann::json::parse(text));
        ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message();
        EXPECT_EQ(json_text(*back, listed), text) << name;
    }
}

}  // namespace
}  // namespace vyx_diag
