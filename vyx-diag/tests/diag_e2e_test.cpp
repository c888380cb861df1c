// vyx-diag end to end: the real program as a child process on the device
// model (VYX_DEVICE=sim), with the stand-in SDK and a kernel cache of the
// test's own; faults injected through VYX_SIM_FAULTS. The JSON and Prometheus
// files are checked by the Python parsers their readers use.
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "vyx_probe/probe.hpp"
#include "checks/memory/memory.hpp"
#include "checks/memory/record.hpp"
#include "vyx_diag/devices.hpp"
#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_exchange.hpp"
#include "vyx_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vyx_test_support::ProgramRun;

// Comes from the build's VYX_SOURCE_DIR definition. Runs start here by default, and the checker
// script, the runtime source and the example files are read from below it.
const fs::path source_dir = VYX_SOURCE_DIR;

// getline drops each newline, and a final newline adds no empty line, so "a\n\nb\n" gives "a", ""
// and "b". Blank lines inside the text stay as empty strings.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The human report's first block, the summary and the tile table; the stops
// and the floor plan follow it after a blank line.
std::string table_of(const std::string& out) {
    // Keeps the text up to and including the newline before the first blank line. A run that
    // prints only its summary has no blank line and comes back whole.
    const auto end = out.find("\n\n");
    return end == std::string::npos ? out : out.substr(0, end + 1);
}
// A report of several devices without what follows each device's table
// (stops and floor plan, after a blank line): headers, tables, overall line.
std::string tables_of_devices(const std::string& out) {
    // Walks line by line. A blank line starts a device's details, and a line not starting with a
    // space (a header such as /dev/vyx1: or the overall line) ends them; lines are kept only
    // outside details. For "/dev/vyx0:\n  summary\n\n  stop\n/dev/vyx1:\n" it keeps both headers
    // and the summary.
    std::string kept;
    bool details = false;
    std::size_t start = 0;
    while (start < out.size()) {
        // find gives npos for a last line without a newline; min turns that into the text's end,
        // so the line is still taken.
        const std::size_t end = std::min(out.find('\n', start), out.size());
        const std::string line = out.substr(start, end - start);
        if (line.empty()) {
            details = true;
        } else if (line[0] != ' ') {
            details = false;
        }
        if (!details) {
            kept += line + "\n";
        }
        start = end + 1;
    }
    return kept;
}
// The block that starts with `heading`, up to the next blank line.
std::string block_of(const std::string& out, const std::string& heading) {
    // An absent heading gives an empty string, so the contains checks made on the block fail
    // instead of matching text elsewhere in the output.
    const auto start = out.find(heading);
    if (start == std::string::npos) {
        return "";
    }
    const auto end = out.find("\n\n", start);
    // end + 1 - start takes the block's last newline but not the blank line. With no blank line
    // after the heading, the block runs to the end of the output.
    return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class VyxDiag : public vyx_test_support::TempDirTest {
protected:
    // Each test writes its own configuration image into its temporary directory; every run passes
    // that file as CONFIG.
    void SetUp() override {
        const auto image = vyx_test_support::configuration_image({{0x1000, 0x55}});
        vyx_test_support::write_text(config(), std::string(image.begin(), image.end()));
    }

    fs::path config() const { return dir() / "model.cfg"; }
    std::string sdk() const { return VYX_BINARY_DIR "/sdk"; }

    // The defaults give a run of vyx-diag on the model from the source directory, and each test
    // overrides a field or two. The map subcommand sets device to nullopt because it reads a saved
    // report.
    struct Run {
        std::vector<std::string> arguments;
        std::optional<std::string> faults = std::nullopt;
        fs::path cwd = source_dir;
        std::optional<std::string> device = "sim";
        std::string program = VYX_BINARY_DIR "/bin/vyx-diag";
        std::optional<std::string> sim_devices = std::nullopt;
        std::optional<std::string> seed = std::nullopt;
    };
    ProgramRun run(const Run& r) {
        vyx_test_support::ProgramOptions options;
        options.working_directory = r.cwd;
        // Every modelling variable follows the run's fields. The kernel cache sits inside the
        // test's own directory, so one test's builds do not reach another's.
        options.environment = {{"VYX_DEVICE", r.device},
                               {"VYX_LOG", std::nullopt},
                               {"VYX_SIM_FAULTS", r.faults},
                               {"VYX_SIM_DEVICES", r.sim_devices},
                               {"VYX_SIM_SEED", r.seed},
                               {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()}};
        // 120 s bounds each child run, including the soaks that are cut short by a signal or by
        // --max-time.
        options.timeout = std::chrono::seconds(120);
        return vyx_test_support::run_program(r.program, r.arguments, options);
    }
    // The default arguments with the reports written into the test directory.
    std::vector<std::string> with_reports(std::vector<std::string> extra = {}) {
        // CONFIG and SDK come first, then both report files in the test directory, then the
        // caller's extra options.
        std::vector<std::string> arguments = {config().string(), sdk(), "--json", json().string(), "--prometheus",
                                              prometheus().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    fs::path json() const { return dir() / "report.json"; }
    fs::path prometheus() const { return dir() / "vyx.prom"; }

    // The checker's output for one of its checks; the check must pass.
    std::string check(std::vector<std::string> arguments) {
        // The script path goes first, so the check name and its files follow as the script's own
        // arguments.
        arguments.insert(arguments.begin(), (source_dir / "vyx-diag/tests/check_reports.py").string());
        const ProgramRun python = vyx_test_support::run_program("/usr/bin/python3", arguments);
        // A failing check is recorded but its output is still returned, so the caller's comparison
        // shows what was printed.
        EXPECT_EQ(python.status, 0) << python.err;
        return python.out;
    }
    std::string check_json() {
        // The schema is read from the build directory. The checker prints one valid line with the
        // summary counts, plus a line per device and per extra check when the report has them.
        return check({"json", VYX_BINARY_DIR "/vyx-diag/report.schema.json", json().string()});
    }
    std::string check_prometheus() { return check({"prometheus", prometheus().string()}); }

    vyx_diag::Report report() {
        // A report that does not parse is recorded as a failure and an empty Report is returned,
        // so the asserts that follow fail on sizes rather than crashing.
        auto parsed = vyx_diag::report_from_json(nlohmann::json::parse(vyx_test_support::read_text(json())));
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
        return parsed.value_or(vyx_diag::Report{});
    }

    // A working directory whose static runtime has `body` as the stallmark routine.
    fs::path runtime_variant(std::string_view body) {
        std::string source = vyx_test_support::read_text(source_dir / "device" / "static_runtime.S");
        const std::string routine = "vyx_stack_static_stallmark:\n        trap 2\n";
        const auto at = source.find(routine);
        EXPECT_NE(at, std::string::npos);
        // Only the label and that one trap are replaced; the rest of the file is unchanged.
        source.replace(at, routine.size(), std::string("vyx_stack_static_stallmark:\n").append(body));
        const fs::path work = dir() / "work";
        vyx_test_support::write_text(work / "device" / "static_runtime.S", source);
        return work;
    }
};

// On the unchanged runtime every one of the 1472 tiles stops on the expected break. Standard
// output holds just the summary, standard error is empty and the exit status is 0.
TEST_F(VyxDiag, AllTilesOnThePatchedBreakPrintOnlyTheSummary) {
    const ProgramRun run = this->run({.arguments = with_reports()});
    EXPECT_EQ(run.out, "1472 tiles examined: 1472 ok, 0 exception, 0 running, 0 unreadable\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    EXPECT_EQ(check_json(), "valid result=ok examined=1472 ok=1472 exception=0 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    // The checker prints each sample as gauge name{labels} value, with the labels in alphabetical
    // order.
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tiles{state=ok} 1472\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{} 1\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_phase_seconds{phase=examine} ")) << metrics;
    // No per-tile gauge is written when every tile is ok; the next test shows one per tile once
    // they fail.
    EXPECT_FALSE(contains(metrics, "vyx_diag_tile_ok{")) << metrics;

    const vyx_diag::Report report = this->report();
    EXPECT_EQ(report.backend, "model");
    EXPECT_EQ(report.configuration, config().string());
    ASSERT_EQ(report.phases.size(), 4u);
    EXPECT_EQ(report.phases[2].name, "load");
    ASSERT_EQ(report.tiles.size(), 1472u);
    // Logical 46 sits at physical 1409, which is 22 × 64 + 1: row 22, column 1.
    EXPECT_EQ(report.tiles[46].physical, 1409);
    EXPECT_EQ(report.tiles[46].row, 22);
    EXPECT_EQ(report.tiles[46].column, 1);
    EXPECT_EQ(report.tiles[46].status, 0x20u);
}

// With trap 3 in place of trap 2, every tile stops on TEXCPT_PBRK1 and the exit status is 1. The
// human table shows 20 tiles and a count of the rest, while the JSON and the metrics keep all
// 1472.
TEST_F(VyxDiag, EveryTileOnAnotherExceptionIsCutShortForPeopleButWhole) {
    const fs::path work = runtime_variant("        trap 3\n");
    const ProgramRun run = this->run({.arguments = with_reports(), .cwd = work});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(table_of(run.out));
    // 23 lines: the summary, the header, 20 tile rows and the closing line, which counts the 1472
    // - 20 = 1452 tiles left out.
    ASSERT_EQ(lines.size(), 23u) << run.out;
    EXPECT_EQ(lines[0], "1472 tiles examined: 0 ok, 1472 exception, 0 running, 0 unreadable");
    EXPECT_EQ(lines[1], "logical physical row column  state      pc         status     exception");
    // Logical 0 is physical 0, row 0, column 0; pc is matched only as eight hex digits, since its
    // value depends on the build.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("      0        0   0      0  exception  0x[0-9a-f]{8} 0x00000030 TEXCPT_PBRK1")))
        << lines[2];
    // Logical 19 is physical 578, that is 9 × 64 + 2.
    EXPECT_TRUE(std::regex_match(lines[21], std::regex("     19      578   9      2  exception  .*"))) << lines[21];
    EXPECT_EQ(lines[22], "... and 1452 more tiles not on TEXCPT_PBRK0");

    EXPECT_EQ(check_json(), "valid result=failed examined=1472 ok=0 exception=1472 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{} 0\n")) << metrics;
    // Logical 1471 sits at physical 63, row 0, column 63. The labels appear in the checker's
    // alphabetical order.
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tile_ok{column=63,exception=TEXCPT_PBRK1,physical=63,row=0,state=exception,tile=1471} 0\n"));
    const auto lines_of_metrics = lines_of(metrics);
    // Exactly one tile_ok line per tile, 1472 in all.
    EXPECT_EQ(std::count_if(lines_of_metrics.begin(), lines_of_metrics.end(),
                            [](const std::string& line) { return line.starts_with("gauge vyx_diag_tile_ok{"); }),
              1472);
}

TEST_F(VyxDiag, TilesStillRunningAtTheDeadlineWithTheJsonOnStandardOutput) {
    // setzi r13, 0 followed by brz r13 back to itself loops forever, so no tile stops and the 0.2
    // s timeout leaves them running.
    const fs::path work = runtime_variant("        setzi r13, 0\n.Lspin:\n        brz r13, .Lspin\n");
    // --json - writes the JSON on standard output, so the whole output parses as one document. The
    // list 1471,0-1 is sorted to 0, 1, 1471, which puts 1471 at index 2.
    const ProgramRun run = this->run(
        {.arguments = {config().string(), sdk(), "--tiles", "1471,0-1", "--timeout", "0.2", "--json", "-"}, .cwd = work});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["summary"]["running"], 3);
    EXPECT_EQ(json["timeout_seconds"], 0.2);
    ASSERT_EQ(json["tiles"].size(), 3u);
    EXPECT_EQ(json["tiles"][2]["logical"], 1471);
    EXPECT_EQ(json["tiles"][2]["physical"], 63);
    EXPECT_EQ(json["tiles"][2]["state"], "running");
    // A still-running tile has its context state, its pc and TEXCPT_NONE read back all the same.
    EXPECT_EQ(json["tiles"][2]["context_state"], 1);
    EXPECT_EQ(json["tiles"][2]["exception"], "TEXCPT_NONE");
    EXPECT_TRUE(json["tiles"][2]["pc"].is_number());
}

TEST_F(VyxDiag, InjectedFaultsAreReportedWhereTheTilesSit) {
    // Physical 5 (row 0, column 5) is logical 182; 17 (0, 17) is 458; 300 (4, 44) is 1020.
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--timeout", "0.5"}),
         .faults = "tile=17:never-stops;tile=300:exception=PBRK1;tile=5:corrupt=0x4c010"});
    // Three faults on three physical tiles: one never stops, one stops on PBRK1, and one has the
    // word loaded at 0x4c010 corrupted, so it stops there on TEXCPT_INVALID_INSTR.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(table_of(run.out));
    // The summary, the header, and one row per failing tile in logical order: 182, 458, 1020.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "1472 tiles examined: 1469 ok, 2 exception, 1 running, 0 unreadable");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("    182        5   0      5  exception  0x0004c010 0x000000c0 TEXCPT_INVALID_INSTR")))
        << lines[2];
    // The never-stopping tile shows dashes for pc, status and exception, and the driver's error in
    // parentheses.
    EXPECT_EQ(lines[3], "    458       17   0     17  running    -          -          - (device timeout: stopping tile context)");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("   1020      300   4     44  exception  0x[0-9a-f]{8} 0x00000030 TEXCPT_PBRK1")))
        << lines[4];

    EXPECT_EQ(check_json(), "valid result=failed examined=1472 ok=1469 exception=2 running=1 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tile_ok{column=17,exception=,physical=17,row=0,state=running,tile=458} 0\n"))
        << metrics;
    const vyx_diag::Report report = this->report();
    EXPECT_EQ(report.tiles[1020].exception, "TEXCPT_PBRK1");
    // The tile given PBRK1 stopped at the same pc as tile 0, which stopped normally.
    EXPECT_EQ(report.tiles[1020].pc, report.tiles[0].pc) << "stopped where the trap is";

    // The flipped boot stub word is read back beside the package's and marked.
    ASSERT_TRUE(report.tiles[182].stop.has_value());
    const vyx_diag::StopSite& stub = *report.tiles[182].stop;
    EXPECT_EQ(stub.location(), "outside every known region");
    // Nine words: four before pc, pc itself at index 4 and four after. words[0] is therefore at
    // 0x4c000, pc - 16.
    ASSERT_EQ(stub.words.size(), 9u);
    EXPECT_EQ(stub.words[4].address, 0x4c010u);
    ASSERT_TRUE(stub.words[4].word && stub.words[4].expected);
    // The read word is the bitwise complement of what the package loaded at that address.
    EXPECT_EQ(*stub.words[4].word, ~*stub.words[4].expected);
    EXPECT_TRUE(stub.words[4].corrupted());
    // The package's word and the word read back are disassembled separately. The expected word
    // reads setzi r0, 0x4c018, while the next word, br r0, is intact.
    EXPECT_EQ(stub.words[4].expected_disassembly, "setzi r0, 0x4c018");
    EXPECT_FALSE(stub.words[5].corrupted());
    EXPECT_EQ(stub.words[5].disassembly, "br r0");
    EXPECT_FALSE(stub.words[0].expected.has_value()) << "the bootloader is not the package's";
    EXPECT_FALSE(report.tiles[458].stop.has_value()) << "no pc, nothing to place";
    // The heading counts only tiles with a stop, here the two exception tiles; the running tile
    // has none.
    const std::string stops = block_of(run.out, "Where the 2 tiles stopped:");
    EXPECT_TRUE(contains(stops, "tile 182 (physical 5, row 0, column 5): exception TEXCPT_INVALID_INSTR at pc 0x0004c010, "
                                "outside every known region: corrupted load\n"))
        << stops;
    // A stop line marks pc with >, then shows the address, the read word and its disassembly, the
    // package's word and its disassembly, and the corrupted-load mark.
    EXPECT_TRUE(std::regex_search(stops, std::regex("  > 0x0004c010  e6fb3fe7 .* package 1904c018  setzi r0, 0x4c018  <- corrupted load\n")))
        << stops;
    // Each stop says how to open its tile in the debugger.
    EXPECT_TRUE(contains(stops, "  debug it: vyx-debug CONFIG SDK --tile 182\n")) << stops;
    EXPECT_TRUE(contains(stops, "tile 1020 (physical 300, row 4, column 44): exception TEXCPT_PBRK1 at pc "))
        << stops;
    // The PBRK1 tile's pc is placed at offset 0 of vyx_stack_static_stallmark, the routine that
    // holds the trap, and that word disassembles as trap 2.
    EXPECT_TRUE(contains(stops, "vyx_stack_static_stallmark+0x0\n")) << stops;
    EXPECT_TRUE(std::regex_search(stops, std::regex("  > 0x[0-9a-f]{8}  50000002  trap 2\n"))) << stops;
}

