// Tile lists, floor-plan places and the report writers, in-process.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "checks/boot/boot.hpp"
#include "checks/soak/soak.hpp"
#include "json_fields.hpp"
#include "vyx_diag/output.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {
namespace {

// Lists are sorted and have duplicates removed. For example, "4-6,5-7,4" gives 4, 5, 6, 7. The
// bound 1472 allows tiles 0 to 1471, and "all" expands to every one of them.
TEST(TileList, AcceptedLists) {
    struct Case {
        const char* list;
        std::vector<std::uint16_t> tiles;
    };
    const Case cases[] = {
        {"0", {0}},
        {"3-5,1", {1, 3, 4, 5}},
        {"4-6,5-7,4", {4, 5, 6, 7}},
        {"1471", {1471}},
    };
    for (const Case& c : cases) {
        auto tiles = parse_tile_list(c.list, 1472);
        ASSERT_TRUE(tiles.has_value()) << c.list << ": " << tiles.error().message();
        EXPECT_EQ(*tiles, c.tiles) << c.list;
    }
    auto all = parse_tile_list("all", 1472);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 1472u);
    EXPECT_EQ(all->back(), 1471);
}

// Each message quotes the whole list and then the item at fault. Empty items, hex, a leading minus
// sign and numbers too big to parse are all rejected as "not a logical tile number".
TEST(TileList, RejectedListsNameTheItem) {
    struct Case {
        const char* list;
        const char* message;
    };
    const Case cases[] = {
        {"", R"(invalid tile list "": "" is not a logical tile number or a range FIRST-LAST)"},
        {"1,,2", R"(invalid tile list "1,,2": "" is not a logical tile number or a range FIRST-LAST)"},
        {"7-x", R"(invalid tile list "7-x": "7-x" is not a logical tile number or a range FIRST-LAST)"},
        {"-3", R"(invalid tile list "-3": "-3" is not a logical tile number or a range FIRST-LAST)"},
        {"0x10", R"(invalid tile list "0x10": "0x10" is not a logical tile number or a range FIRST-LAST)"},
        {"9-2", R"(invalid tile list "9-2": "9-2" is a range whose first tile is above its last)"},
        {"0,1472", R"(invalid tile list "0,1472": "1472" is beyond the last logical tile, 1471)"},
        {"99999999999999999999", R"(invalid tile list "99999999999999999999": "99999999999999999999" is not a logical tile number or a range FIRST-LAST)"},
    };
    for (const Case& c : cases) {
        auto tiles = parse_tile_list(c.list, 1472);
        ASSERT_FALSE(tiles.has_value()) << c.list;
        EXPECT_EQ(tiles.error().message(), c.message);
    }
}

// A place is logical, physical, row and column, with physical = row * 64 + column. For example,
// 1408 = 22 * 64 + 0. Logical order does not follow physical order: logical 1 is physical 2, and
// logical 90 is physical 1.
TEST(TilePlaces, FollowTheSerpentineOfTheFloorPlan) {
    const auto places = place_tiles(vyx_exchange::Topology::k7m0(), {0, 1, 44, 46, 48, 90, 1471});
    const std::vector<TilePlace> expected = {
        {0, 0, 0, 0}, {1, 2, 0, 2}, {44, 1408, 22, 0}, {46, 1409, 22, 1}, {48, 1345, 21, 1}, {90, 1, 0, 1}, {1471, 63, 0, 63},
    };
    EXPECT_EQ(places, expected);
}

// Builds a tile one row down from its logical number: physical = logical + 64, so tile 3 sits at
// row 1, column 3. A tile that cannot be read gets an error text instead of status, pc and
// exception.
TileReport tile(std::uint16_t logical, TileState state, const char* exception = "TEXCPT_PBRK0") {
    TileReport t;
    t.logical = logical;
    t.physical = static_cast<std::uint16_t>(logical + 64);
    t.row = static_cast<std::uint16_t>(t.physical / 64);
    t.column = static_cast<std::uint16_t>(t.physical % 64);
    t.state = state;
    // The context state is 1 for a running tile and 3 for every other state.
    t.context_state = state == TileState::Running ? 1 : 3;
    if (state != TileState::Unreadable) {
        t.status = state == TileState::Ok ? 0x20 : 0x30;
        t.pc = 0x4c03c;
        t.exception = exception;
    } else {
        t.error = "device timeout: TDI instruction";
    }
    return t;
}

