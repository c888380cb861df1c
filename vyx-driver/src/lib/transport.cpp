// Streaming every tile image to the secondary bootloader. One transport
// buffer is allocated, attached and guarded per load and reused for every
// batch of 64 tiles: a slot table (offset and frame count per tile) followed
// by the tiles' frames back to back, the rest zero. Frames are written
// straight into the buffer from the tiles' segments, never through a copy of
// the tile image, and only what the previous batch wrote beyond the
// new batch's end is zeroed again, so each batch costs about its own size.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "transport.hpp"
#include "vyx_driver/buffers.hpp"
#include "vyx_driver/loader.hpp"
#include "vyx_package.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/try.hpp"

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

constexpr auto ACKNOWLEDGE_TIMEOUT = std::chrono::seconds(10);

std::size_t frame_count(std::size_t image_size) { return (image_size + vyx_hw::FRAME_PAYLOAD - 1) / vyx_hw::FRAME_PAYLOAD; }

// Writes the frames of an image given as pieces over zero bytes, padded with
// zero bytes to the frames' payload, to `out`, which holds exactly
// frames × 1024 bytes. One pass, front to back, every byte written once.
void write_frames(std::uint8_t* out, std::uint32_t physical_tile, std::span<const vyx_package::TileImagePiece> pieces,
                  std::size_t frames) {
    auto piece = pieces.begin();
    std::size_t position = 0;  // in the image
    for (std::size_t n = 0; n < frames; ++n) {
        std::uint8_t* frame = out + n * vyx_hw::FRAME_SIZE;
        vyx_support::store_le32(frame + vyx_hw::FRAME_NUMBER, static_cast<std::uint32_t>(n));
        vyx_support::store_le32(frame + vyx_hw::FRAME_TILE, physical_tile);
        vyx_support::store_le32(frame + vyx_hw::FRAME_FLAGS, n + 1 == frames ? vyx_hw::FRAME_FLAGS_LAST : 0);
        vyx_support::store_le32(frame + vyx_hw::FRAME_RESERVED, 0);
        std::uint8_t* payload = frame + vyx_hw::FRAME_HEADER_SIZE;
        const std::size_t payload_end = position + vyx_hw::FRAME_PAYLOAD;
        while (position < payload_end) {
            while (piece != pieces.end() && piece->offset + piece->data.size() <= position) {
                ++piece;
            }
            std::size_t run = payload_end - position;
            if (piece == pieces.end() || position < piece->offset) {
                // Zeros up to the next piece.
                if (piece != pieces.end()) {
                    run = std::min<std::size_t>(run, piece->offset - position);
                }
                std::memset(payload, 0, run);
            } else {
                const std::size_t within = position - piece->offset;
                run = std::min(run, piece->data.size() - within);
                std::memcpy(payload, piece->data.data() + within, run);
            }
            payload += run;
            position += run;
        }
        std::memset(frame + vyx_hw::FRAME_TRAILER, 0xFF, vyx_hw::FRAME_TRAILER_SIZE);
    }
}

// The lowest segment address of a tile, as the secondary loader expects it.
std::optional<std::uint32_t> load_base(const vyx_package::TileImage& tile) {
    if (tile.segments.empty()) {
        return std::nullopt;
    }
    return std::ranges::min_element(tile.segments, {}, &vyx_package::Segment::address)->address;
}

// Waits until the device brings the host sync mark back to 0. A wait's error
// becomes a timeout of the named handshake whose message embeds the whole
// message of the wait's error.
Result<void> acknowledged(Device& device, std::string_view handshake, std::chrono::nanoseconds interval) {
    if (auto done = device.wait_mark(vyx_hw::HSP_HOST_SYNC_MARK, 0, ACKNOWLEDGE_TIMEOUT, interval); !done) {
        return std::unexpected(DriverError::timeout(fmt::format("{}: {}", handshake, done.error().message())));
    }
    return {};
}

