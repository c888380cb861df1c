// stallmark end to end: the real program as a child process, on the device
// model (VYX_DEVICE=sim) unless a test is about the real node, each run with a
// kernel cache of its own. Every case checks the whole standard output, the
// whole standard error and the exit status.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx_probe/probe.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vyx_test_support::ProgramOptions;
using vyx_test_support::ProgramRun;
using vyx_test_support::read_text;
using vyx_test_support::write_text;

using Outcome = ProgramRun;

// A "VYXCFG1" image with one register write, or with another magic.
std::string configuration_image(const char* magic = "VYXCFG1") {
    const auto bytes = vyx_test_support::configuration_image({{0x1000, 0x55}}, std::string_view(magic, 8));
    return std::string(bytes.begin(), bytes.end());
}

class StallmarkTest : public vyx_test_support::TempDirTest {
protected:
    void SetUp() override {
        dir_ = dir();
        config_ = dir_ / "model.cfg";
        write_text(config_, configuration_image());
    }

    // The environment of a probe run: a kernel cache of the test's own, and
    // `device` and `log` as VYX_DEVICE and VYX_LOG (nullptr: unset).
    ProgramOptions options(const fs::path& cwd = VYX_SOURCE_DIR, const char* device = "sim",
                           const char* log = nullptr) const {
        ProgramOptions options;
        options.working_directory = cwd;
        options.environment = {{"VYX_KERNEL_CACHE", (dir_ / "kernel-cache").string()},
                               {"VYX_DEVICE", device != nullptr ? std::optional<std::string>(device) : std::nullopt},
                               {"VYX_LOG", log != nullptr ? std::optional<std::string>(log) : std::nullopt}};
        return options;
    }

    // Runs the probe with `arguments` (after the program name) in `cwd`.
    // `device` is the VYX_DEVICE value, nullptr to leave it unset; `log` the
    // VYX_LOG value, likewise.
    Outcome run(const std::vector<std::string>& arguments, const fs::path& cwd = VYX_SOURCE_DIR,
                const char* device = "sim", const char* log = nullptr) {
        Outcome outcome = vyx_test_support::run_program(stallmark(), arguments, options(cwd, device, log));
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_NE(outcome.status, -1) << outcome.ended;
        return outcome;
    }

    // Runs `script` with bash in the probe's environment; $STALLMARK names the
    // probe and "$@" holds `arguments`.
    Outcome run_bash(const std::string& script, const std::vector<std::string>& arguments,
                     const fs::path& cwd = VYX_SOURCE_DIR) {
        ProgramOptions bash = options(cwd);
        bash.environment.emplace_back("STALLMARK", stallmark());
        bash.environment.emplace_back("CONFIG_IMAGE", std::string(VYX_BINARY_DIR "/bin/vyx-config-image"));
        return vyx_test_support::run_bash(script, arguments, bash);
    }

    static std::string stallmark() { return VYX_BINARY_DIR "/bin/stallmark"; }

    // A working directory whose device/static_runtime.S has `body` as the
    // stallmark routine in place of its trap.
    fs::path runtime_variant(std::string_view body) {
        std::string source = read_text(fs::path(VYX_SOURCE_DIR) / "device" / "static_runtime.S");
        const std::string routine = "vyx_stack_static_stallmark:\n        trap 2\n";
        const auto at = source.find(routine);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            source.replace(at, routine.size(), std::string("vyx_stack_static_stallmark:\n").append(body));
        }
        const fs::path work = dir_ / "work";
        write_text(work / "device" / "static_runtime.S", source);
        return work;
    }

    std::string sdk() const { return VYX_BINARY_DIR "/sdk"; }

    fs::path dir_;
    fs::path config_;
};

const std::regex report_line(const char* status, const char* exception) {
    return std::regex(std::string("tile=0 pc=0x[0-9a-f]{8} status=") + status + " exception=" + exception + "\n");
}