// One tile in each of the four states, with the result set to Failed. Later tests expect exactly
// these values.
Report sample_report() {
    Report report;
    report.tool_version = "0.1.0";
    report.device_path = "/dev/vyx0";
    report.backend = "model";
    report.configuration = "k7m0.cfg";
    report.sdk = "sdk";
    report.timeout_seconds = 2;
    report.finished_at = 1700000000.5;
    report.result = Result::Failed;
    report.phases = {{"build", 0.25}, {"open", 0.001}, {"load", 1.5}, {"examine", 0.002}};
    report.tiles = {tile(0, TileState::Ok), tile(1, TileState::Exception, "TEXCPT_PBRK1"), tile(2, TileState::Running, "TEXCPT_NONE"),
                    tile(3, TileState::Unreadable)};
    return report;
}

TEST(HumanReport, AllWellIsOneLine) {
    Report report = sample_report();
    report.tiles = {tile(0, TileState::Ok), tile(1, TileState::Ok)};
    // When no tile fails, only the summary line is written, with no table header.
    EXPECT_EQ(human_report(report), "2 tiles examined: 2 ok, 0 exception, 0 running, 0 unreadable\n");
}

TEST(HumanReport, OneAlignedLinePerFailingTile) {
    // The ok tile is left out of the table. The unreadable tile shows dashes and its error in
    // parentheses.
    EXPECT_EQ(human_report(sample_report()),
              "4 tiles examined: 1 ok, 1 exception, 1 running, 1 unreadable\n"
              "logical physical row column  state      pc         status     exception\n"
              "      1       65   1      1  exception  0x0004c03c 0x00000030 TEXCPT_PBRK1\n"
              "      2       66   1      2  running    0x0004c03c 0x00000030 TEXCPT_NONE\n"
              "      3       67   1      3  unreadable -          -          - (device timeout: TDI instruction)\n");
}

// Half of the 100 tiles fail: the odd ones, on TEXCPT_PBRK1. With a limit of 20, the output is the
// summary, the header, 20 rows and one closing line. The 20th failing tile is logical 39, and 50 -
// 20 = 30 failing tiles remain.
TEST(HumanReport, ManyFailuresAreCutShort) {
    Report report = sample_report();
    report.tiles.clear();
    for (std::uint16_t t = 0; t < 100; ++t) {
        report.tiles.push_back(tile(t, t % 2 == 0 ? TileState::Ok : TileState::Exception, "TEXCPT_PBRK1"));
    }
    const std::string text = human_report(report, 20);
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    ASSERT_EQ(all.size(), 23u);  // summary, header, 20 tiles, the rest
    EXPECT_EQ(all.front(), "100 tiles examined: 50 ok, 50 exception, 0 running, 0 unreadable");
    EXPECT_TRUE(all[21].starts_with("     39 ")) << all[21];
    EXPECT_EQ(all.back(), "... and 30 more tiles not on TEXCPT_PBRK0");
}

// Round-trips the report through text and back. The unreadable tile's pc is null in JSON rather
// than 0.
TEST(JsonReport, ReadsBackIntoTheSameRecord) {
    const Report report = sample_report();
    const nlohmann::json json = report;
    EXPECT_EQ(json["schema_version"], 1);
    EXPECT_EQ(json["summary"]["exception"], 1);
    // Tile 3 is the unreadable one.
    EXPECT_EQ(json["tiles"][3]["pc"], nullptr);
    auto back = report_from_json(nlohmann::json::parse(json.dump()));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(nlohmann::json(*back), json);
}

