// vyx-debug end to end: the real program as a child process on the device
// model (VYX_DEVICE=sim), with the stand-in SDK, faults injected through
// VYX_SIM_FAULTS and commands given with -ex, --json for the results. What
// it reads is checked against a model loaded the same way in this process.
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyx_debug/session.hpp"
#include "vyx_device_model.hpp"
#include "vyx_device_model/tile_faults.hpp"
#include "vyx_probe/probe.hpp"
#include "vyx_runtime.hpp"
#include "vyx_support/io.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The working directory for both the probe and the child program, so relative paths resolve the
// same way in each.
const fs::path source_dir = VYX_SOURCE_DIR;
const fs::path program = VYX_BINARY_DIR "/bin/vyx-debug";
const std::string sdk = VYX_BINARY_DIR "/sdk";

// Logical tile 300 is physical 780 on the K7M0 floor plan.
constexpr int logical = 300;
constexpr int physical = 780;
// Program addresses are given as physical tile memory, as the stop-at faults and breakpoints take
// them.
constexpr std::uint32_t program_start = 0x4C0DC;  // the generated tile program
constexpr std::uint32_t stallmark = 0x4C03C;      // vyx_stack_static_stallmark

// Builds a fault that halts the physical tile at the given address, for example
// "tile=780:stop-at=0x4c0dc".
std::string stop_at(std::uint32_t address) { return fmt::format("tile={}:stop-at={:#x}", physical, address); }

class VyxDebug : public vyx_test_support::TempDirTest {
protected:
    // Builds the probe application once for the whole suite. Each child process is given the same
    // kernel cache directory so it reuses what was built here.
    static void SetUpTestSuite() {
        cache_ = new vyx_test_support::TempDir("vyx-debug-cache");
        ::setenv("VYX_KERNEL_CACHE", cache_->path().c_str(), 1);
        // The probe reads its runtime source relative to the working directory.
        fs::current_path(source_dir);
        auto built = vyx_probe::build_application(sdk);
        ASSERT_TRUE(built.has_value()) << vyx_support::format_report(built.error());
        // Kept on the heap so that TearDownTestSuite can free it along with the cache directory.
        application_ = new vyx_package::Application(std::move(*built));
    }
    static void TearDownTestSuite() {
        delete application_;
        delete cache_;
        ::unsetenv("VYX_KERNEL_CACHE");
    }

    void SetUp() override {
        // A fresh configuration image for each test, written as model.cfg for the child and kept
        // as bytes so model_context can open its runtime with the same image.
        const auto image = vyx_test_support::configuration_image({{0x1000, 0x55}});
        config_ = image;
        vyx_test_support::write_text(config(), std::string(image.begin(), image.end()));
    }
    fs::path config() const { return dir() / "model.cfg"; }

    vyx_test_support::ProgramRun run(const std::vector<std::string>& commands, const std::string& faults = "",
                                     std::vector<std::string> extra = {"--json", "--batch"}, int input = -1) {
        // The argument order is configuration, SDK, then the extra options, then each command as
        // an -ex pair, so the commands run in the order given.
        std::vector<std::string> arguments = {config().string(), sdk};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        for (const std::string& command : commands) {
            arguments.push_back("-ex");
            arguments.push_back(command);
        }
        vyx_test_support::ProgramOptions options;
        options.working_directory = source_dir;
        // HOME points at the test's temporary directory, and VYX_SIM_FAULTS carries the fault
        // list, which is empty when no faults are wanted.
        options.environment = {{"VYX_DEVICE", "sim"},
                               {"VYX_LOG", std::nullopt},
                               {"VYX_SIM_FAULTS", faults},
                               {"HOME", dir().string()},
                               {"VYX_KERNEL_CACHE", cache_->path().string()}};
        options.timeout = std::chrono::seconds(120);
        // A negative input leaves standard input as run_program sets it; a descriptor is passed
        // only for the piped-commands case.
        if (input >= 0) {
            options.input = vyx_support::StreamTarget::descriptor(input);
        }
        return vyx_test_support::run_program(program, arguments, options);
    }

