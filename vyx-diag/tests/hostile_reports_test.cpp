// vyx-diag's report readers and writers against hostile input: saved reports
// that are too deep, out of range or repeated, strings that would break a
// terminal, an SVG or a Prometheus label, output targets that must not be
// replaced, and outputs that cannot be written. Through the real program
// where a user would meet the fault.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "large_report.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_support/last_resort.hpp"
#include "vyx_support/utf8.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyx_test_support::ProgramRun;

// Golden reports and the pictures the tests compare against are read from the source tree under
// VYX_SOURCE_DIR, while the program under test comes from the build tree.
const fs::path source_dir = VYX_SOURCE_DIR;
const std::string diag_program = VYX_BINARY_DIR "/bin/vyx-diag";

// Parses a fresh copy on every call, so each case can edit its own document without touching the
// others; a missing or malformed golden file makes the parse throw and fails the test.
json golden(std::string_view name) {
    return json::parse(vyx_test_support::read_text(source_dir / "vyx-diag/tests/golden" / name));
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Counts overlapping matches, because the next search starts one byte past the last match rather
// than past its end: count("aaa", "aa") is 2, not 1.
std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Bytes a terminal would act on: C0 controls but newline, DEL, and the C1
// controls (in UTF-8; the text is checked to be UTF-8 as well).
bool has_terminal_controls(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A UTF-8 lead byte 0xc2 followed by a byte below 0xa0 encodes U+0080 to U+009F, the C1
        // range; "\xc2\x9b" is U+009B. The bounds check stops a trailing 0xc2 from reading past
        // the end.
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        // Tab and carriage return count as controls here; only the newline is allowed, matching
        // what terminal_safe leaves raw in Keep mode.
        if ((c < 0x20 && c != '\n') || c == 0x7f || c1) {
            return true;
        }
    }
    return false;
}

