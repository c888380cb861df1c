// Application transport: the frames, the bytes the device sees in the
// transport buffer for each batch, the mark handshakes, and the release of
// the exchange-buffer guard, the attachment and the buffer on every path.
#include <algorithm>
#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "vyx_support/log.hpp"

namespace vyx_driver {
namespace {

using ::testing::ElementsAre;
using testing::FakeNode;
using Bytes = std::vector<std::uint8_t>;

// Exercises the application transport against a fake device node, checking frame layout, the exact
// bytes of each batch buffer, the register and system-call order, and the cleanup on every
// failure. frame_tile cuts an image into 1024-byte frames of a 16-byte header, 992 payload bytes
// and 16 bytes of 0xFF; a batch buffer holds a 4096-byte slot table of (offset, frame count) pairs
// for 64 tiles, then their frames. The fixture acknowledges each nonzero store to the mark
// register 0x302C by zeroing it, records the marks, and can snapshot the attached buffer or stall
// at a chosen mark. Expected buffers are built independently, and the guard's restoring stores,
// the detach and the unmap must come last; le32 reads a little-endian word for these checks.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24);
}

TEST(FrameTile, LastFrameCarriesTheRemainderThenZerosAndTrailer) {
    // 993 bytes is one more than a frame's payload, so two frames are needed; the values i % 251 +
    // 1 are never 0, so the zero padding in the second frame cannot pass for image data.
    Bytes image(993);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i % 251 + 1);
    }
    auto frames = frame_tile(0x1234, image);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 2048u);
    const std::uint8_t* f0 = frames->data();
    const std::uint8_t* f1 = frames->data() + 1024;
    // Header words are the frame index, the physical tile, 0x08000000 on the last frame and 0
    // elsewhere, then 0.
    EXPECT_EQ(le32(f0), 0u);
    EXPECT_EQ(le32(f0 + 4), 0x1234u);
    EXPECT_EQ(le32(f0 + 8), 0u);
    EXPECT_EQ(le32(f0 + 12), 0u);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 992, f0 + 16));
    EXPECT_TRUE(std::all_of(f0 + 1008, f0 + 1024, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(le32(f1), 1u);
    EXPECT_EQ(le32(f1 + 4), 0x1234u);
    EXPECT_EQ(le32(f1 + 8), 0x08000000u);
    EXPECT_EQ(le32(f1 + 12), 0u);
    // The second frame carries the single leftover byte, zeros up to byte 1008, then the 0xFF
    // trailer.
    EXPECT_EQ(f1[16], image[992]);
    EXPECT_TRUE(std::all_of(f1 + 17, f1 + 1008, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(f1 + 1008, f1 + 1024, [](std::uint8_t b) { return b == 0xFF; }));

    // Exactly 992 bytes fits one frame, which is then also the last and carries the flag.
    auto one = frame_tile(1, Bytes(992, 5));
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1024u);
    EXPECT_EQ(le32(one->data() + 8), 0x08000000u);

    auto empty = frame_tile(1, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "invalid device data: cannot frame empty tile image");
}

// Physical tiles are spread (7 × position mod 4096) so that position and
// physical number never coincide by accident.
std::uint32_t physical_of(std::size_t position) { return static_cast<std::uint32_t>(position * 7 % 4096); }

// Bytes follow position × 31 + i × 13 + 1 modulo 256, so different tiles get different images,
// though a byte can still come out 0.
Bytes image_of(std::size_t position, std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(position * 31 + i * 13 + 1);
    }
    return data;
}

// Each tile gets one segment at 0x4C010 whose memory size equals its data size, so its image is
// exactly its data.
vyx_package::Application make_app(std::size_t tiles, const std::function<std::size_t(std::size_t)>& size_of) {
    vyx_package::Application app;
    for (std::size_t t = 0; t < tiles; ++t) {
        Bytes data = image_of(t, size_of(t));
        const auto size = static_cast<std::uint32_t>(data.size());
        app.tiles.push_back({.physical_tile = physical_of(t),
                             .segments = {{.address = 0x4C010, .memory_size = size, .data = std::move(data)}}});
    }
    return app;
}

