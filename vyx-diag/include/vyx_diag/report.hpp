// The result of one vyx-diag run as plain data: a section per device, each
// with where every examined tile sits, what state its context 0 was found
// in, and how long each phase took. The writers of every format read only
// this record, and the JSON reader gives it back, so later consumers
// (floor-plan maps, comparisons of runs or devices) work from a saved report
// without a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx_diag/tiles.hpp"

namespace vyx_diag {

// The JSON schema of a run on one device without a device list, and of a
// run given a device list (--devices), one section per device; a run with
// more checks than the boot check is written in the one shape or the other
// with a list of checks in each section, as checks_schema_version.
inline constexpr int schema_version = 1;
inline constexpr int devices_schema_version = 2;
inline constexpr int checks_schema_version = 3;
// Most devices one run checks, and so most device sections a report holds.
inline constexpr std::size_t max_devices = 64;

// What an examined tile's context 0 was found doing.
enum class TileState {
    Ok,          // stopped on TEXCPT_PBRK0
    Exception,   // stopped on another exception
    Running,     // not stopped when the deadline passed
    Unreadable,  // a tile-debug access failed
};
inline constexpr std::array all_tile_states = {TileState::Ok, TileState::Exception, TileState::Running,
                                               TileState::Unreadable};

// "ok", "exception", "running", "unreadable".
std::string_view state_name(TileState state);
std::optional<TileState> state_from_name(std::string_view name);

// One instruction word around a stop: what the tile's memory holds, what the
// package loaded there, and their disassembly by the SDK's object dumper.
struct StopWord {
    std::uint32_t address = 0;
    // Read from the tile through tile debug access; unset when it could not be read.
    std::optional<std::uint32_t> word{};
    // What the application package put at this address; unset outside its
    // read-only segments (the bootloader, writable data, unloaded memory).
    std::optional<std::uint32_t> expected{};
    std::optional<std::string> disassembly{};
    // The expected word's disassembly, when it differs from the word read.
    std::optional<std::string> expected_disassembly{};

    // The tile holds another word than the package loaded: a corrupted load.
    bool corrupted() const { return word && expected && *word != *expected; }
    friend bool operator==(const StopWord&, const StopWord&) = default;
};

// Where a tile that did not reach TEXCPT_PBRK0 stands, from the application's
// debug maps, with the instruction words around its pc.
struct StopSite {
    // The debug region holding pc; unset when pc is outside every known region.
    std::optional<std::string> region{};
    // The nearest debug symbol at or below pc inside that region.
    std::optional<std::string> symbol{};
    // pc minus the symbol's address, or minus the region's start without a symbol.
    std::uint32_t offset = 0;
    // The words from pc - 16 to pc + 16, ascending.
    std::vector<StopWord> words{};
    // Why the words could not be read from the tile.
    std::optional<std::string> error{};

    // "symbol+0x14", "region+0x8", or "outside every known region".
    std::string location() const;
    bool corrupted() const;
    friend bool operator==(const StopSite&, const StopSite&) = default;
};

struct TileReport {
    std::uint16_t logical = 0;
    std::uint16_t physical = 0;
    std::uint16_t row = 0;
    std::uint16_t column = 0;
    TileState state = TileState::Unreadable;
    // The context state word field (0 inactive, 1 running, 2 stopped by request, 3 stopped).
    std::optional<std::uint32_t> context_state;
    std::optional<std::uint32_t> status;
    std::optional<std::uint32_t> pc;
    // The exception's architecture name, when the status was read.
    std::optional<std::string> exception;
    // The tile-debug error, for unreadable tiles and running tiles that would not stop.
    std::optional<std::string> error;
    // For tiles on another exception or still running, whose pc was read.
    std::optional<StopSite> stop;
};

struct PhaseReport {
    std::string name;  // "build", "open", "load", "examine"
    double seconds = 0;  // on the wall clock
    // On the device's own clock, where the node keeps one (the device model):
    // the time the device spent, whatever the host's speed or load.
    std::optional<double> device_seconds = std::nullopt;
};

struct Counts {
    std::uint32_t ok = 0;
    std::uint32_t exception = 0;
    std::uint32_t running = 0;
    std::uint32_t unreadable = 0;

