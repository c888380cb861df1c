// The floor plan, stops and their JSON, in-process: maps drawn from records
// made by hand, stops located in a package made by hand.
#include <gtest/gtest.h>

#include "checks/boot/boot.hpp"
#include "checks/soak/soak.hpp"
#include "vyx_diag/floor_map.hpp"
#include "vyx_diag/output.hpp"
#include "symbolize.hpp"
#include "vyx_diag/tiles.hpp"

namespace vyx_diag {
namespace {

// Builds a failed Report whose tiles get their physical number, row and column from place_tiles on
// the k7m0 floor. states[i] is paired with places[i] by index, so states needs at least as many
// entries as the logical list.
Report placed(const std::vector<std::uint16_t>& logical, const std::vector<TileState>& states) {
    Report report;
    report.result = Result::Failed;
    const auto places = place_tiles(vyx_exchange::Topology::k7m0(), logical);
    for (std::size_t i = 0; i < places.size(); ++i) {
        TileReport tile;
        tile.logical = places[i].logical;
        tile.physical = places[i].physical;
        tile.row = places[i].row;
        tile.column = places[i].column;
        tile.state = states[i];
        report.tiles.push_back(tile);
    }
    return report;
}

TEST(TerminalMap, TheSerpentineTurnSitsInTheBottomRow) {
    // Logical 44, 45, 46, 47 are physical 1408, 1410, 1409, 1411; logical 90 is physical 1.
    const Report report = placed({44, 45, 46, 47, 90},
                                 {TileState::Ok, TileState::Exception, TileState::Running, TileState::Unreadable, TileState::Exception});
    // Without colour the map must hold no escape byte, which the check on '\x1b' below confirms.
    const std::string map = terminal_map(report, false);
    // Logical 90 sits at physical 1, so its X is the second cell of row 0.
    EXPECT_NE(map.find("\nrow  0  -X--------------------------------------------------------------\n"), std::string::npos) << map;
    // Row 22 holds physical 1408 to 1411, and cells follow physical order: 1408 ok, 1409 running,
    // 1410 exception, 1411 unreadable. That gives .RX? rather than the logical order .X R?.
    EXPECT_NE(map.find("\nrow 22  .RX?------------------------------------------------------------\n"), std::string::npos) << map;
    // The legend counts the five placed tiles by class and counts the rest of the floor, 1467
    // tiles, as not examined.
    EXPECT_NE(map.find("Legend:  . ok (TEXCPT_PBRK0) 1  X other exception 2  R still running 1  ? unreadable 1  "
                       "- not examined 1467\n"),
              std::string::npos)
        << map;
    EXPECT_EQ(map.find('\x1b'), std::string::npos);
    const std::string coloured = terminal_map(report, true);
    // With colour, each glyph is preceded by the escape sequence of its class, and unexamined
    // tiles are dimmed.
    EXPECT_NE(coloured.find("row 22  \x1b[38;5;36m.\x1b[1;38;5;74mR\x1b[1;38;5;166mX\x1b[1;38;5;175m?\x1b[2m---"),
              std::string::npos);
}

TEST(TerminalMap, ColourFollowsTheModeTheTerminalAndNoColor) {
    struct Case {
        ColorMode mode;
        bool terminal;
        const char* no_color;
        bool color;
    };
    // In Auto mode, colour needs a terminal and NO_COLOR unset or empty; "1" turns it off. Always
    // and Never ignore both the terminal and NO_COLOR.
    const Case cases[] = {
        {ColorMode::Auto, true, nullptr, true},    {ColorMode::Auto, true, "", true},
        {ColorMode::Auto, true, "1", false},       {ColorMode::Auto, false, nullptr, false},
        {ColorMode::Always, false, "1", true},     {ColorMode::Never, true, nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(use_color(c.mode, c.terminal, c.no_color), c.color)
            << static_cast<int>(c.mode) << c.terminal << (c.no_color ? c.no_color : "unset");
    }
    // An unknown mode name yields no value rather than a default.
    EXPECT_FALSE(color_mode_from_name("sometimes").has_value());
}

TEST(HeatMap, EachTileFallsInTheClassOfItsShareOfFailedCycles) {
    // The class boundaries sit exactly on a quarter, a half and all of the cycles.
    struct Case {
        std::uint32_t failed;
        std::uint32_t cycles;
        bool examined;
        Heat heat;
    };
    // 9 of 40 is under a quarter, while 10 of 40 is exactly a quarter and moves up to UnderHalf. 1
    // of 3 is also at least a quarter, so it is UnderHalf. 3 of 3 gives Every even for an
    // unexamined tile, so soak data outweighs the missing tile.
    const Case cases[] = {
        {0, 40, true, Heat::Clean},        {0, 40, false, Heat::NotExamined}, {1, 40, true, Heat::UnderQuarter},
        {9, 40, true, Heat::UnderQuarter}, {10, 40, true, Heat::UnderHalf},  {19, 40, true, Heat::UnderHalf},
        {20, 40, true, Heat::UnderAll},    {39, 40, true, Heat::UnderAll},   {40, 40, true, Heat::Every},
        {3, 3, false, Heat::Every},        {1, 3, true, Heat::UnderHalf},    {1, 1, true, Heat::Every},
    };
    const TileReport tile{};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failed << " of " << c.cycles);
        // The soak record is passed only when some cycle failed, so zero failures reach heat_of as
        // a null soak.
        const SoakTile soak{.place = {}, .failed_by = {{"exception", c.failed}}, .first = 0, .last = 0};
        EXPECT_EQ(heat_of(c.examined ? &tile : nullptr, c.failed > 0 ? &soak : nullptr, c.cycles), c.heat);
    }
}

TEST(SvgMap, TextIsEscapedAndEveryTileHasATitle) {
    Report report = placed({0, 1}, {TileState::Ok, TileState::Exception});
    // The configuration carries XML metacharacters, a control byte and a byte that is not valid
    // UTF-8.
    report.configuration = "a&b<c>\"d\"\x01\xff";
    report.tiles[1].exception = "TEXCPT_PBRK1";
    report.tiles[1].pc = 0x4c03c;
    StopSite& site = report.tiles[1].stop.emplace();
    site.region = "linked executable";
    site.symbol = "x<y>";
    site.offset = 4;
    const std::string svg = svg_map(report);
    // The expected text has the metacharacters escaped, the control byte as a space and the bad
    // byte as U+FFFD.
    EXPECT_NE(svg.find("configuration a&amp;b&lt;c&gt;&quot;d&quot; \xef\xbf\xbd,"), std::string::npos) << "U+FFFD";
    // No unescaped ampersand from the configuration may survive anywhere in the SVG.
    EXPECT_EQ(svg.find("a&b"), std::string::npos);
    // Logical 1 was placed at physical 2, row 0, column 2. The pc prints as eight hex digits, and
    // the symbol text is escaped as well.
    EXPECT_NE(svg.find("<title>logical tile 1, physical tile 2 (row 0, column 2)\nexception: pc 0x0004c03c, "
                       "TEXCPT_PBRK1\nat x&lt;y&gt;+0x4</title>"),
              std::string::npos)
        << svg;
    std::size_t titles = 0;
    // Counts rect elements whose tag is followed directly by a title. Every floor tile, examined
    // or not, must have one.
    for (std::size_t at = svg.find("<rect x="); at != std::string::npos; at = svg.find("<rect x=", at + 1)) {
        titles += svg.compare(svg.find('>', at) + 1, 7, "<title>") == 0 ? 1 : 0;
    }
    EXPECT_EQ(titles, floor_tiles);
}

vyx_package::Application package() {
    vyx_package::Application app;
    // The first segment carries all eight of its bytes. The second carries only four of its
    // sixteen, so the rest of it loads as zero.
    app.tiles = {{.physical_tile = 7,
                  .segments = {{.address = 0x4C010, .memory_size = 8, .data = {0x18, 0xC0, 0x04, 0x19, 0, 0, 0, 0x43}, .flags = 5},
                               {.address = 0x4C018, .memory_size = 0x10, .data = {1, 0, 0, 0}, .flags = 5},
                               {.address = 0x58000, .memory_size = 0x10, .data = {}, .flags = 3}}}};
    // The linked executable spans 0x4C018 to 0x4C038 on every tile, and each generated program
    // belongs to one tile. The symbol elsewhere at 0x4FFF0 lies in no region.
    app.debug_regions = {{.physical_tile = vyx_package::DebugRegion::kAllTiles, .address = 0x4C018, .size = 0x20, .name = "linked executable"},
                         {.physical_tile = 7, .address = 0x50000, .size = 0x40, .name = "generated tile program"},
                         {.physical_tile = 8, .address = 0x60000, .size = 0x40, .name = "generated tile program"}};
    app.debug_symbols = {{"first", 0x4C018}, {"second", 0x4C020}, {"elsewhere", 0x4FFF0}};
    return app;
}

TEST(LocateStop, SymbolRegionOrNothing) {
    const vyx_package::Application app = package();
    struct Case {
        std::uint16_t tile;
        std::uint32_t pc;
        const char* location;
    };
    // second+0x14 is 0x4C034 minus 0x4C020. At 0x50008 the nearest symbol below is elsewhere, but
    // it lies outside tile 7's region, so the region name and the offset from 0x50000 are used
    // instead.
    const Case cases[] = {
        {7, 0x4C018, "first+0x0"},
        {7, 0x4C01C, "first+0x4"},
        {7, 0x4C034, "second+0x14"},
        {7, 0x4C038, "outside every known region"},  // just past the region
        {7, 0x50008, "generated tile program+0x8"},  // a symbol below it lies in another region
        {8, 0x50008, "outside every known region"},  // another tile's region
        {8, 0x60000, "generated tile program+0x0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(locate_stop(app, c.tile, c.pc).location(), c.location) << std::hex << c.pc;
    }
}

TEST(LocateStop, ExpectedWordsComeFromReadOnlySegmentsOnly) {
    // A stop at 0x4C014 reads nine words, four on each side of the pc: 0x4C004 to 0x4C024.
    const StopSite stub = locate_stop(package(), 7, 0x4C014);
    ASSERT_EQ(stub.words.size(), 9u);
    EXPECT_EQ(stub.words.front().address, 0x4C004u);
    // 0x4C00C lies below every segment, so no package word is expected there.
    EXPECT_EQ(stub.words[2].expected, std::nullopt) << "the bootloader's word";
    // The bytes 18 C0 04 19 at 0x4C010 read little-endian as 0x1904C018. Likewise 00 00 00 43 at
    // 0x4C014 reads as 0x43000000.
    EXPECT_EQ(stub.words[3].expected, 0x1904C018u);
    EXPECT_EQ(stub.words[4].expected, 0x43000000u);
    EXPECT_EQ(stub.words[5].expected, 1u);
    // 0x4C01C is inside the second segment's memory_size but past its four data bytes.
    EXPECT_EQ(stub.words[6].expected, 0u) << "memory past the data loads as zero";
    EXPECT_EQ(locate_stop(package(), 7, 0x58004).words[4].expected, std::nullopt) << "writable data";
    EXPECT_EQ(locate_stop(package(), 9, 0x4C014).words[4].expected, std::nullopt) << "no image of that tile";
    // With pc 8 the window would start at -8, so it is clamped to start at address 0.
    EXPECT_EQ(locate_stop(package(), 7, 8).words.front().address, 0u) << "no word below address 0";
}

TEST(StopJson, ReadsBackAndOldReportsStillRead) {
    Report report = placed({0, 1}, {TileState::Ok, TileState::Exception});
    report.tiles[1].pc = 0x4C010;
    StopSite& site = report.tiles[1].stop.emplace();
    site.words.resize(3);
    site.words[0].address = 0x4C00C;
    site.words[0].word = 0xAE830DAA;
    site.words[1].address = 0x4C010;
    site.words[1].word = 0xE6FB3FE7;
    site.words[1].expected = 0x1904C018;
    site.words[1].disassembly = ".word 0xe6fb3fe7";
    site.words[1].expected_disassembly = "setzi r0, 0x4c018";
    site.words[2].address = 0x4C014;
    const nlohmann::json json = report;
    // With no region or symbol set, the location is derived as outside every known region.
    EXPECT_EQ(json["tiles"][1]["stop"]["location"], "outside every known region");
    // Word 1 is flagged as corrupted because the word read differs from the expected package word.
    EXPECT_EQ(json["tiles"][1]["stop"]["words"][1]["corrupted"], true);
    EXPECT_FALSE(json["tiles"][0].contains("stop"));
    auto back = report_from_json(nlohmann::json::parse(json.dump()));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->tiles[1].stop, report.tiles[1].stop);
    EXPECT_FALSE(back->tiles[0].stop.has_value());
    nlohmann::json bad = json;
    bad["tiles"][1]["stop"]["words"][0]["word"] = "zero";
    // A wrong-typed field fails the whole read, with an error naming the field's path.
    EXPECT_EQ(report_from_json(bad).error().message(), "tiles[].stop.words[].word is missing or has the wrong type");
}

TEST(StopsText, CorruptedWordsAreMarkedBesideThePackagesWord) {
    // Logical 182 lands on physical 5, which is row 0, column 5.
    Report report = placed({182}, {TileState::Exception});
    report.tiles[0].exception = "TEXCPT_INVALID_INSTR";
    report.tiles[0].pc = 0x4C010;
    StopSite& site = report.tiles[0].stop.emplace();
    site.words.resize(3);
    site.words[0].address = 0x4C00C;
    site.words[0].word = 0xAE830DAA;
    site.words[0].disassembly = ".word 0xae830daa";
    site.words[1].address = 0x4C010;
    site.words[1].word = 0xE6FB3FE7;
    site.words[1].expected = 0x1904C018;
    site.words[1].disassembly = ".word 0xe6fb3fe7";
    site.words[1].expected_disassembly = "setzi r0, 0x4c018";
    site.words[2].address = 0x4C014;
    site.words[2].expected = 0x43000000;
    // The pc word is marked with >. A package word appears only where one is expected, and a word
    // never read shows as unread. The corrupted marker sits beside the pc word, whose read value
    // differs from the package's.
    EXPECT_EQ(stops_text(report),
              "Where the 1 tile stopped:\n"
              "tile 182 (physical 5, row 0, column 5): exception TEXCPT_INVALID_INSTR at pc 0x0004c010, outside every "
              "known region: corrupted load\n"
              "    0x0004c00c  ae830daa  .word 0xae830daa\n"
              "  > 0x0004c010  e6fb3fe7  .word 0xe6fb3fe7                  package 1904c018  setzi r0, 0x4c018  <- corrupted load\n"
              "    0x0004c014  unread    package 43000000\n"
              "  debug it: vyx-debug CONFIG SDK --tile 182\n");
}

}  // namespace
}  // namespace vyx_diag
