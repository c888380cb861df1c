// One line of progress on a terminal, rewritten in place: the long phases of
// a run (package build, load batch by batch, tile watch) say how far they
// are. Silent when made without a stream, so callers need not ask.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace vyx_diag {

class Progress {
public:
    // `out` nullptr: every call does nothing.
    explicit Progress(std::FILE* out) : out_(out) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show(std::string_view text);
    // Like show, at most ten times a second unless `done`.
    void update(std::string_view text, bool done);
    // Removes the line.
    void clear();

private:
    std::FILE* out_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace vyx_diag
