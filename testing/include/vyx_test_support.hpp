// Test helpers shared by the modules' test suites: a scratch directory per
// test, running a program as the system would (argument vector, no shell)
// with its output and status captured, small text-file helpers, and builders
// for configuration images and applications.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx_package.hpp"
#include "vyx_support/io.hpp"
#include "vyx_support/process.hpp"

namespace vyx_test_support {

// A fresh, empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
public:
    // The name holds `label` and the process id, so suites running in
    // parallel never share a directory.
    explicit TempDir(std::string_view label);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// A GoogleTest fixture with a scratch directory named after the running test.
class TempDirTest : public ::testing::Test {
protected:
    TempDirTest();
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

// Whether process `pid` is gone or a zombie (killed, not yet reaped by
// whoever inherited it), waiting up to `wait` for it.
bool process_ended(int pid, std::chrono::milliseconds wait = std::chrono::seconds(5));

struct ProgramOptions {
    // Empty: the test's own.
    std::filesystem::path working_directory;
    // Set (a value) or remove (nullopt) environment variables, in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // The program's standard input and output; captured output lands in
    // `ProgramRun::out`.
    vyx_support::StreamTarget input = vyx_support::StreamTarget::discard();
    vyx_support::StreamTarget output = vyx_support::StreamTarget::capture();
    // A program still running after this long is killed.
    std::chrono::seconds timeout{300};
};

struct ProgramRun {
    // The exit status, or -1 when the program did not exit by itself.
    int status = -1;
    std::string out;
    std::string err;
    // How it ended, as "exit status: N" or "signal: N (SIGNAME)".
    std::string ended;
    bool timed_out = false;
    std::chrono::steady_clock::duration elapsed{};
};

// Runs `program` with `arguments` (argv[1..]); standard error is always
// captured. A program that cannot be started fails the test and returns a
// run with status -1.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const ProgramOptions& options = {});

// Runs `script` with bash -c (for what only a shell does: ulimit, redirections
// to special files); extra `arguments` are $1, $2, ... of the script, so no
// value is ever quoted into the script's text.
ProgramRun run_bash(const std::string& script, const std::vector<std::string>& arguments = {},
                    const ProgramOptions& options = {});

std::string read_text(const std::filesystem::path& path);
// Creates missing parent directories.
void write_text(const std::filesystem::path& path, std::string_view text);

using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A device configuration image: the 8-byte magic ("VYXCFG1" and its NUL
// unless another is given), the record count, then (offset, value) records,
// all little-endian.
vyx_support::Bytes configuration_image(const Records& records, std::string_view magic = std::string_view("VYXCFG1", 8));

// An application of `tiles` images, physical tiles 0 to tiles - 1, each one
// segment at `address` holding `code` (little-endian words).
vyx_package::Application application_of(std::uint32_t tiles, const std::vector<std::uint32_t>& code,
                                        std::uint32_t address = 0x4C010);

}  // namespace vyx_test_support
