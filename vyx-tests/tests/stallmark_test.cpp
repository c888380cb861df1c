// stallmark end to end: the real program as a child process, on the device
// model (VYX_DEVICE=sim) unless a test is about the real node, each run with a
// kernel cache of its own. Every case checks the whole standard output, the
// whole standard error and the exit status.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration elapsed{};
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A "VYXCFG1" image with one register write, or with another magic.
std::string configuration_image(const char* magic = "VYXCFG1") {
    std::string image(magic, 8);
    for (std::uint32_t word : {1u, 0x1000u, 0x55u}) {
        for (int b = 0; b < 4; ++b) {
            image.push_back(static_cast<char>(word >> (8 * b)));
        }
    }
    return image;
}

class StallmarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("vyx_stallmark_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        config_ = dir_ / "model.cfg";
        write_text(config_, configuration_image());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the probe with `arguments` (after the program name) in `cwd`.
    // `device` is the VYX_DEVICE value, nullptr to leave it unset; `log` the
    // VYX_LOG value, likewise.
    Outcome run(const std::vector<std::string>& arguments, const fs::path& cwd = VYX_SOURCE_DIR,
                const char* device = "sim", const char* log = nullptr) {
        std::vector<std::string> argv_text = {VYX_BINARY_DIR "/bin/stallmark"};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view e(*entry);
            if (!e.starts_with("VYX_DEVICE=") && !e.starts_with("VYX_LOG=") && !e.starts_with("VYX_KERNEL_CACHE=")) {
                env_text.emplace_back(e);
            }
        }
        env_text.push_back("VYX_KERNEL_CACHE=" + (dir_ / "kernel-cache").string());
        if (device != nullptr) {
            env_text.push_back(std::string("VYX_DEVICE=") + device);
        }
        if (log != nullptr) {
            env_text.push_back(std::string("VYX_LOG=") + log);
        }
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> p;
            for (auto& t : texts) {
                p.push_back(t.data());
            }
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(argv_text);
        auto envp = pointers(env_text);
        const fs::path out = dir_ / "stdout";
        const fs::path err = dir_ / "stderr";

        Outcome outcome;
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
                ::chdir(cwd.c_str()) != 0) {
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        EXPECT_GT(child, 0);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        outcome.elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(WIFEXITED(status)) << status;
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = read_text(out);
        outcome.err = read_text(err);
        return outcome;
    }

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
    EXPECT_GE(run.elapsed, std::chrono::seconds(2));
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

}  // namespace
