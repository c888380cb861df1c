/*
 * Tests poll_until with a virtual clock that moves only by the fixed tick on each read and by the
 * requested amount on each sleep, which makes the timing exact and instant. poll_until asks the
 * predicate and returns Satisfied on true, or TimedOut once the deadline is reached, sleeping the
 * interval between asks. A predicate returning std::expected ends the poll at its first error, and
 * the outcome is wrapped in an expected with the same error type. A last test checks that
 * SteadyClock really lets time pass.
 */
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx_support/poll.hpp"

namespace {

using namespace std::chrono_literals;
using vyx_support::poll_until;
using vyx_support::PollOutcome;

// A virtual clock: time moves only when it is read (by `tick`) or slept on.
struct VirtualClock {
    using time_point = std::chrono::steady_clock::time_point;
    time_point now() {
        ++reads;
        t += tick;
        return t;
    }
    // Recording each sleep lets tests count the intervals and check their length.
    void sleep_for(std::chrono::nanoseconds d) {
        sleeps.push_back(d);
        t += d;
    }
    time_point t{};
    std::chrono::nanoseconds tick{0};
    int reads = 0;
    std::vector<std::chrono::nanoseconds> sleeps;
};

TEST(PollUntil, AsksAtLeastOnceAndSleepsTheIntervalBetweenAnswers) {
    VirtualClock clock;
    int asked = 0;
    // The deadline has already passed: the predicate is still asked once.
    EXPECT_EQ(poll_until(clock, clock.t - 1s, 100us, [&] { return ++asked == 1; }), PollOutcome::Satisfied);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(poll_until(clock, clock.t - 1s, 100us, [&] { return false; }), PollOutcome::TimedOut);

    asked = 0;
    clock.sleeps.clear();
    const auto deadline = clock.t + 1ms;
    EXPECT_EQ(poll_until(clock, deadline, 100us, [&] { return ++asked == 4; }), PollOutcome::Satisfied);
    // The predicate is satisfied on the fourth ask, so three sleeps of 100 us lie between the four
    // answers.
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>(3, 100us));

    // Timed out exactly at the deadline, after 10 sleeps of 100 us.
    clock.sleeps.clear();
    asked = 0;
    EXPECT_EQ(poll_until(clock, clock.t + 1ms, 100us, [&] { return ++asked > 100; }), PollOutcome::TimedOut);
    // Asks at 0, 100, …, 1000 us make eleven. The ask made at the deadline still happens before
    // the poll times out.
    EXPECT_EQ(asked, 11);
    EXPECT_EQ(clock.sleeps.size(), 10u);
}

TEST(PollUntil, ZeroIntervalIsABusyPollOnTheInjectedClock) {
    VirtualClock clock;
    clock.tick = 1ms;
    int asked = 0;
    EXPECT_EQ(poll_until(clock, clock.t + 5ms, 0ns, [&] {
                  ++asked;
                  return false;
              }),
              PollOutcome::TimedOut);
    EXPECT_TRUE(clock.sleeps.empty());
    // With no sleeps, only the 1 ms tick on each read moves time, so five asks fit before the 5 ms
    // deadline.
    EXPECT_EQ(asked, 5);
}

TEST(PollUntil, FallibleFirstErrorEndsThePoll) {
    VirtualClock clock;
    int asked = 0;
    auto failing = [&]() -> std::expected<bool, std::string> {
        if (++asked == 3) {
            return std::unexpected("read failed");
        }
        return false;
    };
    auto result = poll_until(clock, clock.t + 1s, 1ms, failing);
    // The poll's result type carries the predicate's error type.
    static_assert(std::same_as<decltype(result), std::expected<PollOutcome, std::string>>);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read failed");
    EXPECT_EQ(asked, 3);

    // The deadline equals the current time, yet one ask still happens and its answer decides.
    auto done = poll_until(clock, clock.t, 1ms, []() -> std::expected<bool, int> { return true; });
    EXPECT_EQ(done, PollOutcome::Satisfied);
    auto late = poll_until(clock, clock.t, 1ms, []() -> std::expected<bool, int> { return false; });
    EXPECT_EQ(late, PollOutcome::TimedOut);
}

TEST(PollUntil, SteadyClockReallyWaits) {
    vyx_support::SteadyClock clock;
    const auto start = clock.now();
    EXPECT_EQ(poll_until(clock, start + 20ms, 1ms, [] { return false; }), PollOutcome::TimedOut);
    EXPECT_GE(clock.now() - start, 20ms);
}

}  // namespace
