// The host-link check: how fast the host reaches each device. Four figures,
// each measured several times: the load's bandwidth and its marks' round
// trips from the handshakes of a timed load, then a configuration-window read
// and write and one tile-debug instruction on a stopped tile, repeated. Each
// figure has a threshold; one beyond it fails the check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.hpp"
#include "vyx_driver/loader.hpp"

namespace vyx_diag::link_check {

const vyx_diag::Check& check();

enum class Figure : std::uint8_t { LoadBandwidth, MarkRoundTrip, RegisterAccess, TdiRoundTrip };
inline constexpr std::array all_figures = {Figure::LoadBandwidth, Figure::MarkRoundTrip, Figure::RegisterAccess,
                                           Figure::TdiRoundTrip};
// "load_bandwidth", "mark_round_trip", "register_access", "tdi_round_trip".
std::string_view figure_key(Figure figure);
std::optional<Figure> figure_from_key(std::string_view key);
// "load bandwidth", "mark round trip", "register access", "TDI round trip".
std::string_view figure_title(Figure figure);
// The bandwidth is bytes per second and holds at least its threshold in the
// median; the others are seconds and hold at most theirs in the 99th percentile.
inline bool is_rate(Figure figure) { return figure == Figure::LoadBandwidth; }

// The defaults, in one place: what a sound link does with room to spare
// (nominally 4 GB/s, a mark back in 1 us, a register access in 1 us).
struct Settings {
    std::uint32_t repetitions = 32;       // register accesses and TDI instructions
    double min_bandwidth_gb = 3;          // GB/s (1e9 bytes per second), median
    double max_mark_round_trip_us = 50;   // microseconds, 99th percentile
    double max_register_access_us = 10;
    double max_tdi_round_trip_us = 50;

    // The threshold of `figure` in bytes per second or seconds.
    double threshold(Figure figure) const;
};

// Several measurements of one figure: their count, minimum, median and 99th
// percentile (nearest rank), in bytes per second or seconds.
struct Stats {
    std::uint32_t samples = 0;
    double min = 0;
    double median = 0;
    double p99 = 0;
    friend bool operator==(const Stats&, const Stats&) = default;
};
// Nothing for no samples.
std::optional<Stats> summarize(std::vector<double> samples);

struct Measurement {
    Figure figure = Figure::LoadBandwidth;
    Stats stats;
    double threshold = 0;

    // The statistic compared with the threshold: the median of a rate, else the 99th percentile.
    double compared() const { return is_rate(figure) ? stats.median : stats.p99; }
    bool beyond() const { return is_rate(figure) ? compared() < threshold : compared() > threshold; }
    friend bool operator==(const Measurement&, const Measurement&) = default;
};

// The check of one device: its settings, the figures it measured in the
// order of all_figures, why any other was not, and in a soak every cycle's
// figures.
struct Record {
    Settings settings;
    bool examined = false;
    std::vector<Measurement> figures;
    std::vector<std::string> problems;
    std::vector<std::vector<Measurement>> cycles;

    const Measurement* find(Figure figure) const;
    friend bool operator==(const Record& a, const Record& b) {
        return a.examined == b.examined && a.figures == b.figures && a.problems == b.problems && a.cycles == b.cycles;
    }
};

// The bandwidth and mark round-trip samples of a timed load. The execute
// sentinel hands over the whole transport buffer, so its handshake is the
// link's rate with a mark's latency lost in it (the fastest handshake for its
// bytes, should the sentinel's mark come late); each mark's round trip is its
// handshake less its bytes at that rate (the initial synchronization's mark
// hands over none), and each batch's bandwidth is its bytes over its
// handshake less the median round trip. Nothing without the sentinel.
struct LoadSamples {
    std::vector<double> bandwidth;  // bytes per second, one per batch
    std::vector<double> mark;       // seconds, one per batch and the initial synchronization
};
LoadSamples load_samples(const vyx_driver::LoadTimings& timings);

}  // namespace vyx_diag::link_check
