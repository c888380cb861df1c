// The host side of loading 1472 tiles of about 66 KB each against a node
// whose device acknowledges every mark at once: the whole load (validation,
// bootloader, allocating the transport buffer, 23 batches, sentinel), the
// transport alone in a buffer allocated once, and its parts: extracting the
// tile images, framing one image, allocating the buffer; and, as the floor,
// a plain copy of the same image bytes.
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "../src/lib/transport.hpp"
#include "vyx_driver.hpp"
#include "vyx_package.hpp"

namespace {

using vyx_driver::NodeInterface;

constexpr std::size_t TILES = 1472;
constexpr std::size_t IMAGE_BYTES = 66000;

// Real memory for host buffers, an in-memory window whose autoloader is never
// busy and whose host sync mark reads 0 as soon as it is written.
class AcknowledgingNode final : public NodeInterface {
public:
    AcknowledgingNode() : window_(vyx_hw::CONFIG_WINDOW_SIZE / 4, 0) {}

    int open(const char*, int) override { return 3; }
    int close(int) override { return 0; }
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        if ((flags & MAP_ANONYMOUS) != 0) {
            return ::mmap(nullptr, length, prot, flags, fd, offset);
        }
        return window_.data();
    }
    int unmap(void* address, std::size_t length) override {
        return address == window_.data() ? 0 : ::munmap(address, length);
    }
    int advise(void* address, std::size_t length, int advice) override { return ::madvise(address, length, advice); }
    int ioctl(int, unsigned long request, unsigned long argument) override {
        if (request == vyx_hw::IOCTL_ICU_MAILBOX) {
            vyx_hw::MailboxArgument mailbox;
            std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
            const vyx_hw::MailboxMessage reply{{0x40780000, 0, 0, 0, 0}};
            std::memcpy(reinterpret_cast<void*>(mailbox.received), &reply, sizeof reply);
        }
        return 0;
    }
    std::uint32_t load32(const volatile std::uint32_t* address) override {
        const auto offset = static_cast<std::uint32_t>((address - window_.data()) * 4);
        if (offset == vyx_hw::HSP_HOST_SYNC_MARK || offset == vyx_hw::AUTOLOADER_CONTROL) {
            return 0;
        }
        return *address;
    }
    void store32(volatile std::uint32_t* address, std::uint32_t value) override { *address = value; }
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(std::chrono::nanoseconds) override {}

private:
    std::vector<std::uint32_t> window_;
};

vyx_package::Application make_application() {
    vyx_package::Application app;
    for (std::size_t t = 0; t < TILES; ++t) {
        std::vector<std::uint8_t> data(IMAGE_BYTES);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(t + i * 7);
        }
        app.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(t),
                             .segments = {{.address = 0x4C010,
                                           .memory_size = static_cast<std::uint32_t>(IMAGE_BYTES),
                                           .data = std::move(data)}}});
    }
    return app;
}

void BM_Load1472Tiles(benchmark::State& state) {
    AcknowledgingNode node;
    auto device = vyx_driver::Device::open("/dev/vyx0", node);
    auto loader = vyx_driver::Loader::from_segment(*device, std::vector<std::uint8_t>(1000, 0x5A));
    const vyx_package::Application app = make_application();
    for (auto _ : state) {
        auto loaded = loader->load(app, 0);
        if (!loaded) {
            state.SkipWithError(loaded.error().message().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TILES * IMAGE_BYTES));
}
BENCHMARK(BM_Load1472Tiles)->Unit(benchmark::kMillisecond);

// The floor of a load's host side: the same image bytes copied batch by batch
// into one pre-faulted buffer of the transport's size, nothing else.
void BM_MemcpyImages1472(benchmark::State& state) {
    const vyx_package::Application app = make_application();
    auto buffer = vyx_driver::HostBuffer::create(vyx_hw::BUFFER_SIZE, vyx_driver::linux_node());
    for (auto _ : state) {
        for (std::size_t first = 0; first < TILES; first += 64) {
            std::uint8_t* out = buffer->data();
            for (std::size_t t = first; t < first + 64; ++t) {
                const auto& data = app.tiles[t].segments.front().data;
                std::memcpy(out, data.data(), data.size());
                out += data.size();
            }
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TILES * IMAGE_BYTES));
}
BENCHMARK(BM_MemcpyImages1472)->Unit(benchmark::kMillisecond);

// The transport alone: 23 batches and the sentinel in a buffer allocated (and
// thereby faulted in) once, as a load does it.
void BM_Transport1472Tiles(benchmark::State& state) {
    AcknowledgingNode node;
    auto device = vyx_driver::Device::open("/dev/vyx0", node);
    const vyx_package::Application app = make_application();
    auto buffer = vyx_driver::HostBuffer::create(vyx_hw::BUFFER_SIZE, node);
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(buffer->data(), 0, buffer->size());
        state.ResumeTiming();
        auto transported = vyx_driver::detail::transport_tiles(*device, app, buffer->bytes_mut(), 0);
        if (!transported) {
            state.SkipWithError(transported.error().message().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TILES * IMAGE_BYTES));
}
BENCHMARK(BM_Transport1472Tiles)->Unit(benchmark::kMillisecond);

void BM_TileImages1472(benchmark::State& state) {
    const vyx_package::Application app = make_application();
    for (auto _ : state) {
        for (const auto& tile : app.tiles) {
            auto image = vyx_package::tile_image(app, tile.physical_tile);
            benchmark::DoNotOptimize(image->data());
        }
    }
}
BENCHMARK(BM_TileImages1472)->Unit(benchmark::kMillisecond);

// The same copies without the search for each tile: always the first tile.
void BM_TileImageCopies1472(benchmark::State& state) {
    const vyx_package::Application app = make_application();
    for (auto _ : state) {
        for (std::size_t t = 0; t < TILES; ++t) {
            auto image = vyx_package::tile_image(app, 0);
            benchmark::DoNotOptimize(image->data());
        }
    }
}
BENCHMARK(BM_TileImageCopies1472)->Unit(benchmark::kMillisecond);

void BM_FrameTile(benchmark::State& state) {
    const std::vector<std::uint8_t> image(IMAGE_BYTES, 0x11);
    for (auto _ : state) {
        auto frames = vyx_driver::frame_tile(7, image);
        benchmark::DoNotOptimize(frames->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_BYTES));
}
BENCHMARK(BM_FrameTile)->Unit(benchmark::kMicrosecond);

void BM_Validate1472(benchmark::State& state) {
    const vyx_package::Application app = make_application();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vyx_package::validate(app).has_value());
    }
}
BENCHMARK(BM_Validate1472)->Unit(benchmark::kMillisecond);

void BM_AllocateTransportBuffer(benchmark::State& state) {
    for (auto _ : state) {
        auto buffer = vyx_driver::HostBuffer::create(vyx_hw::BUFFER_SIZE);
        benchmark::DoNotOptimize(buffer->data());
    }
}
BENCHMARK(BM_AllocateTransportBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
