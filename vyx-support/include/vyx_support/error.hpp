// The error interface every module error offers, and the few error values
// shared by all modules: operating-system errors, failed integer conversions,
// plain messages, and the type-erased error that keeps a whole chain of causes.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vyx_support {

// Every module error is a value with a fixed message per variant and, for
// wrapping variants, the wrapped error as its cause.
class Error {
public:
    virtual ~Error() = default;
    virtual std::string message() const = 0;
    // The wrapped error, or nullptr when there is none.
    virtual const Error* cause() const { return nullptr; }
};

// An operating-system error: "{description} (os error N)".
class OsError final : public Error {
public:
    explicit OsError(int code) : code_(code) {}
    // The error held in errno right now.
    static OsError last();

    int code() const { return code_; }
    // The system's description of the code alone, without the number.
    std::string description() const;
    std::string message() const override;

    friend bool operator==(const OsError&, const OsError&) = default;

private:
    int code_;
};

// A value that does not fit the integer type it is converted to.
class ConversionError final : public Error {
public:
    std::string message() const override { return "out of range integral type conversion attempted"; }
    friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

// The only conversion between integer types of different ranges.
template <std::integral To, std::integral From>
std::expected<To, ConversionError> checked_cast(From value) {
    if (!std::in_range<To>(value)) {
        return std::unexpected(ConversionError{});
    }
    return static_cast<To>(value);
}

// An error that is only a message, such as a usage error.
class MessageError final : public Error {
public:
    explicit MessageError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

// The generic top-level error: owns any error value and shows its message and
// chain of causes unchanged.
class AnyError final : public Error {
public:
    template <std::derived_from<Error> E>
        requires(!std::same_as<std::remove_cvref_t<E>, AnyError>)
    AnyError(E error) : inner_(std::make_shared<const E>(std::move(error))) {}

    std::string message() const override { return inner_->message(); }
    const Error* cause() const override { return inner_->cause(); }
    const Error& inner() const { return *inner_; }

    // The wrapped value when it has type E, else nullptr.
    template <std::derived_from<Error> E>
    const E* get() const {
        return dynamic_cast<const E*>(inner_.get());
    }

private:
    std::shared_ptr<const Error> inner_;
};

// The process report of a failed run: "Error: ...", then "Caused by:" with one
// line per cause (numbered when there are two or more). Ends with a newline.
std::string format_report(const Error& error);

}  // namespace vyx_support
