// Forwarding the error of a std::expected in one line, so the algorithm around
// it stays visible:
//
//   VYX_RETURN_IF_ERROR(check_header(bytes));
//   VYX_ASSIGN_OR_RETURN(auto object, ElfObject::parse(bytes));
//   VYX_ASSIGN_OR_RETURN((const auto& [base, size]), region_of(object));
//
// On failure the enclosing function returns std::unexpected holding the
// error, which the function's own std::expected<T, E> converts with E's
// implicit converting constructor: a module error turns into the wrapping
// error of the caller's module without any code at the call site.
//
// Plain standard C++: no statement expressions. VYX_ASSIGN_OR_RETURN expands
// to several statements (a hidden local keeps the result), so it cannot be
// the unbraced body of an if or a loop.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace vyx_support::detail {

// The error of `result` (a std::expected, moved from when it is an rvalue) as
// the std::unexpected a caller returns.
template <class Expected>
auto unexpected_of(Expected&& result) {
    using E = std::remove_cvref_t<decltype(std::forward<Expected>(result).error())>;
    return std::unexpected<E>(std::forward<Expected>(result).error());
}

}  // namespace vyx_support::detail

#define VYX_TRY_CONCAT_INNER(a, b) a##b
#define VYX_TRY_CONCAT(a, b) VYX_TRY_CONCAT_INNER(a, b)

// Removes one pair of parentheses around the argument when there is one:
// VYX_TRY_UNPAREN((auto [a, b])) is `auto [a, b]`, VYX_TRY_UNPAREN(auto x) is
// `auto x`. Lets a left-hand side with commas pass through a macro argument.
#define VYX_TRY_UNPAREN(x) VYX_TRY_UNPAREN_ESCAPE(VYX_TRY_UNPAREN_ISH x)
#define VYX_TRY_UNPAREN_ISH(...) VYX_TRY_UNPAREN_ISH __VA_ARGS__
#define VYX_TRY_UNPAREN_ESCAPE(...) VYX_TRY_UNPAREN_ESCAPE_INNER(__VA_ARGS__)
#define VYX_TRY_UNPAREN_ESCAPE_INNER(...) VYX_TRY_UNPAREN_VAN##__VA_ARGS__
#define VYX_TRY_UNPAREN_VANVYX_TRY_UNPAREN_ISH

// Evaluates `expr` (a std::expected of any value type, which is ignored); on
// failure returns its error from the enclosing function.
#define VYX_RETURN_IF_ERROR(...)                                                               \
    do {                                                                                       \
        if (auto&& vyx_try_status_ = (__VA_ARGS__); !vyx_try_status_) {                        \
            return ::vyx_support::detail::unexpected_of(                                       \
                std::forward<decltype(vyx_try_status_)>(vyx_try_status_));                     \
        }                                                                                      \
    } while (false)

// Evaluates `expr` (a std::expected with a value); on failure returns its
// error from the enclosing function, else move-assigns the value to `lhs`:
// a declaration (`auto x`, `Type x`, `(const auto& [a, b])` in parentheses
// when it has commas) or an existing lvalue.
#define VYX_ASSIGN_OR_RETURN(lhs, ...) \
    VYX_TRY_ASSIGN_OR_RETURN_IMPL(VYX_TRY_CONCAT(vyx_try_result_, __COUNTER__), lhs, __VA_ARGS__)

#define VYX_TRY_ASSIGN_OR_RETURN_IMPL(result, lhs, ...)                        \
    auto&& result = (__VA_ARGS__);                                             \
    if (!result) {                                                             \
        return ::vyx_support::detail::unexpected_of(std::forward<decltype(result)>(result)); \
    }                                                                          \
    VYX_TRY_UNPAREN(lhs) = *std::forward<decltype(result)>(result)
