// The time limit of a whole run. The work runs in a child process that leads
// its own process group, so the SDK programs it starts belong to the group
// and one kill ends everything the run started, even a child program that
// hangs or a device wait the work cannot cut short itself. The child reports
// its phases over a pipe; the parent waits for the pipe with the remaining
// time and so knows which phase did not finish. The parent also ends the
// group when it receives SIGINT, SIGTERM or SIGHUP, since the group no longer
// shares the terminal's signals. Whatever ends the parent, SIGKILL included,
// the examining process and its group follow it: the kernel signals the
// child when its parent dies, and a thread of the child that waits for that
// signal kills the group. A soak is asked to end after its current cycle
// instead, over a second pipe that the child looks at between cycles, so that
// its reports still get written; the last soak record the child sent stands
// in for them when the group has to be killed after all.
#include "vyx_diag/diag.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace vyx_diag {

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t received_signal = 0;

// In the examining process: the read end of the pipe on which the parent asks
// a soak to stop; -1 outside of it.
int stop_fd = -1;

void note_signal(int signal) { received_signal = signal; }

constexpr int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Tells the parent about phases, one line per event.
class PipeObserver final : public PhaseObserver {
public:
    explicit PipeObserver(int fd) : fd_(fd) {}
    void begin(std::string_view phase) override { send(fmt::format("begin {}\n", phase)); }
    void end(std::string_view phase, double seconds) override { send(fmt::format("end {} {}\n", phase, seconds)); }
    void soak_cycle_done(std::string_view record) override { send(fmt::format("soak {}\n", record)); }

private:
    void send(const std::string& line) {
        // Lines of several devices' threads must not interleave.
        const std::lock_guard lock(mutex_);
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::write(fd_, line.data() + sent, line.size() - sent);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;  // a parent that is gone will kill us anyway
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    int fd_;
    std::mutex mutex_;
};

// In the examining process, right after the fork: it and its process group
// end when the supervising parent `parent` does. The signal the kernel sends
// on the parent's death stays blocked in every thread, and one thread waits
// for it, since the runtime blocks every other signal of the threads it
// opens devices on. Without that thread the process still dies with its
// parent, alone.
void die_with_parent(pid_t parent, const sigset_t& mask) {
    const int signal = SIGRTMIN;
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, signal);
    sigset_t blocked = mask;
    sigaddset(&blocked, signal);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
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

// Applies the child's lines to the parent's view of the run.
void take_line(std::string_view line, Supervised& outcome) {
    // Phases of several devices may run at once: every begun phase stays
    // unfinished until its own end.
    if (line.starts_with("soak ")) {
        outcome.soak_record = line.substr(5);
        return;
    }
    if (line.starts_with("begin ")) {
        outcome.unfinished_phases.emplace_back(line.substr(6));
    } else if (line.starts_with("end ")) {
        const std::string_view rest = line.substr(4);
        const std::size_t space = rest.rfind(' ');
        double seconds = 0;
        std::from_chars(rest.data() + space + 1, rest.data() + rest.size(), seconds);
        const std::string name(rest.substr(0, space));
        outcome.phases.push_back({name, seconds});
        std::erase(outcome.unfinished_phases, name);
    }
    outcome.unfinished_phase.reset();
    if (!outcome.unfinished_phases.empty()) {
        outcome.unfinished_phase = outcome.unfinished_phases.front();
    }
}

}  // namespace

bool soak_stop_requested() {
    if (stop_fd < 0) {
        return false;
    }
    pollfd watched{.fd = stop_fd, .events = POLLIN, .revents = 0};
    return ::poll(&watched, 1, 0) > 0;
}

Supervised supervise(std::chrono::nanoseconds max_time, const std::function<int(PhaseObserver&)>& work, bool soak) {
    Supervised outcome;
    int fds[2];
    int stop_fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        outcome.reason = fmt::format("cannot create a pipe: {}", std::strerror(errno));
        outcome.stopped = true;
        return outcome;
    }
    if (::pipe2(stop_fds, O_CLOEXEC) != 0) {
        outcome.reason = fmt::format("cannot create a pipe: {}", std::strerror(errno));
        outcome.stopped = true;
        ::close(fds[0]);
        ::close(fds[1]);
        return outcome;
    }
    // Termination signals are held back from here on and only let through
    // while the parent waits, so none is lost between two checks.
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

    const auto deadline = Clock::now() + max_time;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) {
            ::sigaction(forwarded_signals[i], &previous_actions[i], nullptr);
        }
        die_with_parent(parent, previous);
        ::close(fds[0]);
        ::close(stop_fds[1]);
        stop_fd = stop_fds[0];
        PipeObserver observer(fds[1]);
        const int status = work(observer);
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
    if (child < 0) {
        outcome.reason = fmt::format("cannot start the examining process: {}", std::strerror(errno));
        outcome.stopped = true;
        restore();
        return outcome;
    }
    // Either side may win this race; both ask for the same group.
    ::setpgid(child, child);

    std::string pending;
    bool finished = false;
    while (!finished) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            outcome.reason = fmt::format("time limit of {:g} s reached", std::chrono::duration<double>(max_time).count());
            break;
        }
        const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{.tv_sec = static_cast<time_t>(left_ns / 1000000000), .tv_nsec = left_ns % 1000000000};
        pollfd watched{.fd = fds[0], .events = POLLIN, .revents = 0};
        const int ready = ::ppoll(&watched, 1, &wait, &previous);
        const int signal = received_signal;
        if (ready < 0 && errno == EINTR && soak && stop_write >= 0 && (signal == SIGINT || signal == SIGTERM)) {
            // The soak ends after its current cycle and writes its reports.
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
            take_line(std::string_view(pending).substr(0, end), outcome);
        }
    }
    if (!finished) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        outcome.stopped = true;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished) {
        // The group leader is gone; take down whatever of its group is left.
        ::kill(-child, SIGKILL);
    }
    restore();
    if (outcome.stopped) {
        outcome.exit_status = 2;
    } else if (WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    } else {
        outcome.exit_status = 2;
        outcome.reason = fmt::format("the examining process ended on signal {}", WTERMSIG(status));
    }
    return outcome;
}

}  // namespace vyx_diag