// The transport buffer of one batch as the device must see it, built
// independently from frame_tile and the slot table layout.
Bytes expected_batch(const vyx_package::Application& app, std::size_t batch) {
    // The buffer starts all zero, so every byte outside the slot entries and the frames must be
    // zero in the snapshot as well.
    Bytes buffer(vyx_hw::BUFFER_SIZE, 0);
    // The frames start right after the 4096-byte slot table.
    std::size_t cursor = 4096;
    for (std::size_t slot = 0; slot < 64; ++slot) {
        // Batch b takes tiles 64b to 64b + 63, one per slot.
        const auto& tile = app.tiles[batch * 64 + slot];
        Bytes image = tile.segments[0].data;
        // Every image is padded with zeros to at least 16692 bytes, which rounds up to 17 frames
        // of 992; a 1-byte image still takes 17 × 1024 bytes.
        image.resize(std::max<std::size_t>(image.size(), 16692), 0);
        auto frames = frame_tile(tile.physical_tile, image);
        EXPECT_TRUE(frames.has_value());
        for (int shift = 0; shift < 32; shift += 8) {
            // Slot entry: bytes 0 to 3 hold the little-endian offset of the tile's first frame,
            // bytes 4 to 7 its frame count.
            buffer[slot * 8 + shift / 8] = static_cast<std::uint8_t>(cursor >> shift);
            buffer[slot * 8 + 4 + shift / 8] = static_cast<std::uint8_t>(frames->size() / 1024 >> shift);
        }
        std::copy(frames->begin(), frames->end(), buffer.begin() + static_cast<std::ptrdiff_t>(cursor));
        cursor += frames->size();
    }
    return buffer;
}

class TransportTest : public testing::FakeDeviceTest {
public:
    void SetUp() override {
        FakeDeviceTest::SetUp();
        auto made = Loader::from_segment(*device, Bytes(1000, 0x5A));
        ASSERT_TRUE(made.has_value());
        loader.emplace(std::move(*made));
        // Clearing bit 0x100 of 0x2068 on every read lets the load through the hardware autoloader
        // wait; the stuck-autoloader test drops this reader and gets that timeout.
        node.on_load = [](std::uint32_t offset, std::uint32_t stored) {
            return offset == 0x2068 ? stored & ~0x100u : stored;
        };
        // The device acknowledges every mark at once unless told to stall.
        node.on_store = [this](std::uint32_t offset, std::uint32_t value) {
            // Only nonzero stores to 0x302C are marks; stores of 0 there are ignored.
            if (offset != 0x302C || value == 0) {
                return;
            }
            // The snapshot is taken before the mark is recorded, so snapshot k is the last
            // attached buffer as it stood when mark k was written.
            if (marks.size() < snapshot_marks && !node.attached.empty()) {
                const auto* data = reinterpret_cast<const std::uint8_t*>(node.attached.back().address);
                snapshots.emplace_back(data, data + node.attached.back().size);
            }
            // The comparison uses the count before this mark, so stall_at = 1 leaves the second
            // mark unacknowledged and 0x302C keeps its value.
            if (marks.size() != stall_at) {
                node.reg(0x302C) = 0;
            }
            marks.push_back(value);
        };
    }

    // Whether the calls end with the guard's restoring stores, then the
    // detach of index 0, then the unmap of the transport buffer.
    void expect_released_in_reverse() {
        // 19 calls are the 16 register restores from 0x5404 to 0x1d404, the restore of 0x2000, the
        // detach and the unmap.
        ASSERT_GE(node.calls.size(), 19u);
        const auto end = node.calls.end();
        EXPECT_EQ(*(end - 1), "unmap anonymous 42213376");
        EXPECT_EQ(*(end - 2), "ioctl 0xc008ed0c fd 7 0");
        EXPECT_EQ(*(end - 19), "store 0x5404 0x2");
        EXPECT_EQ(*(end - 4), "store 0x1d404 0x20820a");
        EXPECT_EQ(*(end - 3), fmt::format("store 0x2000 0x{:x}", ccsr));
        // Each appears exactly once in the recorded calls, so no path detaches or unmaps twice.
        EXPECT_EQ(node.count_calls("ioctl 0xc008ed0c"), 1u);
        EXPECT_EQ(node.count_calls("unmap anonymous"), 1u);
    }

