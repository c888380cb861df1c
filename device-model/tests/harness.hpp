// Test harness: drives a DeviceModel exactly as the driver does, through the
// node interface (open, map, ioctl, one 32-bit access per register), with
// small helpers for the host side of each protocol.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>

#include "tile_isa.hpp"
#include "vyx_device_model.hpp"

namespace device_model::testing {

// Defaults to 64 tiles, numbered 0 to 63; other fields keep Options' defaults.
inline Options test_options(std::uint32_t tiles = 64) {
    Options options;
    options.tile_count = tiles;
    return options;
}

// A failed encoding fails the test and yields 0, so a case with a bad encoding still runs to the
// end.
inline std::uint32_t word(std::expected<std::uint32_t, tile_isa::EncodeError> encoded) {
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or(0);
}

// Lowest byte first: 0x11223344 becomes 44 33 22 11.
inline std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words) {
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        }
    }
    return bytes;
}

// A valid secondary bootloader as the autoloader receives it: padded to whole KiB.
inline std::vector<std::uint8_t> valid_bootloader() {
    const std::vector<std::uint32_t> code{word(tile_isa::encode_halt())};
    auto image = tile_isa::make_bootloader_image(words_to_bytes(code));
    EXPECT_TRUE(image.has_value());
    std::vector<std::uint8_t> bytes = image.value_or(std::vector<std::uint8_t>{});
    // Rounds the size up to a multiple of 1024: a 20-byte image becomes 1024 bytes and a 1024-byte
    // one stays as it is. An empty image, returned when building fails, stays empty.
    bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
    return bytes;
}

// Frames of one tile image: header, 992 image bytes, 16 bytes of 0xFF.
inline std::vector<std::uint8_t> frame_tile(std::uint32_t tile, std::span<const std::uint8_t> image) {
    // Rounds up: a 2000-byte image needs three frames, carrying 992, 992 and 16 bytes.
    const std::size_t frames = (image.size() + 991) / 992;
    std::vector<std::uint8_t> out(frames * 1024, 0);
    for (std::size_t n = 0; n < frames; ++n) {
        std::uint8_t* frame = out.data() + n * 1024;
        // The header holds the frame number, the tile and a flag set only on the last frame; its
        // fourth word is 0.
        const std::uint32_t header[4] = {static_cast<std::uint32_t>(n), tile, n + 1 == frames ? 0x08000000u : 0u, 0};
        std::memcpy(frame, header, sizeof header);
        // Only the last frame can be short; its remaining payload bytes stay 0 from the vector's
        // initial fill.
        const std::size_t chunk = std::min<std::size_t>(992, image.size() - n * 992);
        std::memcpy(frame + 16, image.data() + n * 992, chunk);
        std::memset(frame + 1008, 0xFF, 16);
    }
    return out;
}

