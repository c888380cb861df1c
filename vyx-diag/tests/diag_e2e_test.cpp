// vyx-diag end to end: the real program as a child process on the device
// model (VYX_DEVICE=sim), with the stand-in SDK and a kernel cache of the
// test's own; faults injected through VYX_SIM_FAULTS. The JSON and Prometheus
// files are checked by the Python parsers their readers use.
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "vyx_diag/devices.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vyx_test_support::ProgramRun;

const fs::path source_dir = VYX_SOURCE_DIR;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether process `pid` is gone or a zombie (killed, not yet reaped by whoever inherited it).
bool ended(int pid) {
    for (int i = 0; i < 50; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class VyxDiag : public vyx_test_support::TempDirTest {
protected:
    void SetUp() override {
        const auto image = vyx_test_support::configuration_image({{0x1000, 0x55}});
        vyx_test_support::write_text(config(), std::string(image.begin(), image.end()));
    }

    fs::path config() const { return dir() / "model.cfg"; }
    std::string sdk() const { return VYX_BINARY_DIR "/sdk"; }

    struct Run {
        std::vector<std::string> arguments;
        std::optional<std::string> faults = std::nullopt;
        fs::path cwd = source_dir;
        std::optional<std::string> device = "sim";
        std::string program = VYX_BINARY_DIR "/bin/vyx-diag";
        std::optional<std::string> sim_devices = std::nullopt;
    };
    ProgramRun run(const Run& r) {
        vyx_test_support::ProgramOptions options;
        options.working_directory = r.cwd;
        options.environment = {{"VYX_DEVICE", r.device},
                               {"VYX_LOG", std::nullopt},
                               {"VYX_SIM_FAULTS", r.faults},
                               {"VYX_SIM_DEVICES", r.sim_devices},
                               {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()}};
        options.timeout = std::chrono::seconds(120);
        return vyx_test_support::run_program(r.program, r.arguments, options);
    }
    // The default arguments with the reports written into the test directory.
    std::vector<std::string> with_reports(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {config().string(), sdk(), "--json", json().string(), "--prometheus",
                                              prometheus().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    fs::path json() const { return dir() / "report.json"; }
    fs::path prometheus() const { return dir() / "vyx.prom"; }

    // The checker's output for one of its checks; the check must pass.
    std::string check(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), (source_dir / "vyx-diag/tests/check_reports.py").string());
        const ProgramRun python = vyx_test_support::run_program("/usr/bin/python3", arguments);
        EXPECT_EQ(python.status, 0) << python.err;
        return python.out;
    }
    std::string check_json() {
        return check({"json", (source_dir / "vyx-diag/schema/report.schema.json").string(), json().string()});
    }
    std::string check_prometheus() { return check({"prometheus", prometheus().string()}); }

    vyx_diag::Report report() {
        auto parsed = vyx_diag::report_from_json(nlohmann::json::parse(vyx_test_support::read_text(json())));
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
        return parsed.value_or(vyx_diag::Report{});
    }

    // A working directory whose static runtime has `body` as the stallmark routine.
    fs::path runtime_variant(std::string_view body) {
        std::string source = vyx_test_support::read_text(source_dir / "device" / "static_runtime.S");
        const std::string routine = "vyx_stack_static_stallmark:\n        trap 2\n";
        const auto at = source.find(routine);
        EXPECT_NE(at, std::string::npos);
        source.replace(at, routine.size(), std::string("vyx_stack_static_stallmark:\n").append(body));
        const fs::path work = dir() / "work";
        vyx_test_support::write_text(work / "device" / "static_runtime.S", source);
        return work;
    }
};

TEST_F(VyxDiag, AllTilesOnThePatchedBreakPrintOnlyTheSummary) {
    const ProgramRun run = this->run({.arguments = with_reports()});
    EXPECT_EQ(run.out, "1472 tiles examined: 1472 ok, 0 exception, 0 running, 0 unreadable\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    EXPECT_EQ(check_json(), "valid result=ok examined=1472 ok=1472 exception=0 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tiles{state=ok} 1472\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{} 1\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_phase_seconds{phase=examine} ")) << metrics;
    EXPECT_FALSE(contains(metrics, "vyx_diag_tile_ok{")) << metrics;

    const vyx_diag::Report report = this->report();
    EXPECT_EQ(report.backend, "model");
    EXPECT_EQ(report.configuration, config().string());
    ASSERT_EQ(report.phases.size(), 4u);
    EXPECT_EQ(report.phases[2].name, "load");
    ASSERT_EQ(report.tiles.size(), 1472u);
    EXPECT_EQ(report.tiles[46].physical, 1409);
    EXPECT_EQ(report.tiles[46].row, 22);
    EXPECT_EQ(report.tiles[46].column, 1);
    EXPECT_EQ(report.tiles[46].status, 0x20u);
}

TEST_F(VyxDiag, EveryTileOnAnotherExceptionIsCutShortForPeopleButWhole) {
    const fs::path work = runtime_variant("        trap 3\n");
    const ProgramRun run = this->run({.arguments = with_reports(), .cwd = work});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 23u) << run.out;
    EXPECT_EQ(lines[0], "1472 tiles examined: 0 ok, 1472 exception, 0 running, 0 unreadable");
    EXPECT_EQ(lines[1], "logical physical row column  state      pc         status     exception");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("      0        0   0      0  exception  0x[0-9a-f]{8} 0x00000030 TEXCPT_PBRK1")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[21], std::regex("     19      578   9      2  exception  .*"))) << lines[21];
    EXPECT_EQ(lines[22], "... and 1452 more tiles not on TEXCPT_PBRK0");

    EXPECT_EQ(check_json(), "valid result=failed examined=1472 ok=0 exception=1472 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{} 0\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tile_ok{column=63,exception=TEXCPT_PBRK1,physical=63,row=0,state=exception,tile=1471} 0\n"));
    const auto lines_of_metrics = lines_of(metrics);
    EXPECT_EQ(std::count_if(lines_of_metrics.begin(), lines_of_metrics.end(),
                            [](const std::string& line) { return line.starts_with("gauge vyx_diag_tile_ok{"); }),
              1472);
}