// Every `map` test runs the real binary as a user would, with the same arguments and exit status.
ProgramRun run_diag(const std::vector<std::string>& arguments) {
    vyx_test_support::ProgramOptions options;
    // VYX_LOG and NO_COLOR are paired with no value, so the program's logging and colour choice
    // come from the arguments each test gives.
    options.environment = {{"VYX_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}};
    // Bounds each run at two minutes, so a program that hangs ends the test instead of stalling
    // the suite.
    options.timeout = std::chrono::seconds(120);
    return vyx_test_support::run_program(diag_program, arguments, options);
}

TEST(TerminalSafe, QuotesControlsAndKeepsText) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Valid UTF-8 is kept byte for byte. Each C0 control, newline and tab included, and DEL
    // becomes \xNN. An encoded C1 control becomes \x followed by its code point, so "\xc2\x9b"
    // prints as \x9b. A byte that is not valid UTF-8, such as a lone 0x9b or 0xe9, becomes U+FFFD
    // ("\xef\xbf\xbd"). The "31m" literal is split off because a hex escape takes every hex digit
    // that follows.
    const std::vector<Case> cases = {
        {"tile-debug timeout", "tile-debug timeout"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"\x1b[2J", "\\x1b[2J"},
        {"bell\a", "bell\\x07"},
        {"over\rwrite\b", "over\\x0dwrite\\x08"},
        {"line\nbreak\ttab", "line\\x0abreak\\x09tab"},
        {std::string("nul\0after", 9), "nul\\x00after"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b" "31m", "csi\\x9b31m"},
        {"raw\x9b", "raw\xef\xbf\xbd"},
        {"\xe9t\xe9", "\xef\xbf\xbdt\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        // The raw input is streamed on failure so the message shows which case failed.
        EXPECT_EQ(vyx_diag::terminal_safe(c.in), c.out) << c.in;
    }
    // An error's chain of causes keeps its line breaks, and only those.
    EXPECT_EQ(vyx_diag::terminal_safe("load failed\n\nCaused by:\n    0: \x1b]0;x\a", vyx_diag::Newlines::Keep),
              "load failed\n\nCaused by:\n    0: \\x1b]0;x\\x07");
}

// A run on one device and one of several, each with a section whose result is `result`.
std::vector<vyx_diag::RunReport> runs_with(vyx_diag::Result result, std::string path = "/dev/vyx0") {
    vyx_diag::Report device;
    device.device_path = std::move(path);
    device.backend = "model";
    device.result = result;
    // Only an Error result carries an error string; Ok and Failed have none, so both kinds of
    // report are covered.
    device.error = result == vyx_diag::Result::Error ? std::optional<std::string>("no such device") : std::nullopt;
    // The second report is a copy of the single-device run marked as a device list. Its own result
    // is set again, so the two differ only in device_list, and that flag decides whether the
    // series carry a device label.
    vyx_diag::RunReport one = vyx_diag::single_device_run(device);
    vyx_diag::RunReport listed = one;
    listed.device_list = true;
    listed.result = result;
    return {one, listed};
}

TEST(PrometheusText, SuccessIsZeroOnErrorAndLabelsAreEscaped) {
    // Success is 1 only for Ok; Failed and Error both give 0. The exit status series carries the
    // Result's integer value, so the expected text is built from the enum rather than from fixed
    // numbers.
    for (const auto& [result, success] : {std::pair{vyx_diag::Result::Ok, 1}, std::pair{vyx_diag::Result::Failed, 0},
                                          std::pair{vyx_diag::Result::Error, 0}}) {
        for (const vyx_diag::RunReport& run : runs_with(result)) {
            const std::string text = vyx_diag::prometheus_text(run);
            // Only a device-list run labels its series, and the label holds the last part of the
            // node path: /dev/vyx0 gives device="vyx0".
            const std::string label = run.device_list ? "{device=\"vyx0\"}" : "";
            EXPECT_TRUE(contains(text, fmt::format("\nvyx_diag_success{} {}\n", label, success)))
                << vyx_diag::result_name(result) << "\n" << text;
            EXPECT_TRUE(contains(text, fmt::format("\nvyx_diag_exit_status{} {}\n", label, static_cast<int>(result))));
        }
    }
    // A node path with a quote, a backslash, a newline and bytes that are not UTF-8.
    const std::string text = vyx_diag::prometheus_text(runs_with(vyx_diag::Result::Ok, "/tmp/a\"b\\c\nd\xe9")[1]);
    EXPECT_TRUE(contains(text, "vyx_diag_success{device=\"a\\\"b\\\\c\\nd\xef\xbf\xbd\"} 1\n")) << text;
    vyx_test_support::TempDir dir("prometheus-labels");
    vyx_test_support::write_text(dir / "vyx.prom", text);
    // A separate Prometheus text parser reads the written file back and must recover the original
    // characters, with U+FFFD in place of the bad byte. A Python assertion failure gives a nonzero
    // status, and its message goes to python.err.
    const ProgramRun python = vyx_test_support::run_program(
        "/usr/bin/python3",
        {"-c",
         "import sys\nfrom prometheus_client.parser import text_string_to_metric_families as parse\n"
         "labels = [s.labels.get('device') for f in parse(open(sys.argv[1], encoding='utf-8').read()) "
         "for s in f.samples if f.name == 'vyx_diag_success']\n"
         "assert labels == ['a\"b\\\\c\\nd\\ufffd'], labels\n",
         (dir / "vyx.prom").string()});
    EXPECT_EQ(python.status, 0) << python.err;
}

// Two throwers: one derived from std::exception, whose what() should appear, and a bare int, which
// has no message and must be reported generically.
void throw_runtime_error() { throw std::runtime_error("boom"); }
void throw_int() { throw 42; }

TEST(LastResortHandler, ReportsTheExceptionWithStatusTwo) {
    // Through a pointer, so that the compiler cannot see the throw: an
    // exception that reaches noexcept ends in std::terminate like one that
    // leaves main.
    for (const auto& [thrower, what] : {std::pair{&throw_runtime_error, "internal error: boom"},
                                        std::pair{&throw_int, "internal error: an unknown exception"}}) {
        // The volatile pointer keeps the callee unknown at the call site, so the throw really
        // crosses the noexcept lambda at run time. EXPECT_EXIT runs the block in a child process
        // and matches `what` against its standard error.
        void (*volatile call)() = thrower;
        EXPECT_EXIT(
            {
                vyx_support::install_last_resort_handler();
                [call]() noexcept { call(); }();
            },
            ::testing::ExitedWithCode(2), what);
    }
}

// `vyx-diag map` on saved reports made hostile from the saved outputs.
class HostileReport : public vyx_test_support::TempDirTest {
protected:
    // Writes under the fixture's temporary directory and returns the full path, ready to pass to
    // `map`.
    fs::path save(const std::string& text, std::string_view name = "report.json") {
        vyx_test_support::write_text(dir() / name, text);
        return dir() / name;
    }
    // Pretty-printed with indent 2, like a report saved by hand; the hostile edits are made on the
    // parsed document, not on the text.
    fs::path save(const json& document) { return save(document.dump(2)); }
};

// Gives a balanced array nesting `depth` levels deep, for example nested(2) == "[[]]". At 10^6
// levels it is valid JSON that only a depth limit stops.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(HostileReport, RefusedReportsAreInputErrors) {
    struct Case {
        std::string name;
        std::function<std::string()> text;
        std::string error;
    };
    // Returns a generator rather than text, so the golden file is read and edited only when its
    // case runs, and each case starts from an unedited copy.
    auto edited = [](std::string_view file, std::function<void(json&)> edit) {
        return [file, edit] {
            json document = golden(file);
            edit(document);
            return document.dump(2);
        };
    };
    // Splices the deep array in just after the first `"member":` key, followed by `,"x":`, so the
    // member's original value becomes the value of a new key "x". For `"configuration":"a"` the
    // text becomes `"configuration":[[…]],"x":"a"`, which is still well-formed JSON.
    auto deep_in = [](std::string_view member) {
        return [member] {
            std::string text = golden("three.json").dump();
            const std::string key = fmt::format("\"{}\":", member);
            text.insert(text.find(key) + key.size(), nested(1'000'000) + ",\"x\":");
            return text;
        };
    };
    const std::vector<Case> cases = {
        {"not JSON", [] { return std::string("{\"schema_version\": 2,"); }, "is not JSON"},
        {"tool nested 10^6 deep", [] {
             // "@" marks the spot: its three quoted characters are replaced by the nested text,
             // since a json value cannot be built 10^6 levels deep without the depth being reached
             // while building it.
             json document = golden("three.json");
             document["tool"] = "@";
             std::string text = document.dump();
             text.replace(text.find("\"@\""), 3, nested(1'000'000));
             return text;
         }, "nested deeper than 32 levels"},
        {"device section nested 10^6 deep", deep_in("configuration"), "nested deeper than 32 levels"},
        {"physical 4294967596", edited("one.json", [](json& d) { d["tiles"][0]["physical"] = 4294967596ull; }),
         "tiles[].physical is out of range"},
        {"physical 65836", edited("one.json", [](json& d) { d["tiles"][0]["physical"] = 65836; }),
         "is not on the floor plan"},
        {"logical 1472", edited("one.json", [](json& d) { d["tiles"][0]["logical"] = 1472; }), "is not on the floor plan"},
        {"row 23", edited("one.json", [](json& d) { d["tiles"][0]["row"] = 23; }), "is not on the floor plan"},
        {"column 64", edited("three.json", [](json& d) { d["devices"][0]["tiles"][3]["column"] = 64; }),
         "devices[0]: tiles[]: tile"},
        {"tiles twice", edited("one.json", [](json& d) {
             // The length is taken once before the loop, so each original tile is appended exactly
             // once and the list doubles; reading size() on each pass would chase the growing
             // array forever.
             for (std::size_t i = 0, n = d["tiles"].size(); i < n; ++i) {
                 d["tiles"].push_back(d["tiles"][i]);
             }
         }), "appears twice"},
        {"physical twice", edited("one.json", [](json& d) { d["tiles"][1]["physical"] = d["tiles"][0]["physical"]; }),
         "appears twice"},
        {"no devices", edited("three.json", [](json& d) { d["devices"] = json::array(); }), "0 devices, not 1 to 64"},
        {"memory tile twice", edited("memory.json", [](json& d) {
             d["checks"][1]["tiles"].push_back(d["checks"][1]["tiles"][0]);
         }), "checks[].tiles[]: tile 0 appears twice"},
        {"memory tile off the floor plan", edited("memory.json", [](json& d) { d["checks"][1]["tiles"][0]["row"] = 23; }),
         "is not on the floor plan"},
        {"9 records", edited("memory.json", [](json& d) {
             json& records = d["checks"][1]["tiles"][1]["records"];
             // The first record is copied until there are nine, one more than the limit of eight
             // the expected message names.
             while (records.size() < 9) {
                 records.push_back(records[0]);
             }
         }), "checks[].tiles[].records: 9 entries, at most 8"},
        {"bit 32", edited("memory.json", [](json& d) { d["checks"][1]["tiles"][1]["faults"][0]["bit"] = 32; }),
         "bit is not a bit of a word"},
        {"unknown fault class", edited("memory.json", [](json& d) {
             d["checks"][1]["tiles"][1]["faults"][0]["class"] = "stuck";
         }), "class is not a fault class"},
        {"unknown outcome", edited("memory.json", [](json& d) { d["checks"][1]["tiles"][1]["outcome"] = "bad"; }),
         "outcome is not one of clean, faulty, not run"},
        {"unknown check", edited("memory.json", [](json& d) { d["checks"][1]["name"] = "disk"; }),
         "checks[]: \"disk\" is not a check"},
        {"no boot record", edited("memory.json", [](json& d) { d["checks"].erase(0); }),
         "the boot check's record is missing"},
        {"range ends before it starts", edited("memory.json", [](json& d) {
             d["checks"][1]["tested"][0]["end"] = 0;
         }), "ends before it starts"},
        // Records that contradict themselves or each other.
        {"soak counts whose sum wraps 32 bits", edited("soak.json", [](json& d) {
             // The cycle limit is 2^32 − 1. The two counts of 2^31 sum to 2^32, which would wrap
             // to 0 in 32 bits. The message quotes 4294967296, so the reader has to add the counts
             // in a wider type for the comparison to hold.
             d["checks"][1]["cycles"] = 4294967295u;
             json& counts = d["checks"][1]["tiles"][0]["by_outcome"];
             counts["exception"] = 2147483648u;
             counts["unreadable"] = 2147483648u;
         }), "checks[].tiles[].by_outcome: soak tile 182 failed in 4294967296 cycles in all, more than the 4294967295"},
        {"two soak records on one physical tile", edited("soak.json", [](json& d) {
             json& tiles = d["checks"][1]["tiles"];
             // Copying physical, row and column together keeps the second tile consistent in
             // itself, so only the clash between the two tiles is left to be reported.
             for (const char* member : {"physical", "row", "column"}) {
                 tiles[1][member] = tiles[0][member];
             }
         }), "checks[].tiles[].physical: soak tiles 182 and 1020 are both physical tile 5"},
        {"physical, row and column disagree", edited("one.json", [](json& d) { d["tiles"][1]["row"] = 3; }),
         "tiles[].physical: tile 44 has physical 1408, but row 3 and column 0 are physical 192"},
        {"a soak tile's physical, row and column disagree", edited("soak.json", [](json& d) {
             d["checks"][1]["tiles"][1]["column"] = 61;
         }), "checks[].tiles[].physical: tile 1020 has physical 700, but row 10 and column 61 are physical 701"},
        {"all-zero soak counts", edited("soak.json", [](json& d) {
             // Sets every by_outcome count to zero in place; the key is unused, and the reference
             // binding lets the assignment reach the document.
             for (auto& [kind, count] : d["checks"][1]["tiles"][3]["by_outcome"].items()) {
                 count = 0;
             }
         }), "checks[].tiles[].by_outcome: soak tile 458 is listed as failing, but its counts are all 0"},
        {"a clean memory tile with failures", edited("memory.json", [](json& d) {
             d["checks"][1]["tiles"][1]["outcome"] = "clean";
         }), "checks[].tiles[].failures: memory tile 44 is clean with 3 failures"},
        {"a clean memory tile with records only", edited("memory.json", [](json& d) {
             json& tile = d["checks"][1]["tiles"][1];
             tile["outcome"] = "clean";
             tile["failures"] = 0;
         }), "checks[].tiles[].failures: memory tile 44 is clean with 0 failures, 3 records"},
        {"a memory tile missing from the boot list", edited("memory.json", [](json& d) { d["tiles"].erase(1); }),
         "checks[].tiles[]: memory tile 44 (physical 1408) is not one of the section's tiles"},
        {"a memory tile elsewhere than its boot tile", edited("memory.json", [](json& d) {
             json& tile = d["checks"][1]["tiles"][1];
             tile["physical"] = 1409;
             tile["column"] = 1;
         }), "checks[].tiles[]: memory tile 44 (physical 1409) is not one of the section's tiles"},
        {"65 devices", edited("three.json", [](json& d) {
             const json first = d["devices"][0];
             d["devices"] = json::array();
             for (int i = 0; i < 65; ++i) {
                 d["devices"].push_back(first);
                 d["devices"].back()["device"]["path"] = fmt::format("/dev/vyx{}", i);
             }
         }), "65 devices, not 1 to 64"},
    };
    // Every refused report must end with status 2, an empty standard output and no map file, which
    // shows the report is checked as a whole before anything is written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path report = save(c.text());
        const ProgramRun run = run_diag({"map", report.string(), "--map", (dir() / "board.svg").string()});
        EXPECT_EQ(run.status, 2) << run.ended << run.err;
        EXPECT_TRUE(contains(run.err, c.error)) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir() / "board.svg"));
    }
}

