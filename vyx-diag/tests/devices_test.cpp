// Device lists, the present nodes, and the writers and reader of a report of
// several devices, in-process.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_memory.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_test_support.hpp"

namespace vyx_diag {
namespace {

// Numbers become /dev/vyxN and the list's order is kept. A later mention of a device already
// listed is dropped, whether it names the device by number or by node path, as the /dev/vyx7 and 7
// case shows.
TEST(DeviceList, ListsRangesAndPaths) {
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"0", {"/dev/vyx0"}},
        {"2-3,0,3", {"/dev/vyx2", "/dev/vyx3", "/dev/vyx0"}},
        {"/dev/vyx7,7,/tmp/node", {"/dev/vyx7", "/tmp/node"}},
    };
    for (const Case& c : cases) {
        auto paths = parse_device_list(c.list);
        ASSERT_TRUE(paths.has_value()) << c.list << ": " << paths.error().message();
        EXPECT_EQ(*paths, c.paths) << c.list;
    }
    // Rejected: an empty list, empty items, reversed ranges, numbers past 255, values too big for
    // 64 bits, and the word all. Each message quotes the whole list and the offending item.
    const std::pair<const char*, const char*> rejected[] = {
        {"", R"(invalid device list "": "" is not a device number, a range FIRST-LAST or a node path)"},
        {"1,,2", R"(invalid device list "1,,2": "" is not a device number, a range FIRST-LAST or a node path)"},
        {"3-1", R"(invalid device list "3-1": "3-1" is a range whose first device is above its last)"},
        {"0-4000000000", R"(invalid device list "0-4000000000": "0-4000000000" is beyond the last device number, 255)"},
        // A range ending at the largest machine word once never ended.
        {"18446744073709551615", R"(invalid device list "18446744073709551615": "18446744073709551615" is beyond the last device number, 255)"},
        {"18446744073709551614-18446744073709551615",
         R"(invalid device list "18446744073709551614-18446744073709551615": "18446744073709551614-18446744073709551615" is beyond the last device number, 255)"},
        {"255-256", R"(invalid device list "255-256": "255-256" is beyond the last device number, 255)"},
        {"18446744073709551616", R"(invalid device list "18446744073709551616": "18446744073709551616" is not a device number, a range FIRST-LAST or a node path)"},
        {"all", R"(invalid device list "all": "all" is not a device number, a range FIRST-LAST or a node path)"},
    };
    for (const auto& [list, message] : rejected) {
        auto paths = parse_device_list(list);
        ASSERT_FALSE(paths.has_value()) << list;
        EXPECT_EQ(paths.error().message(), message);
    }
}

// Long lists: every device once, duplicates dropped without a quadratic scan
// (3000 ranges once took half a minute), and no more than max_devices distinct nodes.
TEST(DeviceList, LongListsStayBoundedAndKeepTheFirstOfEachDevice) {
    // The counts below all follow from max_devices being 64.
    static_assert(max_devices == 64);
    std::string many_ranges = "0-63";
    // Twenty thousand ranges, each lying inside 0-63, add nothing new. The result stays the 64
    // devices of the first range, in that range's order.
    for (int k = 0; k < 20000; ++k) {
        many_ranges += fmt::format(",{}-{}", k % 9, k % 9 + 55);
    }
    auto all = parse_device_list(many_ranges);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->size(), 64u);
    EXPECT_EQ(all->front(), "/dev/vyx0");
    EXPECT_EQ(all->back(), "/dev/vyx63");
    // 0-64 names 65 devices, one over the limit.
    EXPECT_FALSE(parse_device_list("0-64").has_value()) << "65 devices";

    std::string paths = "/dev/vyx0";
    // k % 63 gives only 63 distinct paths, which makes 64 with /dev/vyx0. The last new path is
    // node62, first seen at k = 62.
    for (int k = 0; k < 20000; ++k) {
        paths += fmt::format(",/tmp/node{}", k % 63);
    }
    auto distinct = parse_device_list(paths);
    ASSERT_TRUE(distinct.has_value()) << distinct.error().message();
    EXPECT_EQ(distinct->size(), 64u) << "/dev/vyx0 and 63 other nodes";
    EXPECT_EQ(distinct->back(), "/tmp/node62");

    // A 65th distinct node makes the whole list fail, with the limit in the message.
    auto over = parse_device_list(paths + ",/tmp/one-more");
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().message().ends_with(": more than 64 devices")) << over.error().message();
}

class PresentNodes : public vyx_test_support::TempDirTest {};

// Only vyx followed by digits counts, and not with a leading zero (vyx01). The order is numeric,
// so vyx10 follows vyx2. A missing directory gives an empty list, not an error.
TEST_F(PresentNodes, OnlyVyxAndANumberInNumericOrder) {
    for (const char* name : {"vyx10", "vyx2", "vyx0", "vyx", "vyx01", "vyx3a", "vyxctl", "sda"}) {
        vyx_test_support::write_text(dir() / name, "");
    }
    EXPECT_EQ(present_device_nodes(dir()),
              (std::vector<std::string>{(dir() / "vyx0").string(), (dir() / "vyx2").string(), (dir() / "vyx10").string()}));
    EXPECT_TRUE(present_device_nodes(dir() / "missing").empty());
}

