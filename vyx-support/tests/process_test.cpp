#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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
    request.arguments = {"-c", std::move(script), "sh"};
    return request;
}

TEST(RunProcess, ArgumentsReachTheChildVerbatimAndBothStreamsAreCaptured) {
    ProcessRequest request = shell("printf '%s|' \"$@\"; printf 'to err' >&2; exit 3");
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
    request.environment = {{"VYX_PROCESS_TEST_SET", "x=y"}, {"VYX_PROCESS_TEST_GONE", std::nullopt}};
    request.input = StreamTarget::discard();
    request.output = StreamTarget::descriptor(file->get());
    request.error = StreamTarget::discard();
    auto result = run_process(request);
    ::unsetenv("VYX_PROCESS_TEST_GONE");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded());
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
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &previous), 0);
    ProcessRequest request = shell("kill -TERM $$; sleep 5");
    request.deadline = std::chrono::steady_clock::now() + 30s;
    auto result = run_process(request);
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
    request.program = "/dev/null";
    result = run_process(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), EACCES);
}

TEST(ExitStatusText, NamesExitsSignalsAndCoreDumps) {
    EXPECT_EQ(vyx_support::exit_status_text(0), "exit status: 0");
    EXPECT_EQ(vyx_support::exit_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(vyx_support::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(vyx_support::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    // A stopped child's status.
    EXPECT_EQ(vyx_support::exit_status_text(0x137f), "wait status: 4991");
}

}  // namespace
