// Child processes: a program started by its path with an argument vector,
// never through a shell, with each standard stream inherited, discarded,
// connected to a borrowed descriptor or captured into memory, and an optional
// deadline after which the child is killed.
//
// The child starts with an empty signal mask, whatever the caller blocked
// (a process that blocked every signal must still be able to stop its
// children). Captured streams are read while the child runs, so a child that
// writes much to both never blocks on a full pipe.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyx_support/error.hpp"

namespace vyx_support {

// Where one standard stream of the child goes.
class StreamTarget {
public:
    enum class Kind { Inherit, Discard, Descriptor, Capture };

    // The caller's own stream.
    static StreamTarget inherit() { return StreamTarget(Kind::Inherit, -1); }
    // /dev/null.
    static StreamTarget discard() { return StreamTarget(Kind::Discard, -1); }
    // A descriptor the caller keeps owning, such as an open output file.
    static StreamTarget descriptor(int fd) { return StreamTarget(Kind::Descriptor, fd); }
    // Into the result's `out` or `err` text; not for standard input.
    static StreamTarget capture() { return StreamTarget(Kind::Capture, -1); }

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }

private:
    StreamTarget(Kind kind, int fd) : kind_(kind), fd_(fd) {}
    Kind kind_;
    int fd_;
};

struct ProcessRequest {
    // Started by this path (no search of PATH). argv[0] is the path as given.
    std::filesystem::path program;
    // argv[1..].
    std::vector<std::string> arguments;
    StreamTarget input = StreamTarget::inherit();
    StreamTarget output = StreamTarget::inherit();
    StreamTarget error = StreamTarget::inherit();
    // Empty: the caller's. A relative `program` is still taken relative to
    // the caller's working directory.
    std::filesystem::path working_directory;
    // Changes to the caller's environment, in order: a value sets the
    // variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // When it passes, the child gets SIGKILL; its captured output so far is
    // kept. Unset: wait as long as the child runs.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ProcessResult {
    // As returned by waitpid.
    int wait_status = 0;
    // The child was killed because the deadline passed.
    bool timed_out = false;
    // The captured standard output and error (empty unless captured).
    std::string out;
    std::string err;

    // Exited by itself with status 0.
    bool succeeded() const;
    // The exit status when the child exited by itself.
    std::optional<int> exit_code() const;
    // `exit_status_text` of the wait status.
    std::string status_text() const;
};

// Runs the request to completion. The error is the operating system's when
// the child cannot be started or waited for; how the child ended is in the
// result, never an error.
std::expected<ProcessResult, OsError> run_process(const ProcessRequest& request);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core
// was written, for a wait status as returned by waitpid; "wait status: N" for
// anything else.
std::string exit_status_text(int wait_status);

}  // namespace vyx_support