    std::optional<Loader> loader;
    std::vector<std::uint32_t> marks;
    std::vector<Bytes> snapshots;
    // How many leading marks get a snapshot; 0 takes none.
    std::size_t snapshot_marks = 0;
    // Index of the mark the fake leaves unacknowledged; SIZE_MAX never stalls.
    std::size_t stall_at = SIZE_MAX;
    // Seeded into 0x2000 and expected back from the guard's last restore.
    std::uint32_t ccsr = 0x00000406;
};

TEST_F(TransportTest, BatchesCarryExactlyTheFramedImagesAndNothingElse) {
    node.reg(0x2000) = ccsr;
    snapshot_marks = 3;
    // Batch 0 holds large images and batch 1 small ones, so batch 1 must not
    // show anything batch 0 left behind.
    auto app = make_app(128, [](std::size_t t) {
        if (t == 0) {
            return std::size_t{1};
        }
        // Tile 0 is 1 byte and tiles 1 to 63 run from 20500 bytes up, all in batch 0; batch 1's
        // tiles are 164 to 227 bytes, so a stale frame from batch 0 would show.
        return t < 64 ? 20000 + t * 500 : 100 + t;
    });
    auto loaded = loader->load(app, 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // Two batch marks of 1, the sentinel's 1, then the initial sync raising 2, the batch count, as
    // final_mark is 0.
    EXPECT_THAT(marks, ElementsAre(1u, 1u, 1u, 2u));
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_TRUE(snapshots[0] == expected_batch(app, 0));
    EXPECT_TRUE(snapshots[1] == expected_batch(app, 1));
    // A 1-byte first tile is padded to 17 frames; the next tile follows them.
    EXPECT_EQ(le32(snapshots[0].data()), 4096u);
    EXPECT_EQ(le32(snapshots[0].data() + 4), 17u);
    EXPECT_EQ(le32(snapshots[0].data() + 8), 4096u + 17 * 1024);
    // The third snapshot, taken at the sentinel mark, shows the buffer filled entirely with 0xFF.
    EXPECT_TRUE(std::all_of(snapshots[2].begin(), snapshots[2].end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(node.attached.size(), 1u);
    EXPECT_EQ(node.attached[0].index, 0u);
    // 0x2842000 is 42213376 bytes, the size unmapped at the end.
    EXPECT_EQ(node.attached[0].size, 0x2842000u);
}

// One tile's segments as (offset from 0x4C010, data bytes, memory bytes).
struct SegmentShape {
    std::uint32_t offset;
    std::size_t data;
    std::uint32_t memory;
};

// Frames of one tile written out by hand from its image: the header words,
// 992 payload bytes (zero past the image) and 16 bytes of 0xFF per frame.
Bytes frames_by_hand(std::uint32_t tile, const Bytes& image) {
    Bytes frames;
    // The frame count rounds up: 16692 bytes gives 17 frames and 17001 gives 18.
    const std::size_t count = (image.size() + 991) / 992;
    for (std::size_t n = 0; n < count; ++n) {
        for (std::uint32_t word : {static_cast<std::uint32_t>(n), tile, n + 1 == count ? 0x08000000u : 0u, 0u}) {
            for (int shift = 0; shift < 32; shift += 8) {
                frames.push_back(static_cast<std::uint8_t>(word >> shift));
            }
        }
        for (std::size_t k = 0; k < 992; ++k) {
            frames.push_back(n * 992 + k < image.size() ? image[n * 992 + k] : 0);
        }
        frames.insert(frames.end(), 16, 0xFF);
    }
    return frames;
}

// Tiles whose segments leave gaps and data tails (memory beyond the data)
// before later segments, across frame boundaries and out of address order:
// the batch must hold exactly the frames of each tile's image built by hand,
// every gap and tail zero, every later segment whole.
TEST_F(TransportTest, FramesOfTilesWithGapsAndDataTailsBeforeLaterSegments) {
    const std::vector<std::vector<SegmentShape>> shapes = {
        {{0, 5, 8}, {16, 10, 10}},                      // a tail, then a gap, inside one frame
        {{0, 900, 1000}, {1500, 700, 700}},             // tail and gap across the first frame's end
        {{0, 992, 992}, {992, 992, 992}},               // segments meeting at a frame boundary
        {{0, 20, 20000}},                               // a long tail to the end
        {{3000, 50, 50}, {0, 7, 100}, {200, 0, 64}},    // out of order, one without data
        {{0, 100, 5000}, {6000, 3000, 3000}, {17000, 1, 1}},  // tails longer than frames, image past the minimum
        {{0, 1, 1}, {991, 2, 2}, {1984, 1, 993}},       // single bytes at both sides of frame ends
    };
    vyx_package::Application app;
    for (std::size_t t = 0; t < 64; ++t) {
        vyx_package::TileImage tile{.physical_tile = physical_of(t), .segments = {}};
        // Tile t uses shape t mod 7, so shape 0 fills ten slots and each other shape nine.
        for (const SegmentShape& shape : shapes[t % shapes.size()]) {
            Bytes data = image_of(t + shape.offset, shape.data);
            std::replace(data.begin(), data.end(), std::uint8_t{0}, std::uint8_t{0xA5});  // so a byte left zero shows
            tile.segments.push_back({.address = 0x4C010 + shape.offset, .memory_size = shape.memory, .data = std::move(data)});
        }
        app.tiles.push_back(std::move(tile));
    }

    Bytes expected(vyx_hw::BUFFER_SIZE, 0);
    std::size_t cursor = 4096;
    for (std::size_t slot = 0; slot < 64; ++slot) {
        const vyx_package::TileImage& tile = app.tiles[slot];
        Bytes image;
        for (const vyx_package::Segment& segment : tile.segments) {
            // A segment's place is its address minus 0x4C010; the image grows to cover its memory
            // size, so a tail past the data stays zero, and an earlier-addressed segment never
            // shrinks it.
            const std::size_t at = segment.address - 0x4C010;
            image.resize(std::max<std::size_t>(image.size(), at + segment.memory_size), 0);
            std::copy(segment.data.begin(), segment.data.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
        }
        // Same 16692-byte minimum as expected_batch; shape 5 ends at byte 17001 and goes past it.
        image.resize(std::max<std::size_t>(image.size(), 16692), 0);
        const Bytes frames = frames_by_hand(tile.physical_tile, image);
        for (int shift = 0; shift < 32; shift += 8) {
            expected[slot * 8 + shift / 8] = static_cast<std::uint8_t>(cursor >> shift);
            expected[slot * 8 + 4 + shift / 8] = static_cast<std::uint8_t>(frames.size() / 1024 >> shift);
        }
        std::copy(frames.begin(), frames.end(), expected.begin() + static_cast<std::ptrdiff_t>(cursor));
        cursor += frames.size();
    }

    // All 64 tiles form one batch, so the buffer at the first mark is the only one compared.
    snapshot_marks = 1;
    auto loaded = loader->load(app, 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(snapshots.size(), 1u);
    ASSERT_EQ(snapshots[0].size(), expected.size());
    // The first differing byte locates the slot or frame that went wrong, which a whole-buffer
    // equality would not.
    const auto differs = std::mismatch(snapshots[0].begin(), snapshots[0].end(), expected.begin());
    EXPECT_TRUE(differs.first == snapshots[0].end())
        << "first difference at byte " << (differs.first - snapshots[0].begin());
}

TEST_F(TransportTest, RegistersAndSystemCallsFollowTheLoadSequence) {
    node.reg(0x2000) = ccsr;
    node.stores_in_calls = true;
    // 64 images of exactly 16692 bytes, 17 frames each, in one batch.
    auto app = make_app(64, [](std::size_t) { return 16692; });
    ASSERT_TRUE(loader->load(app, 0).has_value());
    const auto& calls = node.calls;
    // Position of the first matching call; a missing call yields calls.size(), which makes the
    // orderings below fail.
    auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    // Bootloader, transport enable, buffer, attachment, parked exchange
    // buffers, primary bank restored, then the handshakes.
    EXPECT_LT(at("store 0x206c 0x209c001"), at("store 0x3044 0x800"));
    EXPECT_LT(at("store 0x3044 0x800"), at(fmt::format("map anonymous 42213376 prot 0x{:x} flags 0x{:x}",
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE)));
    // The + 1 requires at least one call, the buffer mapping, between the transport enable and the
    // attach ioctl.
    EXPECT_LT(at("store 0x3044 0x800") + 1, at("ioctl 0xc008ed0b fd 7"));
    const auto attach = at("ioctl 0xc008ed0b fd 7");
    // The sixteen stores from attach + 1 to attach + 16 write 0x7fffffa from 0x5404 to 0x1d404,
    // the same first and last registers the guard restores at the end.
    EXPECT_EQ(calls[attach + 1], "store 0x5404 0x7fffffa");
    EXPECT_EQ(calls[attach + 16], "store 0x1d404 0x7fffffa");
    EXPECT_EQ(calls[attach + 17], "store 0x2000 0x4");
    EXPECT_EQ(calls[attach + 18], "store 0x5404 0x2");
    EXPECT_EQ(calls[attach + 25], "store 0x7004 0x2");
    EXPECT_EQ(calls[attach + 26], "store 0x302c 0x1");
    // Batch, sentinel, initial sync with 1 batch, then the explicit restore.
    EXPECT_EQ(calls[attach + 27], "store 0x302c 0x1");
    EXPECT_EQ(calls[attach + 28], "store 0x302c 0x1");
    EXPECT_EQ(calls[attach + 29], "store 0x5404 0x2");
    EXPECT_EQ(calls[attach + 45], "store 0x2000 0x406");
    expect_released_in_reverse();
    // 46 calls from the attach through the restore at attach + 45, then 17 guard restores, the
    // detach and the unmap, with nothing else after.
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(attach) + 46 + 17 + 2);
}

TEST_F(TransportTest, FinalMarkDefaultsToTheBatchCount) {
    // 1472 tiles are 23 batches and 2048 are 32; with final_mark 0 the last mark is the batch
    // count, while a nonzero final_mark such as 9 is raised as given.
    for (auto [tiles, final_mark, raised] : {std::tuple{64u, 0u, 1u}, std::tuple{1472u, 0u, 23u},
                                             std::tuple{2048u, 0u, 32u}, std::tuple{64u, 9u, 9u}}) {
        marks.clear();
        auto app = make_app(tiles, [](std::size_t) { return 4; });
        auto loaded = loader->load(app, final_mark);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        // One mark per batch, plus the sentinel and the initial sync.
        ASSERT_EQ(marks.size(), tiles / 64 + 2);
        EXPECT_EQ(marks.back(), raised);
    }
}

TEST_F(TransportTest, IncompleteBatchesFailBeforeAnyRegisterWrite) {
    vyx_support::log::CapturingSink sink;
    vyx_support::log::ScopedSink scoped(sink);
    // 63 and 65 are not multiples of 64; 2112 is 33 whole batches and gets the same message, one
    // batch more than the 2048 tiles that load.
    for (std::size_t tiles : {63u, 65u, 2112u}) {
        sink.events.clear();
        auto app = make_app(tiles, [](std::size_t) { return 4; });
        auto loaded = loader->load(app, 0);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message(), "invalid device data: tile count is not complete loader batches");
        // The start event, carrying the tile count, is logged before the check, and nothing else
        // is.
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].message, "loading application");
        EXPECT_EQ(*sink.events[0].field("tile_count"), std::to_string(tiles));
    }
    EXPECT_TRUE(node.accesses.empty());
    EXPECT_TRUE(node.calls.empty());
}

TEST_F(TransportTest, InvalidApplicationIsAPackageError) {
    auto none = loader->load(vyx_package::Application{}, 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "package error: invalid package: application has no tiles");
    // The driver error wraps the package validation error as its cause, and its message is that
    // cause's text after a prefix.
    ASSERT_NE(none.error().cause(), nullptr);
    EXPECT_EQ(none.error().cause()->message(), "invalid package: application has no tiles");

    auto app = make_app(64, [](std::size_t) { return 4; });
    // Tile 3 takes tile 1's physical number, 1 × 7 mod 4096 = 7, the number in the message.
    app.tiles[3].physical_tile = app.tiles[1].physical_tile;
    auto duplicate = loader->load(app, 0);
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().message(), "package error: invalid package: duplicate physical tile 7");
    EXPECT_TRUE(node.accesses.empty());
}

