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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A function run in a child process, bounded in time with everything it
// starts. The child leads a process group of its own, so that the programs
// it starts belong to the group and one kill ends them all, even one that
// hangs. Whatever ends the parent, SIGKILL included, the child and its group
// follow it. While the parent waits, SIGINT, SIGTERM and SIGHUP end the
// group too, since it no longer shares the terminal's signals; with
// `graceful_stop` a first SIGINT or SIGTERM instead asks the work to end
// (ChildChannel::stop_requested) and the wait goes on. The child itself
// keeps those three signals blocked, so a stop sent to every process at once
// is the parent's to handle.
//
// The child talks to the parent in lines over a pipe, so that the parent
// knows how far the work got when it has to be killed.
class ChildChannel {
public:
    ChildChannel(int line_fd, int stop_fd) : line_fd_(line_fd), stop_fd_(stop_fd) {}
    // Sends `line` (without a line break) to the parent; safe from any thread.
    void send(std::string_view line);
    // True once the parent was asked to let the work end early.
    bool stop_requested() const;

private:
    int line_fd_;
    int stop_fd_;
    std::mutex mutex_;
};

struct ChildRequest {
    // Then the group is killed.
    std::chrono::nanoseconds max_time{};
    bool graceful_stop = false;
};

struct ChildOutcome {
    // What the work returned; 2 when it did not return.
    int exit_status = 2;
    // Killed on the time limit or a signal.
    bool stopped = false;
    // Why it was stopped, or how the child ended without returning; empty
    // when the work returned.
    std::string reason;
};

// Runs `work` in a child and hands every line it sends to `on_line`, in
// order, in the calling process.
ChildOutcome run_in_child(const ChildRequest& request, const std::function<int(ChildChannel&)>& work,
                          const std::function<void(std::string_view line)>& on_line);

}  // namespace vyx_support