TEST_F(VyxDiag, FloorPlanPlacesEveryTileTheTerminalTheRenderedPictureAndASavedReportAgree) {
    // Logical 44, 45, 46, 47 turn the serpentine: physical 1408, 1410, 1409, 1411, row 22, columns 0, 2, 1, 3.
    // Logical tiles above 1200 are not examined.
    const fs::path svg = dir() / "board.svg";
    // Three faults on row 22: physical 1408 on PBRK1, 1409 never stopping, and 1411 with a
    // corrupted word. --tiles 0-1200 leaves the rest unexamined, and --map writes the SVG.
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--timeout", "0.5", "--tiles", "0-1200", "--map", svg.string()}),
         .faults = "tile=1408:exception=PBRK1;tile=1409:never-stops;tile=1411:corrupt=0x4c010"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string map = block_of(run.out, "Floor plan");
    const auto rows = lines_of(map);
    // 27 lines: the heading, two lines of column numbers, 23 rows and the legend.
    ASSERT_EQ(rows.size(), 27u) << run.out;
    EXPECT_EQ(rows[0], "Floor plan (23 rows x 64 columns, physical tile = row x 64 + column):");
    // The column numbers take two lines, tens first and then units.
    EXPECT_EQ(rows[1], "        0         1         2         3         4         5         6");
    EXPECT_EQ(rows[2], "        0123456789012345678901234567890123456789012345678901234567890123");
    // Each row starts with eight characters: row, its number padded to two, and two spaces. Column
    // c is therefore at index 8 + c.
    EXPECT_EQ(rows[3 + 22].substr(0, 12), "row 22  XR.X");
    // 1201 tiles examined give 1198 ok, 2 exception and 1 running, and 1472 - 1201 = 271 are not
    // examined.
    EXPECT_EQ(rows[26], "Legend:  . ok (TEXCPT_PBRK0) 1198  X other exception 2  R still running 1  ? unreadable 0  "
                        "- not examined 271");
    // Every cell against the topology's own table.
    const auto topology = vyx_exchange::Topology::k7m0();
    const auto& table = topology.logical_to_physical();
    // Every cell starts as not examined, then each examined logical tile's physical place becomes
    // ok, then the three faulty cells are set. Physical 1410, column 2, stays ok.
    std::vector<std::string> expected(23, std::string(64, '-'));
    for (std::size_t logical = 0; logical <= 1200; ++logical) {
        expected[table[logical] / 64][table[logical] % 64] = '.';
    }
    expected[22][0] = expected[22][3] = 'X';
    expected[22][1] = 'R';
    for (std::size_t row = 0; row < 23; ++row) {
        EXPECT_EQ(rows[3 + row], fmt::format("row {:>2}  {}", row, expected[row])) << row;
    }

    // The picture, rendered: each tile's centre has its outcome's colour.
    struct Spot {
        std::uint16_t row, column;
        const char* colour;
    };
    // 1408 and 1411 share the other-exception colour, 1409 has the running colour, and 1410 and
    // physical 0 have the ok colour. Physical 63 (logical 1471, outside --tiles) has the
    // not-examined grey.
    const Spot spots[] = {{22, 0, "#d55e00"}, {22, 1, "#56b4e9"}, {22, 2, "#009e73"}, {22, 3, "#d55e00"},
                          {0, 63, "#e0e0e0"}, {0, 0, "#009e73"}};
    // The checker renders the SVG to a PNG and prints the colour found at each x,y it is given.
    std::vector<std::string> arguments = {"svg", svg.string(), (dir() / "board.png").string()};
    std::string expected_pixels;
    for (const Spot& spot : spots) {
        const auto [x, y] = vyx_diag::svg_tile_centre(spot.row, spot.column);
        arguments.push_back(fmt::format("{},{}", x, y));
        expected_pixels += fmt::format("{},{} {}\n", x, y, spot.colour);
    }
    EXPECT_EQ(check(arguments), expected_pixels);
    const std::string picture = vyx_test_support::read_text(svg);
    // A tile's title holds its logical and physical places, its state with pc and exception, and
    // the error. An unexamined cell names only its physical place.
    EXPECT_TRUE(contains(picture, "<title>logical tile 46, physical tile 1409 (row 22, column 1)\nrunning: pc -, no "
                                  "exception read\ndevice timeout: stopping tile context</title>"))
        << picture.substr(0, 2000);
    EXPECT_TRUE(contains(picture, "<title>physical tile 63 (row 0, column 63)\nnot examined</title>"));
    EXPECT_TRUE(contains(picture, ">not examined (271)</text>"));
    EXPECT_TRUE(contains(picture, "1201 tiles examined: 1198 ok, 2 exception, 1 running, 0 unreadable; result failed"));

    // The saved report draws the same, in the terminal and as a picture.
    const fs::path again = dir() / "again.svg";
    // map reads the saved JSON without a device. Its terminal output and its SVG must match the
    // live run's byte for byte.
    const ProgramRun redraw =
        this->run({.arguments = {"map", json().string(), "--map", again.string()}, .device = std::nullopt});
    EXPECT_EQ(redraw.status, 0) << redraw.err;
    EXPECT_EQ(redraw.err, "");
    EXPECT_EQ(redraw.out, run.out);
    EXPECT_EQ(vyx_test_support::read_text(again), picture);
    const ProgramRun colour = this->run({.arguments = {"map", json().string(), "--color=always"}, .device = std::nullopt});
    // --color=always colours each cell with 256-colour escape codes even though standard output is
    // not a terminal.
    EXPECT_TRUE(contains(colour.out, "row 22  \x1b[1;38;5;166mX\x1b[1;38;5;74mR\x1b[38;5;36m.\x1b[1;38;5;166mX\x1b[38;5;36m")) << colour.out;
    const ProgramRun broken = this->run({.arguments = {"map", config().string()}, .device = std::nullopt});
    EXPECT_EQ(broken.status, 2);
    // A file that is not JSON is an input error: exit status 2, with the path in the message.
    EXPECT_EQ(broken.err, fmt::format("Error: {} is not JSON\n", config().string()));
}

