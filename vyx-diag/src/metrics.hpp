// Prometheus text exposition from structured samples: each family's HELP
// and TYPE lines once, then its samples in the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx_diag {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct MetricFamily {
    std::string_view name;
    std::string_view help;
    std::string_view type = "gauge";
    // Digits after the point of each value; the shortest form when negative.
    int decimals = -1;
};

class Metrics {
public:
    // The family's HELP and TYPE lines stand even when no sample follows.
    void declare(const MetricFamily& family);
    void add(const MetricFamily& family, Labels labels, double value);
    std::string text() const;

private:
    struct Family {
        MetricFamily family;
        std::vector<std::pair<Labels, double>> samples;
    };
    Family& family(const MetricFamily& family);

    std::vector<Family> families_;
};

}  // namespace vyx_diag
