// Tile framing: the frames of an image must carry the image, in order, with
// the header, padding and trailer the transport defines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "byte_reader.hpp"
#include "vyx_driver.hpp"

namespace {

// Writes the frame number and the message to stderr, then aborts, so the fuzzer records this input
// as a crash.
[[noreturn]] void fail(std::string_view what, std::size_t frame) {
    fmt::print(stderr, "frame {}: {}\n", frame, what);
    std::abort();
}

// Reads the little-endian 32-bit word that starts at `at`, so bytes 0x01 0x02 0x00 0x00 give
// 0x201. The caller keeps `at + 3` inside `bytes`.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vyx_fuzz::ByteReader reader(std::span<const std::uint8_t>(data, size));
    // The first two input bytes give the tile, reduced modulo 2100, so it lies in 0 to 2099; every
    // byte after them is the image.
    const std::uint32_t tile = reader.u16() % 2100;
    const std::span<const std::uint8_t> image = reader.rest();
    auto framed = vyx_driver::frame_tile(tile, image);
    // frame_tile may refuse an input, and a refusal is not a failure. Only a framing it returns is
    // checked.
    if (!framed) {
        return 0;
    }
    const std::vector<std::uint8_t>& frames = *framed;
    if (frames.size() % vyx_hw::FRAME_SIZE != 0) {
        fail("not a whole number of frames", 0);
    }
    const std::size_t count = frames.size() / vyx_hw::FRAME_SIZE;
    // An accepted empty image is a failure. Otherwise the count must be the image size divided by
    // the payload size, rounded up: an image one byte longer than a payload needs 2 frames.
    if (image.empty() || count != (image.size() + vyx_hw::FRAME_PAYLOAD - 1) / vyx_hw::FRAME_PAYLOAD) {
        fail(fmt::format("{} frames for {} image bytes", count, image.size()), 0);
    }
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t base = n * vyx_hw::FRAME_SIZE;
        const std::size_t payload = base + vyx_hw::FRAME_HEADER_SIZE;
        for (std::size_t k = 0; k < vyx_hw::FRAME_PAYLOAD; ++k) {
            const std::size_t at = n * vyx_hw::FRAME_PAYLOAD + k;
            // Payload positions past the end of the image can only occur in the last frame, and
            // they must be zero.
            const std::uint8_t expected = at < image.size() ? image[at] : 0;
            if (frames[payload + k] != expected) {
                fail(fmt::format("payload byte {} differs", k), n);
            }
        }
        for (std::size_t k = 0; k < vyx_hw::FRAME_TRAILER_SIZE; ++k) {
            if (frames[payload + vyx_hw::FRAME_PAYLOAD + k] != 0xFF) {
                fail("trailer is not 0xFF", n);
            }
        }
        const bool last = n + 1 == count;
        // The header is four words: the frame's index, the tile, FRAME_FLAGS_LAST on the final
        // frame only (0 on every other), and a zero word.
        if (word_at(frames, base) != n || word_at(frames, base + 4) != tile ||
            word_at(frames, base + 8) != (last ? vyx_hw::FRAME_FLAGS_LAST : 0) || word_at(frames, base + 12) != 0) {
            fail("bad header", n);
        }
    }
    return 0;
}