// The package the runs build, made in-process from the same inputs.
vyx_package::Application built_application(const fs::path& cache) {
    const fs::path before = fs::current_path();
    fs::current_path(source_dir);
    ::setenv("VYX_KERNEL_CACHE", cache.c_str(), 1);
    auto application = vyx_probe::build_application(VYX_BINARY_DIR "/sdk");
    fs::current_path(before);
    EXPECT_TRUE(application.has_value());
    return application ? std::move(*application) : vyx_package::Application{};
}

// A linear search by physical number; it returns nullptr when no tile of the report has that
// number.
const vyx_diag::TileReport* physical_tile(const vyx_diag::Report& report, std::uint16_t physical) {
    for (const vyx_diag::TileReport& tile : report.tiles) {
        if (tile.physical == physical) {
            return &tile;
        }
    }
    return nullptr;
}

TEST_F(VyxDiag, StopsInsideEveryRuntimeRoutineAreNamedFromTheDebugMaps) {
    const vyx_package::Application application = built_application(dir() / "kernel-cache");
    const vyx_package::DebugRegion* linked = nullptr;
    const vyx_package::DebugRegion* generated = nullptr;
    // Takes the first linked executable region, and the generated program region of physical tile
    // 150, which the stop of tile 150 uses below.
    for (const vyx_package::DebugRegion& region : application.debug_regions) {
        if (region.name == "linked executable" && linked == nullptr) {
            linked = &region;
        }
        if (region.name == "generated tile program" && region.physical_tile == 150) {
            generated = &region;
        }
    }
    ASSERT_TRUE(linked != nullptr && generated != nullptr);
    // Each routine's last word, on its own tile, with an exception of its own.
    struct Stop {
        std::uint16_t tile;
        std::uint32_t pc;
        std::string location;
        std::string exception;
    };
    std::vector<Stop> stops;
    const auto& symbols = application.debug_symbols;
    const char* exceptions[] = {"TEXCPT_INVALID_ADDR", "TEXCPT_MEMERR", "TEXCPT_PBRK1"};
    std::uint32_t stallmark = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // A symbol ends where the next one starts, and the last ends at the end of the linked
        // region; this needs the symbols sorted by address. With a symbol at A and the next at A +
        // 0x20, pc is A + 0x1c and the location reads name+0x1c.
        const std::uint32_t end = i + 1 < symbols.size() ? symbols[i + 1].address : linked->address + linked->size;
        if (symbols[i].name == "vyx_stack_static_stallmark") {
            stallmark = symbols[i].address;
        }
        if (end <= symbols[i].address) {
            continue;  // a second name of the same address
        }
        // One tile per routine, numbered from 100, with the three exceptions taken in turn by
        // index mod 3.
        const auto tile = static_cast<std::uint16_t>(100 + stops.size());
        stops.push_back({tile, end - 4, fmt::format("{}+{:#x}", symbols[i].name, end - 4 - symbols[i].address),
                         exceptions[stops.size() % 3]});
    }
    ASSERT_GE(stops.size(), 10u) << "every routine of the static runtime";
    // Two more stops: 4 bytes into tile 150's generated program, and 0x4c000, which lies outside
    // every region.
    stops.push_back({150, generated->address + 4, "generated tile program+0x4", "TEXCPT_INVALID_OP"});
    stops.push_back({151, 0x4c000, "outside every known region", "TEXCPT_IBRK"});
    std::string faults;
    for (const Stop& stop : stops) {
        faults += fmt::format("tile={}:stop-at={:#x};", stop.tile, stop.pc);
        // stop-at alone gives TEXCPT_IBRK, which tile 151 is expected to show; every other stop
        // has its exception named.
        if (stop.exception != "TEXCPT_IBRK") {
            faults += fmt::format("tile={}:exception={};", stop.tile, stop.exception);
        }
    }
    // And a stop whose cause is a corrupted word: the trap of stallmark turned into another one.
    ASSERT_NE(stallmark, 0u);
    // Tile 200's word at stallmark's address is corrupted so that its trap 2 reads as trap 3; the
    // tile then stops on TEXCPT_PBRK1, as asserted below.
    faults += fmt::format("tile=200:corrupt={:#x}/0", stallmark);

    const ProgramRun run = this->run({.arguments = with_reports({"--timeout", "0.5"}), .faults = faults});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    // Every stopped tile plus tile 200 counts as an exception, and all the rest are ok.
    EXPECT_EQ(check_json(), fmt::format("valid result=failed examined=1472 ok={} exception={} running=0 unreadable=0\n",
                                        1472 - stops.size() - 1, stops.size() + 1));
    const vyx_diag::Report report = this->report();
    for (const Stop& stop : stops) {
        const vyx_diag::TileReport* tile = physical_tile(report, stop.tile);
        ASSERT_TRUE(tile != nullptr && tile->stop.has_value()) << stop.location;
        EXPECT_EQ(tile->pc, stop.pc) << stop.location;
        EXPECT_EQ(tile->exception, stop.exception) << stop.location;
        EXPECT_EQ(tile->stop->location(), stop.location);
        // Each stop has nine words, with pc at index 4 read back and disassembled, and none of
        // them differs from the package.
        ASSERT_EQ(tile->stop->words.size(), 9u) << stop.location;
        const vyx_diag::StopWord& at_pc = tile->stop->words[4];
        EXPECT_EQ(at_pc.address, stop.pc);
        ASSERT_TRUE(at_pc.word.has_value()) << stop.location;
        EXPECT_FALSE(tile->stop->corrupted()) << stop.location;
        EXPECT_TRUE(at_pc.disassembly && !at_pc.disassembly->empty()) << stop.location;
        // 0x4c000 lies outside the package, so there is no expected word to compare with.
        if (stop.pc != 0x4c000) {
            EXPECT_EQ(at_pc.word, at_pc.expected) << stop.location;
        }
    }
    const vyx_diag::TileReport* corrupted = physical_tile(report, 200);
    ASSERT_TRUE(corrupted != nullptr && corrupted->stop.has_value());
    EXPECT_EQ(corrupted->exception, "TEXCPT_PBRK1");
    EXPECT_EQ(corrupted->stop->location(), "vyx_stack_static_stallmark+0x0");
    // The read word disassembles as trap 3 and the package's word as trap 2, and no other of the
    // nine words differs.
    const vyx_diag::StopWord& trap = corrupted->stop->words[4];
    EXPECT_TRUE(trap.corrupted());
    EXPECT_EQ(trap.disassembly, "trap 3");
    EXPECT_EQ(trap.expected_disassembly, "trap 2");
    EXPECT_EQ(std::count_if(corrupted->stop->words.begin(), corrupted->stop->words.end(),
                            [](const vyx_diag::StopWord& w) { return w.corrupted(); }),
              1);
    // People see the first three.
    EXPECT_TRUE(contains(run.out, fmt::format("Where the first 3 of {} tiles stopped:\n", stops.size() + 1))) << run.out;
}

