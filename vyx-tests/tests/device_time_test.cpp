// The programs' deadlines on the device model are device time: the command
// lines the README and the manual pages show pass with their default
// deadlines while the host is kept busy, and a tile that stops just inside or
// just outside a deadline is judged the same with one thread, with the
// default, and under load. The load is the test's own: busy processes it
// starts and ends.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyx_test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vyx_test_support::ProgramOptions;
using vyx_test_support::ProgramRun;

// Processes that keep every core busy while they live.
class HostLoad {
public:
    explicit HostLoad(unsigned processes) {
        for (unsigned i = 0; i < processes; ++i) {
            const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
            pid_t pid = 0;
            if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~HostLoad() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    HostLoad(const HostLoad&) = delete;
    HostLoad& operator=(const HostLoad&) = delete;
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

class DeviceTimeTest : public vyx_test_support::TempDirTest {
protected:
    void SetUp() override {
        const auto bytes = vyx_test_support::configuration_image({{0x1000, 0x55}});
        vyx_test_support::write_text(config(), std::string(bytes.begin(), bytes.end()));
    }

    fs::path config() const { return dir() / "model.cfg"; }
    static std::string sdk() { return VYX_BINARY_DIR "/sdk"; }
    static std::string bin(const char* name) { return std::string(VYX_BINARY_DIR "/bin/") + name; }

    ProgramRun run(const std::string& program, const std::vector<std::string>& arguments,
                   std::vector<std::pair<std::string, std::optional<std::string>>> environment) const {
        ProgramOptions options;
        options.working_directory = VYX_SOURCE_DIR;
        options.environment = {{"VYX_DEVICE", "sim"},
                               {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()},
                               {"VYX_SIM_FAULTS", std::nullopt},
                               {"VYX_SIM_THREADS", std::nullopt},
                               {"VYX_SIM_CLOCK", std::nullopt}};
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        return vyx_test_support::run_program(program, arguments, options);
    }
};

// Instructions of device time at the model's nominal 64 M per second.
constexpr std::uint64_t instructions_in_seconds(double seconds) { return static_cast<std::uint64_t>(seconds * 64e6); }

// Every command line of the README and the manual pages, as shown but with
// no fault, each with its default deadline. The memory check runs on a few
// tiles here; scripts/bench-memory.sh runs it on all of them.
TEST_F(DeviceTimeTest, DocumentedCommandLinesPassOnABusyHost) {
    const HostLoad load(2);
    ASSERT_EQ(load.size(), 2u);
    const std::string svg = (dir() / "memory.svg").string();
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    } rows[] = {
        {"stallmark", bin("stallmark"), {config().string(), sdk()}, {}},
        {"boot check", bin("vyx-diag"), {config().string(), sdk()}, {}},
        {"memory check", bin("vyx-diag"), {"--checks", "boot,memory", "--tiles", "0-3,1000,1471", "--map", svg, config().string(), sdk()}, {}},
        {"devices", bin("vyx-diag"), {"--devices", "all", config().string(), sdk()}, {{"VYX_SIM_DEVICES", "3"}}},
        {"soak", bin("vyx-diag"), {"--repeat", "20", config().string(), sdk()}, {}},
        {"one thread", bin("vyx-diag"), {config().string(), sdk()}, {{"VYX_SIM_THREADS", "1"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ProgramRun result = run(row.program, row.arguments, row.environment);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }
}

// A tile whose stop comes 1.9 s of device time after its start makes a 2 s
// deadline, one at 2.1 s does not, whatever the threads and the host's load.
TEST_F(DeviceTimeTest, TheDeadlineHoldsAtItsEdge) {
    const std::string faults = fmt::format("tile=5:stops-after={};tile=6:stops-after={}", instructions_in_seconds(1.9),
                                           instructions_in_seconds(2.1));
    const std::string late_probe = fmt::format("tile=0:stops-after={}", instructions_in_seconds(2.1));
    const std::string early_probe = fmt::format("tile=0:stops-after={}", instructions_in_seconds(1.9));
    // The device time of each phase, the same in every run.
    std::optional<nlohmann::json> device_phases;
    for (const bool loaded : {false, true}) {
        const HostLoad load(loaded ? 2 : 0);
        for (const char* threads : {"1", "2"}) {
            SCOPED_TRACE(fmt::format("{} threads, {}", threads, loaded ? "busy host" : "quiet host"));
            const ProgramRun diag = run(bin("vyx-diag"), {"--tiles", "0-1471", "--json", "-", config().string(), sdk()},
                                        {{"VYX_SIM_FAULTS", faults}, {"VYX_SIM_THREADS", threads}});
            EXPECT_EQ(diag.status, 1) << diag.err;
            const auto report = nlohmann::json::parse(diag.out, nullptr, false);
            ASSERT_TRUE(report.is_object()) << diag.out;
            std::map<std::uint32_t, std::string> states;
            for (const auto& tile : report.at("tiles")) {
                if (tile.at("state") != "ok") {
                    states[tile.at("physical").get<std::uint32_t>()] = tile.at("state").get<std::string>();
                }
            }
            EXPECT_EQ(states, (std::map<std::uint32_t, std::string>{{6, "running"}}));
            nlohmann::json phases = nlohmann::json::object();
            for (const auto& phase : report.at("phases")) {
                // The build is the host's alone.
                EXPECT_EQ(phase.contains("device_seconds"), phase.at("name") != "build") << phase;
                if (phase.contains("device_seconds")) {
                    phases[phase.at("name").get<std::string>()] = phase.at("device_seconds");
                }
            }
            // The wait ran out: the examination took the whole deadline, and
            // not much more.
            EXPECT_GE(phases.value("examine", 0.0), 2.0) << phases;
            EXPECT_LT(phases.value("examine", 0.0), 2.1) << phases;
            if (!device_phases) {
                device_phases = phases;
            }
            EXPECT_EQ(phases, *device_phases);

            const ProgramRun early = run(bin("stallmark"), {config().string(), sdk()},
                                         {{"VYX_SIM_FAULTS", early_probe}, {"VYX_SIM_THREADS", threads}});
            EXPECT_EQ(early.status, 0) << early.err;
            const ProgramRun late = run(bin("stallmark"), {config().string(), sdk()},
                                        {{"VYX_SIM_FAULTS", late_probe}, {"VYX_SIM_THREADS", threads}});
            EXPECT_EQ(late.status, 1) << late.out;
        }
    }
}

// The clock of old, asked for by name: a tile that never stops is waited
// for on the host's clock, for real.
TEST_F(DeviceTimeTest, TheWallClockIsKeptOnRequest) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun result =
        run(bin("vyx-diag"), {"--timeout", "0.3", "--tiles", "0", "--json", "-", config().string(), sdk()},
            {{"VYX_SIM_CLOCK", "wall"}, {"VYX_SIM_FAULTS", "tile=0:never-stops"}});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // No clock of the device's own: the report gives the wall clock alone.
    const auto report = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << result.out;
    for (const auto& phase : report.at("phases")) {
        EXPECT_FALSE(phase.contains("device_seconds")) << phase;
    }
    const ProgramRun bad = run(bin("vyx-diag"), {config().string(), sdk()}, {{"VYX_SIM_CLOCK", "fast"}});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("invalid VYX_SIM_CLOCK value \"fast\""), std::string::npos) << bad.err;
}

}  // namespace
