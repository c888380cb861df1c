/*
 * Turns operating-system error codes into text and chains of errors into a multi-line report.
 * format_report prints the top message, then each message reached by following cause() until it
 * returns null. install_last_resort_handler replaces the std::terminate behaviour with one line on
 * standard error and exit status 2.
 */
#include "vyx_support/error.hpp"
#include "vyx_support/last_resort.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

namespace vyx_support {

OsError OsError::last() { return OsError(errno); }

std::string OsError::description() const {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code_, buffer, sizeof buffer);
    return text;
}

std::string OsError::message() const { return fmt::format("{} (os error {})", description(), code_); }

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    // For "a\nb" with an indent of four spaces, this appends "a", a line break, four spaces and
    // "b"; a trailing line break leaves the indent at the end with nothing after it.
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return;
        }
        out.push_back('\n');
        out.append(indent);
        start = end + 1;
    }
}

}  // namespace

std::string format_report(const Error& error) {
    std::string out = "Error: ";
    out.append(error.message());

    std::vector<std::string> causes;
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        causes.push_back(cause->message());
    }
    if (!causes.empty()) {
        out.append("\n\nCaused by:");
        // A single cause is indented without a number. With several, each index is right-aligned
        // in five columns, so the second reads "    1: ", and its continuation lines line up under
        // the text with seven spaces.
        if (causes.size() == 1) {
            out.append("\n    ");
            append_indented(out, causes.front(), "    ");
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                out.append(fmt::format("\n{:>5}: ", i));
                append_indented(out, causes[i], "       ");
            }
        }
    }
    out.push_back('\n');
    return out;
}

void install_last_resort_handler() {
    std::set_terminate([] {
        std::string what = "an unknown exception";
        // An active exception is rethrown only to read what(); one not derived from std::exception
        // keeps the generic text.
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                what = error.what();
            } catch (...) {
            }
        } else {
            what = "terminate called without an exception";
        }
        const std::string line = fmt::format("internal error: {}\n", what);
        // write(2) and _exit bypass stdio buffers and exit handlers. The write's result is ignored
        // because there is nowhere left to report a failure.
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(2);
    });
}

}  // namespace vyx_support
