// Module errors declared as a table of variants instead of a hand-written
// class: each row names a variant, its fixed text and what it carries, and
// ErrorTable derives message(), cause() and the conversions from the rows.
//
//   struct PackageErrorRows {
//       using Codegen = vyx_support::Wrapped<"code generation failed: {}", CodegenError>;
//       using Invalid = vyx_support::Described<"invalid package build: {}">;
//       using Variant = std::variant<Codegen, Invalid>;
//   };
//   class PackageError final : public vyx_support::ErrorTable<PackageErrorRows> {
//   public:
//       using ErrorTable::ErrorTable;
//   };
//
// A Wrapped row shows the wrapped error's message in place of "{}" and keeps
// the wrapped error as the cause; the wrapped error converts implicitly into
// its row. A Described row shows its text there and has no cause. A row whose
// message needs more than one field is any struct with its own
// `std::string message() const` and, when it has one, `const Error* cause() const`.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vyx_support/error.hpp"

namespace vyx_support {

// A row's text as a template argument: exactly one "{}", where the carried
// text or wrapped message goes, and no other braces.
template <std::size_t N>
struct RowText {
    char chars[N]{};

    consteval RowText(const char (&text)[N]) {
        std::copy_n(text, N, chars);
        std::size_t holes = 0;
        std::size_t braces = 0;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (chars[i] == '{' && chars[i + 1] == '}') {
                ++holes;
                ++i;
            } else if (chars[i] == '{' || chars[i] == '}') {
                ++braces;
            }
        }
        if (holes != 1 || braces != 0) {
            throw "a row text holds exactly one {} and no other braces";
        }
    }

    constexpr std::string_view view() const { return {chars, N - 1}; }

    // `text` with `inner` in place of the "{}".
    std::string fill(std::string_view inner) const {
        const std::string_view all = view();
        const std::size_t hole = all.find("{}");
        std::string out;
        out.reserve(all.size() - 2 + inner.size());
        out.append(all.substr(0, hole));
        out.append(inner);
        out.append(all.substr(hole + 2));
        return out;
    }
};

// A row that wraps the error of another module: "Text" with the wrapped
// error's message, the wrapped error as the cause.
template <RowText Text, std::derived_from<Error> E>
struct Wrapped {
    using wrapped_type = E;

    E error;

    std::string message() const { return Text.fill(error.message()); }
    const Error* cause() const { return &error; }
    friend bool operator==(const Wrapped&, const Wrapped&) = default;
};

// A row that carries only a text: "Text" with `text`, no cause.
template <RowText Text>
struct Described {
    std::string text;

    std::string message() const { return Text.fill(text); }
    friend bool operator==(const Described&, const Described&) = default;
};

namespace detail {

template <class T, class Variant>
struct is_row : std::false_type {};
template <class T, class... Rows>
struct is_row<T, std::variant<Rows...>> : std::bool_constant<(std::same_as<T, Rows> || ...)> {};

template <class Row, class E>
concept wraps = requires { typename Row::wrapped_type; } && std::same_as<typename Row::wrapped_type, E>;

template <class E, class Variant>
struct wrapping_row_count;
template <class E, class... Rows>
struct wrapping_row_count<E, std::variant<Rows...>>
    : std::integral_constant<std::size_t, (std::size_t{wraps<Rows, E>} + ... + 0)> {};

// The first row of the variant that wraps E.
template <class E, class Row, class... Rest>
struct wrapping_row_of {
    using type = std::conditional_t<wraps<Row, E>, Row, typename wrapping_row_of<E, Rest...>::type>;
};
template <class E, class Row>
struct wrapping_row_of<E, Row> {
    using type = Row;
};
template <class E, class Variant>
struct wrapping_row;
template <class E, class... Rows>
struct wrapping_row<E, std::variant<Rows...>> : wrapping_row_of<E, Rows...> {};

}  // namespace detail

// The error value described by `Rows`: a struct whose member types are the
// rows and whose `Variant` lists them in order. The rows stay reachable
// through the error's type (`MyError::Invalid`).
template <class Rows>
class ErrorTable : public Error, public Rows {
public:
    using Variant = typename Rows::Variant;

    // From any row.
    template <class Row>
        requires detail::is_row<Row, Variant>::value
    ErrorTable(Row row) : variant_(std::move(row)) {}

    // From an error that exactly one Wrapped row wraps: that row.
    template <class E>
        requires(detail::wrapping_row_count<E, Variant>::value == 1)
    ErrorTable(E error) : variant_(typename detail::wrapping_row<E, Variant>::type{std::move(error)}) {}

    const Variant& variant() const { return variant_; }
    // The position of the held row in `Variant`.
    std::size_t index() const { return variant_.index(); }
    template <class Row>
    bool is() const {
        return std::holds_alternative<Row>(variant_);
    }

    std::string message() const override {
        return std::visit([](const auto& row) { return row.message(); }, variant_);
    }

    const Error* cause() const override {
        return std::visit(
            [](const auto& row) -> const Error* {
                if constexpr (requires { row.cause(); }) {
                    return row.cause();
                } else {
                    return nullptr;
                }
            },
            variant_);
    }

    friend bool operator==(const ErrorTable& a, const ErrorTable& b)
        requires std::equality_comparable<Variant>
    {
        return a.variant_ == b.variant_;
    }

private:
    Variant variant_;
};

}  // namespace vyx_support
