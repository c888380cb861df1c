/*
 * Checks the plain data model. A default Application holds only its compiler version string, with
 * every list and host exchange field empty or zero. A copy shares no storage with its source. The
 * two profile enumerations are one byte each with fixed values. An Invalid error prefixes its text
 * and carries no cause.
 */
#include <gtest/gtest.h>

#include "vyx_package.hpp"

namespace {

using namespace vyx_package;

TEST(Application, DefaultHasVersionAndNothingElse) {
    const Application application;
    EXPECT_EQ(application.compiler_version, "0.1.0");
    EXPECT_TRUE(application.tiles.empty());
    EXPECT_TRUE(application.inputs.empty());
    EXPECT_TRUE(application.outputs.empty());
    EXPECT_TRUE(application.weights.empty());
    EXPECT_TRUE(application.entry_points.empty());
    EXPECT_TRUE(application.device_config_writes.empty());
    EXPECT_TRUE(application.profile_tiles.empty());
    EXPECT_TRUE(application.debug_symbols.empty());
    EXPECT_TRUE(application.debug_regions.empty());

    const HostExchange& exchange = application.host_exchange;
    EXPECT_EQ(exchange.startup_mark, 0u);
    EXPECT_EQ(exchange.command_page, 0u);
    EXPECT_EQ(exchange.command_offset, 0u);
    EXPECT_TRUE(exchange.pages.empty());
    EXPECT_TRUE(exchange.attach_order.empty());
    EXPECT_TRUE(exchange.calls.empty());
}

TEST(Application, CopyIsDeep) {
    Application source;
    source.tiles.push_back(TileImage{
        .physical_tile = 3, .segments = {Segment{.address = 0x4C010, .memory_size = 4, .data = {1, 2, 3, 4}}}});
    source.outputs.push_back(Binding{.name = "out", .shape = {4}, .slices = {RegionSlice{.tile = 3}}});
    source.profile_tiles.push_back(
        TileProfilePlan{.physical_tile = 3, .steps = {ProfileStep{.metadata = {{"k", "v"}}}}});

    // Each change below reaches into a nested container or string. A copy that shared storage
    // would show the change in `source`.
    Application copy = source;
    ASSERT_EQ(copy, source);
    copy.tiles[0].segments[0].data[0] = 9;
    copy.outputs[0].name[0] = 'x';
    copy.outputs[0].slices[0].tile = 4;
    copy.profile_tiles[0].steps[0].metadata[0].value = "w";

    EXPECT_EQ(source.tiles[0].segments[0].data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(source.outputs[0].name, "out");
    EXPECT_EQ(source.outputs[0].slices[0].tile, 3u);
    EXPECT_EQ(source.profile_tiles[0].steps[0].metadata[0].value, "v");
}

TEST(Application, EnumerationsHaveTheirByteValues) {
    // If either enumeration grows past one byte, the static_assert fails the build rather than the
    // test.
    static_assert(sizeof(ProfileStepKind) == 1 && sizeof(ProfileExchangeActivityKind) == 1);
    EXPECT_EQ(static_cast<int>(ProfileStepKind::Exchange), 0);
    EXPECT_EQ(static_cast<int>(ProfileStepKind::Compute), 1);
    EXPECT_EQ(static_cast<int>(ProfileStepKind::Synchronization), 2);
    EXPECT_EQ(static_cast<int>(ProfileStepKind::Idle), 3);
    EXPECT_EQ(static_cast<int>(ProfileExchangeActivityKind::Send), 0);
    EXPECT_EQ(static_cast<int>(ProfileExchangeActivityKind::Receive), 1);
}

TEST(PackageError, InvalidPrefixesItsTextAndHasNoCause) {
    const PackageError error = PackageError::invalid("application has no tiles");
    EXPECT_EQ(error.message(), "invalid package: application has no tiles");
    EXPECT_EQ(error.cause(), nullptr);
    // The variant keeps the raw text without the prefix that message() adds.
    EXPECT_EQ(std::get<PackageError::Invalid>(error.variant()).text, "application has no tiles");
}

}  // namespace