TEST_F(VyxDiag, TilesStillRunningAtTheDeadlineWithTheJsonOnStandardOutput) {
    const fs::path work = runtime_variant("        setzi r13, 0\n.Lspin:\n        brz r13, .Lspin\n");
    const ProgramRun run = this->run(
        {.arguments = {config().string(), sdk(), "--tiles", "1471,0-1", "--timeout", "0.2", "--json", "-"}, .cwd = work});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["summary"]["running"], 3);
    EXPECT_EQ(json["timeout_seconds"], 0.2);
    ASSERT_EQ(json["tiles"].size(), 3u);
    EXPECT_EQ(json["tiles"][2]["logical"], 1471);
    EXPECT_EQ(json["tiles"][2]["physical"], 63);
    EXPECT_EQ(json["tiles"][2]["state"], "running");
    EXPECT_EQ(json["tiles"][2]["context_state"], 1);
    EXPECT_EQ(json["tiles"][2]["exception"], "TEXCPT_NONE");
    EXPECT_TRUE(json["tiles"][2]["pc"].is_number());
}

TEST_F(VyxDiag, InjectedFaultsAreReportedWhereTheTilesSit) {
    // Physical 5 (row 0, column 5) is logical 182; 17 (0, 17) is 458; 300 (4, 44) is 1020.
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--timeout", "0.5"}),
         .faults = "tile=17:never-stops;tile=300:exception=PBRK1;tile=5:corrupt=0x4c010"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "1472 tiles examined: 1469 ok, 2 exception, 1 running, 0 unreadable");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("    182        5   0      5  exception  0x0004c010 0x000000c0 TEXCPT_INVALID_INSTR")))
        << lines[2];
    EXPECT_EQ(lines[3], "    458       17   0     17  running    -          -          - (device timeout: stopping tile context)");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("   1020      300   4     44  exception  0x[0-9a-f]{8} 0x00000030 TEXCPT_PBRK1")))
        << lines[4];

    EXPECT_EQ(check_json(), "valid result=failed examined=1472 ok=1469 exception=2 running=1 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tile_ok{column=17,exception=,physical=17,row=0,state=running,tile=458} 0\n"))
        << metrics;
    const vyx_diag::Report report = this->report();
    EXPECT_EQ(report.tiles[1020].exception, "TEXCPT_PBRK1");
    EXPECT_EQ(report.tiles[1020].pc, report.tiles[0].pc) << "stopped where the trap is";
}