    std::uint32_t& operator[](TileState state);
    std::uint32_t operator[](TileState state) const;
    std::uint32_t total() const { return ok + exception + running + unreadable; }
    friend bool operator==(const Counts&, const Counts&) = default;
};

// How the run ended, and the process exit status that goes with it.
enum class Result {
    Ok = 0,      // every examined tile stopped on TEXCPT_PBRK0
    Failed = 1,  // the device check failed: a tile in another state, or the load failed
    Error = 2,   // the check could not run: usage, environment, input, time limit, internal error
};
std::string_view result_name(Result result);
std::optional<Result> result_from_name(std::string_view name);
inline int exit_status(Result result) { return static_cast<int>(result); }

// The records of the checks a device section holds beside its examined
// tiles, each a plain value of its check's own type, at most one of a type.
// The report model knows no check: a check finds and adds its own record.
class CheckRecords {
public:
    CheckRecords() = default;
    CheckRecords(const CheckRecords& other) { *this = other; }
    CheckRecords& operator=(const CheckRecords& other) {
        if (this != &other) {
            records_.clear();
            for (const auto& record : other.records_) {
                records_.push_back(record->clone());
            }
        }
        return *this;
    }
    CheckRecords(CheckRecords&&) noexcept = default;
    CheckRecords& operator=(CheckRecords&&) noexcept = default;
    ~CheckRecords() = default;

    template <typename T>
    T* find() {
        for (const auto& record : records_) {
            if (auto* held = dynamic_cast<Held<T>*>(record.get())) {
                return &held->value;
            }
        }
        return nullptr;
    }
    template <typename T>
    const T* find() const {
        return const_cast<CheckRecords*>(this)->find<T>();
    }
    // The record of type T, replaced by `value` when there is one.
    template <typename T>
    T& put(T value = T{}) {
        if (T* known = find<T>()) {
            *known = std::move(value);
            return *known;
        }
        auto held = std::make_unique<Held<T>>(std::move(value));
        T& added = held->value;
        records_.push_back(std::move(held));
        return added;
    }
    template <typename T>
    void erase() {
        std::erase_if(records_, [](const auto& record) { return dynamic_cast<Held<T>*>(record.get()) != nullptr; });
    }
    bool empty() const { return records_.empty(); }

private:
    struct Any {
        virtual ~Any() = default;
        virtual std::unique_ptr<Any> clone() const = 0;
    };
    template <typename T>
    struct Held final : Any {
        explicit Held(T v) : value(std::move(v)) {}
        std::unique_ptr<Any> clone() const override { return std::make_unique<Held>(value); }
        T value;
    };
    std::vector<std::unique_ptr<Any>> records_;
};

// One device's section of a run: the device, how its checks went, the
// tiles the boot check examined and the records of the other checks.
struct Report {
    std::string tool_version;
    std::string device_path;
    std::string backend;  // "hardware" or "model"
    std::string configuration;
    std::string sdk;
    double timeout_seconds = 0;
    // Wall-clock time the run ended, in seconds since the epoch.
    double finished_at = 0;
    Result result = Result::Error;
    // Why the run ended before examining the tiles (with its chain of causes).
    std::optional<std::string> error;
    // The phase that was still running when the time limit was reached.
    std::optional<std::string> unfinished_phase;
    std::vector<PhaseReport> phases;
    // Examined tiles in ascending logical order: the boot check's record,
    // on which every other check's stands.
    std::vector<TileReport> tiles;
    // The other checks' records, each present when the run included its
    // check, even when it did not get to check a tile.
    CheckRecords checks;

    Counts counts() const;
};

// The result that the examined tiles give: Ok when every one is Ok, else Failed.
Result tiles_result(const std::vector<TileReport>& tiles);

// A whole run: a section per device, in the order of the device list. A run
// on one device is a list of one.
struct RunReport {
    // Given a device list (--devices): written as a report of several
    // devices even for one.
    bool device_list = false;
    std::string tool_version;
    double finished_at = 0;
    // Ok when every device's check passed; Failed when any device failed or
    // could not be checked; Error when the run as a whole could not run.
    Result result = Result::Error;
    // Why the whole run could not run (build, environment, time limit).
    std::optional<std::string> error;
    std::vector<Report> devices;
};

// The run of one device without a device list: its result is the device's.
RunReport single_device_run(Report device);

// The result the device reports give: Ok when every one is Ok, else Failed.
Result devices_result(const std::vector<Report>& devices);

}  // namespace vyx_diag