TEST_F(TransportTest, LogsTheLoadAndEachBatch) {
    vyx_support::log::CapturingSink sink;
    vyx_support::log::ScopedSink scoped(sink, vyx_support::log::Level::Debug);
    auto app = make_app(128, [](std::size_t) { return 4; });
    ASSERT_TRUE(loader->load(app, 0).has_value());
    std::vector<const vyx_support::log::Event*> batches;
    for (const auto& event : sink.events) {
        if (event.message == "submitting application tile batch") {
            batches.push_back(&event);
        }
    }
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(*batches[1]->field("batch"), "1");
    EXPECT_EQ(*batches[1]->field("first_tile"), "64");
    // Each 4-byte image pads to 17 frames, so a batch moves 4096 + 64 × 17 × 1024 = 1118208 bytes.
    EXPECT_EQ(*batches[1]->field("transport_bytes"), std::to_string(4096 + 64 * 17 * 1024));
    EXPECT_EQ(sink.events.front().message, "loading application");
    EXPECT_EQ(*sink.events.front().field("final_mark"), "0");
    EXPECT_EQ(sink.events.back().message, "application loaded and initial synchronization completed");
    EXPECT_EQ(*sink.events.back().field("tile_count"), "128");
}

TEST_F(TransportTest, LargestImageFitsTheSecondaryLoaderOneByteMoreDoesNot) {
    node.reg(0x2000) = ccsr;
    // 637856 = 643 × 992, exactly filling the 643 frames allowed.
    auto fits = make_app(64, [](std::size_t t) { return t == 0 ? 637856 : 4; });
    ASSERT_TRUE(loader->load(fits, 0).has_value());
    node.calls.clear();
    node.stores_in_calls = true;
    // One byte more needs 644 frames and would end past 0x4C010 + 637856 = 0xE7BB0, the address in
    // the message; the failure comes after the buffer, attachment and guard exist, so all must be
    // released.
    auto app = make_app(128, [](std::size_t t) { return t == 70 ? 637857 : 4; });
    auto loaded = loader->load(app, 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(),
              fmt::format("invalid device data: tile {} application image needs 644 frames, but the secondary "
                          "loader accepts at most 643; image ends beyond 0xe7bb0",
                          physical_of(70)));
    expect_released_in_reverse();
}