TEST_F(VyxDiag, FailedLoadIsADeviceFailure) {
    const ProgramRun run = this->run({.arguments = with_reports(), .faults = "autoloader-stuck"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "no tiles examined: the load failed\n");
    EXPECT_TRUE(run.err.starts_with("Error: driver error: ")) << run.err;
    EXPECT_TRUE(contains(run.err, "hardware autoloader")) << run.err;
    EXPECT_EQ(check_json(), "valid result=failed examined=0 ok=0 exception=0 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_exit_status{} 1\n")) << metrics;
    EXPECT_FALSE(contains(metrics, "phase=load")) << "the load did not finish";
    EXPECT_TRUE(this->report().error.has_value());
}

TEST_F(VyxDiag, StallmarkSeesAFaultOfTileZeroAsTheHardwareWouldShowIt) {
    struct Case {
        const char* faults;
        const char* out;
        const char* err;
        int status;
    };
    const Case cases[] = {
        {"tile=0:exception=TEXCPT_PBRK1", "tile=0 pc=0x[0-9a-f]{8} status=0x00000030 exception=TEXCPT_PBRK1\n",
         "Error: not TEXCPT_PBRK0\n", 1},
        {"tile=0:never-stops", "", "Error: memory-resident trap timed out\n", 1},
        {"tile=1:never-stops;tile=2:exception=PBRK1", "tile=0 pc=0x[0-9a-f]{8} status=0x00000020 exception=TEXCPT_PBRK0\n", "", 0},
    };
    for (const Case& c : cases) {
        const ProgramRun run =
            this->run({.arguments = {config().string(), sdk()}, .faults = c.faults, .program = VYX_BINARY_DIR "/bin/stallmark"});
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << c.faults << ": " << run.out;
        EXPECT_EQ(run.err, c.err) << c.faults;
        EXPECT_EQ(run.status, c.status) << c.faults;
    }
}

