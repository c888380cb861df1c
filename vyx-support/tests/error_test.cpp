/*
 * Checks how format_report renders an error and its chain of causes, and how AnyError, OsError and
 * checked_cast behave. The local Wrapping type builds chains: its message puts a prefix before the
 * inner message, and its cause points at the AnyError it holds. So a report repeats the inner text
 * both in the headline and in the cause list. Reports put the whole message after "Error: " and
 * then list the causes under "Caused by:". A single cause is unnumbered; several causes are
 * numbered from 0.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "vyx_support.hpp"

namespace {

using vyx_support::AnyError;
using vyx_support::Error;
using vyx_support::MessageError;

// A wrapping error as modules write them: fixed prefix, wrapped error as cause.
class Wrapping final : public Error {
public:
    Wrapping(std::string prefix, AnyError inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
    std::string message() const override { return prefix_ + ": " + inner_.message(); }
    // Returning the member's address makes the chain walk continue into inner_, so the cause lives
    // exactly as long as this Wrapping.
    const Error* cause() const override { return &inner_; }

private:
    std::string prefix_;
    AnyError inner_;
};

TEST(Report, WithoutCauseIsOneLine) {
    EXPECT_EQ(vyx_support::format_report(AnyError(MessageError("usage: stallmark CONFIG SDK"))),
              "Error: usage: stallmark CONFIG SDK\n");
}

TEST(Report, OneCauseIsIndentedByFour) {
    Wrapping error("driver error", AnyError(MessageError("open VYX device")));
    EXPECT_EQ(vyx_support::format_report(AnyError(error)),
              "Error: driver error: open VYX device\n\nCaused by:\n    open VYX device\n");
}

TEST(Report, SeveralCausesAreNumberedAndContinuationLinesIndented) {
    Wrapping inner("b", AnyError(MessageError("c\nsecond line")));
    // There are two levels: outer's cause is inner, whose cause is the message error, so the
    // report lists two numbered causes. Every line after the first in each cause is indented under
    // the text.
    Wrapping outer("a", AnyError(inner));
    EXPECT_EQ(vyx_support::format_report(outer),
              "Error: a: b: c\nsecond line\n\n"
              "Caused by:\n"
              "    0: b: c\n"
              "       second line\n"
              "    1: c\n"
              "       second line\n");
}

TEST(Report, SingleCauseContinuationLinesIndentedByFour) {
    Wrapping error("x", AnyError(MessageError("one\ntwo")));
    EXPECT_EQ(vyx_support::format_report(error), "Error: x: one\ntwo\n\nCaused by:\n    one\n    two\n");
}

TEST(AnyError, KeepsTheInnerValueAndItsChain) {
    AnyError error(Wrapping("outer", AnyError(vyx_support::OsError(ENOENT))));
    // get<T> checks the type of the held value: here it is Wrapping, not MessageError.
    ASSERT_NE(error.get<Wrapping>(), nullptr);
    EXPECT_EQ(error.get<MessageError>(), nullptr);
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->message(), "No such file or directory (os error 2)");
    EXPECT_EQ(error.cause()->cause(), nullptr);
}

TEST(OsError, ShowsDescriptionAndNumber) {
    EXPECT_EQ(vyx_support::OsError(ENOENT).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(vyx_support::OsError(EACCES).description(), "Permission denied");
}

TEST(CheckedCast, RejectsValuesOutsideTheTarget) {
    // 65535 is the largest uint16_t and converts. 65536 is one past it and comes back as an error,
    // and so does -1 converted to an unsigned 32-bit type.
    EXPECT_EQ(vyx_support::checked_cast<std::uint16_t>(std::size_t{65535}).value(), 65535);
    auto too_big = vyx_support::checked_cast<std::uint16_t>(std::size_t{65536});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "out of range integral type conversion attempted");
    EXPECT_FALSE(vyx_support::checked_cast<std::uint32_t>(-1));
}

}  // namespace
