// The application model: the complete, loadable description of one device
// program. Every record is a plain value that owns what it holds, so copying
// any of them is a deep copy and records refer to tiles only by physical tile
// number. Integers are unsigned and default to 0; every member has a default
// initializer so designated initializers may name any subset of fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyx_package {

using Bytes = std::vector<std::uint8_t>;

// Segment flags as ELF writes them (PF_R | PF_X and PF_R | PF_W): code and
// read-only data, and writable data whose words may change while the tile
// runs.
inline constexpr std::uint32_t SEGMENT_FLAGS_CODE = 5;
inline constexpr std::uint32_t SEGMENT_FLAGS_DATA = 3;

// One contiguous run of tile memory; bytes past `data` up to `memory_size`
// load as zero. A segment with `memory_size` 0 occupies no memory.
struct Segment {
    std::uint32_t address = 0;
    std::uint32_t memory_size = 0;
    Bytes data{};
    std::uint32_t flags = 0;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// The memory image of one tile.
struct TileImage {
    std::uint32_t physical_tile = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t command_address = 0;
    std::uint32_t diagnostic_address = 0;
    std::vector<Segment> segments{};

    friend bool operator==(const TileImage&, const TileImage&) = default;
};

// One piece of a binding: `size` bytes at `tile_address` on `tile`.
struct RegionSlice {
    std::uint32_t tile = 0;
    std::uint32_t tile_address = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// A host-visible tensor and where its bytes live in tile memory.
struct Binding {
    std::string name{};
    std::string dtype{};
    std::vector<std::uint32_t> shape{};
    std::vector<RegionSlice> slices{};

    friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
    std::uint32_t index = 0;
    std::uint64_t size = 0;

    friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
    std::uint32_t page = 0;
    std::uint64_t page_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

// One host call; the batch ends are the exclusive end indices of each batch
// of `inputs` (`outputs`), strictly increasing, the last equal to the count.
struct HostCall {
    std::string name{};
    std::uint32_t command = 0;
    std::uint32_t phases = 0;
    std::vector<HostSlice> inputs{};
    std::vector<HostSlice> outputs{};
    std::uint32_t invocations = 0;
    std::vector<std::uint32_t> input_batch_ends{};
    std::vector<std::uint32_t> output_batch_ends{};

    friend bool operator==(const HostCall&, const HostCall&) = default;
};

// The host exchange protocol: pages, their attach order and the calls.
struct HostExchange {
    std::uint32_t startup_mark = 0;
    std::uint32_t command_page = 0;
    std::uint64_t command_offset = 0;
    std::vector<HostPage> pages{};
    std::vector<std::uint32_t> attach_order{};
    std::vector<HostCall> calls{};

    friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
    std::string name{};
    std::uint32_t command = 0;
    std::uint32_t external_syncs = 0;

    friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
    std::uint32_t offset = 0;
    std::uint32_t value = 0;

    friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

enum class ProfileStepKind : std::uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct ProfileMetadata {
    std::string name{};
    std::string value{};

    friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

enum class ProfileExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1 };

struct ProfileExchangeActivity {
    ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string operation{};
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::string kernel{};
    std::vector<ProfileMetadata> metadata{};
    std::vector<ProfileExchangeActivity> exchange_activities{};
    std::uint32_t exchange_event_cycles = 0;

    friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct TileProfilePlan {
    std::uint32_t physical_tile = 0;
    std::vector<ProfileStep> steps{};

    friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

struct DebugSymbol {
    std::string name{};
    std::uint32_t address = 0;

    friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

// `physical_tile` kAllTiles marks a region present on every tile.
struct DebugRegion {
    static constexpr std::uint32_t kAllTiles = 0xFFFF'FFFF;

    std::uint32_t physical_tile = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::string name{};

    friend bool operator==(const DebugRegion&, const DebugRegion&) = default;
};

// One loadable program: built once, read-only afterwards.
struct Application {
    std::string compiler_version = "0.1.0";
    std::vector<TileImage> tiles{};
    std::vector<Binding> inputs{};
    std::vector<Binding> outputs{};
    std::vector<Binding> weights{};
    HostExchange host_exchange{};
    std::vector<EntryPoint> entry_points{};
    std::vector<DeviceConfigWrite> device_config_writes{};
    std::vector<TileProfilePlan> profile_tiles{};
    std::vector<DebugSymbol> debug_symbols{};
    std::vector<DebugRegion> debug_regions{};

    friend bool operator==(const Application&, const Application&) = default;
};

}  // namespace vyx_package