// Two devices: one passing on two tiles, one whose load failed.
RunReport two_devices() {
    RunReport report;
    report.device_list = true;
    report.tool_version = "9.9";
    report.finished_at = 1700000000.5;
    report.result = Result::Failed;
    Report passing;
    passing.tool_version = "9.9";
    passing.device_path = "/dev/vyx0";
    passing.backend = "model";
    passing.timeout_seconds = 2;
    passing.finished_at = report.finished_at;
    passing.result = Result::Ok;
    passing.phases = {{"build", 0.25}, {"open", 0.5}, {"load", 1}, {"examine", 0.125}};
    // Tile t is placed at physical t + 64, row 1, column t, so logical 0 and 1 sit at physical 64
    // and 65.
    for (std::uint16_t t : {0, 1}) {
        passing.tiles.push_back({.logical = t, .physical = static_cast<std::uint16_t>(t + 64), .row = 1, .column = t,
                                 .state = TileState::Ok, .context_state = 3, .status = 0x20, .pc = 0x4C014,
                                 .exception = "TEXCPT_PBRK0", .error = std::nullopt, .stop = std::nullopt});
    }
    // Copies the passing device, then strips the copy to what a failed load leaves: its first two
    // phases (build and open), no tiles, and an error.
    Report failed = passing;
    failed.device_path = "/dev/vyx1";
    failed.result = Result::Failed;
    failed.error = "driver error: device timeout: hardware autoloader";
    failed.phases.resize(2);
    failed.tiles.clear();
    report.devices = {passing, failed};
    return report;
}

// The summary counts devices by result, and the JSON reads back to an identical document. A
// single-device document is accepted as a run of one, and read errors name the device's index and
// the field.
TEST(DevicesReport, JsonReadsBackAndASingleDeviceReportIsARunOfOne) {
    const RunReport report = two_devices();
    const nlohmann::json json = report;
    EXPECT_EQ(json["schema_version"], devices_schema_version);
    // The tool key is not repeated inside each device's entry.
    EXPECT_FALSE(json["devices"][0].contains("tool"));
    EXPECT_EQ(json["summary"], (nlohmann::json{{"devices", 2}, {"ok", 1}, {"failed", 1}, {"error", 0}}));
    auto back = run_from_json(json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(nlohmann::json(*back), json);

    auto single = run_from_json(nlohmann::json(report.devices[1]));
    ASSERT_TRUE(single.has_value()) << single.error().message();
    EXPECT_EQ(single->result, Result::Failed);
    ASSERT_EQ(single->devices.size(), 1u);
    EXPECT_EQ(nlohmann::json(single->devices[0]), nlohmann::json(report.devices[1]));

    nlohmann::json broken = json;
    broken["devices"][1].erase("tiles");
    EXPECT_EQ(run_from_json(broken).error().message(), "devices[1]: tiles is missing or has the wrong type");
    broken = json;
    // Schema version 4 is beyond what the reader accepts.
    broken["schema_version"] = 4;
    EXPECT_EQ(run_from_json(broken).error().message(), "not a report of schema version 1, 2 or 3");
}

// The device label is the node's name without /dev/. Phase seconds print with six decimals, so
// 0.125 becomes 0.125000.
TEST(DevicesReport, PrometheusHasEachFamilyOnceWithTheDeviceLabel) {
    const std::string text = prometheus_text(two_devices());
    std::size_t helps = 0;
    // ++at moves past each match so one HELP line is never counted twice.
    for (std::size_t at = 0; (at = text.find("# HELP vyx_diag_tiles ", at)) != std::string::npos; ++at) {
        ++helps;
    }
    EXPECT_EQ(helps, 1u) << text;
    // The device without tiles still has a zero sample for its states.
    EXPECT_NE(text.find("vyx_diag_tiles{device=\"vyx1\",state=\"ok\"} 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vyx_diag_success{device=\"vyx0\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vyx_diag_phase_seconds{device=\"vyx0\",phase=\"examine\"} 0.125000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vyx_diag_run_exit_status 1\n"), std::string::npos) << text;
    // Each device's samples follow its family's own HELP, never another's.
    EXPECT_LT(text.find("vyx_diag_success{device=\"vyx1\"}"), text.find("# HELP vyx_diag_exit_status"));
}

}  // namespace
}  // namespace vyx_diag

namespace vyx_diag {
namespace {

// Bytes are the kB figure times 1024. 18014398509481984 kB is 2^54 kB, and times 2^10 that is 2^64
// bytes, one past what 64 bits hold, so it gives no value instead of wrapping.
TEST(HostMemory, MemAvailableOfProcMeminfo) {
    const std::string typical = "MemTotal:       24567812 kB\nMemFree:        14876540 kB\nMemAvailable:   "
                                "20123456 kB\nBuffers:          123456 kB\n";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::uint64_t> bytes;
    };
    // A name found only inside a longer one, a word in place of the number, or a unit other than
    // kB each give no value.
    const std::vector<Case> cases = {
        {"typical", typical, std::uint64_t{20123456} * 1024},
        {"last line without a newline", "MemTotal: 8 kB\nMemAvailable: 7 kB", 7 * 1024},
        {"no MemAvailable (kernels before 3.14)", "MemTotal: 8 kB\nMemFree: 7 kB\n", std::nullopt},
        {"only inside another name", "XMemAvailable: 7 kB\n", std::nullopt},
        {"not a number", "MemAvailable: many kB\n", std::nullopt},
        {"another unit", "MemAvailable: 7 MB\n", std::nullopt},
        {"beyond 64 bits in bytes", "MemAvailable: 18014398509481984 kB\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mem_available(c.text), c.bytes) << c.name;
    }
}

}  // namespace
}  // namespace vyx_diag