TEST_F(VyxDiag, WithoutTheDisassemblerTheWordsStandAlone) {
    // The SDK directory links the real compiler and vyx, and adds a tam-objdump wrapper. The
    // wrapper exits 2 for disassemble and hands every other command to the real tool.
    const fs::path sdk = dir() / "old-sdk";
    fs::create_directories(sdk / "bin");
    fs::create_symlink(fs::path(this->sdk()) / "bin" / "tamc", sdk / "bin" / "tamc");
    fs::create_symlink(fs::path(this->sdk()) / "bin" / "vyx", sdk / "bin" / "vyx");
    vyx_test_support::write_text(sdk / "bin" / "tam-objdump",
                                 fmt::format("#!/bin/sh\n[ \"$1\" = disassemble ] && exit 2\nexec {}/bin/tam-objdump \"$@\"\n",
                                             this->sdk()));
    // owner_all makes the wrapper executable.
    fs::permissions(sdk / "bin" / "tam-objdump", fs::perms::owner_all);
    // The corrupt fault still gives a stop with every word read back, but neither column has
    // disassembly.
    const ProgramRun run = this->run({.arguments = {config().string(), sdk.string(), "--json", json().string()},
                                      .faults = "tile=5:corrupt=0x4c010"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const vyx_diag::Report report = this->report();
    ASSERT_TRUE(report.tiles[182].stop.has_value());
    for (const vyx_diag::StopWord& word : report.tiles[182].stop->words) {
        EXPECT_TRUE(word.word.has_value());
        EXPECT_FALSE(word.disassembly.has_value());
        EXPECT_FALSE(word.expected_disassembly.has_value());
    }
    // The stop line keeps the address, the word, the package's word and the corrupted mark, with
    // no instruction text.
    EXPECT_TRUE(contains(run.out, "  > 0x0004c010  e6fb3fe7  package 1904c018  <- corrupted load\n")) << run.out;
}

TEST_F(VyxDiag, ProgressShowsOnATerminalOnlyAndNeverForStallmark) {
    // script(1) gives the program a terminal; its own standard output is what the terminal saw.
    auto on_terminal = [&](const std::string& command) {
        vyx_test_support::ProgramOptions options;
        options.working_directory = source_dir;
        options.environment = {{"VYX_DEVICE", "sim"}, {"VYX_LOG", std::nullopt}, {"VYX_SIM_FAULTS", std::nullopt},
                               {"VYX_KERNEL_CACHE", (dir() / "kernel-cache").string()}};
        options.timeout = std::chrono::seconds(120);
        const ProgramRun run = vyx_test_support::run_program("/usr/bin/script", {"-qec", command, "/dev/null"}, options);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        return run.out;
    };
    const std::string diag = fmt::format("{}/bin/vyx-diag {} {} --tiles 0-63", VYX_BINARY_DIR, config().string(), sdk());
    // The report goes to /dev/null, so shown holds only the progress lines, each starting with a
    // carriage return and an erase-line escape.
    const std::string shown = on_terminal(diag + " > /dev/null");
    for (const char* step : {"\r\x1b[Kvyx-diag: building the package", "\r\x1b[Kvyx-diag: loading: batch 1 of 23",
                             "\r\x1b[Kvyx-diag: loading: batch 23 of 23",
                             "\r\x1b[Kvyx-diag: watching tiles: 64 of 64 stopped"}) {
        EXPECT_TRUE(contains(shown, step)) << step << " in " << shown;
    }
    // The last progress line is erased when the run ends.
    EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << "the line is taken away at the end";
    // --quiet prints no progress at all on the terminal.
    EXPECT_EQ(on_terminal(diag + " --quiet"), "");
    const std::string stallmark =
        on_terminal(fmt::format("{}/bin/stallmark {} {}", VYX_BINARY_DIR, config().string(), sdk()));
    // The terminal turns stallmark's newline into \r\n.
    EXPECT_TRUE(std::regex_match(stallmark, std::regex("tile=0 pc=0x[0-9a-f]{8} status=0x00000020 exception=TEXCPT_PBRK0\r\n")))
        << stallmark;
}

TEST_F(VyxDiag, FailedLoadIsADeviceFailure) {
    // autoloader-stuck makes the load fail. The run exits 1 as a device failure, puts the driver's
    // error on standard error, and writes a JSON report with no tiles and its error set.
    const ProgramRun run = this->run({.arguments = with_reports(), .faults = "autoloader-stuck"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "no tiles examined: the load failed\n");
    EXPECT_TRUE(run.err.starts_with("Error: driver error: ")) << run.err;
    EXPECT_TRUE(contains(run.err, "hardware autoloader")) << run.err;
    EXPECT_EQ(check_json(), "valid result=failed examined=0 ok=0 exception=0 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_exit_status{} 1\n")) << metrics;
    // Only the phases that finished appear in the metrics.
    EXPECT_FALSE(contains(metrics, "phase=load")) << "the load did not finish";
    EXPECT_TRUE(this->report().error.has_value());
}

TEST_F(VyxDiag, StallmarkSeesAFaultOfTileZeroAsTheHardwareWouldShowIt) {
    struct Case {
        const char* faults;
        const char* out;
        const char* err;
        int status;
    };
    // Tile 0 on the wrong break prints its line and fails, and tile 0 never stopping times out
    // with no line. Faults on other tiles leave tile 0's result untouched.
    const Case cases[] = {
        {"tile=0:exception=TEXCPT_PBRK1", "tile=0 pc=0x[0-9a-f]{8} status=0x00000030 exception=TEXCPT_PBRK1\n",
         "Error: not TEXCPT_PBRK0\n", 1},
        {"tile=0:never-stops", "", "Error: memory-resident trap timed out\n", 1},
        {"tile=1:never-stops;tile=2:exception=PBRK1", "tile=0 pc=0x[0-9a-f]{8} status=0x00000020 exception=TEXCPT_PBRK0\n", "", 0},
    };
    for (const Case& c : cases) {
        const ProgramRun run =
            this->run({.arguments = {config().string(), sdk()}, .faults = c.faults, .program = VYX_BINARY_DIR "/bin/stallmark"});
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << c.faults << ": " << run.out;
        EXPECT_EQ(run.err, c.err) << c.faults;
        EXPECT_EQ(run.status, c.status) << c.faults;
    }
}

TEST_F(VyxDiag, TimeLimitKillsTheSdkProgramsAndNamesThePhase) {
    // An SDK whose compiler hangs and leaves its process id behind.
    const fs::path hung = dir() / "hung-sdk";
    // The script writes its shell's pid and then execs sleep, so the pid in tamc.pid is the
    // sleeping process itself.
    vyx_test_support::write_text(hung / "bin" / "tamc", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/tamc.pid\"\nexec sleep 60\n");
    fs::permissions(hung / "bin" / "tamc", fs::perms::owner_all);
    // tam-objdump comes from the real SDK.
    fs::create_symlink(fs::path(sdk()) / "bin" / "tam-objdump", hung / "bin" / "tam-objdump");
    const ProgramRun run = this->run(
        {.arguments = {config().string(), hung.string(), "--max-time", "1", "--prometheus", prometheus().string()}});
    // --max-time 1 ends the run in the build phase, with exit status 2 and nothing on standard
    // output.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: time limit of 1 s reached in phase \"build\", which did not finish\n");
    // The run ends well before the 60 s sleep, so it did not wait for the compiler.
    EXPECT_LT(run.elapsed, std::chrono::seconds(30));
    const std::string pid = vyx_test_support::read_text(hung / "bin" / "tamc.pid");
    ASSERT_FALSE(pid.empty());
    // The sleeping compiler must have been killed, not left behind.
    EXPECT_TRUE(vyx_test_support::process_ended(std::stoi(pid))) << "the hung compiler is still alive";
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_exit_status{} 2\n")) << metrics;
    // The Prometheus file is still written, with zero tiles.
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tiles{state=ok} 0\n")) << metrics;
}

TEST_F(VyxDiag, UsageEnvironmentAndInputErrorsExitTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> device;
        std::string err_start;
    };
    const std::string cfg = config().string();
    // Each case must exit 2 with nothing on standard output. Only the start of standard error is
    // compared, since some messages continue.
    const Case cases[] = {
        {"no arguments", {}, "sim", "Error: CONFIG is required\n"},
        {"one argument", {cfg}, "sim", "Error: SDK is required\n"},
        {"unknown option", {cfg, sdk(), "--fast"}, "sim", "Error: The following argument was not expected: --fast\n"},
        {"bad tile list", {cfg, sdk(), "--tiles", "3-1472"}, "sim",
         "Error: --tiles: invalid tile list \"3-1472\": \"3-1472\" is beyond the last logical tile, 1471\n"},
        {"negative timeout", {cfg, sdk(), "--timeout", "-1"}, "sim", "Error: --timeout: Value -1 not in range"},
        {"unknown check", {cfg, sdk(), "--checks", "boot,disk"}, "sim",
         "Error: --checks: unknown check \"disk\" (the checks are boot, memory and link)\n"},
        {"empty check", {cfg, sdk(), "--checks", "memory,"}, "sim", "Error: --checks: unknown check \"\" "},
        {"missing configuration", {(dir() / "missing.cfg").string(), sdk()}, "sim",
         "Error: No such file or directory (os error 2)\n"},
        {"unknown device", {cfg, sdk()}, "sim2", "Error: unknown VYX_DEVICE value \"sim2\": expected \"sim\" or unset\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = this->run({.arguments = c.arguments, .device = c.device});
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_TRUE(run.err.starts_with(c.err_start)) << c.name << ": " << run.err;
    }
    // The first entry is valid. The second entry's exception name is rejected, and the message
    // quotes that entry whole.
    const ProgramRun bad_faults =
        this->run({.arguments = {cfg, sdk()}, .faults = "tile=5:corrupt=0x4c030;tile=9:exception=PBRK7"});
    EXPECT_EQ(bad_faults.status, 2);
    EXPECT_EQ(bad_faults.out, "");
    EXPECT_EQ(bad_faults.err,
              "Error: invalid VYX_SIM_FAULTS entry \"tile=9:exception=PBRK7\": \"PBRK7\" is not a tile exception name\n");
    for (const char* flag : {"--help", "--version"}) {
        const ProgramRun run = this->run({.arguments = {flag}});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "") << flag;
    }
    const std::string help = this->run({.arguments = {"--help"}}).out;
    EXPECT_TRUE(contains(help, "  2  the check could not run")) << help;
    // \s+ lets the help text wrap between the two defaults.
    EXPECT_TRUE(std::regex_search(help, std::regex("default 2 for the boot check,\\s+10 with the memory check"))) << help;
}

TEST_F(VyxDiag, FleetExamplesParseAndKeepTheTimeLimitBelowTheirTimeouts) {
    const fs::path examples = source_dir / "docs/examples";
    // The service unit comes from the build directory and the timer from the source tree. The
    // checker prints each parsed key as file [section] key=value.
    const std::string units =
        check({"unit", (fs::path(VYX_BINARY_DIR) / "docs/examples/vyx-diag.service").string(),
               (examples / "vyx-diag.timer").string()});
    // --max-time 240 stays below TimeoutStartSec=300, checked on the next line.
    EXPECT_TRUE(contains(units, "vyx-diag.service [Service] ExecStart=/opt/vyx/bin/vyx-diag --quiet --max-time 240 "))
        << units;
    EXPECT_TRUE(contains(units, "vyx-diag.service [Service] TimeoutStartSec=300\n")) << units;
    EXPECT_TRUE(contains(units, "vyx-diag.timer [Install] WantedBy=timers.target\n")) << units;
    EXPECT_EQ(check({"npd", (examples / "vyx-diag-plugin-monitor.json").string()}),
              "rule permanent VyxTilesFailed /opt/vyx/bin/vyx-diag-npd\n");
    // sh -n only parses the script, so its syntax is checked without running it.
    const ProgramRun shell = vyx_test_support::run_program("/bin/sh", {"-n", (examples / "vyx-diag-npd").string()});
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_TRUE(contains(vyx_test_support::read_text(examples / "vyx-diag-npd"), "--max-time 240"));
}


// Works like report(), but reads a report of several devices.
vyx_diag::RunReport devices_report(const fs::path& path) {
    auto parsed = vyx_diag::run_from_json(nlohmann::json::parse(vyx_test_support::read_text(path)));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    return parsed.value_or(vyx_diag::RunReport{});
}

TEST_F(VyxDiag, EveryModelledDeviceIsCheckedWithItsOwnFaults) {
    // Three modelled devices, each fault prefixed with its device's name; --map writes one picture
    // per device.
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--devices", "all", "--timeout", "0.5", "--map", (dir() / "board.svg").string()}),
         .faults = "vyx1:tile=17:never-stops;vyx2:tile=300:exception=PBRK1;vyx2:tile=5:corrupt=0x4c010",
         .sim_devices = "3"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(tables_of_devices(run.out));
    // 12 lines. vyx0 has its header and summary; vyx1 its header, summary, table header and one
    // row; vyx2 its header, summary, table header and two rows. The overall line comes last.
    ASSERT_EQ(lines.size(), 12u) << run.out;
    EXPECT_EQ(lines[0], "/dev/vyx0:");
    EXPECT_EQ(lines[1], "  1472 tiles examined: 1472 ok, 0 exception, 0 running, 0 unreadable");
    EXPECT_EQ(lines[2], "/dev/vyx1:");
    EXPECT_EQ(lines[3], "  1472 tiles examined: 1471 ok, 0 exception, 1 running, 0 unreadable");
    EXPECT_EQ(lines[5], "      458       17   0     17  running    -          -          - (device timeout: stopping tile context)");
    EXPECT_EQ(lines[6], "/dev/vyx2:");
    EXPECT_EQ(lines[7], "  1472 tiles examined: 1470 ok, 2 exception, 0 running, 0 unreadable");
    EXPECT_TRUE(std::regex_match(lines[9], std::regex("      182        5   0      5  exception  0x0004c010 0x000000c0 TEXCPT_INVALID_INSTR")))
        << lines[9];
    EXPECT_TRUE(std::regex_match(lines[10], std::regex("     1020      300   4     44  exception  0x[0-9a-f]{8} 0x00000030 TEXCPT_PBRK1")))
        << lines[10];
    EXPECT_EQ(lines[11], "3 devices checked: 1 ok, 2 failed, 0 could not be checked");

    EXPECT_EQ(check_json(),
              "valid result=failed devices=3 ok=1 failed=2 error=0\n"
              "/dev/vyx0 result=ok examined=1472 ok=1472 exception=0 running=0 unreadable=0\n"
              "/dev/vyx1 result=failed examined=1472 ok=1471 exception=0 running=1 unreadable=0\n"
              "/dev/vyx2 result=failed examined=1472 ok=1470 exception=2 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{device=vyx0} 1\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{device=vyx2} 0\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tiles{device=vyx2,state=exception} 2\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_tile_ok{column=17,device=vyx1,exception=,physical=17,row=0,state=running,tile=458} 0\n"))
        << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_phase_seconds{device=vyx1,phase=examine} ")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_run_exit_status{} 1\n")) << metrics;

    const vyx_diag::RunReport report = devices_report(json());
    EXPECT_EQ(report.result, vyx_diag::Result::Failed);
    ASSERT_EQ(report.devices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(report.devices[i].device_path, fmt::format("/dev/vyx{}", i));
        EXPECT_EQ(report.devices[i].backend, "model");
        ASSERT_EQ(report.devices[i].phases.size(), 4u) << i;
        // Every device reports the same build time, since one build is made for all of them.
        EXPECT_EQ(report.devices[i].phases[0].seconds, report.devices[0].phases[0].seconds) << "one build serves all";
        ASSERT_EQ(report.devices[i].tiles.size(), 1472u) << i;
    }
    EXPECT_EQ(report.devices[1].tiles[458].state, vyx_diag::TileState::Running);
    EXPECT_EQ(report.devices[2].tiles[458].state, vyx_diag::TileState::Ok);
    EXPECT_EQ(report.devices[2].tiles[1020].exception, "TEXCPT_PBRK1");
    // Faults stay on their own device: tile 1020 is ok on vyx1.
    EXPECT_EQ(report.devices[1].tiles[1020].exception, "TEXCPT_PBRK0");

    // A picture per device, named after it; the saved report draws every device again.
    const ProgramRun redraw = this->run(
        {.arguments = {"map", json().string(), "--map", (dir() / "again.svg").string()}, .device = std::nullopt});
    // board.svg becomes board-vyx0.svg and so on, one file per device, and the redraw names its
    // files the same way.
    EXPECT_EQ(redraw.status, 0) << redraw.err;
    for (const char* device : {"vyx0", "vyx1", "vyx2"}) {
        const std::string picture = vyx_test_support::read_text(dir() / fmt::format("board-{}.svg", device));
        EXPECT_TRUE(contains(picture, "<svg")) << device;
        EXPECT_EQ(vyx_test_support::read_text(dir() / fmt::format("again-{}.svg", device)), picture) << device;
        EXPECT_TRUE(contains(redraw.out, fmt::format("/dev/{}:\n", device))) << redraw.out;
    }
    EXPECT_TRUE(contains(vyx_test_support::read_text(dir() / "board-vyx2.svg"), "TEXCPT_PBRK1"));
    EXPECT_TRUE(contains(redraw.out, "tile 1020 (physical 300, row 4, column 44): exception TEXCPT_PBRK1")) << redraw.out;
}

