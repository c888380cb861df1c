// The host-link check: its arithmetic on made-up handshakes, and the real
// program on the device model, clean and with each link fault on one device
// and on one of several, in every output.
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checks/link/link.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyx_diag::link_check::Figure;
using vyx_driver::Handshake;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Nearest rank: the median of an even count is the lower middle, the 99th
// percentile of fewer than 100 samples the largest.
TEST(LinkFigures, StatisticsAreNearestRanks) {
    using vyx_diag::link_check::Stats;
    const struct {
        std::vector<double> samples;
        Stats expected;
    } cases[] = {
        {{5}, {1, 5, 5, 5}},
        {{4, 1, 3, 2}, {4, 1, 2, 4}},
        {{9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {24, 1, 1, 9}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vyx_diag::link_check::summarize(c.samples), c.expected);
    }
    std::vector<double> hundred;
    for (int i = 1; i <= 200; ++i) {
        hundred.push_back(i);
    }
    EXPECT_EQ(vyx_diag::link_check::summarize(hundred)->p99, 198);
    EXPECT_FALSE(vyx_diag::link_check::summarize({}).has_value());
}

// The sentinel's 40 MB give the rate; a mark's round trip is its handshake
// less its bytes at that rate, and a batch's bandwidth its bytes over the
// rest once the median round trip is taken off. A late mark shows in the
// round trips and leaves the batches' median bandwidth alone.
TEST(LinkFigures, LoadSamplesSayWhereTheTimeGoes) {
    using namespace std::chrono_literals;
    auto load = [](std::chrono::nanoseconds latency, double rate, std::set<int> late) {
        vyx_driver::LoadTimings timings;
        auto time = [&](double bytes, int index) {
            return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes / rate * 1e9)) + latency +
                   (late.contains(index) ? std::chrono::nanoseconds(300us) : 0ns);
        };
        for (int i = 0; i < 9; ++i) {
            timings.handshakes.push_back({Handshake::Kind::Batch, 1'000'000, time(1e6, i)});
        }
        timings.handshakes.push_back({Handshake::Kind::ExecuteSentinel, 40'000'000, time(40e6, 9)});
        timings.handshakes.push_back({Handshake::Kind::InitialSync, 0, time(0, 10)});
        return vyx_diag::link_check::load_samples(timings);
    };
    const auto clean = load(2us, 4e9, {});
    ASSERT_EQ(clean.bandwidth.size(), 9u);
    ASSERT_EQ(clean.mark.size(), 10u);
    // The sentinel's own 2 us make the rate a little low, the marks a little short.
    for (double bandwidth : clean.bandwidth) {
        EXPECT_NEAR(bandwidth, 4e9, 4e9 * 1e-3);
    }
    for (double mark : clean.mark) {
        EXPECT_NEAR(mark, 2e-6, 1e-7);
    }
    // Half the rate halves the bandwidth, not the marks; 100 us more a mark
    // lengthens the marks, not the bandwidth.
    EXPECT_NEAR(vyx_diag::link_check::summarize(load(2us, 2e9, {}).bandwidth)->median, 2e9, 2e9 * 1e-3);
    EXPECT_NEAR(vyx_diag::link_check::summarize(load(2us, 2e9, {}).mark)->p99, 2e-6, 1e-7);
    EXPECT_NEAR(vyx_diag::link_check::summarize(load(102us, 4e9, {}).bandwidth)->median, 4e9, 4e9 * 2e-2);
    EXPECT_NEAR(vyx_diag::link_check::summarize(load(102us, 4e9, {}).mark)->median, 102e-6, 3e-6);
    const auto late = vyx_diag::link_check::summarize(load(2us, 4e9, {1, 4}).mark);
    EXPECT_NEAR(late->median, 2e-6, 1e-7);
    EXPECT_NEAR(late->p99, 302e-6, 1e-7);
    EXPECT_NEAR(vyx_diag::link_check::summarize(load(2us, 4e9, {1, 4}).bandwidth)->median, 4e9, 4e9 * 1e-3);
    // A late sentinel: the rate comes from the fastest batch, the late marks still stand out.
    const auto late_sentinel = vyx_diag::link_check::summarize(load(2us, 4e9, {9, 3}).mark);
    EXPECT_LT(late_sentinel->median, 3e-6);
    EXPECT_NEAR(late_sentinel->p99, 302e-6, 3e-6);
    // Without a sentinel there is nothing to measure the rate by.
    EXPECT_TRUE(vyx_diag::link_check::load_samples({}).bandwidth.empty());
}

