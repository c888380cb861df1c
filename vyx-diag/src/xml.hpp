// A small XML writer of our own, for the SVG pictures: elements are opened
// and closed in order, attribute values and text are escaped, and nothing
// else is needed for one self-contained document.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyx_support/utf8.hpp"

namespace vyx_diag {

// Text as XML takes it: well-formed UTF-8 (paths are bytes), markup
// characters as entities, no control characters but tab and newline.
inline std::string xml_escape(std::string_view bytes) {
    const std::string text = vyx_support::utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // U+FFFE and U+FFFF are not XML characters either.
        if (text.compare(i, 3, "\xef\xbf\xbe") == 0 || text.compare(i, 3, "\xef\xbf\xbf") == 0) {
            out += "\xef\xbf\xbd";
            i += 2;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters other than tab and newline are not XML.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                out += ' ';
            } else {
                out += c;
            }
        }
    }
    return out;
}

class XmlWriter {
public:
    using Attributes = std::vector<std::pair<std::string_view, std::string>>;

    XmlWriter() { out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

    XmlWriter& open(std::string_view name, const Attributes& attributes = {}) {
        start(name, attributes);
        out_ += ">";
        open_.emplace_back(name);
        return *this;
    }
    XmlWriter& empty(std::string_view name, const Attributes& attributes = {}) {
        start(name, attributes);
        out_ += "/>";
        return *this;
    }
    XmlWriter& text(std::string_view text) {
        out_ += xml_escape(text);
        return *this;
    }
    // <name attributes>text</name>
    XmlWriter& element(std::string_view name, const Attributes& attributes, std::string_view content) {
        return open(name, attributes).text(content).close();
    }
    XmlWriter& close() {
        out_ += fmt::format("</{}>", open_.back());
        open_.pop_back();
        if (open_.size() <= 1) {
            out_ += "\n";
        }
        return *this;
    }
    std::string finish() {
        while (!open_.empty()) {
            close();
        }
        return std::move(out_);
    }

private:
    void start(std::string_view name, const Attributes& attributes) {
        if (open_.size() <= 1 && !open_.empty()) {
            out_ += "  ";
        }
        out_ += fmt::format("<{}", name);
        for (const auto& [key, value] : attributes) {
            out_ += fmt::format(" {}=\"{}\"", key, xml_escape(value));
        }
    }

    std::string out_;
    std::vector<std::string> open_;
};

}  // namespace vyx_diag
