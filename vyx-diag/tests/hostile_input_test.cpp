// vyx-diag against hostile input, through the real program on the device
// model: time options that never fire or overflow, device lists that never
// end, endless and unusable input files, and a supervising parent that dies
// without cleaning up. Every case must end, with the status of bad input (2)
// where the input is at fault, and leave no process behind.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vyx_probe/probe.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vyx_test_support::ProgramRun;

const fs::path source_dir = VYX_SOURCE_DIR;
const fs::path sdk_dir = VYX_BINARY_DIR "/sdk";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HostileInput : public vyx_test_support::TempDirTest {
protected:
    void SetUp() override {
        const auto image = vyx_test_support::configuration_image({{0x1000, 0x55}});
        vyx_test_support::write_text(config(), std::string(image.begin(), image.end()));
    }

    fs::path config() const { return dir() / "model.cfg"; }

    ProgramRun run(const std::vector<std::string>& arguments, const char* program = VYX_BINARY_DIR "/bin/vyx-diag") {
        vyx_test_support::ProgramOptions options;
        options.working_directory = source_dir;
        options.environment = {{"VYX_DEVICE", "sim"},
                               {"VYX_LOG", std::nullopt},
                               {"VYX_SIM_FAULTS", std::nullopt},
                               {"VYX_SIM_DEVICES", std::nullopt},
                               {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()}};
        options.timeout = std::chrono::seconds(120);
        return vyx_test_support::run_program(program, arguments, options);
    }

    // An SDK of the real programs whose bootloader file is `bootloader`
    // (nothing: no file at all).
    fs::path sdk_with_bootloader(const std::string& name, const std::optional<std::string>& bootloader) {
        const fs::path sdk = dir() / name;
        fs::create_directories(sdk / "bin" / "vyx");
        for (const char* program : {"tamc", "tam-objdump"}) {
            fs::create_symlink(sdk_dir / "bin" / program, sdk / "bin" / program);
        }
        if (bootloader) {
            vyx_test_support::write_text(sdk / vyx_probe::bootloader_path, *bootloader);
        }
        return sdk;
    }
    static std::string real_bootloader() { return vyx_test_support::read_text(sdk_dir / vyx_probe::bootloader_path); }

    // An SDK whose compiler records its process id and its parent's (the
    // examining process), then hangs.
    fs::path hung_sdk() {
        const fs::path hung = dir() / "hung-sdk";
        vyx_test_support::write_text(hung / "bin" / "tamc",
                                     "#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho $$ $PPID > \"$d/pids.tmp\"\n"
                                     "mv \"$d/pids.tmp\" \"$d/tamc.pids\"\nexec sleep 60\n");
        fs::permissions(hung / "bin" / "tamc", fs::perms::owner_all);
        fs::create_symlink(sdk_dir / "bin" / "tam-objdump", hung / "bin" / "tam-objdump");
        return hung;
    }
};

// Time options that never fire (nan, inf), overflow the deadline (1e10) or
// were never a time are usage errors; the largest accepted value is stated in
// --help and still taken.
TEST_F(HostileInput, TimeOptionsOutsideTheirRangeAreUsageErrors) {
    const std::string cfg = config().string();
    const std::string sdk = sdk_dir.string();
    for (const char* option : {"--timeout", "--max-time"}) {
        for (const char* value : {"nan", "-nan", "inf", "-inf", "1e10", "86400.5", "0", "-1", "0x10", "1s", "1e-400"}) {
            SCOPED_TRACE(fmt::format("{} {:?}", option, value));
            const ProgramRun run = this->run({cfg, sdk, fmt::format("{}={}", option, value)});
            EXPECT_EQ(run.status, 2) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.starts_with(fmt::format(
                "Error: {}: Value {} not in range: expected seconds above 0 and at most 86400\n", option, value)))
                << run.err;
        }
        // The largest value passes the command line: the missing input is what stops this run.
        const ProgramRun largest = this->run({(dir() / "missing.cfg").string(), sdk, option, "86400"});
        EXPECT_EQ(largest.status, 2);
        EXPECT_EQ(largest.err, "Error: No such file or directory (os error 2)\n") << option;
    }
    const std::string help = this->run({"--help"}).out;
    EXPECT_TRUE(contains(help, "seconds to wait for the tiles to stop (above 0, at most 86400)")) << help;
    EXPECT_TRUE(contains(help, "SDK programs included (above 0, at most 86400)")) << help;
}