// Raises `mark` and waits for its acknowledgement; with `timings`, polled
// back to back and timed, as a handshake of `kind` that handed over `bytes`.
Result<void> handshake(Device& device, std::uint32_t mark, std::string_view name, LoadTimings* timings,
                       Handshake::Kind kind, std::uint64_t bytes) {
    const auto start = device.node().now();
    VYX_RETURN_IF_ERROR(device.set_mark(mark));
    VYX_RETURN_IF_ERROR(acknowledged(device, name, timings != nullptr ? std::chrono::nanoseconds::zero()
                                                                      : Device::MARK_POLL_INTERVAL));
    if (timings != nullptr) {
        timings->handshakes.push_back(
            {kind, bytes, std::chrono::duration_cast<std::chrono::nanoseconds>(device.node().now() - start)});
    }
    return {};
}

Result<void> check_tile_count(std::size_t tile_count) {
    if (tile_count == 0 || tile_count % vyx_hw::TILES_PER_BATCH != 0 || tile_count > vyx_hw::MAX_LOADER_TILES) {
        return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
    }
    return {};
}

// Fills one batch into the transport buffer; returns the bytes it uses.
class BatchWriter {
public:
    explicit BatchWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

    Result<std::size_t> write(const vyx_package::Application& app, std::size_t first_tile) {
        std::size_t cursor = vyx_hw::SLOT_TABLE_SIZE;
        for (std::size_t slot = 0; slot < vyx_hw::TILES_PER_BATCH; ++slot) {
            const vyx_package::TileImage& tile = app.tiles[first_tile + slot];
            const std::uint32_t physical_tile = tile.physical_tile;
            const std::optional<std::uint32_t> base = load_base(tile);
            if (base != vyx_hw::SECONDARY_LOADER_ADDRESS) {
                return std::unexpected(DriverError::invalid(
                    fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", physical_tile,
                                base ? fmt::format("Some({})", *base) : std::string("None"),
                                vyx_hw::SECONDARY_LOADER_ADDRESS)));
            }
            VYX_ASSIGN_OR_RETURN(const auto image, vyx_package::tile_image_layout(tile));
            const std::size_t frames = frame_count(std::max<std::size_t>(image.size, vyx_hw::MIN_IMAGE_SIZE));
            if (frames > vyx_hw::MAX_FRAMES) {
                return std::unexpected(DriverError::invalid(fmt::format(
                    "tile {} application image needs {} frames, but the secondary loader accepts at most {}; "
                    "image ends beyond 0x{:x}",
                    physical_tile, frames, vyx_hw::MAX_FRAMES, vyx_hw::MAX_IMAGE_END)));
            }
            const std::size_t framed = frames * vyx_hw::FRAME_SIZE;
            if (framed > buffer_.size() - cursor) {
                return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
            }
            std::uint8_t* entry = buffer_.data() + slot * vyx_hw::SLOT_SIZE;
            vyx_support::store_le32(entry + vyx_hw::SLOT_OFFSET, static_cast<std::uint32_t>(cursor));
            vyx_support::store_le32(entry + vyx_hw::SLOT_FRAMES, static_cast<std::uint32_t>(frames));
            write_frames(buffer_.data() + cursor, physical_tile, image.pieces, frames);
            cursor += framed;
        }
        // The slot table beyond the batch's slots is never written, and the
        // buffer was zero when made: zeroing what an earlier, longer batch
        // left past this one's end makes everything after the frames zero.
        if (dirty_end_ > cursor) {
            std::memset(buffer_.data() + cursor, 0, dirty_end_ - cursor);
        }
        dirty_end_ = cursor;
        return cursor;
    }

private:
    std::span<std::uint8_t> buffer_;
    std::size_t dirty_end_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
    if (image.empty()) {
        return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
    }
    const std::size_t frames = frame_count(image.size());
    std::vector<std::uint8_t> out(frames * vyx_hw::FRAME_SIZE);
    const vyx_package::TileImagePiece whole{0, image};
    write_frames(out.data(), physical_tile, std::span(&whole, 1), frames);
    return out;
}

