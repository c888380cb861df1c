// Deadline polls: ask a predicate until it holds or a deadline passes.
//
// The clock is injected so that a model or a test can keep its own time: any
// object with `now()` and `sleep_for(duration)` serves (the driver's node
// seam has both; `SteadyClock` is the real monotonic clock). The predicate is
// asked at least once, even when the deadline has already passed, and the
// clock is read after every negative answer, so a late answer is never lost
// to a slow predicate. An interval of zero polls back to back.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <thread>
#include <type_traits>

namespace vyx_support {

enum class PollOutcome { Satisfied, TimedOut };

// The real monotonic clock and a real sleep.
struct SteadyClock {
    using Clock = std::chrono::steady_clock;
    Clock::time_point now() const { return Clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }
};

template <typename C>
concept PollClock = requires(C& clock, std::chrono::nanoseconds duration) {
    { clock.now() };
    clock.sleep_for(duration);
};

namespace detail {

template <typename T>
struct IsExpectedBool : std::false_type {};
template <typename E>
struct IsExpectedBool<std::expected<bool, E>> : std::true_type {};

}  // namespace detail

// `predicate` returns bool, or std::expected<bool, E> when asking can fail;
// the result is then PollOutcome, or std::expected<PollOutcome, E> carrying
// the predicate's first error.
template <PollClock C, typename Predicate>
auto poll_until(C& clock, decltype(clock.now()) deadline, std::chrono::nanoseconds interval, Predicate&& predicate) {
    using Answer = std::invoke_result_t<Predicate&>;
    if constexpr (std::same_as<Answer, bool>) {
        while (true) {
            if (predicate()) {
                return PollOutcome::Satisfied;
            }
            if (clock.now() >= deadline) {
                return PollOutcome::TimedOut;
            }
            if (interval > std::chrono::nanoseconds::zero()) {
                clock.sleep_for(interval);
            }
        }
    } else {
        static_assert(detail::IsExpectedBool<Answer>::value, "the predicate returns bool or std::expected<bool, E>");
        using Result = std::expected<PollOutcome, typename Answer::error_type>;
        while (true) {
            Answer answer = predicate();
            if (!answer) {
                return Result(std::unexpect, std::move(answer.error()));
            }
            if (*answer) {
                return Result(PollOutcome::Satisfied);
            }
            if (clock.now() >= deadline) {
                return Result(PollOutcome::TimedOut);
            }
            if (interval > std::chrono::nanoseconds::zero()) {
                clock.sleep_for(interval);
            }
        }
    }
}

}  // namespace vyx_support
