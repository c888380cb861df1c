#include "vyx_support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vyx_support/io.hpp"
#include "vyx_support/resource.hpp"
#include "vyx_support/try.hpp"

extern char** environ;

namespace vyx_support {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How often a child is checked for its end when the kernel offers no
// process descriptor to wait on together with the pipes.
constexpr auto reap_tick = std::chrono::milliseconds(10);

class SpawnActions {
public:
    SpawnActions() { code_ = posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() {
        if (code_ == 0) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    int init_code() const { return code_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int code_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { code_ = posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() {
        if (code_ == 0) {
            posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    int init_code() const { return code_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    int code_;
};

// A captured stream: the read end of its pipe and what came through it.
struct Capture {
    UniqueFd read_end;
    std::string* text = nullptr;
};

// Connects `target` to the child's descriptor `child_fd`; a captured stream
// gets a pipe whose write end is kept in `write_ends` until the child runs.
std::expected<void, OsError> connect(const StreamTarget& target, int child_fd, SpawnActions& actions,
                                     std::vector<Capture>& captures, std::vector<UniqueFd>& write_ends,
                                     std::string* text) {
    int code = 0;
    switch (target.kind()) {
        case StreamTarget::Kind::Inherit:
            return {};
        case StreamTarget::Kind::Discard:
            code = posix_spawn_file_actions_addopen(actions.get(), child_fd, "/dev/null",
                                                    child_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            break;
        case StreamTarget::Kind::Descriptor:
            code = posix_spawn_file_actions_adddup2(actions.get(), target.fd(), child_fd);
            break;
        case StreamTarget::Kind::Capture: {
            if (child_fd == STDIN_FILENO) {
                return std::unexpected(OsError(EINVAL));
            }
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                return std::unexpected(OsError::last());
            }
            UniqueFd read_end(ends[0]);
            UniqueFd write_end(ends[1]);
            // The parent never blocks on one pipe while the other fills up.
            if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
                return std::unexpected(OsError::last());
            }
            code = posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), child_fd);
            captures.push_back(Capture{std::move(read_end), text});
            write_ends.push_back(std::move(write_end));
            break;
        }
    }
    if (code != 0) {
        return std::unexpected(OsError(code));
    }
    return {};
}

std::vector<std::string> environment_for(const ProcessRequest& request) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    for (const auto& [name, value] : request.environment) {
        std::erase_if(entries, [&name](const std::string& entry) {
            return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
        });
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads what the pipe holds now; false once it reached its end.
std::expected<bool, OsError> drain(Capture& capture) {
    char chunk[65536];
    while (true) {
        const ssize_t got = ::read(capture.read_end.get(), chunk, sizeof chunk);
        if (got > 0) {
            capture.text->append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return true;
        }
        return std::unexpected(OsError::last());
    }
}

std::expected<int, OsError> wait_blocking(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(OsError::last());
        }
    }
    return status;
}

// The child's status if it has ended, without waiting.
std::expected<std::optional<int>, OsError> wait_now(pid_t child) {
    int status = 0;
    while (true) {
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child) {
            return std::optional<int>(status);
        }
        if (got == 0) {
            return std::optional<int>();
        }
        if (errno != EINTR) {
            return std::unexpected(OsError::last());
        }
    }
}

// Milliseconds for poll(2) until `deadline`, rounded up so that a poll never
// wakes just before it; -1 without a deadline.
int poll_timeout(const std::optional<SteadyTime>& deadline, bool ticking) {
    int timeout = -1;
    if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    if (ticking) {
        const int tick = static_cast<int>(reap_tick.count());
        timeout = timeout < 0 ? tick : std::min(timeout, tick);
    }
    return timeout;
}

// Collects the captured streams and the child's end; kills the child when
// the deadline passes.
std::expected<void, OsError> supervise(pid_t child, std::vector<Capture>& captures,
                                       const std::optional<SteadyTime>& deadline, ProcessResult& result,
                                       bool& reaped) {
    if (captures.empty() && !deadline) {
        VYX_ASSIGN_OR_RETURN(result.wait_status, wait_blocking(child));
        reaped = true;
        return {};
    }
    // A process descriptor lets one poll wait for the pipes and the child's
    // end together; without one the child is checked every tick.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    std::optional<int> status;
    std::vector<bool> open(captures.size(), true);
    auto open_count = [&open] { return std::count(open.begin(), open.end(), true); };

    while (!status || open_count() > 0) {
        if (!status && !process) {
            VYX_ASSIGN_OR_RETURN(status, wait_now(child));
            reaped = status.has_value();
        }
        if (status && open_count() == 0) {
            break;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            if (!status) {
                ::kill(child, SIGKILL);
                VYX_ASSIGN_OR_RETURN(status, wait_blocking(child));
                reaped = true;
                result.timed_out = true;
            }
            // Whatever is left in the pipes now is kept; descendants that
            // still hold a pipe open are not waited for.
            for (std::size_t i = 0; i < captures.size(); ++i) {
                if (open[i]) {
                    VYX_RETURN_IF_ERROR(drain(captures[i]));
                }
            }
            break;
        }

        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < captures.size(); ++i) {
            if (open[i]) {
                fds.push_back(pollfd{captures[i].read_end.get(), POLLIN, 0});
                which.push_back(i);
            }
        }
        const bool watch_process = !status && process;
        if (watch_process) {
            fds.push_back(pollfd{process.get(), POLLIN, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline, !status && !process));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(OsError::last());
        }
        for (std::size_t k = 0; k < which.size(); ++k) {
            if (fds[k].revents != 0) {
                VYX_ASSIGN_OR_RETURN(open[which[k]], drain(captures[which[k]]));
            }
        }
        if (watch_process && fds.back().revents != 0) {
            VYX_ASSIGN_OR_RETURN(status, wait_now(child));
            reaped = status.has_value();
        }
    }
    result.wait_status = *status;
    return {};
}

}  // namespace

bool ProcessResult::succeeded() const { return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<int> ProcessResult::exit_code() const {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return std::nullopt;
}

std::string ProcessResult::status_text() const { return exit_status_text(wait_status); }

std::expected<ProcessResult, OsError> run_process(const ProcessRequest& request) {
    std::filesystem::path program = request.program;
    if (!request.working_directory.empty() && program.is_relative()) {
        std::error_code error;
        program = std::filesystem::absolute(program, error);
        if (error) {
            return std::unexpected(OsError(error.value()));
        }
    }
    std::vector<std::string> argument_texts;
    argument_texts.reserve(request.arguments.size() + 1);
    argument_texts.push_back(request.program.string());
    argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = pointers_to(argument_texts);
    std::vector<std::string> environment_texts = environment_for(request);
    std::vector<char*> envp = pointers_to(environment_texts);

    SpawnActions actions;
    if (actions.init_code() != 0) {
        return std::unexpected(OsError(actions.init_code()));
    }
    SpawnAttributes attributes;
    if (attributes.init_code() != 0) {
        return std::unexpected(OsError(attributes.init_code()));
    }
    sigset_t empty;
    sigemptyset(&empty);
    if (int code = posix_spawnattr_setsigmask(attributes.get(), &empty); code != 0) {
        return std::unexpected(OsError(code));
    }
    if (int code = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK); code != 0) {
        return std::unexpected(OsError(code));
    }

    ProcessResult result;
    std::vector<Capture> captures;
    std::vector<UniqueFd> write_ends;
    const std::pair<const StreamTarget*, std::string*> streams[] = {
        {&request.input, nullptr}, {&request.output, &result.out}, {&request.error, &result.err}};
    for (int child_fd = 0; child_fd < 3; ++child_fd) {
        VYX_RETURN_IF_ERROR(connect(*streams[child_fd].first, child_fd, actions, captures, write_ends,
                                    streams[child_fd].second));
    }
    if (!request.working_directory.empty()) {
        if (int code = posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory.c_str());
            code != 0) {
            return std::unexpected(OsError(code));
        }
    }