// Each spoiled document is rebuilt from the sample, and the error names the field path.
TEST(JsonReport, ReaderNamesWhatIsWrong) {
    nlohmann::json json = sample_report();
    json["tiles"][1].erase("row");
    EXPECT_EQ(report_from_json(json).error().message(), "tiles[].row is missing or has the wrong type");
    json = sample_report();
    json["schema_version"] = 2;
    EXPECT_EQ(report_from_json(json).error().message(), "not a report of schema version 1");
    json = sample_report();
    json["result"] = "maybe";
    EXPECT_EQ(report_from_json(json).error().message(), "result is not one of ok, failed, error");
}

// Only failing tiles get a tile_ok line, so tile 0, which is ok, must not appear. The timestamp is
// printed to three decimals and phase times to six.
TEST(PrometheusReport, CountsFailingTilesPhasesAndSuccess) {
    const std::string text = prometheus_text(single_device_run(sample_report()));
    for (const char* line : {
             "# TYPE vyx_diag_tiles gauge\n",
             "vyx_diag_tiles{state=\"running\"} 1\n",
             "vyx_diag_tile_ok{tile=\"1\",physical=\"65\",row=\"1\",column=\"1\",state=\"exception\",exception=\"TEXCPT_PBRK1\"} 0\n",
             "vyx_diag_success 0\n",
             "vyx_diag_phase_seconds{phase=\"load\"} 1.500000\n",
             "vyx_diag_last_run_timestamp_seconds 1700000000.500\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("vyx_diag_tile_ok{tile=\"0\""), std::string::npos);
}

// The record is valid as built: 8 failed loads and a last failed load at cycle 10 both fit within
// the 10 cycles done.
TEST(SoakRecord, FailedLoadsAndWhyItWasCutShortReadBackAndMustFitTheCyclesDone) {
    Soak soak;
    soak.cycles_requested = 10;
    soak.cycles = 10;
    soak.seconds = 2.5;
    soak.failed_loads = 8;
    soak.last_failed_load = SoakLoadFailure{10, "driver error: device timeout: bootloader batch 18"};
    soak.cut_short_reason = "stopped by SIGINT or SIGTERM after the cycle under way";
    soak.cut_short = true;
    soak.tiles = {{.place = {1, 2, 0, 2}, .failed_by = {{"exception", 2}}, .first = 1, .last = 2}};
    JsonFields read;
    // Reading back must give the same record and leave the field collector with no error.
    EXPECT_EQ(soak_from_json(soak_json(soak), read), soak);
    EXPECT_EQ(read.error(), "");
    // Failing in both cycles whose tiles were examined is failing in every one.
    EXPECT_EQ(soak.class_of(soak.tiles[0]), "solid");

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"more failed loads than cycles", [](nlohmann::json& j) { j["failed_loads"] = 11u; },
         "checks[].failed_loads: more failed loads, or a later one, than the cycles done"},
        {"a failed load after the last cycle", [](nlohmann::json& j) { j["last_failed_load"]["cycle"] = 11u; },
         "checks[].failed_loads: more failed loads, or a later one, than the cycles done"},
        {"a tile failing in more cycles than were examined",
         [](nlohmann::json& j) { j["tiles"][0]["by_outcome"]["exception"] = 3u; },
         "checks[].tiles[]: soak tile 1 failed more often than the cycles done"},
        {"a reason that is no text", [](nlohmann::json& j) { j["cut_short_reason"] = 1; },
         "checks[].cut_short_reason is missing or has the wrong type"},
    };
    for (const Case& c : cases) {
        // Each spoil starts from a fresh copy of the valid record, so only one field is wrong at a
        // time.
        nlohmann::json spoilt = soak_json(soak);
        c.spoil(spoilt);
        JsonFields fields;
        // The returned record is ignored; only the collector's error text is checked.
        soak_from_json(spoilt, fields);
        EXPECT_EQ(fields.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace vyx_diag
