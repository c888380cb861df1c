// Early return of the error of a std::expected, for the emitters' long runs
// of fallible appends.
#pragma once

#include <expected>
#include <utility>

// Evaluates expr (a std::expected); on failure returns its error from the
// enclosing function.
#define VYX_CODEGEN_TRY(expr)                                        \
    do {                                                             \
        if (auto vyx_try_result_ = (expr); !vyx_try_result_) {       \
            return std::unexpected(std::move(vyx_try_result_.error())); \
        }                                                            \
    } while (false)
