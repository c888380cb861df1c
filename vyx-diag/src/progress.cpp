// The progress line: carriage return, the text, erase to the end of the line.
#include "progress.hpp"

#include <fmt/format.h>

namespace vyx_diag {

void Progress::show(std::string_view text) {
    if (out_ == nullptr) {
        return;
    }
    std::fputs(fmt::format("\r\x1b[Kvyx-diag: {}", text).c_str(), out_);
    std::fflush(out_);
    shown_ = true;
    last_ = std::chrono::steady_clock::now();
}

void Progress::update(std::string_view text, bool done) {
    if (out_ != nullptr && (done || std::chrono::steady_clock::now() - last_ >= std::chrono::milliseconds(100))) {
        show(text);
    }
}

void Progress::clear() {
    if (out_ != nullptr && shown_) {
        std::fputs("\r\x1b[K", out_);
        std::fflush(out_);
        shown_ = false;
    }
}

}  // namespace vyx_diag
