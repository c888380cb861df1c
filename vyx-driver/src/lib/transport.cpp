// Streaming every tile image to the secondary bootloader. One transport
// buffer is allocated, attached and guarded per load and reused for every
// batch of 64 tiles: a slot table (offset and frame count per tile) followed
// by the tiles' frames back to back, the rest zero. Frames are written
// straight into the buffer, and only what the previous batch wrote beyond the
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

namespace vyx_driver {

using vyx_support::log::Level;

namespace {

constexpr auto ACKNOWLEDGE_TIMEOUT = std::chrono::seconds(10);

std::size_t frame_count(std::size_t image_size) { return (image_size + FRAME_PAYLOAD - 1) / FRAME_PAYLOAD; }

// Writes `frames` frames of `image` (zero-padded past its end) to `out`,
// which holds exactly frames × 1024 bytes.
void write_frames(std::uint8_t* out, std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                  std::size_t frames) {
    for (std::size_t n = 0; n < frames; ++n) {
        std::uint8_t* frame = out + n * FRAME_SIZE;
        vyx_support::store_le32(frame + FRAME_NUMBER, static_cast<std::uint32_t>(n));
        vyx_support::store_le32(frame + FRAME_TILE, physical_tile);
        vyx_support::store_le32(frame + FRAME_FLAGS, n + 1 == frames ? FRAME_FLAGS_LAST : 0);
        vyx_support::store_le32(frame + FRAME_RESERVED, 0);
        const std::size_t start = n * FRAME_PAYLOAD;
        const std::size_t copied = start < image.size() ? std::min(FRAME_PAYLOAD, image.size() - start) : 0;
        std::uint8_t* payload = frame + FRAME_HEADER_SIZE;
        if (copied != 0) {
            std::memcpy(payload, image.data() + start, copied);
        }
        std::memset(payload + copied, 0, FRAME_PAYLOAD - copied);
        std::memset(frame + FRAME_TRAILER, 0xFF, FRAME_TRAILER_SIZE);
    }
}

// The lowest segment address of a tile, as the secondary loader expects it.
std::optional<std::uint32_t> load_base(const vyx_package::TileImage& tile) {
    if (tile.segments.empty()) {
        return std::nullopt;
    }
    return std::ranges::min_element(tile.segments, {}, &vyx_package::Segment::address)->address;
}

// A wait's error re-raised as a timeout of the named handshake; the new
// message embeds the whole old one.
DriverError handshake_timeout(std::string_view handshake, const DriverError& error) {
    return DriverError::timeout(fmt::format("{}: {}", handshake, error.message()));
}

// Fills one batch into the transport buffer; returns the bytes it uses.
class BatchWriter {
public:
    explicit BatchWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

    Result<std::size_t> write(const vyx_package::Application& app, std::size_t first_tile) {
        std::size_t cursor = SLOT_TABLE_SIZE;
        for (std::size_t slot = 0; slot < TILES_PER_BATCH; ++slot) {
            const vyx_package::TileImage& tile = app.tiles[first_tile + slot];
            const std::uint32_t physical_tile = tile.physical_tile;
            const std::optional<std::uint32_t> base = load_base(tile);
            if (base != SECONDARY_LOADER_ADDRESS) {
                return std::unexpected(DriverError::invalid(
                    fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", physical_tile,
                                base ? fmt::format("Some({})", *base) : std::string("None"),
                                SECONDARY_LOADER_ADDRESS)));
            }
            auto image = vyx_package::tile_image(tile);
            if (!image) {
                return std::unexpected(DriverError(std::move(image.error())));
            }
            const std::size_t frames = frame_count(std::max(image->size(), MIN_IMAGE_SIZE));
            if (frames > MAX_FRAMES) {
                return std::unexpected(DriverError::invalid(fmt::format(
                    "tile {} application image needs {} frames, but the secondary loader accepts at most {}; "
                    "image ends beyond 0x{:x}",
                    physical_tile, frames, MAX_FRAMES, MAX_IMAGE_END)));
            }
            const std::size_t framed = frames * FRAME_SIZE;
            if (framed > buffer_.size() - cursor) {
                return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
            }
            std::uint8_t* entry = buffer_.data() + slot * SLOT_SIZE;
            vyx_support::store_le32(entry + SLOT_OFFSET, static_cast<std::uint32_t>(cursor));
            vyx_support::store_le32(entry + SLOT_FRAMES, static_cast<std::uint32_t>(frames));
            write_frames(buffer_.data() + cursor, physical_tile, *image, frames);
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
    std::vector<std::uint8_t> out(frames * FRAME_SIZE);
    write_frames(out.data(), physical_tile, image, frames);
    return out;
}

namespace detail {

Result<void> transport_tiles(Device& device, const vyx_package::Application& app, std::span<std::uint8_t> buffer,
                             std::uint32_t final_mark) {
    BatchWriter writer(buffer);
    const std::size_t batches = app.tiles.size() / TILES_PER_BATCH;
    for (std::size_t batch = 0; batch < batches; ++batch) {
        const std::size_t first_tile = batch * TILES_PER_BATCH;
        auto used = writer.write(app, first_tile);
        if (!used) {
            return std::unexpected(std::move(used.error()));
        }
        // The device reads the buffer once the mark is raised.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        VYX_LOG(Level::Debug, "vyx_driver", "submitting application tile batch", {"batch", batch},
                {"first_tile", first_tile}, {"transport_bytes", *used});
        if (auto raised = device.set_mark(1); !raised) {
            return raised;
        }
        if (auto acknowledged = device.wait_mark(HSP_HOST_SYNC_MARK, 0, ACKNOWLEDGE_TIMEOUT); !acknowledged) {
            return std::unexpected(handshake_timeout(fmt::format("bootloader batch {}", batch), acknowledged.error()));
        }
    }

