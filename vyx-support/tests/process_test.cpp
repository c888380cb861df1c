/*
 * Tests run_process and run_in_child. run_process starts a program described by a ProcessRequest
 * (arguments, working directory, environment changes, stream targets and an optional deadline) and
 * returns the wait status plus any captured output. run_in_child runs a function in a child
 * process, relays the lines it sends through a ChildChannel to a callback, and reports its exit
 * status or why it was stopped. Scripts run through /bin/sh -c so that each test can shape what
 * the child does. exit_status_text turns a raw wait status into the text that results show.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vyx_support/io.hpp"
#include "vyx_support/process.hpp"
#include "vyx_support/resource.hpp"

namespace {

using namespace std::chrono_literals;
using vyx_support::ProcessRequest;
using vyx_support::run_process;
using vyx_support::StreamTarget;

ProcessRequest shell(std::string script) {
    ProcessRequest request;
    request.program = "/bin/sh";
    // sh -c takes the word after the script as $0, so arguments appended later become $1, $2 and
    // so on.
    request.arguments = {"-c", std::move(script), "sh"};
    return request;
}

// A shell script that writes its process id to `path`, then sleeps a minute.
std::string pid_then_sleep(const std::filesystem::path& path) {
    // exec makes sleep replace the shell, so the pid written to the file is the sleeping process
    // itself.
    return "echo $$ > '" + path.string() + "'; exec sleep 60";
}

TEST(RunProcess, ArgumentsReachTheChildVerbatimAndBothStreamsAreCaptured) {
    ProcessRequest request = shell("printf '%s|' \"$@\"; printf 'to err' >&2; exit 3");
    // Shell-special text and an empty string must reach the child unchanged: "$HOME" stays
    // literal, so nothing re-parses the argument vector.
    request.arguments.insert(request.arguments.end(), {"a b", "$HOME", "'quoted'", "", "semi;colon"});
    request.output = StreamTarget::capture();
    request.error = StreamTarget::capture();
    auto result = run_process(request);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->out, "a b|$HOME|'quoted'||semi;colon|");
    EXPECT_EQ(result->err, "to err");
    EXPECT_EQ(result->exit_code(), 3);
    EXPECT_FALSE(result->succeeded());
    EXPECT_FALSE(result->timed_out);
    // The script exits with 3, so succeeded is false even though there was no timeout.
    EXPECT_EQ(result->status_text(), "exit status: 3");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe holds, interleaved on both streams.
    ProcessRequest request = shell("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                                   "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
    request.output = StreamTarget::capture();
    request.error = StreamTarget::capture();
    auto result = run_process(request);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded());
    EXPECT_EQ(result->out.size(), 2000u * 41);
    EXPECT_EQ(result->err.size(), 2000u * 41);
}

TEST(RunProcess, StreamsGoToDescriptorsOrNowhereAndSettingsApply) {
    const auto dir = std::filesystem::temp_directory_path() / ("vyx_support_process_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto file = vyx_support::UniqueFd::open(dir / "out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);

    ::setenv("VYX_PROCESS_TEST_GONE", "1", 1);
    ProcessRequest request = shell("pwd; echo \"$VYX_PROCESS_TEST_SET|${VYX_PROCESS_TEST_GONE-unset}\"; "
                                   "cat; echo ignored >&2");
    request.working_directory = dir;
    // nullopt removes a variable, while a value sets it; the '=' inside "x=y" passes through as
    // part of the value.
    request.environment = {{"VYX_PROCESS_TEST_SET", "x=y"}, {"VYX_PROCESS_TEST_GONE", std::nullopt}};
    request.input = StreamTarget::discard();
    request.output = StreamTarget::descriptor(file->get());
    request.error = StreamTarget::discard();
    auto result = run_process(request);
    ::unsetenv("VYX_PROCESS_TEST_GONE");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded());
    // out stays empty because the output went to the file descriptor instead of being captured.
    EXPECT_EQ(result->out, "");
    ASSERT_TRUE(file->close());
    auto written = vyx_support::read_file(dir / "out");
    ASSERT_TRUE(written);
    EXPECT_EQ(std::string(written->begin(), written->end()),
              std::filesystem::canonical(dir).string() + "\nx=y|unset\n");
    std::filesystem::remove_all(dir);
}

TEST(RunProcess, ChildStartsWithNoSignalBlockedEvenWhenTheCallerBlockedAll) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // Blocking every signal in the caller checks that the child's mask is reset. If it were
    // inherited, the script's SIGTERM to itself would stay pending and the script would finish its
    // sleep normally.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &previous), 0);
    ProcessRequest request = shell("kill -TERM $$; sleep 5");
    // The deadline lies far beyond the 5 s sleep, so a timeout cannot be what ends the child.
    request.deadline = std::chrono::steady_clock::now() + 30s;
    auto result = run_process(request);
    // The caller's mask is restored before any assertion can return early.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status_text(), "signal: 15 (SIGTERM)");
    EXPECT_FALSE(result->timed_out);
}

TEST(RunProcess, DeadlineKillsTheChildAndKeepsItsOutputSoFar) {
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture);
        ProcessRequest request = shell("echo started; exec sleep 30");
        if (capture) {
            request.output = StreamTarget::capture();
        } else {
            request.output = StreamTarget::discard();
        }
        // A 300 ms deadline against a 30 s sleep: the child is killed with SIGKILL and timed_out
        // is set. Text written before the kill, "started\n", is kept when output is captured.
        request.deadline = std::chrono::steady_clock::now() + 300ms;
        auto result = run_process(request);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->timed_out);
        EXPECT_FALSE(result->succeeded());
        EXPECT_EQ(result->status_text(), "signal: 9 (SIGKILL)");
        EXPECT_EQ(result->out, capture ? "started\n" : "");
    }
    // A child that ends in time is not marked.
    ProcessRequest quick = shell("exit 0");
    quick.deadline = std::chrono::steady_clock::now() + 30s;
    auto result = run_process(quick);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded());
    EXPECT_FALSE(result->timed_out);
}

TEST(RunProcess, AProgramThatCannotStartIsAnOsError) {
    ProcessRequest request;
    request.program = "/nonexistent/vyx-tool";
    auto result = run_process(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
    // /dev/null exists but cannot be executed, so starting it fails with EACCES rather than
    // ENOENT.
    request.program = "/dev/null";
    result = run_process(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), EACCES);
}

// The work of a child that sends what it is given as lines, in order, from
// two threads, and returns `status`.
TEST(RunInChild, LinesArriveWholeAndInOrderAndTheStatusIsTheWorks) {
    std::vector<std::string> lines;
    // Lines from the two threads may interleave, but each must arrive whole. There are 200 of 'a'
    // and 200 of 'b', and "last" comes once both loops are done; the return value 5 becomes
    // exit_status.
    const auto outcome = vyx_support::run_in_child(
        {.max_time = 60s, .graceful_stop = false},
        [](vyx_support::ChildChannel& channel) {
            std::thread other([&] {
                for (int i = 0; i < 200; ++i) {
                    channel.send(std::string(300, 'b'));
                }
            });
            for (int i = 0; i < 200; ++i) {
                channel.send(std::string(300, 'a'));
            }
            other.join();
            channel.send("last");
            return 5;
        },
        [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(outcome.exit_status, 5);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(outcome.reason, "");
    // 401 = 200 + 200 + 1.
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(lines.back(), "last");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i] == std::string(300, 'a') || lines[i] == std::string(300, 'b')) << i;
    }
}

TEST(RunInChild, TheTimeLimitEndsTheWorkAndEveryProgramItStarted) {
    const std::filesystem::path pid_file =
        std::filesystem::temp_directory_path() / ("run_in_child." + std::to_string(::getpid()) + ".pid");
    std::vector<std::string> lines;
    const auto start = std::chrono::steady_clock::now();
    // max_time is 500 ms against a 60 s sleep in a grandchild, so the stop must reach that program
    // too. The outcome reports status 2 and states the limit as 0.5 s.
    const auto outcome = vyx_support::run_in_child(
        {.max_time = 500ms, .graceful_stop = true},
        [&](vyx_support::ChildChannel& channel) {
            channel.send("started");
            // A program of its own that would outlive it.
            auto ran = run_process(shell(pid_then_sleep(pid_file)));
            return ran ? 0 : 1;
        },
        [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.reason, "time limit of 0.5 s reached");
    EXPECT_EQ(lines, std::vector<std::string>{"started"});
    auto text = vyx_support::read_file(pid_file);
    ASSERT_TRUE(text.has_value());
    // The pid of the sleeping program, which the script wrote before its exec.
    const pid_t sleeper = std::stoi(std::string(text->begin(), text->end()));
    // Killed with the group, and reaped by init once its parent died.
    for (int i = 0; i < 500 && ::kill(sleeper, 0) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::kill(sleeper, 0), 0) << "the program the work started is still alive";
    std::filesystem::remove(pid_file);
}

TEST(RunInChild, AGracefulStopIsAskedOnceAndASecondSignalKills) {
    // The work signals its own parent, as a user's first Ctrl-C would, and
    // ends when asked; without a graceful stop the same signal kills it.
    auto work = [](vyx_support::ChildChannel& channel) {
        ::kill(::getppid(), SIGTERM);
        for (int i = 0; i < 3000; ++i) {
            if (channel.stop_requested()) {
                return 7;
            }
            std::this_thread::sleep_for(10ms);
        }
        return 3;
    };
    const auto ignore = [](std::string_view) {};
    // With graceful_stop, the parent's first SIGTERM becomes a stop request that the work sees and
    // answers with 7. Without it, the same signal stops the child, reported as status 2 with the
    // signal's name.
    const auto graceful = vyx_support::run_in_child({.max_time = 60s, .graceful_stop = true}, work, ignore);
    EXPECT_FALSE(graceful.stopped);
    EXPECT_EQ(graceful.exit_status, 7);
    const auto abrupt = vyx_support::run_in_child({.max_time = 60s, .graceful_stop = false}, work, ignore);
    EXPECT_TRUE(abrupt.stopped);
    EXPECT_EQ(abrupt.exit_status, 2);
    EXPECT_EQ(abrupt.reason, "stopped by signal 15 (TERM)");
}

TEST(RunInChild, AStopSignalledToEveryProcessIsTheParentsToHandle) {
    // As systemd stops a service, the work and its parent get SIGTERM at
    // once: the work is not killed by it but asked to end, and a program it
    // starts afterwards still takes the signal as usual.
    auto work = [](vyx_support::ChildChannel& channel) {
        ::kill(::getppid(), SIGTERM);
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 3000 && !channel.stop_requested(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (!channel.stop_requested()) {
            return 3;
        }
        // A program started after the stop request must still die from its own SIGTERM. The work
        // returns 7 only if run_process reports death by SIGTERM, and 4 otherwise.
        auto program = vyx_support::run_process(shell("kill -TERM $$; sleep 5"));
        return program && WIFSIGNALED(program->wait_status) && WTERMSIG(program->wait_status) == SIGTERM ? 7 : 4;
    };
    const auto outcome = vyx_support::run_in_child({.max_time = 60s, .graceful_stop = true}, work, [](std::string_view) {});
    EXPECT_FALSE(outcome.stopped) << outcome.reason;
    EXPECT_EQ(outcome.exit_status, 7) << outcome.reason;
}

TEST(ExitStatusText, NamesExitsSignalsAndCoreDumps) {
    EXPECT_EQ(vyx_support::exit_status_text(0), "exit status: 0");
    // A wait status keeps the exit code from bit 8 up, so 3 << 8 is exit status 3. A low signal
    // number alone means death by that signal, and the 0x80 bit adds "(core dumped)".
    EXPECT_EQ(vyx_support::exit_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(vyx_support::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(vyx_support::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    // A stopped child's status.
    EXPECT_EQ(vyx_support::exit_status_text(0x137f), "wait status: 4991");
}

}  // namespace