class LinkCheck : public vyx_test_support::TempDirTest {
protected:
    void SetUp() override {
        const auto image = vyx_test_support::configuration_image({{0x1000, 0x55}});
        vyx_test_support::write_text(config(), std::string(image.begin(), image.end()));
    }
    fs::path config() const { return dir() / "model.cfg"; }
    fs::path json_path() const { return dir() / "report.json"; }
    fs::path prometheus_path() const { return dir() / "vyx.prom"; }

    struct Run {
        std::vector<std::string> arguments = {};
        std::optional<std::string> faults = std::nullopt;
        std::optional<std::string> devices = std::nullopt;  // VYX_SIM_DEVICES, with --devices all
        std::optional<std::string> threads = std::nullopt;
        std::optional<std::string> seed = std::nullopt;
    };
    vyx_test_support::ProgramRun run(const Run& r) {
        vyx_test_support::ProgramOptions options;
        options.working_directory = VYX_SOURCE_DIR;
        options.environment = {{"VYX_DEVICE", "sim"},
                               {"VYX_LOG", std::nullopt},
                               {"VYX_SIM_FAULTS", r.faults},
                               {"VYX_SIM_DEVICES", r.devices},
                               {"VYX_SIM_THREADS", r.threads},
                               {"VYX_SIM_SEED", r.seed},
                               {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()}};
        options.timeout = std::chrono::seconds(120);
        std::vector<std::string> arguments = {config().string(), VYX_BINARY_DIR "/sdk", "--checks", "link", "--json",
                                              json_path().string(), "--prometheus", prometheus_path().string()};
        if (r.devices) {
            arguments.insert(arguments.end(), {"--devices", "all"});
        }
        arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
        return vyx_test_support::run_program(VYX_BINARY_DIR "/bin/vyx-diag", arguments, options);
    }
    std::string checker(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {VYX_SOURCE_DIR "/vyx-diag/tests/check_reports.py"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const auto python = vyx_test_support::run_program("/usr/bin/python3", all);
        EXPECT_EQ(python.status, 0) << python.err;
        return python.out;
    }
    json document() { return json::parse(vyx_test_support::read_text(json_path())); }
    // The link check's record of each device section, by device path.
    std::map<std::string, json> link_records() {
        const json doc = document();
        std::map<std::string, json> records;
        const json sections = doc.contains("devices") ? doc["devices"] : json::array({doc});
        for (const json& section : sections) {
            for (const json& check : section["checks"]) {
                if (check["name"] == "link") {
                    records[section["device"]["path"].get<std::string>()] = check;
                }
            }
        }
        return records;
    }
};

std::set<std::string> beyond(const json& record) {
    std::set<std::string> figures;
    for (const json& figure : record["figures"]) {
        if (figure["beyond"].get<bool>()) {
            figures.insert(figure["figure"].get<std::string>());
        }
    }
    return figures;
}

// A clean model passes with the defaults; each fault fails the check with
// its own figure named, on one device and on one of several, in the human
// report, the JSON record (valid against the schema, read back whole) and
// the metrics, the threshold beside each figure.
TEST_F(LinkCheck, EachLinkFaultFailsItsOwnFigureOnItsOwnDevice) {
    const struct {
        const char* name;
        std::optional<std::string> faults;
        std::optional<std::string> devices;
        // Figures beyond their thresholds, by device path.
        std::map<std::string, std::set<std::string>> expected;
        std::vector<std::string> arguments = {};
    } cases[] = {
        {"clean", std::nullopt, std::nullopt, {{"/dev/vyx0", {}}}},
        {"bandwidth", "link-bandwidth=0.25", std::nullopt, {{"/dev/vyx0", {"load_bandwidth"}}}},
        {"latency", "mark-latency=300", std::nullopt, {{"/dev/vyx0", {"mark_round_trip"}}}},
        {"late marks", "late-marks=300@0.3", std::nullopt, {{"/dev/vyx0", {"mark_round_trip"}}}},
        {"bandwidth on vyx1", "vyx1:link-bandwidth=0.25", "3",
         {{"/dev/vyx0", {}}, {"/dev/vyx1", {"load_bandwidth"}}, {"/dev/vyx2", {}}}},
        {"latency on vyx2", "vyx2:mark-latency=300", "3",
         {{"/dev/vyx0", {}}, {"/dev/vyx1", {}}, {"/dev/vyx2", {"mark_round_trip"}}}},
        {"late marks on vyx0", "vyx0:late-marks=300@0.3", "2", {{"/dev/vyx0", {"mark_round_trip"}}, {"/dev/vyx1", {}}}},
        // Thresholds the user set: the slow link within them passes.
        {"bandwidth within a lower threshold", "link-bandwidth=0.25", std::nullopt, {{"/dev/vyx0", {}}},
         {"--link-min-bandwidth", "0.5"}},
        {"latency within a higher threshold", "mark-latency=300", std::nullopt, {{"/dev/vyx0", {}}},
         {"--link-max-mark-round-trip", "400"}},
        {"register access beyond a threshold below it", std::nullopt, std::nullopt,
         {{"/dev/vyx0", {"register_access"}}}, {"--link-max-register-access", "0.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run({.arguments = c.arguments, .faults = c.faults, .devices = c.devices});
        bool failed = false;
        for (const auto& [path, figures] : c.expected) {
            failed = failed || !figures.empty();
        }
        ASSERT_EQ(result.status, failed ? 1 : 0) << result.out << result.err;

        const auto records = link_records();
        ASSERT_EQ(records.size(), c.expected.size());
        for (const auto& [path, figures] : c.expected) {
            SCOPED_TRACE(path);
            const json& record = records.at(path);
            EXPECT_EQ(record["figures"].size(), 4u) << record.dump();
            EXPECT_TRUE(record["problems"].empty()) << record.dump();
            EXPECT_EQ(beyond(record), figures) << record.dump();
            EXPECT_EQ(record["result"], figures.empty() ? "ok" : "failed");
            for (const json& figure : record["figures"]) {
                const std::string title = figure["figure"] == "tdi_round_trip"
                                              ? "TDI round trip"
                                              : [&] {
                                                    std::string t = figure["figure"].get<std::string>();
                                                    std::ranges::replace(t, '_', ' ');
                                                    return t;
                                                }();
                // The human report names the device, the figure, its value and the threshold.
                EXPECT_EQ(contains(result.out, fmt::format("{}: {} ", path, title)), figures.contains(figure["figure"]))
                    << result.out;
            }
        }
        checker({"json", VYX_BINARY_DIR "/vyx-diag/report.schema.json", json_path().string()});
        const std::string metrics = vyx_test_support::read_text(prometheus_path());
        checker({"prometheus", prometheus_path().string()});
        EXPECT_TRUE(contains(metrics, "vyx_diag_link_bandwidth_threshold_bytes_per_second"));
        EXPECT_TRUE(contains(metrics, "vyx_diag_link_threshold_seconds{"));
        EXPECT_TRUE(contains(metrics, "statistic=\"p99\""));
        // The saved report reads back and writes out the same record.
        const auto read = vyx_diag::read_run_report(vyx_test_support::read_text(json_path()));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        json again;
        vyx_diag::to_json(again, *read);
        EXPECT_EQ(again, document());
    }
}

// The figures are device time: the same seed gives the same figures, with
// one thread and with the default, on every device.
TEST_F(LinkCheck, TheSameSeedGivesTheSameFiguresWithAnyThreadCount) {
    std::vector<std::map<std::string, json>> runs;
    for (std::optional<std::string> threads : {std::optional<std::string>("1"), std::optional<std::string>("1"),
                                               std::optional<std::string>(), std::optional<std::string>()}) {
        const auto result = run({.faults = "late-marks=300@0.3;vyx1:link-bandwidth=0.5", .devices = "2",
                                 .threads = threads, .seed = "11"});
        ASSERT_EQ(result.status, 1) << result.out << result.err;
        runs.push_back(link_records());
    }
    for (const auto& records : runs) {
        EXPECT_EQ(records, runs.front());
    }
    // Another seed makes other marks late.
    ASSERT_EQ(run({.faults = "late-marks=300@0.3;vyx1:link-bandwidth=0.5", .devices = "2", .seed = "12"}).status, 1);
    EXPECT_NE(link_records(), runs.front());
}

// A soak keeps each cycle's figures and shows their spread.
TEST_F(LinkCheck, ASoakKeepsTheFiguresOfEveryCycle) {
    const auto result = run({.arguments = {"--repeat", "3"}, .faults = "late-marks=300@0.1", .seed = "3"});
    ASSERT_TRUE(result.status == 0 || result.status == 1) << result.out << result.err;
    const json record = link_records().at("/dev/vyx0");
    ASSERT_EQ(record["cycles"].size(), 3u) << record.dump();
    EXPECT_EQ(record["cycles"][2], record["figures"]);
    EXPECT_TRUE(contains(result.out, "link figures over 3 cycles (lowest to highest): load bandwidth median "))
        << result.out;
    EXPECT_TRUE(contains(result.out, "mark round trip p99 ")) << result.out;
    checker({"json", VYX_BINARY_DIR "/vyx-diag/report.schema.json", json_path().string()});
}

// A saved record reads back; one that is not the link check's is refused,
// naming what is wrong.
TEST_F(LinkCheck, HostileSavedRecordsAreRefused) {
    ASSERT_EQ(run({}).status, 0);
    const json saved = document();
    std::size_t link = 0;
    while (saved["checks"][link]["name"] != "link") {
        ++link;
    }
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        const char* error;
    } cases[] = {
        {"unknown figure", [](json& r) { r["figures"][0]["figure"] = "latency"; },
         "checks[].figures[].figure is not a figure of the link check"},
        {"figure twice", [](json& r) { r["figures"][1] = r["figures"][0]; }, "checks[].figures[]: load_bandwidth appears twice"},
        {"five figures", [](json& r) { r["figures"].push_back(r["figures"][0]); }, "checks[].figures: 5 entries, at most 4"},
        {"samples not a count", [](json& r) { r["figures"][0]["samples"] = -1; }, "samples is missing or has the wrong type"},
        {"problem not text", [](json& r) { r["problems"] = json::array({1}); }, "checks[].problems[] is not text"},
        {"cycle not a list", [](json& r) { r["cycles"] = json::array({1}); }, "checks[].cycles[] is not a list of figures"},
        {"no figures", [](json& r) { r.erase("figures"); }, "figures is missing or has the wrong type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json edited = saved;
        c.edit(edited["checks"][link]);
        const auto read = vyx_diag::read_run_report(edited.dump());
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(contains(read.error().message(), c.error)) << read.error().message();
    }
    EXPECT_TRUE(vyx_diag::read_run_report(saved.dump()).has_value());
}

// Thresholds are above zero and their defaults are in --help; the --timeout
// help names each check's wait from the checks themselves.
TEST_F(LinkCheck, ThresholdsAreCheckedAndTheirDefaultsShown) {
    for (const char* option : {"--link-min-bandwidth", "--link-max-mark-round-trip", "--link-max-register-access",
                               "--link-max-tdi-round-trip", "--link-repetitions"}) {
        SCOPED_TRACE(option);
        const auto result = run({.arguments = {option, "0"}});
        EXPECT_EQ(result.status, 2) << result.out << result.err;
        EXPECT_TRUE(contains(result.err, option)) << result.err;
    }
    const auto help = vyx_test_support::run_program(VYX_BINARY_DIR "/bin/vyx-diag", {"--help"});
    EXPECT_TRUE(contains(help.out, "--link-min-bandwidth")) << help.out;
    EXPECT_TRUE(contains(help.out, "--link-min-bandwidth FLOAT:NUMBER above 0=3")) << help.out;
    EXPECT_TRUE(contains(help.out, "default 2 for the boot check, 10 with the memory check")) << help.out;
}

}  // namespace