// Reports as large as `map` reads, and arrays of many objects, which the
// reader takes in time that grows with their size alone (a parse whose time
// grew with the square of an array's length would take hours): a valid
// report at the size limit, one with 2^19 phases, an array of 2^20 objects
// that is no report, and one byte beyond the limit.
TEST_F(HostileReport, ReportsAtTheSizeLimitAndLongArrays) {
    // Built to land just under the byte limit. The two assertions keep it within 1 MiB of that
    // limit, so the test really exercises a near-maximal report, and resize then pads it to
    // exactly max_report_bytes with trailing spaces, which JSON allows.
    std::string at_limit = vyx_diag_test::large_report_text(
        vyx_diag::max_devices, vyx_diag_test::faulty_tiles_for(vyx_diag::max_devices, vyx_diag::max_report_bytes));
    ASSERT_LE(at_limit.size(), vyx_diag::max_report_bytes);
    ASSERT_GT(at_limit.size(), vyx_diag::max_report_bytes - (std::size_t{1} << 20));
    at_limit.resize(vyx_diag::max_report_bytes, ' ');
    json long_phases = golden("one.json");
    // 2^19 phases of one small object each, to show that the time taken by a long array of objects
    // grows only with its length.
    while (long_phases["phases"].size() < (std::size_t{1} << 19)) {
        long_phases["phases"].push_back({{"name", "load"}, {"seconds", 0.5}});
    }
    struct Case {
        std::string name;
        // Pointers to the large texts keep the megabyte strings from being copied into each Case;
        // they point at locals that outlive the loop.
        const std::string* text;
        std::size_t padding;
        int status;
        std::string err;
    };
    const std::string phases_text = long_phases.dump();
    std::string objects = "[";
    // Builds "[{},{},…,{}" with 2^20 empty objects. The final comma is then replaced by the
    // closing bracket, giving valid JSON that is no report.
    for (std::size_t k = 0; k < (std::size_t{1} << 20); ++k) {
        objects += "{},";
    }
    objects.back() = ']';
    const std::vector<Case> cases = {
        {"a valid report at the limit", &at_limit, 0, 0, ""},
        {"2^19 phases", &phases_text, 0, 0, ""},
        {"2^20 objects, no report", &objects, 0, 2, "not a report of schema version"},
        {"one byte over the limit", &at_limit, 1, 2,
         fmt::format("larger than the limit of {} bytes", vyx_diag::max_report_bytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A padding of 1 adds one space to the text of exactly max_report_bytes, making the file
        // one byte over the limit while keeping the same valid JSON.
        const fs::path report = save(*c.text + std::string(c.padding, ' '));
        const ProgramRun run = run_diag({"map", report.string(), "--quiet"});
        EXPECT_EQ(run.status, c.status) << run.ended << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    }
}

// A tile's error full of what a terminal would act on, and what XML forbids.
json hostile_strings() {
    json document = golden("three.json");
    // The string has an embedded NUL, so it is built with an explicit length. sizeof raw − 1 drops
    // only the final terminator and keeps "\0tail". "31m" is a separate literal so that \x9b does
    // not absorb the hex digits after it.
    constexpr char raw[] = "\x1b]0;owned\a\x1b[2J\rover\b\xc2\x9b" "31m\xef\xbf\xbe\0tail";
    const std::string hostile(raw, sizeof raw - 1);
    for (json& device : document["devices"]) {
        for (json& tile : device["tiles"]) {
            // Only tiles whose state is not "ok" get the hostile error and exception, since those
            // are the tiles whose messages the map prints.
            if (tile["state"] != "ok") {
                tile["error"] = hostile;
                tile["exception"] = "TEXCPT\x1b[8m";
            }
        }
    }
    // The second device's path holds a colour escape and a newline. It is printed as a heading,
    // and it must not become a file name.
    document["devices"][1]["device"]["path"] = "/dev/\x1b[31mvyx\n1";
    return document;
}

TEST_F(HostileReport, StringsReachNoTerminalRawAndNoFileNames) {
    const fs::path report = save(hostile_strings());
    for (const std::string color : {"never", "always"}) {
        SCOPED_TRACE(color);
        const ProgramRun run = run_diag({"map", report.string(), "--color", color, "--map", (dir() / "board.svg").string()});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string out = run.out;
        // With colour forced on, the known floor-plan colour codes are stripped before checking.
        // Any escape sequence that remains came from the report's strings.
        if (color == "always") {
            // The colours of the floor plan are the only escape sequences.
            for (const std::string_view code : {"\x1b[38;5;36m", "\x1b[1;38;5;166m", "\x1b[1;38;5;74m", "\x1b[1;38;5;175m",
                                                "\x1b[2m", "\x1b[0m"}) {
                // Erases every occurrence, searching again from the start each time, until the
                // code no longer appears.
                for (std::size_t at; (at = out.find(code)) != std::string::npos;) {
                    out.erase(at, code.size());
                }
            }
        }
        EXPECT_FALSE(has_terminal_controls(out)) << out;
        EXPECT_TRUE(vyx_support::is_valid_utf8(out));
        // Controls, DEL, C1 and NUL are quoted, while U+FFFE, which is valid UTF-8, passes through
        // to the terminal unchanged. The SVG check below shows that the picture replaces it.
        EXPECT_TRUE(contains(out, "\\x1b]0;owned\\x07\\x1b[2J\\x0dover\\x08\\x9b31m\xef\xbf\xbe\\x00tail")) << out;
        EXPECT_TRUE(contains(out, "/dev/\\x1b[31mvyx\\x0a1:\n"));
        // Nothing is cut at the NUL: the floor plan and the later devices follow.
        EXPECT_EQ(count(out, "Legend:"), 1u);
        // The output must end with the third device's heading, which shows that nothing after the
        // NUL or the hostile path was dropped.
        EXPECT_TRUE(out.ends_with("\n\n/dev/vyx2:\n")) << out;
        EXPECT_TRUE(contains(out, "TEXCPT\\x1b[8m"));
    }
    // The maps are named by device number or place, never by the report's bytes.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // The device whose path holds control bytes gets a map named by its position, device1, while
    // the others are named by the last part of their path. The directory holds only these maps and
    // the report.
    EXPECT_EQ(names, (std::vector<std::string>{"board-device1.svg", "board-vyx0.svg", "board-vyx2.svg", "report.json"}));
    // Well-formed XML, U+FFFE and controls replaced.
    const ProgramRun xml = vyx_test_support::run_program(
        "/usr/bin/python3", {"-c", "import sys, xml.dom.minidom\nxml.dom.minidom.parse(sys.argv[1])",
                             (dir() / "board-device1.svg").string()});
    // Python's minidom parser must accept the SVG of the device with hostile strings; a parse
    // error makes the status nonzero.
    EXPECT_EQ(xml.status, 0) << xml.err;
    EXPECT_FALSE(contains(vyx_test_support::read_text(dir() / "board-device1.svg"), "\xef\xbf\xbe"));
}

TEST_F(HostileReport, DevicesSharingAMapFileAreAnError) {
    json document = golden("three.json");
    // /tmp/elsewhere/vyx0 and /dev/vyx0 end in the same name, and map names are derived from that
    // last part, so both would map to b-vyx0.svg. The run is refused before either picture is
    // written.
    document["devices"][2]["device"]["path"] = "/tmp/elsewhere/vyx0";
    const ProgramRun run = run_diag({"map", save(document).string(), "--quiet", "--map", (dir() / "b.svg").string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "devices /dev/vyx0 and /tmp/elsewhere/vyx0 would share the map file")) << run.err;
    EXPECT_FALSE(fs::exists(dir() / "b-vyx0.svg"));
}

// Where `vyx-diag map --map TARGET` writes, and what TARGET is afterwards.
TEST_F(HostileReport, OutputTargetsOfTheMap) {
    // The expected picture is the golden SVG for one.json, so every case that succeeds must write
    // exactly those bytes to its target.
    const fs::path report = save(golden("one.json"));
    const std::string svg = vyx_test_support::read_text(source_dir / "vyx-diag/tests/golden/one-vyx0.svg");
    struct Case {
        std::string name;
        // Runs the command with the target as $2 (the report is $1); prints what a check needs.
        std::string script;
        int status;
        std::string err;
        std::string out;
    };
    // Common prefix for the cases, quoted so that paths with spaces survive. The target path
    // follows --map in each script.
    const std::string map = "\"" + diag_program + "\" map \"$1\" --quiet --map";
    // The cases with status 0 print the written target with cat, so run.out must equal the golden
    // SVG. Cases that must leave a file untouched print "kept" or a listing, and keep the
    // program's status with `exit $s`.
    const std::vector<Case> cases = {
        {"a new file", map + " \"$2/new.svg\" && cat \"$2/new.svg\"", 0, "", svg},
        {"a regular file", "echo old > \"$2/old.svg\" && " + map + " \"$2/old.svg\" && cat \"$2/old.svg\"", 0, "", svg},
        {"a 240-character name", map + " \"$2/$(printf 'm%.0s' $(seq 236)).svg\" && cat \"$2\"/mmm*.svg", 0, "", svg},
        {"/dev/null stays a device", map + " /dev/null && test -c /dev/null && echo char", 0, "", "char\n"},
        {"a FIFO is written in place",
         "mkfifo \"$2/f\" && { cat \"$2/f\" > \"$2/read\" & } && " + map + " \"$2/f\" && wait && test -p \"$2/f\" && cat \"$2/read\"",
         0, "", svg},
        {"/dev/stdout", "\"" + diag_program + "\" map \"$1\" --quiet --map /dev/stdout | cat", 0, "", svg},
        {"a directory", "mkdir \"$2/d\" && " + map + " \"$2/d\"", 2, "not a regular file, character device or FIFO", ""},
        {"a socket",
         "(cd \"$2\" && /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"s\")') && " + map +
             " \"$2/s\"; status=$?; test -S \"$2/s\" && exit $status",
         2, "not a regular file, character device or FIFO", ""},
        {"/dev/stdout without --quiet: the picture alone", "\"" + diag_program + "\" map \"$1\" --map /dev/stdout | cat", 0,
         "", svg},
        // The report read is a name too: no picture replaces it, by any name.
        {"the report itself",
         "cp \"$1\" \"$2/r.json\" && \"" + diag_program +
             "\" map \"$2/r.json\" --quiet --map \"$2/r.json\"; s=$?; cmp \"$1\" \"$2/r.json\" && echo kept; exit $s",
         2,
         "Error: the report and --map name the same file", "kept\n"},
        {"a hard link of the report",
         "ln \"$1\" \"$2/r.svg\" && cp \"$1\" \"$2/copy\" && " + map +
             " \"$2/r.svg\"; s=$?; cmp \"$2/copy\" \"$1\" && echo kept; exit $s",
         2, "Error: the report and --map name the same file", "kept\n"},
        {"a device's picture named as the report",
         "cp \"" + (source_dir / "vyx-diag/tests/golden/three.json").string() + "\" \"$2/b-vyx0.svg\" && \"" +
             diag_program + "\" map \"$2/b-vyx0.svg\" --quiet --map \"$2/b.svg\"; s=$?; ls \"$2\"; exit $s",
         2, "Error: the report and --map for /dev/vyx0 name the same file", "b-vyx0.svg\n"},
        {"standard output full", "\"" + diag_program + "\" map \"$1\" > /dev/full", 2,
         "Error: cannot write the report to standard output: No space left on device", ""},
        {"the map on full standard output", map + " /dev/stdout > /dev/full", 2,
         "Error: cannot write report to standard output: No space left on device", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty work directory, so files from one case cannot satisfy
        // another case's check.
        const fs::path work = dir() / "work";
        fs::remove_all(work);
        fs::create_directories(work);
        const ProgramRun run = vyx_test_support::run_bash(c.script, {report.string(), work.string()});
        EXPECT_EQ(run.status, c.status) << run.ended << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

// Checks of a device model run whose reports go to hostile targets.
class HostileRun : public vyx_test_support::TempDirTest {
protected:
    void SetUp() override {
        // Each test gets a model configuration written into its temporary directory before it
        // runs.
        const auto image = vyx_test_support::configuration_image({{0x1000, 0x55}});
        vyx_test_support::write_text(config(), std::string(image.begin(), image.end()));
    }
    fs::path config() const { return dir() / "model.cfg"; }

    // The script's "$@" is the program, the configuration and the SDK directory, followed by the
    // case's arguments. An empty `config` selects the fixture's own file.
    ProgramRun run(const std::string& script, const std::vector<std::string>& arguments, fs::path config = {}) {
        vyx_test_support::ProgramOptions options;
        // The device is chosen by VYX_DEVICE=sim, and the fault and device-count variables are
        // paired with no value, which the cases that need them override in their scripts. The
        // kernel cache lives in the test directory.
        options.environment = {{"VYX_DEVICE", "sim"},
                               {"VYX_LOG", std::nullopt},
                               {"VYX_SIM_FAULTS", std::nullopt},
                               {"VYX_SIM_DEVICES", std::nullopt},
                               {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()}};
        options.working_directory = source_dir;
        options.timeout = std::chrono::seconds(120);
        std::vector<std::string> all = {diag_program, (config.empty() ? this->config() : config).string(),
                                        VYX_BINARY_DIR "/sdk"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return vyx_test_support::run_bash(script, all, options);
    }
};

TEST_F(HostileRun, OutputsThatCannotBeWrittenOrMustNotBeReplaced) {
    const std::string json_path = (dir() / "r.json").string();
    struct Case {
        std::string name;
        std::string script;  // "$@" is the program, CONFIG and SDK
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"device nodes as outputs", "\"$@\" && test -c /dev/null && test -c /dev/zero",
         {"--json", "/dev/null", "--prometheus", "/dev/zero", "-q"}, 0, ""},
        {"the same file twice", "\"$@\"", {"--json", json_path, "--prometheus", json_path}, 2,
         "--json and --prometheus name the same file"},
        {"the same file by two names", "\"$@\"", {"--json", json_path, "--map", (dir() / "." / "r.json").string()}, 2,
         "--json and --map name the same file"},
        {"human report on a full disk", "\"$@\" > /dev/full", {}, 2,
         "cannot write the report to standard output: No space left on device"},
        {"--json - on a full disk", "\"$@\" > /dev/full", {"--json", "-"}, 2,
         "cannot write report to standard output: No space left on device"},
        {"--prometheus - on a full disk", "\"$@\" > /dev/full", {"-q", "--prometheus", "-"}, 2,
         "cannot write report to standard output: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = this->run(c.script, c.arguments);
        EXPECT_EQ(run.status, c.status) << run.ended << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        // Each failure must be reported as an error of its own, never as the last-resort "internal
        // error" that an exception reaching the top would produce.
        EXPECT_FALSE(contains(run.err, "internal error")) << run.err;
    }
}

// On the model the tiles' memory is the host's: a run estimated to need
// more than the host has is refused before it starts, naming the figures,
// with the reason in its reports.
TEST_F(HostileRun, ARunBeyondTheHostsMemoryIsRefused) {
    const std::string json_path = (dir() / "r.json").string();
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"64 devices of every tile, memory-checked, on 24 GB",
         {"--devices", "0-63", "--checks", "memory", "--host-memory", "24G"}, 2,
         "64 devices of 1472 tiles (40.0 MB a device and 672 kB a tile), more than the 25.8 GB available "
         "(--host-memory)"},
        {"the memory check of 4 tiles on 1 MiB", {"--checks", "memory", "--tiles", "0-3", "--host-memory", "1M"}, 2,
         "1 device of 4 tiles"},
        {"4 tiles booted in 1 GiB", {"--tiles", "0-3", "--host-memory", "1G"}, 0, ""},
        {"not a size", {"--tiles", "0-3", "--host-memory", "lots"}, 2, "--host-memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(json_path);
        std::vector<std::string> arguments = c.arguments;
        // A JSON report is always asked for, so a refused run can be checked for its reason in the
        // report as well as on standard error.
        arguments.insert(arguments.end(), {"--json", json_path});
        const ProgramRun run = this->run("\"$@\"", arguments);
        EXPECT_EQ(run.status, c.status) << run.ended << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        // Usage errors, whose expected text starts with "--", are excluded. The others are
        // refusals on memory, which must give the estimate message and put the same text in the
        // JSON report's "error" member; value() gives null when that member is absent, failing
        // is_string.
        if (c.status == 2 && !c.err.starts_with("--")) {
            EXPECT_TRUE(contains(run.err, "Error: the device model would take about ")) << run.err;
            const json error = json::parse(vyx_test_support::read_text(json_path)).value("error", json());
            EXPECT_TRUE(error.is_string() && contains(error.get<std::string>(), c.err)) << error;
        }
    }
}

// Every name a run writes goes through one check before the run: one file
// named twice, a device's derived map name included, and standard output
// under any of its names, compared by the file it is. Usage errors that
// write nothing; one report alone on standard output is all it holds.
TEST_F(HostileRun, OutputNamesAreCheckedTogetherAndStandardOutputTakesOneReport) {
    const std::string work = dir().string();
    struct Case {
        std::string name;
        std::string script;  // "$@" is the program, CONFIG and SDK
        std::vector<std::string> arguments;
        int status;
        std::string err;
        std::string out;
    };
    // Then the names of the files the run left in the test directory.
    const std::string left = "; s=$?; cd \"" + work + "\" && ls -d board* m.prom m-* r.* 2>/dev/null; exit $s";
    const std::vector<Case> cases = {
        {"- and /dev/stdout", "\"$@\"" + left, {"--json", "-", "--prometheus", "/dev/stdout"}, 2,
         "Error: --json and --prometheus both name standard output (- and /dev/stdout)", ""},
        {"/dev/fd/1 and /proc/self/fd/1", "\"$@\"" + left, {"--json", "/dev/fd/1", "--map", "/proc/self/fd/1"}, 2,
         "--json and --map both name standard output", ""},
        {"- and the file standard output goes to", "\"$@\" > \"" + work + "/r.json\"" + left,
         {"--json", "-", "--prometheus", work + "/r.json"}, 2, "--json and --prometheus both name standard output",
         "r.json\n"},
        {"a hard link of another output", "touch \"" + work + "/r.json\" && ln \"" + work + "/r.json\" \"" + work +
             "/m.prom\" && \"$@\"" + left,
         {"--json", work + "/r.json", "--prometheus", work + "/m.prom"}, 2, "--json and --prometheus name the same file",
         "m.prom\nr.json\n"},
        {"a device's map named as the JSON", "VYX_SIM_DEVICES=2 \"$@\"" + left,
         {"--devices", "all", "--json", work + "/board-vyx0.svg", "--map", work + "/board.svg"}, 2,
         "Error: --json and --map for /dev/vyx0 name the same file", ""},
        {"a device's map named as the metrics", "VYX_SIM_DEVICES=2 \"$@\"" + left,
         {"--devices", "all", "--prometheus", work + "/m-vyx1.prom", "--map", work + "/m.prom"}, 2,
         "--prometheus and --map for /dev/vyx1 name the same file", ""},
        {"every device's map on standard output", "VYX_SIM_DEVICES=2 \"$@\"" + left,
         {"--devices", "all", "--map", "-"}, 2, "--map names standard output, which cannot take a picture of each device",
         ""},
        // One report on standard output, by any of its names: it alone, whole.
        {"the JSON on /dev/stdout", "set -o pipefail; \"$@\" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[\"result\"])'",
         {"--tiles", "0-3", "--json", "/dev/stdout"}, 0, "", "ok\n"},
        {"the metrics on /dev/fd/1, a file", "\"$@\" > \"" + work + "/r.txt\"; s=$?; head -c 7 \"" + work + "/r.txt\"; exit $s",
         {"--tiles", "0-3", "--prometheus", "/dev/fd/1"}, 0, "", "# HELP "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the directory between cases but keeps the model configuration and the kernel
        // cache, so every case starts with no output files from earlier ones.
        for (const auto& entry : fs::directory_iterator(dir())) {
            if (entry.path().filename() != "model.cfg" && entry.path().filename() != "kernel-cache") {
                fs::remove_all(entry.path());
            }
        }
        const ProgramRun run = this->run(c.script, c.arguments);
        EXPECT_EQ(run.status, c.status) << run.ended << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

// The reports of a run are written within --max-time, whatever the output
// does, and the metrics, written last, never claim a success when another
// report was lost. "$M" holds what the metrics say of the run.
TEST_F(HostileRun, ReportsAreWrittenWithinTheTimeLimitAndTheMetricsKnowWhatWasLost) {
    const std::string work = dir().string();
    const std::string fifo = work + "/f";
    const std::string metrics = work + "/m.prom";
    struct Case {
        std::string name;
        std::string script;  // "$@" is the program, CONFIG, SDK and the metrics file
        std::vector<std::string> arguments;
        int status;
        std::string err;
        std::string metrics;  // the success and exit status series
    };
    // No run may hang: a kill after a minute is a failure (status 137).
    const std::string bounded = "timeout -s KILL 60 \"$@\" --tiles 0-3 --max-time 5";
    // exec 3<> opens the FIFO read-write in the shell, so the program's open for writing succeeds.
    // Nothing ever reads from it, so its writes stop once the pipe is full.
    const std::string held_fifo = "mkfifo \"" + fifo + "\" && exec 3<>\"" + fifo + "\" && ";
    const std::vector<Case> cases = {
        {"a FIFO no process opens", "mkfifo \"" + fifo + "\" && " + bounded, {"--json", fifo}, 2,
         "Error: cannot write report " + fifo + ": no process opened it for reading within the time limit (--max-time)",
         "vyx_diag_success 0\nvyx_diag_exit_status 2\n"},
        // The run itself cut at the limit: the parent writes what it knows, at once.
        {"a soak stopped at the limit, its JSON a FIFO no process opens", "mkfifo \"" + fifo + "\" && " + bounded,
         {"--repeat", "100000", "--json", fifo}, 2,
         "Error: cannot write report " + fifo + ": no process opened it for reading within the time limit (--max-time)",
         "vyx_diag_success 0\nvyx_diag_exit_status 2\n"},
        {"a FIFO held open and never read", held_fifo + bounded, {"--map", fifo}, 2,
         "Error: cannot write report " + fifo + ": its reader took no more of it within the time limit (--max-time)",
         "vyx_diag_success 0\nvyx_diag_exit_status 2\n"},
        {"standard output a FIFO never read", held_fifo + bounded + " > \"" + fifo + "\"", {"--map", "-"}, 2,
         "Error: cannot write report to standard output: its reader took no more of it within the time limit",
         "vyx_diag_success 0\nvyx_diag_exit_status 2\n"},
        {"the JSON on a full device", bounded, {"--json", "/dev/full"}, 2,
         "Error: cannot write report /dev/full: No space left on device",
         "vyx_diag_success 0\nvyx_diag_exit_status 2\n"},
        {"the human report on a full device", bounded + " > /dev/full", {}, 2,
         "Error: cannot write the report to standard output: No space left on device",
         "vyx_diag_success 0\nvyx_diag_exit_status 2\n"},
        {"a failed device keeps its failure", "VYX_SIM_FAULTS=tile=0:exception=PBRK1 " + bounded, {"--json", "/dev/full"}, 2,
         "Error: cannot write report /dev/full: No space left on device",
         "vyx_diag_success 0\nvyx_diag_exit_status 1\n"},
        {"every report written", bounded, {"--json", work + "/r.json"}, 0, "",
         "vyx_diag_success 1\nvyx_diag_exit_status 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fifo);
        fs::remove(metrics);
        // The metrics file is named first in every case, so the program writes it in every case
        // and the check below always has something to read.
        std::vector<std::string> arguments = {"--prometheus", metrics};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramRun run = this->run(c.script, arguments);
        EXPECT_EQ(run.status, c.status) << run.ended << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        EXPECT_FALSE(contains(run.err, "internal error")) << run.err;
        std::string said;
        // A missing metrics file reads as empty text, so each family is then reported as
        // "missing", which no case expects.
        const std::string text = fs::exists(metrics) ? vyx_test_support::read_text(metrics) : "";
        for (const char* family : {"vyx_diag_success ", "vyx_diag_exit_status "}) {
            // The leading newline requires the family name to start a line, and the trailing space
            // in the name leaves out labelled series and longer names that share the prefix.
            const auto at = text.find(std::string("\n") + family);
            // Takes the line after the newline up to and including its own newline: the length is
            // the next '\n' position minus `at`. For "…\nvyx_diag_success 0\n" it yields
            // "vyx_diag_success 0\n".
            said += at == std::string::npos ? std::string(family) + "missing\n"
                                            : text.substr(at + 1, text.find('\n', at + 1) - at);
        }
        EXPECT_EQ(said, c.metrics) << text;
    }
}

TEST_F(HostileRun, PathsThatAreNotUtf8GoIntoTheReportLossily) {
    // The file name holds the lone byte 0xe9, which is not UTF-8. The model configuration is
    // copied to it, so the run reads a real file under that name.
    const fs::path config = dir() / "model\xe9.cfg";
    fs::copy_file(this->config(), config);
    const ProgramRun run = this->run("\"$@\"", {"--json", (dir() / "r.json").string()}, config);
    EXPECT_FALSE(contains(run.err, "internal error")) << run.err;
    EXPECT_EQ(run.status, 0) << run.ended << run.err;
    const json document = json::parse(vyx_test_support::read_text(dir() / "r.json"));
    // In the JSON report the invalid byte becomes U+FFFD, and the rest of the path is kept as it
    // was.
    EXPECT_EQ(document["configuration"], (dir() / "model\xef\xbf\xbd.cfg").string());
}

}  // namespace