TEST_F(VyxDiag, TimeLimitKillsTheSdkProgramsAndNamesThePhase) {
    // An SDK whose compiler hangs and leaves its process id behind.
    const fs::path hung = dir() / "hung-sdk";
    vyx_test_support::write_text(hung / "bin" / "tamc", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/tamc.pid\"\nexec sleep 60\n");
    fs::permissions(hung / "bin" / "tamc", fs::perms::owner_all);
    fs::create_symlink(fs::path(sdk()) / "bin" / "tam-objdump", hung / "bin" / "tam-objdump");
    const ProgramRun run = this->run(
        {.arguments = {config().string(), hung.string(), "--max-time", "1", "--prometheus", prometheus().string()}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: time limit of 1 s reached in phase \"build\", which did not finish\n");
    EXPECT_LT(run.elapsed, std::chrono::seconds(30));
    const std::string pid = vyx_test_support::read_text(hung / "bin" / "tamc.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(ended(std::stoi(pid))) << "the hung compiler is still alive";
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_exit_status{} 2\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tiles{state=ok} 0\n")) << metrics;
}

TEST_F(VyxDiag, UsageEnvironmentAndInputErrorsExitTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> device;
        std::string err_start;
    };
    const std::string cfg = config().string();
    const Case cases[] = {
        {"no arguments", {}, "sim", "Error: CONFIG is required\n"},
        {"one argument", {cfg}, "sim", "Error: SDK is required\n"},
        {"unknown option", {cfg, sdk(), "--fast"}, "sim", "Error: The following argument was not expected: --fast\n"},
        {"bad tile list", {cfg, sdk(), "--tiles", "3-1472"}, "sim",
         "Error: --tiles: invalid tile list \"3-1472\": \"3-1472\" is beyond the last logical tile, 1471\n"},
        {"negative timeout", {cfg, sdk(), "--timeout", "-1"}, "sim", "Error: --timeout: Value -1 not in range"},
        {"missing configuration", {(dir() / "missing.cfg").string(), sdk()}, "sim",
         "Error: No such file or directory (os error 2)\n"},
        {"unknown device", {cfg, sdk()}, "sim2", "Error: unknown VYX_DEVICE value \"sim2\": expected \"sim\" or unset\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = this->run({.arguments = c.arguments, .device = c.device});
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_TRUE(run.err.starts_with(c.err_start)) << c.name << ": " << run.err;
    }
    const ProgramRun bad_faults =
        this->run({.arguments = {cfg, sdk()}, .faults = "tile=5:corrupt=0x4c030;tile=9:exception=PBRK7"});
    EXPECT_EQ(bad_faults.status, 2);
    EXPECT_EQ(bad_faults.out, "");
    EXPECT_EQ(bad_faults.err,
              "Error: invalid VYX_SIM_FAULTS entry \"tile=9:exception=PBRK7\": \"PBRK7\" is not a tile exception name\n");
    for (const char* flag : {"--help", "--version"}) {
        const ProgramRun run = this->run({.arguments = {flag}});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "") << flag;
    }
    EXPECT_TRUE(contains(this->run({.arguments = {"--help"}}).out, "  2  the check could not run"));
}

TEST_F(VyxDiag, FleetExamplesParseAndKeepTheTimeLimitBelowTheirTimeouts) {
    const fs::path examples = source_dir / "docs/examples";
    const std::string units =
        check({"unit", (examples / "vyx-diag.service").string(), (examples / "vyx-diag.timer").string()});
    EXPECT_TRUE(contains(units, "vyx-diag.service [Service] ExecStart=/opt/vyx/bin/vyx-diag --quiet --max-time 240 "))
        << units;
    EXPECT_TRUE(contains(units, "vyx-diag.service [Service] TimeoutStartSec=300\n")) << units;
    EXPECT_TRUE(contains(units, "vyx-diag.timer [Install] WantedBy=timers.target\n")) << units;
    EXPECT_EQ(check({"npd", (examples / "vyx-diag-plugin-monitor.json").string()}),
              "rule permanent VyxTilesFailed /opt/vyx/bin/vyx-diag-npd\n");
    const ProgramRun shell = vyx_test_support::run_program("/bin/sh", {"-n", (examples / "vyx-diag-npd").string()});
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_TRUE(contains(vyx_test_support::read_text(examples / "vyx-diag-npd"), "--max-time 240"));
}


vyx_diag::DevicesReport devices_report(const fs::path& path) {
    auto parsed = vyx_diag::devices_report_from_json(nlohmann::json::parse(vyx_test_support::read_text(path)));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    return parsed.value_or(vyx_diag::DevicesReport{});
}

TEST_F(VyxDiag, EveryModelledDeviceIsCheckedWithItsOwnFaults) {
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--devices", "all", "--timeout", "0.5"}),
         .faults = "vyx1:tile=17:never-stops;vyx2:tile=300:exception=PBRK1;vyx2:tile=5:corrupt=0x4c010",
         .sim_devices = "3"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 12u) << run.out;
    EXPECT_EQ(lines[0], "/dev/vyx0:");
    EXPECT_EQ(lines[1], "  1472 tiles examined: 1472 ok, 0 exception, 0 running, 0 unreadable");
    EXPECT_EQ(lines[2], "/dev/vyx1:");
    EXPECT_EQ(lines[3], "  1472 tiles examined: 1471 ok, 0 exception, 1 running, 0 unreadable");
    EXPECT_EQ(lines[5], "      458       17   0     17  running    -          -          - (device timeout: stopping tile context)");
    EXPECT_EQ(lines[6], "/dev/vyx2:");
    EXPECT_EQ(lines[7], "  1472 tiles examined: 1470 ok, 2 exception, 0 running, 0 unreadable");
    EXPECT_TRUE(std::regex_match(lines[9], std::regex("      182        5   0      5  exception  0x0004c010 0x000000c0 TEXCPT_INVALID_INSTR")))
        << lines[9];
    EXPECT_TRUE(std::regex_match(lines[10], std::regex("     1020      300   4     44  exception  0x[0-9a-f]{8} 0x00000030 TEXCPT_PBRK1")))
        << lines[10];
    EXPECT_EQ(lines[11], "3 devices checked: 1 ok, 2 failed, 0 could not be checked");

    EXPECT_EQ(check_json(),
              "valid result=failed devices=3 ok=1 failed=2 error=0\n"
              "/dev/vyx0 result=ok examined=1472 ok=1472 exception=0 running=0 unreadable=0\n"
              "/dev/vyx1 result=failed examined=1472 ok=1471 exception=0 running=1 unreadable=0\n"
              "/dev/vyx2 result=failed examined=1472 ok=1470 exception=2 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{device=vyx0} 1\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{device=vyx2} 0\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tiles{device=vyx2,state=exception} 2\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tile_ok{column=17,device=vyx1,exception=,physical=17,row=0,state=running,tile=458} 0\n"))
        << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_phase_seconds{device=vyx1,phase=examine} ")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_run_exit_status{} 1\n")) << metrics;

    const vyx_diag::DevicesReport report = devices_report(json());
    EXPECT_EQ(report.result, vyx_diag::Result::Failed);
    ASSERT_EQ(report.devices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(report.devices[i].device_path, fmt::format("/dev/vyx{}", i));
        EXPECT_EQ(report.devices[i].backend, "model");
        ASSERT_EQ(report.devices[i].phases.size(), 4u) << i;
        EXPECT_EQ(report.devices[i].phases[0].seconds, report.devices[0].phases[0].seconds) << "one build serves all";
        ASSERT_EQ(report.devices[i].tiles.size(), 1472u) << i;
    }
    EXPECT_EQ(report.devices[1].tiles[458].state, vyx_diag::TileState::Running);
    EXPECT_EQ(report.devices[2].tiles[458].state, vyx_diag::TileState::Ok);
    EXPECT_EQ(report.devices[2].tiles[1020].exception, "TEXCPT_PBRK1");
    EXPECT_EQ(report.devices[1].tiles[1020].exception, "TEXCPT_PBRK0");
}