// Device numbers beyond the node range once made a range loop that never
// ended, before the time limit was even set up.
TEST_F(HostileInput, DeviceNumbersBeyondTheNodeRangeAreUsageErrors) {
    const struct {
        const char* list;
        const char* err;
    } cases[] = {
        {"18446744073709551615",
         "Error: --devices: invalid device list \"18446744073709551615\": \"18446744073709551615\" is beyond the last "
         "device number, 255\n"},
        {"0,256-18446744073709551615",
         "Error: --devices: invalid device list \"0,256-18446744073709551615\": \"256-18446744073709551615\" is beyond "
         "the last device number, 255\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = this->run({config().string(), sdk_dir.string(), "--devices", c.list});
        EXPECT_EQ(run.status, 2) << c.list;
        EXPECT_EQ(run.out, "") << c.list;
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    }
}

// Endless inputs are read only up to the probe's bounds: 64 MiB of
// configuration, 16 MiB of bootloader.
TEST_F(HostileInput, EndlessInputFilesAreCutAtTheProbesBounds) {
    const fs::path endless_sdk = sdk_with_bootloader("endless-sdk", std::nullopt);
    fs::create_symlink("/dev/zero", endless_sdk / vyx_probe::bootloader_path);
    const struct {
        std::string name;
        std::string configuration;
        std::string sdk;
        std::string err;
    } cases[] = {
        {"configuration", "/dev/zero", sdk_dir.string(), "Error: /dev/zero: larger than the limit of 67108864 bytes\n"},
        {"bootloader", config().string(), endless_sdk.string(),
         fmt::format("Error: {}: larger than the limit of 16777216 bytes\n",
                     (endless_sdk / vyx_probe::bootloader_path).string())},
    };
    for (const auto& c : cases) {
        const ProgramRun run = this->run({c.configuration, c.sdk});
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
}

// A bootloader file the loader cannot take is bad input, found before the
// device is opened: vyx-diag exits 2 and does not blame the device. stallmark
// keeps its own texts: the error of the read or of the load, exit status 1.
TEST_F(HostileInput, AnUnusableBootloaderIsBadInputNotAFailedLoad) {
    const std::string real = real_bootloader();
    ASSERT_GT(real.size(), 0x70u);
    const struct {
        std::string name;
        std::optional<std::string> bootloader;
        std::string err_start;
    } cases[] = {
        {"empty", "", "is not a usable tile bootloader\n\nCaused by:\n    0: ELF error: object error: "},
        {"garbage", std::string(300, 'x'), "is not a usable tile bootloader\n\nCaused by:\n    0: ELF error: object error: "},
        // Cut inside the load segment (file bytes 0x54 to 0x70 of the SDK's).
        {"truncated", real.substr(0, 100), "is not a usable tile bootloader\n\nCaused by:\n    0: ELF error: object error: "},
        {"header only", real.substr(0, 52), "is not a usable tile bootloader\n\nCaused by:\n    0: ELF error: object error: "},
        {"missing", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sdk = sdk_with_bootloader(c.name, c.bootloader);
        const std::string path = (sdk / vyx_probe::bootloader_path).string();
        const ProgramRun diag = this->run({config().string(), sdk.string()});
        EXPECT_EQ(diag.status, 2) << diag.err;
        EXPECT_EQ(diag.out, "") << "no tiles examined, and no failed load";
        if (c.bootloader) {
            EXPECT_TRUE(diag.err.starts_with("Error: " + path + " " + c.err_start)) << diag.err;
        } else {
            EXPECT_EQ(diag.err, "Error: No such file or directory (os error 2)\n");
        }

        const ProgramRun probe = this->run({config().string(), sdk.string()}, VYX_BINARY_DIR "/bin/stallmark");
        EXPECT_EQ(probe.status, 1) << probe.err;
        EXPECT_EQ(probe.out, "");
        EXPECT_TRUE(probe.err.starts_with("Error: ")) << probe.err;
        EXPECT_FALSE(contains(probe.err, "usable tile bootloader")) << probe.err;
    }
    // A directory in the file's place cannot be read.
    const fs::path unreadable = sdk_with_bootloader("unreadable", std::nullopt);
    fs::create_directory(unreadable / vyx_probe::bootloader_path);
    const ProgramRun diag = this->run({config().string(), unreadable.string()});
    EXPECT_EQ(diag.status, 2);
    EXPECT_EQ(diag.err, "Error: Is a directory (os error 21)\n");
}

// The examining process and the SDK program it runs die with the supervising
// parent, however the parent ends: killed outright, or by a signal it does
// not handle.
TEST_F(HostileInput, TheExaminingProcessAndItsSdkProgramsDieWithTheirParent) {
    const fs::path hung = hung_sdk();
    const fs::path pids = hung / "bin" / "tamc.pids";
    for (const char* signal : {"KILL", "USR1"}) {
        SCOPED_TRACE(signal);
        fs::remove(pids);
        // The parent's output goes to files, so that nothing left behind holds our pipes.
        const ProgramRun parent = vyx_test_support::run_bash(
            "\"$1\" \"$2\" \"$3\" >\"$4.out\" 2>\"$4.err\" & parent=$!\n"
            "for i in $(seq 600); do [ -s \"$5\" ] && break; sleep 0.05; done\n"
            "kill -\"$6\" $parent; wait $parent; echo \"parent ended: $?\"",
            {VYX_BINARY_DIR "/bin/vyx-diag", config().string(), hung.string(), (dir() / "diag").string(),
             pids.string(), signal},
            {.working_directory = source_dir,
             .environment = {{"VYX_DEVICE", "sim"}, {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()}},
             .timeout = std::chrono::seconds(60)});
        EXPECT_EQ(parent.status, 0) << parent.err;
        ASSERT_TRUE(fs::exists(pids)) << "the compiler never ran";
        int compiler = 0;
        int examining = 0;
        std::ifstream(pids) >> compiler >> examining;
        ASSERT_GT(compiler, 0);
        ASSERT_GT(examining, 0);
        const bool compiler_ended = vyx_test_support::process_ended(compiler, std::chrono::seconds(10));
        const bool examining_ended = vyx_test_support::process_ended(examining, std::chrono::seconds(10));
        EXPECT_TRUE(compiler_ended) << "the SDK program outlived the run";
        EXPECT_TRUE(examining_ended) << "the examining process outlived its parent";
        // Whatever a failure left behind is ours to end.
        for (const auto& [pid, gone] : {std::pair{compiler, compiler_ended}, std::pair{examining, examining_ended}}) {
            if (!gone) {
                ::kill(pid, SIGKILL);
            }
        }
    }
}

}  // namespace