TEST_F(StallmarkTest, WatchedTileStopsOnThePatchedBreak) {
    const Outcome run = this->run({config_.string(), sdk()});
    EXPECT_TRUE(std::regex_match(run.out, report_line("0x00000020", "TEXCPT_PBRK0"))) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(StallmarkTest, ArgumentsAfterTheSecondAreIgnored) {
    const Outcome run = this->run({config_.string(), sdk(), "extra", "--verbose"});
    EXPECT_TRUE(std::regex_match(run.out, report_line("0x00000020", "TEXCPT_PBRK0"))) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(StallmarkTest, AnotherExceptionIsReportedThenFails) {
    const fs::path work = runtime_variant("        trap 3\n");
    const Outcome run = this->run({config_.string(), sdk()}, work);
    EXPECT_TRUE(std::regex_match(run.out, report_line("0x00000030", "TEXCPT_PBRK1"))) << run.out;
    EXPECT_EQ(run.err, "Error: not TEXCPT_PBRK0\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(StallmarkTest, TileThatNeverStopsTimesOut) {
    const fs::path work = runtime_variant("        setzi r13, 0\n.Lspin:\n        brz r13, .Lspin\n");
    const Outcome run = this->run({config_.string(), sdk()}, work);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: memory-resident trap timed out\n");
    EXPECT_EQ(run.status, 1);
    // The 2 s are device time (device_time_test.cpp tests the edge); a tile
    // spinning on one instruction costs the model nothing to wait for.
}

TEST_F(StallmarkTest, ErrorsBeforeTheDeviceIsOpened) {
    // An SDK with its programs but without the bootloader file.
    const fs::path partial_sdk = dir_ / "sdk";
    fs::create_directories(partial_sdk / "bin");
    for (const char* program : {"tamc", "tam-objdump"}) {
        fs::create_symlink(fs::path(sdk()) / "bin" / program, partial_sdk / "bin" / program);
    }
    const std::string usage = "Error: usage: stallmark CONFIG SDK\n";
    const std::string not_found = "Error: No such file or directory (os error 2)\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {"no arguments", {}, usage},
        {"one argument", {config_.string()}, usage},
        {"missing configuration", {(dir_ / "missing.cfg").string(), (dir_ / "no-sdk").string()}, not_found},
        {"missing bootloader", {config_.string(), partial_sdk.string()}, not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without VYX_DEVICE the real node is used: reaching it would fail
        // differently on a machine without one, and change it on one with one.
        const Outcome run = this->run(c.arguments, VYX_SOURCE_DIR, nullptr);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(StallmarkTest, ConfigurationWithWrongMagicFailsOnOpen) {
    write_text(config_, configuration_image("VYXCFG2"));
    const Outcome run = this->run({config_.string(), sdk()});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: driver error: invalid device data: bad configuration image\n"
              "\n"
              "Caused by:\n"
              "    invalid device data: bad configuration image\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(StallmarkTest, NoDeviceNodeWithoutTheModel) {
    if (fs::exists("/dev/vyx0")) {
        GTEST_SKIP() << "this machine has a VYX device";
    }
    const Outcome run = this->run({config_.string(), sdk()}, VYX_SOURCE_DIR, nullptr);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: driver error: open VYX device: No such file or directory (os error 2)\n"
              "\n"
              "Caused by:\n"
              "    0: open VYX device: No such file or directory (os error 2)\n"
              "    1: No such file or directory (os error 2)\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(StallmarkTest, DeviceSelectionIsExplicit) {
    const Outcome unknown = this->run({config_.string(), sdk()}, VYX_SOURCE_DIR, "hw");
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "Error: unknown VYX_DEVICE value \"hw\": expected \"sim\" or unset\n");
    EXPECT_EQ(unknown.status, 1);

    // A run on the model says so at INFO level.
    const Outcome named = this->run({}, VYX_SOURCE_DIR, "sim", "info");
    EXPECT_TRUE(named.err.starts_with("INFO  stallmark: running on the device model, not on hardware"))
        << named.err;
    EXPECT_TRUE(named.err.ends_with("\nError: usage: stallmark CONFIG SDK\n")) << named.err;
    EXPECT_EQ(named.status, 1);
}

// The report line is the probe's only product: when it cannot be written, the
// run fails with the system's error, whatever the trap was.
TEST_F(StallmarkTest, ReportLineThatCannotBeWrittenFailsTheRun) {
    struct Case {
        const char* name;
        const char* script;
        const char* err;
    };
    const Case cases[] = {
        {"full device", "exec \"$STALLMARK\" \"$@\" >/dev/full", "Error: No space left on device (os error 28)\n"},
        {"closed", "exec \"$STALLMARK\" \"$@\" >&-", "Error: Bad file descriptor (os error 9)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = run_bash(c.script, {config_.string(), sdk()});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 1) << run.ended;
    }
}

TEST_F(StallmarkTest, ConfigurationFromAPipeIsReadWhole) {
    const Outcome run = run_bash("\"$STALLMARK\" <(cat \"$1\") \"$2\"", {config_.string(), sdk()});
    EXPECT_TRUE(std::regex_match(run.out, report_line("0x00000020", "TEXCPT_PBRK0"))) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

// Endless inputs end at a size limit with an error, not in an allocation
// failure: each run gets a bounded address space, as a careful user might.
TEST_F(StallmarkTest, EndlessInputsFailAtTheirSizeLimit) {
    // The work directory's runtime source and an SDK's bootloader are endless.
    const fs::path work = dir_ / "work";
    fs::create_directories(work / "device");
    fs::create_symlink("/dev/zero", work / "device" / "static_runtime.S");
    const fs::path endless_sdk = dir_ / "sdk";
    fs::create_directories(endless_sdk / "bin" / "vyx");
    for (const char* program : {"tamc", "tam-objdump"}) {
        fs::create_symlink(fs::path(sdk()) / "bin" / program, endless_sdk / "bin" / program);
    }
    fs::create_symlink("/dev/zero", endless_sdk / vyx_probe::bootloader_path);

#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory needs more address space than any limit.
    const std::string limit;
#else
    const std::string limit = "ulimit -v 4000000 && ";
#endif
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> arguments;
        fs::path cwd;
        std::string err;
    };
    const Case cases[] = {
        {"configuration",
         "exec \"$STALLMARK\" \"$@\"",
         {"/dev/zero", sdk()},
         VYX_SOURCE_DIR,
         "Error: /dev/zero: larger than the limit of 67108864 bytes\n"},
        {"runtime source",
         "exec \"$STALLMARK\" \"$@\"",
         {config_.string(), sdk()},
         work,
         "Error: ELF processing failed: I/O error: File too large (os error 27)\n"
         "\n"
         "Caused by:\n"
         "    0: I/O error: File too large (os error 27)\n"
         "    1: File too large (os error 27)\n"},
        {"bootloader",
         "exec \"$STALLMARK\" \"$@\"",
         {config_.string(), endless_sdk.string()},
         VYX_SOURCE_DIR,
         "Error: " + (endless_sdk / vyx_probe::bootloader_path).string() +
             ": larger than the limit of 16777216 bytes\n"},
        {"configuration text",
         "exec \"$CONFIG_IMAGE\" \"$@\"",
         {"/dev/zero", (dir_ / "out.cfg").string()},
         VYX_SOURCE_DIR,
         "/dev/zero: larger than the limit of 268435456 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = run_bash(limit + c.command, c.arguments, c.cwd);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 1) << run.ended;
    }
}

}  // namespace