TEST_F(VyxDiag, ADeviceThatFailsLeavesTheOthersBe) {
    // Device 1's load fails; device 5 is not there.
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--devices", "0-1,5"}), .faults = "vyx1:autoloader-stuck", .sim_devices = "3"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out,
              "/dev/vyx0:\n"
              "  1472 tiles examined: 1472 ok, 0 exception, 0 running, 0 unreadable\n"
              "/dev/vyx1:\n"
              "  no tiles examined: the load failed\n"
              "/dev/vyx5:\n"
              "  no tiles examined: the check could not run\n"
              "3 devices checked: 1 ok, 1 failed, 1 could not be checked\n");
    EXPECT_TRUE(contains(run.err, "Error: /dev/vyx1: driver error: device timeout: hardware autoloader")) << run.err;
    EXPECT_TRUE(contains(run.err, "Error: /dev/vyx5: driver error: ")) << run.err;
    EXPECT_TRUE(contains(run.err, "open VYX device")) << run.err;
    EXPECT_EQ(check_json(),
              "valid result=failed devices=3 ok=1 failed=1 error=1\n"
              "/dev/vyx0 result=ok examined=1472 ok=1472 exception=0 running=0 unreadable=0\n"
              "/dev/vyx1 result=failed examined=0 ok=0 exception=0 running=0 unreadable=0\n"
              "/dev/vyx5 result=error examined=0 ok=0 exception=0 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_exit_status{device=vyx5} 2\n")) << metrics;
    EXPECT_FALSE(contains(metrics, "device=vyx1,phase=load")) << "the load did not finish";

    // Every device passing: exit status 0, the JSON on standard output.
    const ProgramRun passing =
        this->run({.arguments = {config().string(), sdk(), "--devices", "1,0", "--json", "-"}, .sim_devices = "2"});
    EXPECT_EQ(passing.status, 0) << passing.err;
    const auto json = nlohmann::json::parse(passing.out);
    EXPECT_EQ(json["schema_version"], 2);
    EXPECT_EQ(json["result"], "ok");
    EXPECT_EQ(json["devices"][0]["device"]["path"], "/dev/vyx1");
    EXPECT_EQ(json["devices"][1]["summary"]["ok"], 1472);
}

