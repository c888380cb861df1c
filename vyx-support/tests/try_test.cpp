// The error forwarding macros and the table-declared error: conversions at
// the return, every form of left-hand side, single evaluation, and messages
// and causes derived from the rows.
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx_support/error.hpp"
#include "vyx_support/error_table.hpp"
#include "vyx_support/try.hpp"

namespace {

using vyx_support::ConversionError;
using vyx_support::MessageError;
using vyx_support::OsError;

// A table of one row. The tests below expect `index()` to be a row's position in `Variant`, and
// the row's text to fill the `{}` hole of the message.
struct InnerRows {
    using Invalid = vyx_support::Described<"invalid inner: {}">;
    using Variant = std::variant<Invalid>;
};
// The inherited constructors let a bare row become an `InnerError`, as
// `std::unexpected(InnerError::Invalid{...})` relies on below.
class InnerError final : public vyx_support::ErrorTable<InnerRows> {
public:
    using ErrorTable::ErrorTable;
};

// A row with two fields and its own message and cause.
struct Step {
    std::string operation;
    OsError source;
    // The message is built from the fields, with no format string. For example, `{"open",
    // OsError(EACCES)}` gives "open: Permission denied (os error 13)".
    std::string message() const { return operation + ": " + source.message(); }
    // Points into this row's own member, so the cause is valid only while the row lives.
    const vyx_support::Error* cause() const { return &source; }
};

// `Io` keeps the text after the hole, and `Failed` is a plain struct. Each of the two `Wrapped`
// rows takes a different error type, which is what lets `OsError` and `InnerError` convert
// implicitly.
struct OuterRows {
    using Inner = vyx_support::Wrapped<"inner failed: {}", InnerError>;
    using Io = vyx_support::Wrapped<"I/O error: {} (while reading)", OsError>;
    using Invalid = vyx_support::Described<"invalid outer: {}">;
    using Failed = Step;
    using Variant = std::variant<Inner, Io, Invalid, Failed>;
};
class OuterError final : public vyx_support::ErrorTable<OuterRows> {
public:
    using ErrorTable::ErrorTable;
    // The text is stored as given and not used as a format string, so "bad {} braces" reaches the
    // message unchanged.
    static OuterError invalid(std::string text) { return Invalid{std::move(text)}; }
};

TEST(ErrorTable, MessagesAndCausesComeFromTheRows) {
    struct Case {
        const char* name;
        OuterError error;
        std::size_t index;
        std::string message;
        std::string cause;  // empty: no cause
    };
    // Each `error` is made by implicit conversion of an `InnerError`, an `OsError` or a `Step`
    // into `OuterError`, which picks the row that holds that type.
    const Case cases[] = {
        {"wrapped", InnerError(InnerError::Invalid{"x"}), 0, "inner failed: invalid inner: x", "invalid inner: x"},
        {"text after the hole", OsError(ENOENT), 1, "I/O error: No such file or directory (os error 2) (while reading)",
         "No such file or directory (os error 2)"},
        {"described", OuterError::invalid("bad {} braces"), 2, "invalid outer: bad {} braces", ""},
        {"own row", Step{"open", OsError(EACCES)}, 3, "open: Permission denied (os error 13)",
         "Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.index(), c.index);
        EXPECT_EQ(c.error.message(), c.message);
        const vyx_support::Error* cause = c.error.cause();
        // Only the `Described` row is expected to report no cause.
        if (c.cause.empty()) {
            EXPECT_EQ(cause, nullptr);
        } else {
            // `ASSERT` rather than `EXPECT`, so a null cause is never dereferenced on the next
            // line.
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(cause->message(), c.cause);
        }
    }
}

TEST(ErrorTable, RowsAreReachableAndComparable) {
    // Converts into `Io`, the one row of `OuterRows` that wraps an `OsError`.
    const OuterError error = OsError(EIO);
    EXPECT_TRUE(error.is<OuterError::Io>());
    // A `Wrapped` row keeps its error in the field `error`.
    EXPECT_EQ(std::get<OuterError::Io>(error.variant()).error.code(), EIO);
    EXPECT_EQ(InnerError(InnerError::Invalid{"a"}), InnerError(InnerError::Invalid{"a"}));
    EXPECT_NE(InnerError(InnerError::Invalid{"a"}), InnerError(InnerError::Invalid{"b"}));
    // Only wrapped errors convert; a string or an unrelated error does not.
    static_assert(std::is_convertible_v<OsError, OuterError>);
    static_assert(std::is_convertible_v<InnerError, OuterError>);
    static_assert(!std::is_constructible_v<OuterError, std::string>);
    static_assert(!std::is_constructible_v<OuterError, ConversionError>);
}

// Two rows wrapping the same error: no implicit conversion, it would be a guess.
struct AmbiguousRows {
    using First = vyx_support::Wrapped<"first: {}", OsError>;
    using Second = vyx_support::Wrapped<"second: {}", OsError>;
    using Variant = std::variant<First, Second>;
};
static_assert(!std::is_constructible_v<vyx_support::ErrorTable<AmbiguousRows>, OsError>);
// Building a chosen row explicitly still works; only the guess from the bare error is refused.
static_assert(std::is_constructible_v<vyx_support::ErrorTable<AmbiguousRows>, AmbiguousRows::Second>);

std::expected<void, InnerError> inner_check(bool ok) {
    if (!ok) {
        return std::unexpected(InnerError::Invalid{"check"});
    }
    return {};
}

// The value is move-only, so the assigning macro must move it out of the result.
std::expected<std::unique_ptr<int>, InnerError> inner_value(bool ok, int value) {
    if (!ok) {
        return std::unexpected(InnerError::Invalid{"value"});
    }
    return std::make_unique<int>(value);
}

// Its `ENOSPC` error reaches `bindings` through the `Io` row of `OuterError`.
std::expected<std::pair<int, std::string>, OsError> pair_of(bool ok) {
    if (!ok) {
        return std::unexpected(OsError(ENOSPC));
    }
    return std::pair{7, std::string("seven")};
}

// Forwards through a conversion InnerError -> OuterError.
std::expected<int, OuterError> outer(bool check_ok, bool value_ok) {
    // A failure returns here, converted through the `Inner` row, giving "inner failed: invalid
    // inner: check".
    VYX_RETURN_IF_ERROR(inner_check(check_ok));
    VYX_ASSIGN_OR_RETURN(auto value, inner_value(value_ok, 5));  // move-only value
    // With both checks passing, 5 becomes 10.
    return *value * 2;
}

TEST(Try, ForwardsTheErrorConvertedToTheCallersType) {
    EXPECT_EQ(outer(true, true), 10);
    const auto failed_check = outer(false, true);
    ASSERT_FALSE(failed_check);
    EXPECT_EQ(failed_check.error().message(), "inner failed: invalid inner: check");
    const auto failed_value = outer(true, false);
    ASSERT_FALSE(failed_value);
    EXPECT_EQ(failed_value.error().message(), "inner failed: invalid inner: value");
}

std::expected<std::string, OuterError> bindings(bool ok) {
    // The parentheses keep the comma of the structured binding from splitting the macro argument.
    VYX_ASSIGN_OR_RETURN((const auto& [number, name]), pair_of(ok));
    // Parenthesized for the same reason, since the template arguments contain a comma.
    VYX_ASSIGN_OR_RETURN((std::pair<int, std::string> copy), pair_of(ok));
    std::string existing = "unset";
    VYX_ASSIGN_OR_RETURN(existing, pair_of(ok).has_value() ? std::expected<std::string, OsError>("assigned")
                                                           : std::unexpected(OsError(EBADF)));
    // With `ok` true this gives 7, "seven", 7 and "assigned", that is "7seven7assigned".
    return std::to_string(number) + name + std::to_string(copy.first) + existing;
}

TEST(Try, AssignsToEveryFormOfLeftHandSide) {
    EXPECT_EQ(bindings(true), "7seven7assigned");
    const auto failed = bindings(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "I/O error: No space left on device (os error 28) (while reading)");
}

// Returning the running count shows which call produced the value.
std::expected<int, MessageError> counted(int& calls, bool ok) {
    ++calls;
    if (!ok) {
        return std::unexpected(MessageError("failed"));
    }
    return calls;
}

std::expected<int, vyx_support::AnyError> evaluate_once(int& calls, bool ok) {
    // The first call makes `calls` 1.
    VYX_RETURN_IF_ERROR(counted(calls, true));
    // The second call makes `calls` 2. Evaluating the expression twice in either macro would leave
    // 3 or more, which the test would catch.
    VYX_ASSIGN_OR_RETURN(const int value, counted(calls, ok));
    return value;
}

TEST(Try, EvaluatesTheExpressionOnce) {
    int calls = 0;
    EXPECT_EQ(evaluate_once(calls, true), 2);
    EXPECT_EQ(calls, 2);
    calls = 0;
    const auto failed = evaluate_once(calls, false);
    EXPECT_EQ(calls, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed");
}

// Forwarding from a named result copies: the caller's value stays intact.
std::expected<void, MessageError> forward_named(const std::expected<std::vector<int>, MessageError>& named,
                                                std::vector<int>& out) {
    // `named` is a const reference, so both macros can only copy from it.
    VYX_RETURN_IF_ERROR(named);
    VYX_ASSIGN_OR_RETURN(out, named);
    return {};
}

TEST(Try, NamedResultsAreCopiedNotMovedFrom) {
    const std::expected<std::vector<int>, MessageError> named(std::vector<int>{1, 2, 3});
    std::vector<int> out;
    ASSERT_TRUE(forward_named(named, out));
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
    // The source still holds all three elements after being forwarded.
    EXPECT_EQ(named->size(), 3U);

    const std::expected<std::vector<int>, MessageError> failed = std::unexpected(MessageError("named"));
    const auto forwarded = forward_named(failed, out);
    ASSERT_FALSE(forwarded);
    EXPECT_EQ(forwarded.error().message(), "named");
    // The error is also copied, so the failed source keeps its message.
    EXPECT_EQ(failed.error().message(), "named");
}

}  // namespace