TEST_F(TransportTest, FailuresReleaseGuardAttachmentAndBufferInReverse) {
    struct Case {
        const char* name;
        std::function<void(TransportTest&, vyx_package::Application&, std::uint32_t&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"batch stalls",
         [](TransportTest& t, vyx_package::Application&, std::uint32_t&) { t.stall_at = 1; },
         "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1"},
        {"tile begins early",
         [](TransportTest&, vyx_package::Application& app, std::uint32_t&) {
             // 0x4C000 is 311296, sixteen bytes below the required start; the message prints a
             // start as Some(...), and a tile with no segments as None.
             app.tiles[69].segments[0].address = 0x4C000;
         },
         fmt::format("invalid device data: tile {} begins at Some(311296), not secondary-loader address 0x4c010",
                     physical_of(69))},
        {"tile without segments",
         [](TransportTest&, vyx_package::Application& app, std::uint32_t&) { app.tiles[64].segments.clear(); },
         fmt::format("invalid device data: tile {} begins at None, not secondary-loader address 0x4c010",
                     physical_of(64))},
        {"mark raised before the sentinel",
         [](TransportTest& t, vyx_package::Application&, std::uint32_t&) {
             // The device raises the mark again once the last batch is acknowledged.
             t.node.on_load = [&t, reads = 0](std::uint32_t offset, std::uint32_t stored) mutable {
                 // With both batch marks recorded, the first two reads of 0x302C see 0 and later
                 // reads see 3, so the mark is up again before the sentinel.
                 if (offset == 0x302C && t.marks.size() == 2) {
                     // The mark's read-back and the batch's wait see 0.
                     return ++reads <= 2 ? 0u : 3u;
                 }
                 return offset == 0x2068 ? stored & ~0x100u : stored;
             };
         },
         "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 3"},
        {"sentinel stalls", [](TransportTest& t, vyx_package::Application&, std::uint32_t&) { t.stall_at = 2; },
         "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
        {"initial sync stalls",
         [](TransportTest& t, vyx_package::Application&, std::uint32_t& final_mark) {
             // stall_at = 3 leaves the fourth mark, the initial sync raising 5, unacknowledged.
             t.stall_at = 3;
             final_mark = 5;
         },
         "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 5"},
        {"final mark out of range",
         [](TransportTest&, vyx_package::Application&, std::uint32_t& final_mark) { final_mark = 0x10000; },
         "invalid device data: HSP mark out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        marks.clear();
        stall_at = SIZE_MAX;
        node.calls.clear();
        // Each case reseeds 0x2000 and clears 0x302C, because a stalled case leaves its mark
        // there.
        node.reg(0x2000) = ccsr;
        node.reg(0x302C) = 0;
        node.stores_in_calls = true;
        auto app = make_app(128, [](std::size_t) { return 4; });
        std::uint32_t final_mark = 0;
        c.arrange(*this, app, final_mark);
        auto loaded = loader->load(app, final_mark);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message(), c.message);
        // A timeout carries no cause; the nested text is part of its own message.
        if (loaded.error().is<DriverError::Timeout>()) {
            EXPECT_EQ(loaded.error().cause(), nullptr);
        }
        expect_released_in_reverse();
        // Puts back the default reader in case the case replaced it.
        node.on_load = [](std::uint32_t offset, std::uint32_t stored) {
            return offset == 0x2068 ? stored & ~0x100u : stored;
        };
    }
}

TEST_F(TransportTest, FailedAllocationOrAttachReleasesWhatWasMade) {
    auto app = make_app(64, [](std::size_t) { return 4; });
    // With the mapping refused, the map is the last call: nothing is attached or unmapped.
    node.map_anonymous_errno = ENOMEM;
    auto unallocated = loader->load(app, 0);
    ASSERT_FALSE(unallocated.has_value());
    EXPECT_EQ(unallocated.error().message(), "allocate pinned host buffer: Cannot allocate memory (os error 12)");
    EXPECT_EQ(node.calls.back().rfind("map anonymous", 0), 0u);

    node.map_anonymous_errno = 0;
    node.ioctl_errno[vyx_hw::IOCTL_ATTACH_HOST_BUFFER] = EFAULT;
    node.calls.clear();
    auto unattached = loader->load(app, 0);
    ASSERT_FALSE(unattached.has_value());
    EXPECT_EQ(unattached.error().message(), "attach host buffer: Bad address (os error 14)");
    // The calls are the map, the failed attach ioctl, then the unmap; no detach follows a failed
    // attach.
    EXPECT_EQ(node.calls.size(), 3u);
    EXPECT_EQ(node.calls[1], "ioctl 0xc008ed0b fd 7");
    EXPECT_EQ(node.calls[2], "unmap anonymous 42213376");
}

TEST_F(TransportTest, StuckAutoloaderFailsBeforeTheTransportBegins) {
    // Without the reader that clears bit 0x100 of 0x2068, the autoloader wait times out before any
    // system call is made.
    node.on_load = nullptr;
    auto app = make_app(64, [](std::size_t) { return 4; });
    auto loaded = loader->load(app, 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "device timeout: hardware autoloader");
    EXPECT_TRUE(node.calls.empty());
}

}  // namespace
}  // namespace vyx_driver