// A host buffer mapped as the driver maps it; unmapped on destruction.
class HostBuffer {
public:
    explicit HostBuffer(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        data_ = static_cast<std::uint8_t*>(p);
    }
    ~HostBuffer() { ::munmap(data_, size_); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

    // Lays out one batch: slot table, then every tile's frames back to back.
    void fill_batch(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& tiles) {
        // Zeroed first, so slot entries past the last tile read as 0.
        std::memset(data_, 0, size_);
        // Slots are 8 bytes each (byte offset, frame count) from offset 0; frames start at 4096.
        // For example, two one-frame tiles get slots {4096, 1} and {5120, 1}.
        std::size_t cursor = 4096;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const std::vector<std::uint8_t> frames = frame_tile(tiles[i].first, tiles[i].second);
            const std::uint32_t slot[2] = {static_cast<std::uint32_t>(cursor), static_cast<std::uint32_t>(frames.size() / 1024)};
            std::memcpy(data_ + 8 * i, slot, sizeof slot);
            std::memcpy(data_ + cursor, frames.data(), frames.size());
            cursor += frames.size();
        }
    }
    void put32(std::size_t offset, std::uint32_t value) { std::memcpy(data_ + offset, &value, 4); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

class Host {
public:
    // Follows the driver's bring-up order: create the model, open the node, map the configuration
    // window, then attach and set the id, each through the model so it sees every step.
    explicit Host(const Options& options = test_options()) {
        auto created = DeviceModel::create(options);
        EXPECT_TRUE(created.has_value());
        model = std::move(*created);
        fd = model->open("/dev/vyx0", O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        void* w = model->map(vyx_hw::CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(w, MAP_FAILED);
        window = static_cast<volatile std::uint32_t*>(w);
        EXPECT_EQ(ioctl(vyx_hw::IOCTL_ATTACH_VYX, 0), 0);
        EXPECT_EQ(ioctl(vyx_hw::IOCTL_SET_VYX_ID, 0), 0);
    }

    // offset is in bytes and window holds 32-bit words: offset 0x10 reaches window[4]. Each call
    // is exactly one access, which the busy counters count.
    std::uint32_t read(std::uint32_t offset) { return model->load32(window + offset / 4); }
    void write(std::uint32_t offset, std::uint32_t value) { model->store32(window + offset / 4, value); }
    int ioctl(unsigned long request, unsigned long argument) { return model->ioctl(fd, request, argument); }
    template <typename T>
    int ioctl(unsigned long request, T* argument) {
        return model->ioctl(fd, request, reinterpret_cast<unsigned long>(argument));
    }

    // The driver's reset: monitoring paused around the ICU reset request.
    vyx_hw::MailboxMessage reset() {
        vyx_hw::MailboxMessage request{{0x4078020E, 0, 0, 0, 0}};
        vyx_hw::MailboxMessage reply{};
        vyx_hw::MailboxArgument argument{reinterpret_cast<std::uint64_t>(&request), reinterpret_cast<std::uint64_t>(&reply)};
        // Monitoring is stopped before the mailbox request and restarted after it; the mailbox's
        // reply is returned to the caller.
        EXPECT_EQ(ioctl(vyx_hw::IOCTL_STOP_MONITORING, 0), 0);
        EXPECT_EQ(ioctl(vyx_hw::IOCTL_ICU_MAILBOX, &argument), 0);
        EXPECT_EQ(ioctl(vyx_hw::IOCTL_START_MONITORING, 0), 0);
        return reply;
    }

    // Polls until bit 8 of the autoloader control clears; false after `reads`.
    bool wait_autoloader(int reads = 1000) {
        // Checks only the BUSY bit; any other control bits are ignored.
        for (int i = 0; i < reads; ++i) {
            if ((read(vyx_hw::AUTOLOADER_CONTROL) & vyx_hw::AUTOLOADER_CONTROL_BUSY) == 0) {
                return true;
            }
        }
        return false;
    }

    // The write sequence of the loader's bootloader installation.
    bool install(std::span<const std::uint8_t> bootloader, std::uint32_t tiles) {
        const auto length = static_cast<std::uint32_t>(bootloader.size());
        write(vyx_hw::AUTOLOADER_CONTROL, 0);
        for (std::uint32_t k = 0; k < length / 4; ++k) {
            std::uint32_t w = 0;
            std::memcpy(&w, bootloader.data() + 4 * k, 4);
            write(vyx_hw::AUTOLOADER_DATA, w);
            // Reads the control register after every 32 words (after words 31, 63 and so on,
            // counting from 0), as the loader does while streaming.
            if (k % 32 == 31) {
                read(vyx_hw::AUTOLOADER_CONTROL);
            }
        }
        // For a 1024-byte image: 256 words, so last = 255 & 0x3F = 0x3F.
        const std::uint32_t last = (length / 4 - 1) & 0x3F;
        const std::uint32_t kilobytes = length / 1024;
        // The first descriptor gives the size in bytes and the second gives it in KiB.
        write(vyx_hw::AUTOLOADER_DESCRIPTOR, kilobytes * 1024 | 0x2000000);
        write(vyx_hw::AUTOLOADER_CONTROL, last | 0x100100);
        if (!wait_autoloader()) {
            return false;
        }
        write(vyx_hw::AUTOLOADER_DESCRIPTOR, kilobytes | 0x209C000);
        // tiles - 1 sits from bit 9 up: 48 tiles gives 47 * 512 = 0x5E00, then 0x5E00 | 0x100 |
        // 0x3F = 0x5F3F.
        write(vyx_hw::AUTOLOADER_CONTROL, (tiles - 1) * 512 | 0x100 | last);
        // Returns false if either run stays busy through wait_autoloader's reads.
        return wait_autoloader();
    }

    // Registers as the exchange-buffer guard leaves them for transport; the
    // buffer's attachment outlives a reset, so a later load leaves it be.
    void prepare_transport(HostBuffer& buffer, bool attach = true) {
        write(vyx_hw::TRANSPORT_MODE, 0x800);
        vyx_hw::AttachBufferData data{0, static_cast<std::uint32_t>(buffer.size()),
                                          reinterpret_cast<std::uint64_t>(buffer.data())};
        if (attach) {
            EXPECT_EQ(ioctl(vyx_hw::IOCTL_ATTACH_HOST_BUFFER, &data), 0);
        }
        const std::uint32_t ccsr = read(vyx_hw::CCSR);
        // All 16 exchange buffers are parked before CCSR changes; only the first 8 are made
        // operational afterwards.
        for (std::uint32_t i = 0; i < 16; ++i) {
            write(vyx_hw::xb::address(i), vyx_hw::xb::PARKED);
        }
        // Clears only the 0x402 bits, keeping every other CCSR bit as it was read.
        write(vyx_hw::CCSR, ccsr & ~0x402u);
        read(vyx_hw::CCSR);
        for (std::uint32_t i = 0; i < 8; ++i) {
            write(vyx_hw::xb::address(i), vyx_hw::xb::operational(0));
        }
    }

    // Raises a mark and polls for its acknowledgement; false after `reads`.
    bool handshake(std::uint32_t mark = 1, int reads = 100000) {
        write(vyx_hw::HSP_HOST_SYNC_MARK, mark);
        // One read right after raising the mark, then up to `reads` polls until the low 16 bits
        // read 0.
        read(vyx_hw::HSP_HOST_SYNC_MARK);
        for (int i = 0; i < reads; ++i) {
            if ((read(vyx_hw::HSP_HOST_SYNC_MARK) & 0xFFFF) == 0) {
                return true;
            }
        }
        return false;
    }

    // Substring match against each recorded violation; returns false when nothing was recorded.
    bool violated(std::string_view text) const {
        for (const std::string& v : model->violations()) {
            if (v.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The model behind every access; fd and window come from its open and map in the constructor.
    std::unique_ptr<DeviceModel> model;
    int fd = -1;
    volatile std::uint32_t* window = nullptr;
};

}  // namespace device_model::testing
