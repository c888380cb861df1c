// Report writers. Each reads only the Report record; the JSON reader is the
// exact inverse of the JSON writer.
#include "vyx_diag/output.hpp"

#include <fmt/format.h>

#include "vyx_support/io.hpp"

namespace vyx_diag {

namespace {

using nlohmann::json;

std::string hex_or_dash(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("{:#010x}", *value) : std::string("-");
}

template <typename T>
json optional_json(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

std::string human_report(const Report& report, std::size_t max_tiles) {
    if (report.tiles.empty()) {
        // A failed load still gives monitors that read standard output a line.
        return report.result == Result::Failed ? "no tiles examined: the load failed\n" : "";
    }
    const Counts counts = report.counts();
    std::string text = fmt::format("{} tiles examined: {} ok, {} exception, {} running, {} unreadable\n",
                                   counts.total(), counts.ok, counts.exception, counts.running, counts.unreadable);
    if (counts.ok == counts.total()) {
        return text;
    }
    text += fmt::format("{:>7} {:>8} {:>3} {:>6}  {:<10} {:<10} {:<10} {}\n", "logical", "physical", "row", "column",
                        "state", "pc", "status", "exception");
    std::size_t shown = 0;
    for (const TileReport& tile : report.tiles) {
        if (tile.state == TileState::Ok) {
            continue;
        }
        if (shown == max_tiles) {
            const std::size_t more = counts.total() - counts.ok - shown;
            text += fmt::format("... and {} more tile{} not on TEXCPT_PBRK0\n", more, more == 1 ? "" : "s");
            break;
        }
        ++shown;
        std::string line = fmt::format("{:>7} {:>8} {:>3} {:>6}  {:<10} {:<10} {:<10} {}", tile.logical, tile.physical,
                                       tile.row, tile.column, state_name(tile.state), hex_or_dash(tile.pc),
                                       hex_or_dash(tile.status), tile.exception.value_or("-"));
        if (tile.error) {
            line += fmt::format(" ({})", *tile.error);
        }
        text += line + "\n";
    }
    return text;
}

void to_json(json& out, const TileReport& tile) {
    out = json{{"logical", tile.logical},
               {"physical", tile.physical},
               {"row", tile.row},
               {"column", tile.column},
               {"state", state_name(tile.state)},
               {"context_state", optional_json(tile.context_state)},
               {"status", optional_json(tile.status)},
               {"pc", optional_json(tile.pc)},
               {"exception", optional_json(tile.exception)},
               {"error", optional_json(tile.error)}};
    if (tile.stop) {
        out["stop"] = *tile.stop;
    }
}

void to_json(json& out, const PhaseReport& phase) { out = json{{"name", phase.name}, {"seconds", phase.seconds}}; }

void to_json(json& out, const Report& report) {
    const Counts counts = report.counts();
    out = json{{"schema_version", schema_version},
               {"tool", {{"name", "vyx-diag"}, {"version", report.tool_version}}},
               {"device", {{"path", report.device_path}, {"backend", report.backend}}},
               {"configuration", report.configuration},
               {"sdk", report.sdk},
               {"timeout_seconds", report.timeout_seconds},
               {"finished_at", report.finished_at},
               {"result", result_name(report.result)},
               {"error", optional_json(report.error)},
               {"unfinished_phase", optional_json(report.unfinished_phase)},
               {"phases", report.phases},
               {"summary",
                {{"examined", counts.total()},
                 {"ok", counts.ok},
                 {"exception", counts.exception},
                 {"running", counts.running},
                 {"unreadable", counts.unreadable}}},
               {"tiles", report.tiles}};
}

std::expected<Report, vyx_support::MessageError> report_from_json(const json& in) {
    // Lookups through one helper so that every failure names its member.
    std::string missing;
    auto field = [&](const json& object, const char* name, json::value_t type, const char* where) -> const json* {
        if (!missing.empty()) {
            return nullptr;
        }
        const auto it = object.is_object() ? object.find(name) : object.end();
        const bool number_ok = type == json::value_t::number_float && it != object.end() && it->is_number();
        const bool unsigned_ok = type == json::value_t::number_unsigned && it != object.end() && it->is_number_unsigned();
        if (it == object.end() || (!number_ok && !unsigned_ok && it->type() != type && !it->is_null())) {
            missing = fmt::format("{}{} is missing or has the wrong type", where, name);
            return nullptr;
        }
        return &*it;
    };
    auto text = [&](const json& object, const char* name, const char* where = "") -> std::optional<std::string> {
        const json* value = field(object, name, json::value_t::string, where);
        return value == nullptr || value->is_null() ? std::nullopt : std::optional(value->get<std::string>());
    };
    auto number = [&](const json& object, const char* name, const char* where = "") -> std::optional<std::uint32_t> {
        const json* value = field(object, name, json::value_t::number_unsigned, where);
        return value == nullptr || value->is_null() ? std::nullopt : std::optional(value->get<std::uint32_t>());
    };
    auto real = [&](const json& object, const char* name) -> double {
        const json* value = field(object, name, json::value_t::number_float, "");
        return value == nullptr || value->is_null() ? 0.0 : value->get<double>();
    };

    if (!in.is_object() || !in.contains("schema_version") || in["schema_version"] != schema_version) {
        return std::unexpected(vyx_support::MessageError(fmt::format("not a report of schema version {}", schema_version)));
    }
    Report report;
    const json empty = json::object();
    const json* tool = field(in, "tool", json::value_t::object, "");
    const json* device = field(in, "device", json::value_t::object, "");
    report.tool_version = text(tool ? *tool : empty, "version", "tool.").value_or("");
    report.device_path = text(device ? *device : empty, "path", "device.").value_or("");
    report.backend = text(device ? *device : empty, "backend", "device.").value_or("");
    report.configuration = text(in, "configuration").value_or("");
    report.sdk = text(in, "sdk").value_or("");
    report.timeout_seconds = real(in, "timeout_seconds");
    report.finished_at = real(in, "finished_at");
    const auto result = result_from_name(text(in, "result").value_or(""));
    report.error = text(in, "error");
    report.unfinished_phase = text(in, "unfinished_phase");
    if (const json* phases = field(in, "phases", json::value_t::array, ""); phases != nullptr) {
        for (const json& phase : *phases) {
            report.phases.push_back({text(phase, "name", "phases[].").value_or(""), real(phase, "seconds")});
        }
    }
    if (const json* tiles = field(in, "tiles", json::value_t::array, ""); tiles != nullptr) {
        for (const json& entry : *tiles) {
            TileReport tile;
            tile.logical = static_cast<std::uint16_t>(number(entry, "logical", "tiles[].").value_or(0));
            tile.physical = static_cast<std::uint16_t>(number(entry, "physical", "tiles[].").value_or(0));
            tile.row = static_cast<std::uint16_t>(number(entry, "row", "tiles[].").value_or(0));
            tile.column = static_cast<std::uint16_t>(number(entry, "column", "tiles[].").value_or(0));
            const auto state = state_from_name(text(entry, "state", "tiles[].").value_or(""));
            if (!state && missing.empty()) {
                missing = "tiles[].state is not a tile state";
            }
            tile.state = state.value_or(TileState::Unreadable);
            tile.context_state = number(entry, "context_state", "tiles[].");
            tile.status = number(entry, "status", "tiles[].");
            tile.pc = number(entry, "pc", "tiles[].");
            tile.exception = text(entry, "exception", "tiles[].");
            tile.error = text(entry, "error", "tiles[].");
            if (entry.is_object() && entry.contains("stop") && missing.empty()) {
                auto stop = stop_from_json(entry["stop"]);
                if (stop) {
                    tile.stop = std::move(*stop);
                } else {
                    missing = stop.error().message();
                }
            }
            report.tiles.push_back(std::move(tile));
        }
    }
    if (!result && missing.empty()) {
        missing = "result is not one of ok, failed, error";
    }
    if (!missing.empty()) {
        return std::unexpected(vyx_support::MessageError(std::move(missing)));
    }
    report.result = *result;
    return report;
}

std::string prometheus_text(const Report& report) {
    std::string text;
    auto metric = [&](std::string_view name, std::string_view help) {
        text += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
    };
    const Counts counts = report.counts();
    metric("vyx_diag_tiles", "Examined tiles by the state their context 0 was found in.");
    for (TileState state : all_tile_states) {
        text += fmt::format("vyx_diag_tiles{{state=\"{}\"}} {}\n", state_name(state), counts[state]);
    }
    metric("vyx_diag_tile_ok", "0 for each examined tile that did not stop on TEXCPT_PBRK0 (tile is the logical number).");
    for (const TileReport& tile : report.tiles) {
        if (tile.state != TileState::Ok) {
            text += fmt::format(
                "vyx_diag_tile_ok{{tile=\"{}\",physical=\"{}\",row=\"{}\",column=\"{}\",state=\"{}\",exception=\"{}\"}} 0\n",
                tile.logical, tile.physical, tile.row, tile.column, state_name(tile.state), tile.exception.value_or(""));
        }
    }
    metric("vyx_diag_success", "1 when every examined tile stopped on TEXCPT_PBRK0, else 0.");
    text += fmt::format("vyx_diag_success {}\n", report.result == Result::Ok ? 1 : 0);
    metric("vyx_diag_exit_status", "Exit status of the run: 0 ok, 1 device check failed, 2 check could not run.");
    text += fmt::format("vyx_diag_exit_status {}\n", exit_status(report.result));
    metric("vyx_diag_phase_seconds", "Duration of each finished phase of the run.");
    for (const PhaseReport& phase : report.phases) {
        text += fmt::format("vyx_diag_phase_seconds{{phase=\"{}\"}} {:.6f}\n", phase.name, phase.seconds);
    }
    metric("vyx_diag_last_run_timestamp_seconds", "When the run ended, in seconds since the epoch.");
    text += fmt::format("vyx_diag_last_run_timestamp_seconds {:.3f}\n", report.finished_at);
    return text;
}

std::expected<void, vyx_support::OsError> write_file_atomically(const std::filesystem::path& path,
                                                                std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return vyx_support::write_file_atomic(path, std::span(bytes, text.size()));
}

bool write_report_file(const std::string& path, const std::string& text, std::FILE* out, std::FILE* err) {
    if (path == "-") {
        std::fputs(text.c_str(), out);
        return true;
    }
    if (auto written = write_file_atomically(path, text); !written) {
        std::fputs(fmt::format("Error: cannot write report {}: {}\n", path, written.error().message()).c_str(), err);
        return false;
    }
    return true;
}

}  // namespace vyx_diag