    // One JSON object a line, each with the command it answers.
    static std::vector<json> results(const vyx_test_support::ProgramRun& run) {
        std::vector<json> objects;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) {
            // Parses without exceptions, so a line that is not JSON comes back discarded and is
            // reported with its text instead of aborting the test.
            json object = json::parse(line, nullptr, false);
            EXPECT_FALSE(object.is_discarded()) << line;
            EXPECT_TRUE(object.contains("command") && object.contains("ok")) << line;
            objects.push_back(std::move(object));
        }
        return objects;
    }

    // Context 0 of the tile as a model loaded with the same application and
    // faults holds it once the tile has stopped.
    device_model::Context model_context(const std::string& faults) {
        auto model = device_model::DeviceModel::create();
        EXPECT_TRUE(model.has_value());
        auto applied = device_model::apply_fault_list(faults, device_model::MAX_MODEL_TILES, (*model)->faults());
        EXPECT_TRUE(applied.has_value());
        auto runtime = vyx_runtime::Runtime::open("/dev/vyx0", config_, **model);
        EXPECT_TRUE(runtime.has_value());
        auto bootloader = vyx_support::read_file(fs::path(sdk) / vyx_probe::bootloader_path);
        EXPECT_TRUE(bootloader.has_value());
        EXPECT_TRUE(runtime->load(*application_, *bootloader, 0).has_value());
        // Polls context 0 up to 1000 times until it reports state 3; a failed read counts as 0 and
        // keeps the loop going.
        for (int i = 0; i < 1000 && runtime->device().tile_context_state(physical, 0).value_or(0) != 3; ++i) {
        }
        return (*model)->context(physical, 0);
    }

    static inline vyx_test_support::TempDir* cache_ = nullptr;
    static inline vyx_package::Application* application_ = nullptr;
    vyx_support::Bytes config_;
};

// The table: each row a session through the real program.

TEST_F(VyxDebug, RegistersEqualWhatTheModelHolds) {
    // Three cases are covered: no faults, a stop at the program's start, and a stop at the
    // stallmark with an INVALID_ADDR exception injected.
    for (const std::string& faults : {std::string(), stop_at(program_start),
                                     stop_at(stallmark) + fmt::format(";tile={}:exception=INVALID_ADDR", physical)}) {
        const auto ran = run({fmt::format("tile {}", logical), "info registers"}, faults);
        ASSERT_EQ(ran.status, 0) << faults << ran.err;
        const auto out = results(ran);
        // One result for "tile" and one for "info registers"; only the second carries the
        // registers.
        ASSERT_EQ(out.size(), 2u);
        const device_model::Context expected = model_context(faults);
        const json& registers = out[1]["registers"];
        for (std::uint32_t n = 0; n < 16; ++n) {
            EXPECT_EQ(registers[fmt::format("r{}", n)], expected.r[n]) << faults << " r" << n;
        }
        EXPECT_EQ(registers["pc"], expected.pc) << faults;
        EXPECT_EQ(registers["status"], expected.status) << faults;
    }
}