    // The all-0xFF buffer is the execute sentinel.
    std::memset(buffer.data(), 0xFF, buffer.size());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (auto idle = device.wait_mark(HSP_HOST_SYNC_MARK, 0, ACKNOWLEDGE_TIMEOUT); !idle) {
        return std::unexpected(handshake_timeout("before execute sentinel", idle.error()));
    }
    if (auto raised = device.set_mark(1); !raised) {
        return raised;
    }
    if (auto executed = device.wait_mark(HSP_HOST_SYNC_MARK, 0, ACKNOWLEDGE_TIMEOUT); !executed) {
        return std::unexpected(handshake_timeout("execute sentinel", executed.error()));
    }
    const std::uint32_t initial_sync = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
    if (auto raised = device.set_mark(initial_sync); !raised) {
        return raised;
    }
    if (auto synced = device.wait_mark(HSP_HOST_SYNC_MARK, 0, ACKNOWLEDGE_TIMEOUT); !synced) {
        return std::unexpected(handshake_timeout("application initial sync", synced.error()));
    }
    return {};
}

}  // namespace detail

Result<void> Loader::load(const vyx_package::Application& app, std::uint32_t final_mark) {
    if (auto valid = vyx_package::validate(app); !valid) {
        return std::unexpected(DriverError(std::move(valid.error())));
    }
    const std::size_t tile_count = app.tiles.size();
    VYX_LOG(Level::Info, "vyx_driver", "loading application", {"tile_count", tile_count},
            {"final_mark", final_mark});
    if (tile_count == 0 || tile_count % TILES_PER_BATCH != 0 || tile_count > MAX_TILES) {
        return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
    }
    if (auto installed = install_bootloader(tile_count); !installed) {
        return installed;
    }
    Device& device = *device_;
    if (auto done = device.write_config(TRANSPORT_MODE, TRANSPORT_MODE_LOADING); !done) {
        return done;
    }

    // Made in this order, released in reverse on every path: guard (restores
    // the exchange buffers), attachment (detaches), buffer (unmaps).
    auto buffer = HostBuffer::create(BUFFER_SIZE, device.node());
    if (!buffer) {
        return std::unexpected(std::move(buffer.error()));
    }
    auto attachment = BufferAttachment::create(device, BUFFER_INDEX, buffer->data(), buffer->size());
    if (!attachment) {
        return std::unexpected(std::move(attachment.error()));
    }
    auto guard = ExchangeBufferGuard::create(device);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    if (auto done = guard->restore_primary(); !done) {
        return done;
    }

    if (auto transported = detail::transport_tiles(device, app, buffer->bytes_mut(), final_mark); !transported) {
        return transported;
    }
    if (auto restored = guard->restore_all(); !restored) {
        return restored;
    }
    VYX_LOG(Level::Info, "vyx_driver", "application loaded and initial synchronization completed",
            {"tile_count", tile_count});
    return {};
}

}  // namespace vyx_driver