    pid_t child = 0;
    if (int code = posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        code != 0) {
        return std::unexpected(OsError(code));
    }
    // Only the child writes into the pipes now: their ends come with the
    // child's exit.
    write_ends.clear();
    bool reaped = false;
    if (auto supervised = supervise(child, captures, request.deadline, result, reaped); !supervised) {
        // No child is left behind, even when watching it failed.
        if (!reaped) {
            ::kill(child, SIGKILL);
            (void)wait_blocking(child);
        }
        return std::unexpected(supervised.error());
    }
    return result;
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        const int signal = WTERMSIG(wait_status);
        std::string text = fmt::format("signal: {}", signal);
        if (const char* abbreviation = sigabbrev_np(signal)) {
            text += fmt::format(" (SIG{})", abbreviation);
        }
        if (WCOREDUMP(wait_status)) {
            text += " (core dumped)";
        }
        return text;
    }
    return fmt::format("wait status: {}", wait_status);
}


// A function in a child process. The parent waits for the child's lines
// with the time that is left, and takes signals only while it waits, so
// that none is lost between two checks. A graceful stop is asked over a
// second pipe: the parent closes its end, and the child sees it readable.
namespace {

// The signal the parent took while it waited; a handler's only way out.
volatile sig_atomic_t received_signal = 0;

void note_signal(int signal) { received_signal = signal; }

constexpr int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

// In the child, right after the fork: it and its process group end when the
// parent `parent` does. The signal the kernel sends on the parent's death
// stays blocked in every thread, and one thread waits for it, since callers
// may block every other signal of the threads they start. Without that
// thread the process still dies with its parent, alone.
//
// The termination signals the parent handles stay blocked in the child as
// well: a stop that signals every process of the run at once (systemd's
// control group, a kill of the whole tree) reaches the parent, which decides
// whether the work ends now or after what it is doing. The programs the
// child starts get an empty mask (run_process).
void die_with_parent(pid_t parent) {
    const int signal = SIGRTMIN;
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, signal);
    // Added to the mask inherited from the fork, which holds the
    // termination signals blocked already.
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    int death_signal = signal;
    try {
        std::thread([watched] {
            int received = 0;
            while (::sigwait(&watched, &received) != 0) {
            }
            // Our own group only: were we not its leader, it would be the parent's.
            ::kill(::getpgrp() == ::getpid() ? 0 : ::getpid(), SIGKILL);
            ::kill(::getpid(), SIGKILL);
        }).detach();
    } catch (const std::system_error&) {
        death_signal = SIGKILL;
    }
    ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(death_signal));
    // The parent may have died before the request: then no signal comes.
    if (::getppid() != parent) {
        ::_exit(2);
    }
}