TEST_F(VyxDebug, SessionsThroughTheRealProgram) {
    // Each row is one child run under its faults, with its expected exit status and a check
    // indexed by command position.
    const struct Row {
        const char* what;
        std::string faults;
        std::vector<std::string> commands;
        int status;
        // Checks of the JSON results, by command index.
        std::function<void(const std::vector<json>&)> check;
    } rows[] = {
        {"a word written with set and read back with x", "",
         {"tile 300", "set *0x58000 = 0xdeadbeef", "x/1w 0x58000", "set $r5 = 7", "p $r5"}, 0,
         [](const std::vector<json>& out) {
             // out[2] answers "x/1w", reading back the word the "set" command wrote.
             EXPECT_EQ(out[2]["words"][0]["value"], 0xDEADBEEFu);
             EXPECT_EQ(out[4]["value"], 7u);
         }},
        {"a breakpoint on a runtime symbol hit by continue, where naming it", stop_at(program_start),
         {"tile p780", "break vyx_stack_static_stallmark", "continue", "where"}, 0,
         [](const std::vector<json>& out) {
             // The first continue from the program's start stops on breakpoint 1, which was set at
             // the stallmark symbol.
             EXPECT_EQ(out[2]["reason"], "breakpoint");
             EXPECT_EQ(out[2]["breakpoint"], 1);
             EXPECT_EQ(out[3]["pc"], stallmark);
             EXPECT_EQ(out[3]["symbol"], "vyx_stack_static_stallmark+0x0");
             EXPECT_EQ(out[3]["exception"], "TEXCPT_PBRK1");
         }},
        {"stepi by one instruction, then to a call's target", stop_at(program_start),
         {"tile 300", "stepi", "stepi", "stepi", "p $r10"}, 0,
         [](const std::vector<json>& out) {
             // The first two steps advance by 4 bytes each; the third is a call and lands on the
             // stallmark.
             EXPECT_EQ(out[1]["pc"], program_start + 4);
             EXPECT_EQ(out[2]["pc"], program_start + 8);
             EXPECT_EQ(out[3]["pc"], stallmark);
             EXPECT_EQ(out[3]["symbol"], "vyx_stack_static_stallmark+0x0");
             // program_start + 12 is the address after the third instruction, which is the call.
             EXPECT_EQ(out[4]["value"], program_start + 12);  // the call's return address
         }},
        {"stepi to a taken branch's target", stop_at(0x4C024),  // brz r15 with r15 zero
         {"tile 300", "x/1i $pc", "stepi"}, 0,
         [](const std::vector<json>& out) {
             EXPECT_NE(out[1]["words"][0]["instruction"].get<std::string>().find("brz r15"), std::string::npos);
             // With r15 zero the branch is taken, and its target is program_start.
             EXPECT_EQ(out[2]["pc"], program_start);
         }},
        {"the tile's memory after the session as before, apart from what was set", stop_at(program_start),
         {"tile 300", "x/256w 0x4c000", "break vyx_stack_static_stallmark", "break 0x4c0e0", "continue", "stepi",
          "continue", "set *0x58004 = 1", "delete", "x/256w 0x4c000", "x/1w 0x58004", "quit"},
         0,
         [](const std::vector<json>& out) {
             // The first continue from program_start stops on breakpoint 2 at 0x4c0e0; after a
             // stepi, the second continue reaches breakpoint 1 at the stallmark.
             EXPECT_EQ(out[4]["breakpoint"], 2);
             EXPECT_EQ(out[6]["breakpoint"], 1);
             // The 256 words from 0x4c000 span 0x4c000 to 0x4c3ff, which holds both breakpoint
             // addresses, so the two dumps match only if every breakpoint word was put back.
             EXPECT_EQ(out[9]["words"], out[1]["words"]);
             EXPECT_EQ(out[10]["words"][0]["value"], 1u);
         }},
        {"a running tile interrupted", fmt::format("tile={}:stops-after=100000000", physical),
         {"tile 300", "where", "interrupt", "x/1i $pc", "continue"}, 1,
         [](const std::vector<json>& out) {
             EXPECT_EQ(out[1]["state"], "running");
             EXPECT_EQ(out[2]["state"], "interrupted");
             EXPECT_EQ(out[2]["symbol"], "vyx_stack_static_stallmark+0x0");
             EXPECT_TRUE(out[3]["ok"]);
             // The wait ends, the tile is interrupted again, the command fails.
             EXPECT_EQ(out[4]["reason"], "timeout");
             EXPECT_EQ(out[4]["state"], "interrupted");
             EXPECT_FALSE(out[4]["ok"]);
         }},
        {"a bad address and a bad command: clear errors, exit 1, the device still usable", "",
         {"tile 300", "x/1w 0x10", "frobnicate", "x/1w vyx_stack_static_stallmark", "where"}, 1,
         [](const std::vector<json>& out) {
             // 0x10 lies below tile memory, so the address check rejects it before any instruction
             // is sent.
             EXPECT_EQ(out[1]["error"], "address 0x10 is not an aligned word of tile memory (0x4c000 to 0xe7ffc)");
             EXPECT_EQ(out[2]["error"], "unknown command \"frobnicate\": try help");
             // A symbol is accepted as an address, and the device still answers after the two
             // failed commands.
             EXPECT_EQ(out[3]["words"][0]["value"], 0x50000002u);  // trap 2
             EXPECT_EQ(out[4]["exception"], "TEXCPT_PBRK0");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // "--wait 0.05" shortens how long a continue waits, so the interrupted row reaches its
        // timeout quickly.
        std::vector<std::string> extra = {"--json", "--batch", "--wait", "0.05"};
        const auto ran = run(row.commands, row.faults, extra);
        EXPECT_EQ(ran.status, row.status) << ran.err;
        const auto out = results(ran);
        // Exactly one result per command, including the failed ones, and each result echoes its
        // command.
        ASSERT_EQ(out.size(), row.commands.size()) << ran.out << ran.err;
        for (std::size_t k = 0; k < out.size(); ++k) {
            EXPECT_EQ(out[k]["command"], row.commands[k]);
        }
        row.check(out);
    }
}

TEST_F(VyxDebug, ExitStatusesAndTheTextForm) {
    // Usage: exit 2 before anything runs.
    EXPECT_EQ(run({}, "", {"--frobnicate"}).status, 2);
    EXPECT_EQ(run({}, "", {"-x", (dir() / "missing").string()}).status, 2);
    // A script file and -ex in the order given; the text form.
    vyx_test_support::write_text(dir() / "script", "tile 300\n# a comment\nwhere\n");
    // The script's lines run before the -ex command; its comment line produces no output, while
    // "tile" and "where" each print the stop line.
    const auto ran = run({"p $pc"}, "", {"--batch", "-x", (dir() / "script").string()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // 0x4c03c is 311356 in decimal; the tile stops there on TEXCPT_PBRK0 when no faults are given.
    EXPECT_EQ(ran.out,
              "tile 300 (physical 780) context 0: stopped at 0x0004c03c <vyx_stack_static_stallmark+0x0> on TEXCPT_PBRK0\n"
              "tile 300 (physical 780) context 0: stopped at 0x0004c03c <vyx_stack_static_stallmark+0x0> on TEXCPT_PBRK0\n"
              "$pc = 0x0004c03c (311356)\n");
    // Colour only on a terminal, unless asked for: a stop is bold then.
    const auto plain = run({"tile 300", "continue"}, "", {"--batch"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    // Output goes to a pipe, so without --color no escape sequence appears.
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
    const auto coloured = run({"tile 300", "continue"}, "", {"--batch", "--color", "always"});
    EXPECT_NE(coloured.out.find("\x1b[1mtile 300 (physical 780) context 0: stopped"), std::string::npos) << coloured.out;
    // Then commands from standard input, when it is no terminal and --batch
    // is not given; a failed one there fails the run too.
    vyx_test_support::write_text(dir() / "typed", "where\nfrobnicate\np $r10\n");
    const int typed = ::open((dir() / "typed").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(typed, 0);
    // With no extra options there is neither --batch nor --json, so the commands are read from the
    // file on standard input after the -ex command.
    const auto piped = run({"tile 300"}, "", {}, typed);
    ::close(typed);
    // The failed frobnicate makes the exit status 1, yet the "p $r10" after it still runs; the
    // error goes to standard error only.
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out,
              "tile 300 (physical 780) context 0: stopped at 0x0004c03c <vyx_stack_static_stallmark+0x0> on TEXCPT_PBRK0\n"
              "tile 300 (physical 780) context 0: stopped at 0x0004c03c <vyx_stack_static_stallmark+0x0> on TEXCPT_PBRK0\n"
              "$r10 = 0x0004c0e8 (311528)\n");
    EXPECT_EQ(piped.err, "error: unknown command \"frobnicate\": try help\n");
}

TEST_F(VyxDebug, EveryCommandIsInHelpAndInTheManual) {
    const auto ran = run({"help"}, "", {"--batch"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string manual = vyx_test_support::read_text(source_dir / "doc" / "vyx-debug.1.scd");
    // Every command's usage must appear in the help output, and its name in bold (*name*) in the
    // manual source.
    for (const vyx_debug::CommandHelp& command : vyx_debug::commands()) {
        EXPECT_NE(ran.out.find(command.usage), std::string::npos) << command.name;
        EXPECT_NE(manual.find(fmt::format("*{}*", command.name)), std::string::npos) << command.name;
    }
    // And every option of --help.
    const auto usage = vyx_test_support::run_program(program, {"--help"});
    ASSERT_EQ(usage.status, 0);
    const std::regex option("--[a-z][a-z-]*");
    std::size_t options = 0;
    // Every --option matched in the --help text must appear in bold in the manual.
    for (auto it = std::sregex_iterator(usage.out.begin(), usage.out.end(), option); it != std::sregex_iterator(); ++it) {
        EXPECT_NE(manual.find(fmt::format("*{}*", it->str())), std::string::npos) << it->str();
        ++options;
    }
    // At least nine matches are required, so a --help text that prints too little cannot pass with
    // an empty loop.
    EXPECT_GE(options, 9u) << usage.out;
}

}  // namespace