TEST_F(VyxDiag, ADeviceThatFailsLeavesTheOthersBe) {
    // Device 1's load fails; device 5 is not there.
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--devices", "0-1,5"}), .faults = "vyx1:autoloader-stuck", .sim_devices = "3"});
    // vyx5 cannot be opened and counts as could-not-be-checked, yet with one device failed the run
    // exits 1, not 2.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out,
              "/dev/vyx0:\n"
              "  1472 tiles examined: 1472 ok, 0 exception, 0 running, 0 unreadable\n"
              "/dev/vyx1:\n"
              "  no tiles examined: the load failed\n"
              "/dev/vyx5:\n"
              "  no tiles examined: the check could not run\n"
              "3 devices checked: 1 ok, 1 failed, 1 could not be checked\n");
    EXPECT_TRUE(contains(run.err, "Error: /dev/vyx1: driver error: device timeout: hardware autoloader")) << run.err;
    EXPECT_TRUE(contains(run.err, "Error: /dev/vyx5: driver error: ")) << run.err;
    EXPECT_TRUE(contains(run.err, "open VYX device")) << run.err;
    EXPECT_EQ(check_json(),
              "valid result=failed devices=3 ok=1 failed=1 error=1\n"
              "/dev/vyx0 result=ok examined=1472 ok=1472 exception=0 running=0 unreadable=0\n"
              "/dev/vyx1 result=failed examined=0 ok=0 exception=0 running=0 unreadable=0\n"
              "/dev/vyx5 result=error examined=0 ok=0 exception=0 running=0 unreadable=0\n");
    const std::string metrics = check_prometheus();
    // vyx5's own exit status is 2.
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_exit_status{device=vyx5} 2\n")) << metrics;
    EXPECT_FALSE(contains(metrics, "device=vyx1,phase=load")) << "the load did not finish";

    // Every device passing: exit status 0, the JSON on standard output.
    const ProgramRun passing =
        this->run({.arguments = {config().string(), sdk(), "--devices", "1,0", "--json", "-"}, .sim_devices = "2"});
    EXPECT_EQ(passing.status, 0) << passing.err;
    const auto json = nlohmann::json::parse(passing.out);
    EXPECT_EQ(json["schema_version"], 2);
    EXPECT_EQ(json["result"], "ok");
    // --devices 1,0 keeps its order, so the first device in the JSON is /dev/vyx1; with no further
    // checks the schema version is 2.
    EXPECT_EQ(json["devices"][0]["device"]["path"], "/dev/vyx1");
    EXPECT_EQ(json["devices"][1]["summary"]["ok"], 1472);
}

TEST_F(VyxDiag, ErrorsOfTheWholeRunOverSeveralDevicesExitTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> sim_devices;
        std::optional<std::string> faults;
        std::string err;
    };
    const std::string cfg = config().string();
    // Errors of the whole run exit 2 with an exact standard error. Only the bad device list adds
    // the line pointing to --help.
    const Case cases[] = {
        {"bad device list", {cfg, sdk(), "--devices", "0,x"}, "2", std::nullopt,
         "Error: --devices: invalid device list \"0,x\": \"x\" is not a device number, a range FIRST-LAST or a node path\n"
         "Run with --help for more information.\n"},
        {"bad device count", {cfg, sdk(), "--devices", "all"}, "0", std::nullopt,
         "Error: invalid VYX_SIM_DEVICES value \"0\": expected a device count from 1 to 64\n"},
        {"fault of a missing device", {cfg, sdk(), "--devices", "all"}, "2", "vyx2:tdi-busy",
         "Error: invalid VYX_SIM_FAULTS entry \"vyx2:tdi-busy\": device vyx2 is not modelled: the model has 2 devices "
         "(VYX_SIM_DEVICES)\n"},
        {"missing configuration", {(dir() / "missing.cfg").string(), sdk(), "--devices", "all"}, "2", std::nullopt,
         "Error: No such file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = this->run({.arguments = c.arguments, .faults = c.faults, .sim_devices = c.sim_devices});
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }

    // The time limit ends the compiler the one build started, for every device.
    const fs::path hung = dir() / "hung-sdk";
    vyx_test_support::write_text(hung / "bin" / "tamc", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/tamc.pid\"\nexec sleep 60\n");
    fs::permissions(hung / "bin" / "tamc", fs::perms::owner_all);
    fs::create_symlink(fs::path(sdk()) / "bin" / "tam-objdump", hung / "bin" / "tam-objdump");
    // One build serves both devices. The time limit in build therefore leaves every device with
    // result error and build as its unfinished phase.
    const ProgramRun run = this->run({.arguments = {config().string(), hung.string(), "--devices", "all", "--max-time", "1",
                                                    "--json", json().string()},
                                      .sim_devices = "2"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "Error: time limit of 1 s reached in phase \"build\", which did not finish\n");
    const std::string pid = vyx_test_support::read_text(hung / "bin" / "tamc.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(vyx_test_support::process_ended(std::stoi(pid))) << "the hung compiler is still alive";
    EXPECT_EQ(check_json(),
              "valid result=error devices=2 ok=0 failed=0 error=2\n"
              "/dev/vyx0 result=error examined=0 ok=0 exception=0 running=0 unreadable=0\n"
              "/dev/vyx1 result=error examined=0 ok=0 exception=0 running=0 unreadable=0\n");
    EXPECT_EQ(devices_report(json()).devices[1].unfinished_phase, "build");
}

// ---- The memory check ------------------------------------------------------

// The physical tile of a logical one.
std::uint16_t physical_of(std::uint16_t logical) {
    // Calls place_tiles with the one tile; front() is its place.
    return vyx_diag::place_tiles(vyx_exchange::Topology::k7m0(), {logical}).front().physical;
}

// A word in the middle of tile memory, which the check tests on every tile.
constexpr std::uint32_t tested_word = 0x90000;

TEST_F(VyxDiag, MemoryFaultsOfEveryClassAreNamedToTheBitAndPlaced) {
    struct Case {
        std::uint16_t logical;
        std::string fault;  // after "tile=N:"
        std::string row;    // its line in the table of faults from the address on, a pattern
    };
    const std::string word = "0x[0-9a-f]{8}";
    const std::uint32_t a = tested_word;
    // Fault forms: stuck=address/bit/value, no-fall=address/bit, couple and alias with two
    // addresses; couple reports its second address, alias its first. Stuck bit 3 at 1 reads
    // 0x00000008 where 0 was expected. Stuck bit 17 at 0 reads 0xffffffff with 0x20000 cleared,
    // 0xfffdffff.
    const std::vector<Case> cases = {
        {0, fmt::format("stuck={:#x}/3/1", a), "0x00090000   3 0x00000000 0x00000008 stuck-at-1"},
        {1, fmt::format("no-fall={:#x}/30", a + 0x88), "0x00090088  30 " + word + " " + word + " transition"},
        {2, fmt::format("couple={:#x}/{:#x}/5", a + 0x100, a + 0x208), "0x00090208   5 " + word + " " + word + " coupling"},
        {3, fmt::format("alias={:#x}/{:#x}", a + 0x404, a + 0x2404), "0x00090404   - " + word + " " + word + " aliasing"},
        {4, fmt::format("stuck={:#x}/17/0", a + 0x4C), "0x0009004c  17 0xffffffff 0xfffdffff stuck-at-0"},
    };
    // Logical 5 does not boot: its memory is not checked.
    std::string faults = fmt::format("tile={}:exception=PBRK1", physical_of(5));
    // Logical 5's boot fault comes first, so each memory fault joins the string after a semicolon.
    for (const Case& c : cases) {
        faults += fmt::format(";tile={}:{}", physical_of(c.logical), c.fault);
    }
    const fs::path svg = dir() / "board.svg";
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--checks", "boot,memory", "--tiles", "0-5", "--timeout", "120", "--map", svg.string()}),
         .faults = faults});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");

    const auto lines = lines_of(table_of(run.out));
    ASSERT_GE(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[0], "6 tiles examined: 5 ok, 1 exception, 0 running, 0 unreadable");
    // The one boot exception, logical 5, is the only row of the boot table.
    EXPECT_TRUE(lines[2].starts_with(fmt::format("{:>7} {:>8}", 5, physical_of(5)))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("memory check of 6 tiles: 0 clean, 5 faulty, 1 not run; [0-9]+ bytes tested per tile")))
        << lines[3];
    EXPECT_EQ(lines[4], "logical physical row column  address    bit expected   read       class");
    for (const Case& c : cases) {
        const std::uint16_t physical = physical_of(c.logical);
        // The row pattern is logical, physical, row = physical / 64 and column = physical % 64,
        // then the case's own columns; each pattern must match exactly one line.
        const std::regex row(fmt::format("{:>7} {:>8} {:>3} {:>6}  {}", c.logical, physical, physical / 64, physical % 64, c.row));
        EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& line) { return std::regex_match(line, row); }), 1)
            << c.fault << "\n" << run.out;
    }
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nnot tested \\(runtime, code, data, reserved, check block\\): 0x4c000-0x[0-9a-f]+, ")))
        << run.out;

    // The JSON: schema version 3, each tile's outcome, fault, class and cycles.
    EXPECT_TRUE(std::regex_match(check_json(), std::regex(
        "valid result=failed examined=6 ok=5 exception=1 running=0 unreadable=0\n"
        "valid memory result=failed checked=6 clean=0 faulty=5 not_run=1 tested_bytes=[0-9]+\n")));
    const auto document = nlohmann::json::parse(vyx_test_support::read_text(json()));
    EXPECT_EQ(document["schema_version"], 3);
    // checks[0] is the boot check and checks[1] the memory check.
    const nlohmann::json& memory = document["checks"][1];
    EXPECT_EQ(document["checks"][0], (nlohmann::json{{"name", "boot"}, {"result", "failed"}}));
    EXPECT_EQ(memory["timeout_seconds"], 120);
    bool covered = false;
    for (const auto& range : memory["tested"]) {
        // Some tested range must reach from a to a + 0x2408, the end of the word at a + 0x2404,
        // which is the highest address any fault here uses.
        covered = covered || (range["start"] <= a && a + 0x2408 <= range["end"]);
    }
    EXPECT_TRUE(covered) << memory["tested"];
    const std::vector<std::string> classes = {"stuck-at-1", "transition", "coupling", "aliasing", "stuck-at-0"};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const nlohmann::json& tile = memory["tiles"][k];
        SCOPED_TRACE(cases[k].fault);
        EXPECT_EQ(tile["logical"], cases[k].logical);
        EXPECT_EQ(tile["outcome"], "faulty");
        EXPECT_EQ(tile["faults"][0]["class"], classes[k]);
        EXPECT_GT(tile["cycles"].get<std::uint64_t>(), 0u);
    }
    // Logical 5 never booted, so its memory check did not run and the reason names the exception.
    EXPECT_EQ(memory["tiles"][5]["outcome"], "not run");
    EXPECT_EQ(memory["tiles"][5]["reason"], "the tile stopped on TEXCPT_PBRK1");
    EXPECT_TRUE(memory["tiles"][5]["faults"].empty());

    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_memory_faulty_tiles{} 5\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_memory_tiles{outcome=not run} 1\n")) << metrics;
    EXPECT_TRUE(contains(metrics, fmt::format("gauge vyx_diag_memory_tile_failures{{address=0x90000,bit=3,class=stuck-at-1,"
                                              "column={},physical={},row={},tile=0}} ",
                                              physical_of(0) % 64, physical_of(0), physical_of(0) / 64)))
        << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{} 0\n")) << metrics;

    // The floor plan: a letter and a colour of its own for a memory fault.
    const std::string map = block_of(run.out, "Floor plan");
    EXPECT_TRUE(contains(map, "  M memory fault 5  X other exception 1")) << map;
    const std::uint16_t faulty = physical_of(0);
    const std::uint16_t failed = physical_of(5);
    EXPECT_EQ(lines_of(map)[3 + faulty / 64][8 + faulty % 64], 'M') << map;
    struct Spot {
        std::uint16_t physical;
        const char* colour;
    };
    // Spots: the memory fault, the other exception, and physical 1471, which lies outside --tiles
    // 0-5 and is unexamined.
    const Spot spots[] = {{faulty, "#e69f00"}, {failed, "#d55e00"}, {1471, "#e0e0e0"}};
    std::vector<std::string> arguments = {"svg", svg.string(), (dir() / "board.png").string()};
    std::string expected_pixels;
    for (const Spot& spot : spots) {
        const auto [x, y] = vyx_diag::svg_tile_centre(spot.physical / 64, spot.physical % 64);
        arguments.push_back(fmt::format("{},{}", x, y));
        expected_pixels += fmt::format("{},{} {}\n", x, y, spot.colour);
    }
    EXPECT_EQ(check(arguments), expected_pixels);
    EXPECT_TRUE(contains(vyx_test_support::read_text(svg), "\nmemory: faulty, ")) << "the tile's tooltip";

    // The saved report draws the same.
    const ProgramRun redraw = this->run({.arguments = {"map", json().string()}, .device = std::nullopt});
    EXPECT_EQ(redraw.status, 0) << redraw.err;
    EXPECT_EQ(redraw.out, run.out);
}

