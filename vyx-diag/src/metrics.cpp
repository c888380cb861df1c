/*
 * Collects samples grouped by family and renders them as Prometheus text. family() finds a family
 * by name or appends a new one, so declare and add share one list kept in first-use order. text()
 * walks that list, writing HELP and TYPE once per family and then each sample with its label
 * values escaped.
 */
#include "metrics.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyx_support/utf8.hpp"

namespace vyx_diag {

// The lookup compares names only, so a later family with the same name but a different help, type
// or decimals keeps the first one's description.
Metrics::Family& Metrics::family(const MetricFamily& family) {
    const auto it = std::find_if(families_.begin(), families_.end(),
                                 [&](const Family& known) { return known.family.name == family.name; });
    return it != families_.end() ? *it : families_.emplace_back(Family{family, {}});
}

void Metrics::declare(const MetricFamily& family) { this->family(family); }

void Metrics::add(const MetricFamily& family, Labels labels, double value) {
    this->family(family).samples.emplace_back(std::move(labels), value);
}

namespace {

// A label value as the text exposition format takes it: UTF-8, with
// backslash, double quote and line feed escaped.
std::string label_value(std::string_view bytes) {
    std::string out;
    for (char c : vyx_support::utf8_lossy(bytes)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string Metrics::text() const {
    std::string text;
    for (const auto& [family, samples] : families_) {
        text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.name, family.help, family.name, family.type);
        for (const auto& [labels, value] : samples) {
            text += family.name;
            for (std::size_t i = 0; i < labels.size(); ++i) {
                text += fmt::format("{}{}=\"{}\"", i == 0 ? "{" : ",", labels[i].first, label_value(labels[i].second));
            }
            text += labels.empty() ? " " : "} ";
            // With decimals 6, the value 1.5 prints as 1.500000; with -1, fmt's shortest form
            // prints 1.5.
            text += family.decimals < 0 ? fmt::format("{}", value) : fmt::format("{:.{}f}", value, family.decimals);
            text += "\n";
        }
    }
    return text;
}

}  // namespace vyx_diag