ChildOutcome not_started(std::string_view what) {
    ChildOutcome outcome;
    outcome.stopped = true;
    outcome.reason = fmt::format("{}: {}", what, std::strerror(errno));
    return outcome;
}

}  // namespace

void ChildChannel::send(std::string_view line) {
    const std::string text = fmt::format("{}\n", line);
    // Lines of several threads must not interleave. A parent that is gone
    // takes the child with it anyway.
    const std::lock_guard lock(mutex_);
    [[maybe_unused]] const auto sent = write_all(line_fd_, text);
}

bool ChildChannel::stop_requested() const {
    pollfd watched{.fd = stop_fd_, .events = POLLIN, .revents = 0};
    return ::poll(&watched, 1, 0) > 0;
}

ChildOutcome run_in_child(const ChildRequest& request, const std::function<int(ChildChannel&)>& work,
                          const std::function<void(std::string_view line)>& on_line) {
    int fds[2];
    int stop_fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return not_started("cannot create a pipe");
    }
    if (::pipe2(stop_fds, O_CLOEXEC) != 0) {
        ChildOutcome outcome = not_started("cannot create a pipe");
        ::close(fds[0]);
        ::close(fds[1]);
        return outcome;
    }
    // Termination signals are held back from here on and only let through
    // while the parent waits.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous_actions[std::size(forwarded_signals)];
    for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) {
        sigaddset(&blocked, forwarded_signals[i]);
        ::sigaction(forwarded_signals[i], &action, &previous_actions[i]);
    }
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    std::fflush(nullptr);

    const auto deadline = std::chrono::steady_clock::now() + request.max_time;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) {
            ::sigaction(forwarded_signals[i], &previous_actions[i], nullptr);
        }
        die_with_parent(parent);
        ::close(fds[0]);
        ::close(stop_fds[1]);
        ChildChannel channel(fds[1], stop_fds[0]);
        const int status = work(channel);
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(fds[1]);
    ::close(stop_fds[0]);
    int stop_write = stop_fds[1];
    auto restore = [&] {
        ::close(fds[0]);
        if (stop_write >= 0) {
            ::close(stop_write);
        }
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) {
            ::sigaction(forwarded_signals[i], &previous_actions[i], nullptr);
        }
    };
    ChildOutcome outcome;
    if (child < 0) {
        outcome = not_started("cannot start the child process");
        restore();
        return outcome;
    }
    // Either side may win this race; both ask for the same group.
    ::setpgid(child, child);

    std::string pending;
    bool finished = false;
    while (!finished) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            outcome.reason = fmt::format("time limit of {:g} s reached",
                                         std::chrono::duration<double>(request.max_time).count());
            break;
        }
        const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{.tv_sec = static_cast<time_t>(left_ns / 1000000000), .tv_nsec = left_ns % 1000000000};
        pollfd watched{.fd = fds[0], .events = POLLIN, .revents = 0};
        const int ready = ::ppoll(&watched, 1, &wait, &previous);
        const int signal = received_signal;
        if (ready < 0 && errno == EINTR && request.graceful_stop && stop_write >= 0 &&
            (signal == SIGINT || signal == SIGTERM)) {
            received_signal = 0;
            ::close(std::exchange(stop_write, -1));
            continue;
        }
        if (ready < 0 && errno == EINTR && received_signal != 0) {
            outcome.reason = fmt::format("stopped by signal {} ({})", static_cast<int>(received_signal),
                                         sigabbrev_np(received_signal) ? sigabbrev_np(received_signal) : "?");
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            finished = true;  // the child closed its end: it has ended
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            on_line(std::string_view(pending).substr(0, end));
        }
    }
    if (!finished) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        outcome.stopped = true;
    }
    const auto status = wait_blocking(child);
    if (!finished) {
        // The group leader is gone; take down whatever of its group is left.
        ::kill(-child, SIGKILL);
    }
    restore();
    if (outcome.stopped) {
        outcome.exit_status = 2;
    } else if (status && WIFEXITED(*status)) {
        outcome.exit_status = WEXITSTATUS(*status);
    } else {
        outcome.exit_status = 2;
        outcome.reason = status ? fmt::format("the child process ended on signal {}", WTERMSIG(*status))
                                : fmt::format("cannot wait for the child process: {}", status.error().message());
    }
    return outcome;
}

}  // namespace vyx_support