TEST_F(VyxDiag, MemoryOfSeveralDevicesEachWithItsOwnFaults) {
    // The same physical tile (logical 1) is used on every device. vyx1 gets two stuck bits of one
    // word, vyx2 an aliasing pair, and vyx0 stays clean.
    const std::uint16_t tile = physical_of(1);
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--devices", "all", "--checks", "memory", "--tiles", "0-1", "--timeout", "120"}),
         .faults = fmt::format("vyx1:tile={0}:stuck={1:#x}/0/1;vyx1:tile={0}:stuck={1:#x}/5/1;vyx2:tile={0}:alias={2:#x}/{3:#x}",
                               tile, tested_word, tested_word + 0x10, tested_word + 0x1010),
         .sim_devices = "3"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::regex_match(check_json(), std::regex(
        "valid result=failed devices=3 ok=1 failed=2 error=0\n"
        "/dev/vyx0 result=ok examined=2 ok=2 exception=0 running=0 unreadable=0\n"
        "/dev/vyx0 memory result=ok checked=2 clean=2 faulty=0 not_run=0 tested_bytes=[0-9]+\n"
        "/dev/vyx1 result=failed examined=2 ok=2 exception=0 running=0 unreadable=0\n"
        "/dev/vyx1 memory result=failed checked=2 clean=1 faulty=1 not_run=0 tested_bytes=[0-9]+\n"
        "/dev/vyx2 result=failed examined=2 ok=2 exception=0 running=0 unreadable=0\n"
        "/dev/vyx2 memory result=failed checked=2 clean=1 faulty=1 not_run=0 tested_bytes=[0-9]+\n")));
    const vyx_diag::RunReport report = devices_report(json());
    ASSERT_EQ(report.devices.size(), 3u);
    struct Expected {
        std::uint32_t address;
        vyx_diag::memory_check::FaultClass fault_class;
    };
    const Expected expected[] = {{tested_word, vyx_diag::memory_check::FaultClass::StuckAt1},
                                 {tested_word + 0x10, vyx_diag::memory_check::FaultClass::Aliasing}};
    // Devices 1 and 2 map to expected[0] and expected[1]; on each, logical 0 is clean and logical
    // 1 carries the fault.
    for (std::size_t i = 1; i < 3; ++i) {
        const auto* memory = report.devices[i].checks.find<vyx_diag::memory_check::Check>();
        ASSERT_NE(memory, nullptr) << i;
        const auto& tiles = memory->tiles;
        ASSERT_EQ(tiles.size(), 2u);
        EXPECT_EQ(tiles[0].outcome, vyx_diag::memory_check::Outcome::Clean) << i;
        // The search projects each fault onto Fault::address.
        const auto fault = std::ranges::find(tiles[1].faults, expected[i - 1].address, &vyx_diag::memory_check::Fault::address);
        ASSERT_NE(fault, tiles[1].faults.end()) << i;
        EXPECT_EQ(fault->fault_class, expected[i - 1].fault_class) << i;
    }
    // Two stuck bits of one word are a stuck bit each, not aliasing.
    std::vector<std::pair<std::optional<std::uint8_t>, vyx_diag::memory_check::FaultClass>> stuck;
    for (const auto& fault : report.devices[1].checks.find<vyx_diag::memory_check::Check>()->tiles[1].faults) {
        EXPECT_EQ(fault.address, tested_word);
        stuck.emplace_back(fault.bit, fault.fault_class);
    }
    EXPECT_EQ(stuck, (decltype(stuck){{0, vyx_diag::memory_check::FaultClass::StuckAt1},
                                      {5, vyx_diag::memory_check::FaultClass::StuckAt1}}));
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_memory_faulty_tiles{device=vyx0} 0\n")) << metrics;
    EXPECT_TRUE(contains(metrics, "gauge vyx_diag_memory_faulty_tiles{device=vyx2} 1\n")) << metrics;
    EXPECT_TRUE(contains(metrics, fmt::format("gauge vyx_diag_memory_tile_failures{{address=0x90000,bit=0,class=stuck-at-1,"
                                              "column={},device=vyx1,",
                                              tile % 64)))
        << metrics;
    EXPECT_TRUE(contains(run.out, "/dev/vyx0:\n  2 tiles examined: 2 ok, 0 exception, 0 running, 0 unreadable\n"
                                  "  memory check of 2 tiles: 2 clean, 0 faulty, 0 not run; "))
        << run.out;
}