namespace detail {

Result<void> transport_tiles(Device& device, const vyx_package::Application& app, std::span<std::uint8_t> buffer,
                             std::uint32_t final_mark, const LoadProgress& progress, LoadTimings* timings) {
    const std::size_t batches = app.tiles.size() / vyx_hw::TILES_PER_BATCH;
    // Every batch written into the buffer, handed over and acknowledged.
    BatchWriter writer(buffer);
    for (std::size_t batch = 0; batch < batches; ++batch) {
        const std::size_t first_tile = batch * vyx_hw::TILES_PER_BATCH;
        VYX_ASSIGN_OR_RETURN(auto used, writer.write(app, first_tile));
        // The device reads the buffer once the mark is raised.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        VYX_LOG(Level::Debug, "vyx_driver", "submitting application tile batch", {"batch", batch},
                {"first_tile", first_tile}, {"transport_bytes", used});
        VYX_RETURN_IF_ERROR(
            handshake(device, 1, fmt::format("bootloader batch {}", batch), timings, Handshake::Kind::Batch, used));
        if (progress) {
            progress(batch + 1, batches);
        }
    }
    // The all-0xFF buffer is the execute sentinel.
    std::memset(buffer.data(), 0xFF, buffer.size());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The last batch's mark is down before the sentinel is handed over.
    VYX_RETURN_IF_ERROR(acknowledged(device, "before execute sentinel", Device::MARK_POLL_INTERVAL));
    // The sentinel starts the application.
    VYX_RETURN_IF_ERROR(
        handshake(device, 1, "execute sentinel", timings, Handshake::Kind::ExecuteSentinel, buffer.size()));
    // The application's initial synchronization.
    return handshake(device, final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches),
                     "application initial sync", timings, Handshake::Kind::InitialSync, 0);
}

}  // namespace detail

Result<void> Loader::load(const vyx_package::Application& app, std::uint32_t final_mark, const LoadProgress& progress,
                          LoadTimings* timings, TransportBuffers* buffers) {
    Device& device = *device_;
    const std::size_t tile_count = app.tiles.size();
    // Only a valid application is loaded.
    VYX_RETURN_IF_ERROR(vyx_package::validate(app));
    // Announced before anything is checked against the device.
    VYX_LOG(Level::Info, "vyx_driver", "loading application", {"tile_count", tile_count},
            {"final_mark", final_mark});
    // The tiles fill whole batches.
    VYX_RETURN_IF_ERROR(check_tile_count(tile_count));
    // Every tile runs the secondary loader.
    VYX_RETURN_IF_ERROR(install_bootloader(tile_count));
    // The device takes transport.
    VYX_RETURN_IF_ERROR(device.write_config(vyx_hw::TRANSPORT_MODE, vyx_hw::TRANSPORT_MODE_LOADING));
    // One transport buffer, attached, with the secondary exchange buffers
    // parked; released in reverse order on every path: guard (restores the
    // exchange buffers), attachment (detaches), buffer (unmaps).
    // Without a caller's pool the load has one of its own, which maps the
    // buffer through the device's node and unmaps it when the load ends.
    std::optional<TransportBuffers> own;
    if (buffers == nullptr) {
        buffers = &own.emplace(1, device.node());
    }
    VYX_ASSIGN_OR_RETURN(auto lease, buffers->take(vyx_hw::BUFFER_SIZE));
    HostBuffer& buffer = lease.buffer();
    VYX_ASSIGN_OR_RETURN(auto attachment, BufferAttachment::create(device, vyx_hw::BUFFER_INDEX, buffer.data(), buffer.size()));
    VYX_ASSIGN_OR_RETURN(auto guard, ExchangeBufferGuard::create(device));
    VYX_RETURN_IF_ERROR(guard.restore_primary());
    // Batches, execute sentinel, initial synchronization.
    VYX_RETURN_IF_ERROR(detail::transport_tiles(device, app, buffer.bytes_mut(), final_mark, progress, timings));
    // Every exchange buffer and the CCSR as they were.
    VYX_RETURN_IF_ERROR(guard.restore_all());
    // Done; the releases run on leaving.
    VYX_LOG(Level::Info, "vyx_driver", "application loaded and initial synchronization completed",
            {"tile_count", tile_count});
    return {};
}

}  // namespace vyx_driver