TEST_F(VyxDiag, ErrorsOfTheWholeRunOverSeveralDevicesExitTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> sim_devices;
        std::optional<std::string> faults;
        std::string err;
    };
    const std::string cfg = config().string();
    const Case cases[] = {
        {"bad device list", {cfg, sdk(), "--devices", "0,x"}, "2", std::nullopt,
         "Error: --devices: invalid device list \"0,x\": \"x\" is not a device number, a range FIRST-LAST or a node path\n"
         "Run with --help for more information.\n"},
        {"bad device count", {cfg, sdk(), "--devices", "all"}, "0", std::nullopt,
         "Error: invalid VYX_SIM_DEVICES value \"0\": expected a device count from 1 to 64\n"},
        {"fault of a missing device", {cfg, sdk(), "--devices", "all"}, "2", "vyx2:tdi-busy",
         "Error: invalid VYX_SIM_FAULTS entry \"vyx2:tdi-busy\": device vyx2 is not modelled: the model has 2 devices "
         "(VYX_SIM_DEVICES)\n"},
        {"missing configuration", {(dir() / "missing.cfg").string(), sdk(), "--devices", "all"}, "2", std::nullopt,
         "Error: No such file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = this->run({.arguments = c.arguments, .faults = c.faults, .sim_devices = c.sim_devices});
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }

    // The time limit ends the compiler the one build started, for every device.
    const fs::path hung = dir() / "hung-sdk";
    vyx_test_support::write_text(hung / "bin" / "tamc", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/tamc.pid\"\nexec sleep 60\n");
    fs::permissions(hung / "bin" / "tamc", fs::perms::owner_all);
    fs::create_symlink(fs::path(sdk()) / "bin" / "tam-objdump", hung / "bin" / "tam-objdump");
    const ProgramRun run = this->run({.arguments = {config().string(), hung.string(), "--devices", "all", "--max-time", "1",
                                                    "--json", json().string()},
                                      .sim_devices = "2"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "Error: time limit of 1 s reached in phase \"build\", which did not finish\n");
    const std::string pid = vyx_test_support::read_text(hung / "bin" / "tamc.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(ended(std::stoi(pid))) << "the hung compiler is still alive";
    EXPECT_EQ(check_json(),
              "valid result=error devices=2 ok=0 failed=0 error=2\n"
              "/dev/vyx0 result=error examined=0 ok=0 exception=0 running=0 unreadable=0\n"
              "/dev/vyx1 result=error examined=0 ok=0 exception=0 running=0 unreadable=0\n");
    EXPECT_EQ(devices_report(json()).devices[1].unfinished_phase, "build");
}

}  // namespace