TEST_F(VyxDiag, ACheckBlockThatCannotBeBelievedMakesItsTileFaultyNeverClean) {
    // The check block sits in the tile's own memory: a cell fault there, or
    // a stop that contradicts it, must not pass for a result. Each case is a
    // fault of one logical tile (after "tile=N:"), and the reason its memory
    // is faulty, a pattern; nothing the block says is kept.
    using namespace vyx_diag::memory_check;
    // Gives the address of word n of the check block, at four bytes per word.
    auto block_word = [](std::uint32_t word) { return block_address + 4 * word; };
    struct Case {
        std::uint16_t logical;
        std::string fault;
        std::string reason;
    };
    const std::string own = "the check's own memory failed: ";
    // Worked values: bit 31 set in the failure count gives 2^31 = 2147483648. Bit 4 set in
    // slots-left turns the eight slots into 8 + 16 = 24. Bit 31 set in record 0's address turns
    // 0x00090000 into 0x80090000.
    const std::vector<Case> cases = {
        {1, "exception=MEMERR", "memory error with no recorded failure"},
        {2, fmt::format("stuck={:#x}/31/1", block_word(MEMCHECK_FAILURES)),
         own + "its failure count 2147483648 is above the [0-9]+ reads of the walk"},
        // Bit 5 of the march's saved return address sends the solid
        // background's march back past the checkerboard's call: a walk
        // without its second background, which finishes clean, too soon.
        {3, fmt::format("stuck={:#x}/5/1", block_word(MEMCHECK_MARCH_RETURN)),
         own + "its cycle counter shows [0-9]+ cycles, fewer than the [0-9]+ of a whole walk"},
        {4, fmt::format("stuck={:#x}/4/1", block_word(MEMCHECK_SLOTS_LEFT)),
         own + "its record slots \\(left 24, next at 0x[0-9a-f]+\\) do not match its failure count 0"},
        {5, fmt::format("stuck={:#x}/3/1;tile={}:stuck={:#x}/31/1", tested_word, physical_of(5),
                        block_address + MEMCHECK_RECORDS_OFFSET + 4 * MEMCHECK_RECORD_ADDRESS),
         own + "record 0 names 0x80090000, outside the tested memory"},
        {6, fmt::format("stuck={:#x}/3/1;tile={}:exception=PBRK0", tested_word, physical_of(6)),
         own + "the tile stopped on TEXCPT_PBRK0 with [0-9]+ failures counted"},
    };
    // Logical 0 is clean; logical 7 has two stuck words, more failures than
    // its block records.
    std::string faults = fmt::format("tile={0}:stuck={1:#x}/3/1;tile={0}:stuck={2:#x}/3/1", physical_of(7), tested_word,
                                     tested_word + 0x10);
    // Each case's fault is appended to logical 7's, one tile each, joined by semicolons.
    for (const Case& c : cases) {
        faults += fmt::format(";tile={}:{}", physical_of(c.logical), c.fault);
    }
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--checks", "memory", "--tiles", "0-7", "--timeout", "120"}), .faults = faults});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    // The memory error the check did not make is the exception it is.
    EXPECT_TRUE(std::regex_search(run.out, std::regex(fmt::format(
        "^8 tiles examined: 7 ok, 1 exception, 0 running, 0 unreadable\n.*\n {:>6} {:>8} .* TEXCPT_MEMERR\n", 1,
        physical_of(1)))))
        << run.out;
    EXPECT_TRUE(contains(run.out, "memory check of 8 tiles: 1 clean, 7 faulty, 0 not run; ")) << run.out;
    const auto document = nlohmann::json::parse(vyx_test_support::read_text(json()));
    EXPECT_EQ(document["tiles"][1]["state"], "exception");
    EXPECT_EQ(document["tiles"][1]["exception"], "TEXCPT_MEMERR");
    const nlohmann::json& tiles = document["checks"][1]["tiles"];
    ASSERT_EQ(tiles.size(), 8u);
    EXPECT_EQ(tiles[0]["outcome"], "clean");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const nlohmann::json& tile = tiles[c.logical];
        EXPECT_EQ(tile["outcome"], "faulty");
        // For every block that cannot be believed nothing is kept: zero failures, no records and
        // no faults, only the reason.
        EXPECT_EQ(tile["failures"], 0);
        EXPECT_TRUE(tile["records"].empty()) << tile;
        EXPECT_TRUE(tile["faults"].empty()) << tile;
        EXPECT_TRUE(tile["reason"].is_string() && std::regex_match(tile["reason"].get<std::string>(), std::regex(c.reason)))
            << tile["reason"];
        const std::uint16_t physical = physical_of(c.logical);
        // Each such tile gets a line in the human report with its places and the reason.
        const std::regex line(fmt::format("(^|\n)tile {} \\(physical {}, row {}, column {}\\): memory faulty: {}\n",
                                          c.logical, physical, physical / 64, physical % 64, c.reason));
        EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
    }

    // The faults of logical 7 come from its eight records; the rest are counted.
    const nlohmann::json& many = tiles[7];
    EXPECT_EQ(many["outcome"], "faulty");
    // Records are capped at the block's slots while the failure count goes past them. The human
    // line gives the count and the failures - 8 not shown.
    EXPECT_EQ(many["records"].size(), MEMCHECK_RECORD_SLOTS);
    const std::uint32_t failures = many["failures"];
    EXPECT_GT(failures, MEMCHECK_RECORD_SLOTS);
    const std::uint16_t physical = physical_of(7);
    EXPECT_TRUE(contains(run.out, fmt::format("\n... tile 7 (physical {}, row {}, column {}) failed {} reads; its check "
                                              "block records the first 8: {} more failures not shown\n",
                                              physical, physical / 64, physical % 64, failures, failures - 8)))
        << run.out;
    EXPECT_TRUE(contains(check_prometheus(), "gauge vyx_diag_success{} 0\n"));
}

// ---- Soak ------------------------------------------------------------------

TEST_F(VyxDiag, ASoakCountsEachTilesFailedCyclesInEveryFormat) {
    // Logical 1 never boots; logical 2 has a stuck bit: both fail every cycle.
    const ProgramRun run = this->run(
        {.arguments = with_reports({"--repeat", "3", "--checks", "memory", "--tiles", "0-3", "--timeout", "120"}),
         .faults = fmt::format("tile={}:exception=PBRK1;tile={}:stuck={:#x}/1/0", physical_of(1), physical_of(2),
                               tested_word)});
    // --repeat 3 with logical 1 failing to boot and logical 2 holding a stuck bit. Both fail all
    // three cycles, first 1 and last 3, so both are solid.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, fmt::format("soak: 3 of 3 cycles; 2 tiles failed: 2 solid, 0 intermittent\n"
                                              "logical physical row column  failed first  last  class        by outcome\n"
                                              "      1 {:>8} {:>3} {:>6}       3     1     3  solid        exception 3\n"
                                              "      2 {:>8} {:>3} {:>6}       3     1     3  solid        memory faulty 3\n",
                                              physical_of(1), physical_of(1) / 64, physical_of(1) % 64, physical_of(2),
                                              physical_of(2) / 64, physical_of(2) % 64)))
        << run.out;
    // The checker's soak line gives cycles done/asked, the duration, then
    // logical:class:failed:first-last for each tile.
    EXPECT_TRUE(std::regex_search(check_json(), std::regex("\nvalid soak cycles=3/3 duration=None 1:solid:3:1-3 2:solid:3:1-3\n")))
        << run.out;
    const auto document = nlohmann::json::parse(vyx_test_support::read_text(json()));
    ASSERT_EQ(document["phases"].size(), 4u) << "one of each phase, the cycles' times summed";
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, "counter vyx_diag_soak_cycles_total{} 3\n")) << metrics;
    EXPECT_TRUE(contains(metrics, fmt::format("counter vyx_diag_soak_tile_failures_total{{class=solid,column={},physical={},"
                                              "row={},tile=2}} 3\n",
                                              physical_of(2) % 64, physical_of(2), physical_of(2) / 64)))
        << metrics;
    // The saved report redraws the soak summary identically.
    const ProgramRun redraw = this->run({.arguments = {"map", json().string()}, .device = std::nullopt});
    EXPECT_EQ(redraw.out, run.out);

    // The first failing cycle ends it when asked.
    const ProgramRun stopped = this->run({.arguments = {config().string(), sdk(), "--repeat", "5", "--stop-on-failure",
                                                        "--tiles", "0-3"},
                                          .faults = fmt::format("tile={}:exception=PBRK1", physical_of(3))});
    // --stop-on-failure ends the soak after cycle 1, the first cycle in which logical 3 fails.
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    EXPECT_TRUE(contains(stopped.out, "soak: 1 of 5 cycles; 1 tile failed: 1 solid, 0 intermittent\n")) << stopped.out;

    // A soak for a time: cycles until it has passed.
    const ProgramRun timed = this->run({.arguments = with_reports({"--duration", "0.5", "--tiles", "0-3"})});
    // --duration without --repeat: the checker shows the asked cycles as 0 and the duration as
    // 0.5.
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_TRUE(std::regex_search(timed.out, std::regex("\nsoak: [1-9][0-9]* cycles? in 0.5 s; 0 tiles failed"))) << timed.out;
    EXPECT_TRUE(std::regex_search(check_json(), std::regex("\nvalid soak cycles=[1-9][0-9]*/0 duration=0.5 \n"))) << timed.out;
}

TEST_F(VyxDiag, ASoakCutShortReportsTheCyclesItFinished) {
    // A soak far too long to end by itself, stopped by SIGTERM after the
    // cycles under way, or by the time limit in the middle of one. With
    // logical 1 failing every cycle its count is the number of cycles done,
    // and the failure stands; a clean soak cut short is no success.
    struct Case {
        const char* name;
        std::string shell;  // runs "$@", the program and its arguments
        std::vector<std::string> soak;  // the soak's options
        bool faulty;                    // logical 1 fails every cycle
        std::string bounds;             // as check_reports.py prints them, the cycles done as {}
        std::string human;              // the soak's lines, a pattern, the cycles done as {}
        int status;
    };
    // Starts the program in the background, sends SIGTERM after 2 s and returns its exit status
    // through wait. sigterm_all also lists every descendant through /proc's children files, so the
    // same signal reaches all of them at once.
    const std::string sigterm = R"("$@" & pid=$!; sleep 2; kill -TERM $pid; wait $pid)";
    // As systemd stops a service: SIGTERM to every process of the run at once.
    const std::string sigterm_all = R"(tree() { for c in $(cat /proc/$1/task/*/children); do echo $c; tree $c; done; }
"$@" & pid=$!; sleep 2; kill -TERM $pid $(tree $pid); wait $pid)";
    const std::vector<std::string> cycles = {"--repeat", "100000"};
    const std::vector<std::string> seconds = {"--duration", "3600"};
    const std::string by_signal = "\ncut short: stopped by SIGINT or SIGTERM after the cycle under way\n";
    // A faulty soak cut short by a signal exits 1 and keeps its failures; --max-time exits 2; a
    // clean soak cut short exits 2, since it is no success.
    const Case cases[] = {
        {"SIGTERM", sigterm, cycles, true, "{}/100000 duration=None",
         "soak: {} of 100000 cycles, cut short; 1 tile failed: 1 solid, 0 intermittent" + by_signal, 1},
        {"SIGTERM to every process", sigterm_all, cycles, true, "{}/100000 duration=None",
         "soak: {} of 100000 cycles, cut short; 1 tile failed: 1 solid, 0 intermittent" + by_signal, 1},
        {"max-time", R"(exec "$@" --max-time 2)", cycles, true, "{}/100000 duration=None",
         "soak: {} of 100000 cycles, cut short; 1 tile failed: 1 solid, 0 intermittent\ncut short: [^\n]*2 s", 2},
        // The time it ran, not the time it was to run.
        {"SIGTERM, soak for a time", sigterm, seconds, true, "{}/0 duration=3600.0",
         "soak: {} cycles? in [0-9]\\.[0-9] s of 3600 s, cut short; 1 tile failed: 1 solid, 0 intermittent" + by_signal, 1},
        {"SIGTERM, clean", sigterm, cycles, false, "{}/100000 duration=None",
         "soak: {} of 100000 cycles, cut short; 0 tiles failed: 0 solid, 0 intermittent" + by_signal, 2},
        {"SIGTERM, clean soak for a time", sigterm, seconds, false, "{}/0 duration=3600.0",
         "soak: {} cycles? in [0-9]\\.[0-9] s of 3600 s, cut short; 0 tiles failed: 0 solid, 0 intermittent" + by_signal, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // sh -c runs the case's line with $0 = sh and $@ set to the program and its arguments.
        std::vector<std::string> arguments = {"-c", c.shell, "sh", VYX_BINARY_DIR "/bin/vyx-diag"};
        std::vector<std::string> options = c.soak;
        options.insert(options.end(), {"--tiles", "0-3"});
        for (std::string& argument : with_reports(options)) {
            arguments.push_back(std::move(argument));
        }
        const ProgramRun run = this->run(
            {.arguments = arguments,
             .faults = c.faulty ? std::optional(fmt::format("tile={}:exception=PBRK1", physical_of(1))) : std::nullopt,
             .program = "/bin/sh"});
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string checked = check_json();
        std::smatch done;
        // The cycles done are taken from the checker's output and fill in the expected texts
        // below.
        ASSERT_TRUE(std::regex_search(checked, done, std::regex("\nvalid soak cycles=([1-9][0-9]*)/")))
            << checked;
        const std::string count = done[1].str();
        // A faulty run lists logical 1 as solid in every cycle done, from 1 to the count; a clean
        // run lists no tile.
        const std::string tiles = c.faulty ? fmt::format(" 1:solid:{0}:1-{0}\n", count) : " \n";
        // fmt::runtime is needed because the format string is built at run time.
        EXPECT_TRUE(contains(checked, fmt::format(fmt::runtime("\nvalid soak cycles=" + c.bounds), count) + tiles))
            << checked;
        const auto document = nlohmann::json::parse(vyx_test_support::read_text(json()));
        const nlohmann::json& soak = document["checks"][1];
        EXPECT_EQ(soak["cut_short"], true) << checked;
        EXPECT_TRUE(soak["cut_short_reason"].is_string()) << soak;
        // The result follows the exit status: 1 is failed and 2 is error.
        EXPECT_EQ(document["result"], c.status == 1 ? "failed" : "error");
        EXPECT_TRUE(std::regex_search(run.out, std::regex(fmt::format(fmt::runtime(c.human), count)))) << run.out;
        // When seconds is present, it is the time of the cycles done, far below the hour asked.
        if (soak.contains("seconds")) {
            EXPECT_LT(soak["seconds"].get<double>(), 60) << "the cycles done took seconds, not the soak's hour";
        }
        // The heat map of the failed cycles, after the run and from its saved report alike.
        if (c.faulty) {
            // The heat map heading counts the failed cycles, both after the run and when redrawn
            // from the saved report.
            const std::string heat_map = fmt::format("Failed cycles of {} on the floor plan", count);
            EXPECT_TRUE(contains(run.out, heat_map)) << run.out;
            const ProgramRun redraw = this->run({.arguments = {"map", json().string()}, .device = std::nullopt});
            EXPECT_EQ(redraw.status, 0) << redraw.err;
            EXPECT_TRUE(contains(redraw.out, heat_map)) << redraw.out;
        }
        const std::string metrics = check_prometheus();
        EXPECT_TRUE(contains(metrics, "gauge vyx_diag_soak_cut_short{} 1\n")) << metrics;
        EXPECT_TRUE(contains(metrics, fmt::format("counter vyx_diag_soak_cycles_total{{}} {}\n", count))) << metrics;
        EXPECT_TRUE(contains(metrics, "gauge vyx_diag_success{} 0\n")) << metrics;
        EXPECT_TRUE(contains(metrics, fmt::format("gauge vyx_diag_exit_status{{}} {}\n", c.status))) << metrics;
    }
}

