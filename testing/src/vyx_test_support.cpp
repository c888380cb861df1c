/*
 * Implements the shared test helpers on top of the support library's process runner, filesystem
 * and byte appenders. TempDirTest names its TempDir from the running GoogleTest test, so each test
 * gets its own directory that is emptied on creation and removed on destruction. run_program turns
 * ProgramOptions into a process request, always capturing standard error, and copies the result
 * into a ProgramRun; run_bash is a thin layer over it. The builders write little-endian words, and
 * process_ended polls the process table under /proc.
 */
#include "vyx_test_support.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "vyx_support/bytes.hpp"

namespace vyx_test_support {

namespace fs = std::filesystem;

namespace {

// Gives "Suite_Name" for the current test, or "vyx_test" outside one; a parameterised "Inst/Suite"
// and "Name/0" become "Inst_Suite_Name_0", so the label stays a single path component.
std::string test_label() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return "vyx_test";
    }
    std::string label = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterised names hold '/'.
    for (char& c : label) {
        if (c == '/') {
            c = '_';
        }
    }
    return label;
}

}  // namespace

TempDir::TempDir(std::string_view label)
    : path_(fs::temp_directory_path() / (std::string(label) + "_" + std::to_string(::getpid()))) {
    // Clearing first means a directory left by an earlier process with the same pid still starts
    // empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

TempDirTest::TempDirTest() : dir_("vyx_" + test_label()) {}

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& arguments,
                       const ProgramOptions& options) {
    vyx_support::ProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.input = options.input;
    request.output = options.output;
    request.error = vyx_support::StreamTarget::capture();
    request.working_directory = options.working_directory;
    request.environment = options.environment;
    const auto start = std::chrono::steady_clock::now();
    // The deadline and the elapsed time both count from the same start, so elapsed includes any
    // time spent failing to start.
    request.deadline = start + options.timeout;

    ProgramRun run;
    auto result = vyx_support::run_process(request);
    run.elapsed = std::chrono::steady_clock::now() - start;
    // On failure the run keeps its defaults: status -1, empty output, timed_out false.
    if (!result) {
        ADD_FAILURE() << "cannot run " << program << ": " << result.error().message();
        return run;
    }
    // A program ended by a signal has no exit code, so its status is -1 and only `ended` tells how
    // it ended.
    run.status = result->exit_code().value_or(-1);
    run.out = std::move(result->out);
    run.err = std::move(result->err);
    run.ended = result->status_text();
    run.timed_out = result->timed_out;
    return run;
}

ProgramRun run_bash(const std::string& script, const std::vector<std::string>& arguments,
                    const ProgramOptions& options) {
    // "bash" fills $0, so the caller's first argument becomes $1.
    std::vector<std::string> bash_arguments = {"-c", script, "bash"};
    bash_arguments.insert(bash_arguments.end(), arguments.begin(), arguments.end());
    return run_program("/bin/bash", bash_arguments, options);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary) << text;
}

vyx_support::Bytes configuration_image(const Records& records, std::string_view magic) {
    vyx_support::Bytes bytes(magic.begin(), magic.end());
    // The count follows the magic, so one record gives 8 + 4 + 8 = 20 bytes.
    vyx_support::append_le32(bytes, static_cast<std::uint32_t>(records.size()));
    for (auto [offset, value] : records) {
        vyx_support::append_le32(bytes, offset);
        vyx_support::append_le32(bytes, value);
    }
    return bytes;
}

vyx_package::Application application_of(std::uint32_t tiles, const std::vector<std::uint32_t>& code,
                                        std::uint32_t address) {
    vyx_support::Bytes bytes;
    // The words are encoded once, and every tile gets the same bytes; memory_size is the byte
    // count, e.g. 4 for one word.
    for (std::uint32_t word : code) {
        vyx_support::append_le32(bytes, word);
    }
    vyx_package::Application application;
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
        application.tiles.push_back(
            {.physical_tile = tile,
             .segments = {{.address = address, .memory_size = static_cast<std::uint32_t>(bytes.size()), .data = bytes}}});
    }
    return application;
}

bool process_ended(int pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The state letter follows the last ')' and a space, because the command name in
        // parentheses may itself contain ')'.
        const auto close = text.rfind(')');
        // A stat file that cannot be read, or that lacks ')', means the process is gone.
        if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vyx_test_support