TEST_F(VyxDiag, ASoakCountsACycleWhoseLoadFailedAndRunsTheCyclesItWasAskedFor) {
    // Marks acknowledged 20 s late, past the driver's wait, make some loads
    // fail (on the model, once a bootloader batch's mark is drawn late, every
    // later load draws it so). Logical 1 fails in every cycle whose tiles
    // were examined.
    const std::string late = "late-marks=20000000@0.004";
    const std::string solid = fmt::format(";tile={}:exception=PBRK1", physical_of(1));
    struct Case {
        const char* name;
        std::string faults;
        std::vector<std::string> soak;
        std::string human;  // the soak's first lines, a pattern
        int status;
    };
    // Three cases: loads failing from some cycle on while logical 1 is solid, the first failed
    // load ending the soak, and --repeat 1 capping a 2 s duration.
    const Case cases[] = {
        {"loads fail from some cycle on", late + solid, {"--repeat", "10"},
         "soak: 10 of 10 cycles, ([1-9]) with a failed load; 1 tile failed: 1 solid, 0 intermittent\n"
         "the load failed in cycle 10, the last of \\1: driver error: device timeout: bootloader batch [0-9]+: [^\n]*\n",
         1},
        {"the first failed load ends it when asked", late, {"--repeat", "10", "--stop-on-failure"},
         "soak: ([1-9]) of 10 cycles, 1 with a failed load; 0 tiles failed: 0 solid, 0 intermittent\n"
         "the load failed in cycle \\1: driver error: [^\n]*\n",
         1},
        // At most --repeat cycles, when it is given, whatever the time allows.
        {"--repeat 1 with a duration", "", {"--repeat", "1", "--duration", "2"},
         "soak: 1 of 1 cycle, at most 2 s; 0 tiles failed: 0 solid, 0 intermittent\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> soak = c.soak;
        soak.insert(soak.end(), {"--tiles", "0-3"});
        // A fixed seed makes the model draw the same late marks on every run.
        const ProgramRun run = this->run({.arguments = with_reports(soak), .faults = c.faults, .seed = "15"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(std::regex_search(run.out, std::regex("(?:^|\n)" + c.human))) << run.out;
        check_json();
        const auto document = nlohmann::json::parse(vyx_test_support::read_text(json()));
        const nlohmann::json& record = document["checks"][1];
        EXPECT_EQ(record["cut_short"], false) << record;
        const std::uint32_t cycles = record["cycles"];
        // failed_loads is absent from a record without any and is then read as 0.
        const std::uint32_t failed_loads = record.value("failed_loads", 0u);
        if (c.status == 0) {
            EXPECT_EQ(cycles, 1u);
            EXPECT_EQ(failed_loads, 0u);
            continue;
        }
        if (failed_loads == 0) {
            ADD_FAILURE() << "no failed load counted: " << record;
            continue;
        }
        // The last failed load is in the final cycle.
        EXPECT_EQ(record["last_failed_load"]["cycle"], cycles) << record;
        EXPECT_TRUE(contains(record["last_failed_load"]["error"].get<std::string>(), "bootloader batch")) << record;
        EXPECT_TRUE(contains(check_prometheus(),
                             fmt::format("counter vyx_diag_soak_failed_loads_total{{}} {}\n", failed_loads)));
        // Cases without the solid fault: the soak stopped at its one failed load, and no tile
        // failed.
        if (!c.faults.ends_with(solid)) {
            EXPECT_EQ(failed_loads, 1u);
            EXPECT_TRUE(record["tiles"].empty()) << record;
            continue;
        }
        // The tile failed in every cycle in which the tiles were examined.
        EXPECT_EQ(cycles, 10u);
        ASSERT_EQ(record["tiles"].size(), 1u) << record;
        // Cycles with a failed load examine no tiles, so logical 1 fails in cycles - failed_loads
        // of them.
        EXPECT_EQ(record["tiles"][0]["failed"], cycles - failed_loads) << record;
        EXPECT_EQ(record["tiles"][0]["class"], "solid") << record;
    }
}

TEST_F(VyxDiag, ASoakOfSeveralDevicesCutShortKeepsEachDevicesCounts) {
    // As above, on two devices at once: each device's finished cycles are
    // counted and reported, whether the soak ends after its cycles under
    // way or the parent has to stop it in the middle of one.
    struct Case {
        const char* name;
        std::string shell;
        int status;
    };
    const Case cases[] = {
        {"SIGTERM", R"("$@" & pid=$!; sleep 2; kill -TERM $pid; wait $pid)", 1},
        {"max-time", R"(exec "$@" --max-time 2)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program and its options become $@ of the shell line.
        std::vector<std::string> arguments = {"-c", c.shell, "sh", VYX_BINARY_DIR "/bin/vyx-diag"};
        for (std::string& argument : with_reports({"--devices", "all", "--repeat", "100000", "--tiles", "0-3"})) {
            arguments.push_back(std::move(argument));
        }
        const ProgramRun run = this->run({.arguments = arguments,
                                          .faults = fmt::format("tile={}:exception=PBRK1", physical_of(1)),
                                          .program = "/bin/sh",
                                          .sim_devices = "2"});
        EXPECT_EQ(run.status, c.status) << run.err;
        check_json();
        const auto document = nlohmann::json::parse(vyx_test_support::read_text(json()));
        ASSERT_EQ(document["devices"].size(), 2u);
        const std::string metrics = check_prometheus();
        for (const auto& device : document["devices"]) {
            // substr(5) drops /dev/, so /dev/vyx0 gives the label vyx0.
            const std::string name = device["device"]["path"].get<std::string>().substr(5);
            SCOPED_TRACE(name);
            ASSERT_TRUE(device.contains("checks")) << device.dump();
            // The soak is the device's last check.
            const auto& soak = device["checks"].back();
            ASSERT_EQ(soak["name"], "soak");
            EXPECT_EQ(soak["cut_short"], true);
            const std::uint32_t cycles = soak["cycles"].get<std::uint32_t>();
            EXPECT_GT(cycles, 0u);
            ASSERT_EQ(soak["tiles"].size(), 1u);
            EXPECT_EQ(soak["tiles"][0]["logical"], 1);
            // On each device, logical 1 fails every finished cycle.
            EXPECT_EQ(soak["tiles"][0]["failed"], cycles);
            EXPECT_TRUE(contains(run.out, fmt::format("soak: {} of 100000 cycles, cut short; 1 tile failed", cycles)))
                << run.out;
            EXPECT_TRUE(contains(metrics, fmt::format("gauge vyx_diag_soak_cut_short{{device={}}} 1\n", name))) << metrics;
            EXPECT_TRUE(contains(metrics, fmt::format("counter vyx_diag_soak_cycles_total{{device={}}} {}\n", name, cycles)))
                << metrics;
        }
    }
}

TEST_F(VyxDiag, AnIntermittentTileIsCountedAndItsFailingCycleReplaysAlone) {
    // Logical 1 stops on the wrong trap in about half of the loads, drawn
    // from the model's seed: the same seed gives the same cycles.
    const std::string faults = fmt::format("tile={}:exception=PBRK1@0.5", physical_of(1));
    std::vector<nlohmann::json> records;
    // Two runs with the same faults and seed; their soak records must be equal once seconds is
    // removed.
    for (int run_number = 0; run_number < 2; ++run_number) {
        const ProgramRun run = this->run(
            {.arguments = with_reports({"--repeat", "12", "--tiles", "0-3"}), .faults = faults});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "");
        records.push_back(nlohmann::json::parse(vyx_test_support::read_text(json()))["checks"][1]);
        // Everything but the time the cycles took.
        EXPECT_TRUE(records.back()["seconds"].is_number()) << records.back();
        records.back().erase("seconds");
    }
    EXPECT_EQ(records[0], records[1]);
    const nlohmann::json& soak = records[0];
    ASSERT_EQ(soak["tiles"].size(), 1u) << soak;
    const nlohmann::json& tile = soak["tiles"][0];
    EXPECT_EQ(tile["logical"], 1);
    EXPECT_EQ(tile["class"], "intermittent");
    const std::uint32_t failed = tile["failed"];
    EXPECT_GE(failed, 1u);
    // Intermittent means failed at least once but not in all 12 cycles.
    EXPECT_LE(failed, 11u);
    EXPECT_EQ(tile["by_outcome"]["exception"], failed);
    const std::string metrics = check_prometheus();
    EXPECT_TRUE(contains(metrics, fmt::format("counter vyx_diag_soak_tile_failures_total{{class=intermittent,column={},"
                                              "physical={},row={},tile=1}} {}\n",
                                              physical_of(1) % 64, physical_of(1), physical_of(1) / 64, failed)))
        << metrics;

    // The last failing cycle, run alone from its own load number, fails the same way.
    const ProgramRun replay = run({.arguments = {config().string(), sdk(), "--tiles", "0-3"},
                                   .faults = faults,
                                   .seed = fmt::format("1/{}", tile["last"].get<std::uint32_t>())});
    // The replay puts the last failing cycle's number into VYX_SIM_SEED after 1/, and must again
    // show one exception among four tiles.
    EXPECT_EQ(replay.status, 1) << replay.err;
    EXPECT_TRUE(contains(replay.out, "4 tiles examined: 3 ok, 1 exception")) << replay.out;
}

}  // namespace
