// Symbolized stops. pc is placed in the application's debug maps: the first
// region of the tile (or of all tiles) that holds it names where it is, and
// the nearest symbol at or below pc inside that region names the routine.
// The words around pc are read back from the tile with single loads through
// the tile debug interface and set beside the package's own bytes, so a word
// that changed on the way to the tile shows as a corrupted load. The SDK's
// object dumper disassembles them all from one ELF file written for it.
#include "symbolize.hpp"

#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "vyx_elf.hpp"
#include "vyx_exchange.hpp"
#include "vyx_hw/registers.hpp"
#include "vyx_hw/transport.hpp"
#include "vyx_support/bytes.hpp"
#include "vyx_support/log.hpp"
#include "vyx_support/process.hpp"
#include "vyx_support/try.hpp"

namespace vyx_diag {

namespace {

using vyx_support::log::Level;

// All debug instructions and the stopped-context call use hardware context 0.
constexpr std::uint32_t context = 0;
// Limits how long the object dumper may run before it is stopped.
constexpr auto objdump_time_limit = std::chrono::seconds(60);

// Returns the first image whose physical tile matches, or nullptr. With no image, every word's
// expected value is empty.
const vyx_package::TileImage* image_of(const vyx_package::Application& application, std::uint16_t physical_tile) {
    for (const vyx_package::TileImage& image : application.tiles) {
        if (image.physical_tile == physical_tile) {
            return &image;
        }
    }
    return nullptr;
}

// The word the package loads at `address`, when all four bytes lie in its
// read-only segments.
std::optional<std::uint32_t> package_word(const vyx_package::TileImage* image, std::uint32_t address) {
    if (image == nullptr) {
        return std::nullopt;
    }
    std::uint32_t word = 0;
    // The bytes are assembled little-endian, with byte k shifted to bit 8k: bytes 0x13, 0x00,
    // 0x20, 0x01 give 0x01200013. A single byte outside every read-only segment drops the whole
    // word.
    for (std::uint32_t k = 0; k < 4; ++k) {
        // Widening to 64 bits keeps addresses near 0xFFFFFFFF from wrapping.
        const std::uint64_t byte_address = std::uint64_t{address} + k;
        bool found = false;
        for (const vyx_package::Segment& segment : image->segments) {
            // Writable data may change while the tile runs, so it is not compared.
            if (segment.flags == vyx_package::SEGMENT_FLAGS_DATA || byte_address < segment.address ||
                byte_address >= std::uint64_t{segment.address} + segment.memory_size) {
                continue;
            }
            const std::uint64_t offset = byte_address - segment.address;
            // Bytes inside memory_size but past the segment's file data read as zero.
            const std::uint32_t byte = offset < segment.data.size() ? segment.data[offset] : 0;
            word |= byte << (8 * k);
            found = true;
            break;
        }
        if (!found) {
            return std::nullopt;
        }
    }
    return word;
}

std::uint32_t encoded(const vyx_exchange::Encoded& word) {
    // Operands are chosen in range; an encoding failure would be our bug.
    return word.value_or(0);
}

// The loads and their read-back, r0 already saved.
vyx_driver::Result<void> load_words(vyx_driver::Device& device, std::uint16_t tile, std::uint32_t first,
                                    std::vector<std::optional<std::uint32_t>>& words) {
    // Word k is at first + 4k. Misaligned words and words outside tile memory are skipped and stay
    // empty.
    for (std::size_t k = 0; k < words.size(); ++k) {
        const std::uint64_t address = std::uint64_t{first} + 4 * k;
        if (address % 4 != 0 || address < vyx_hw::TILE_MEMORY_BASE || address + 4 > vyx_hw::TILE_MEMORY_END) {
            continue;
        }
        // r0 = address / 2, then r0 = mem32[r0 + r0]: one register is enough.
        const auto half = static_cast<std::uint32_t>(address / 2);
        VYX_RETURN_IF_ERROR(device.execute_tile_instruction(tile, context, encoded(vyx_exchange::encode_setzi_m(0, half))));
        auto loaded = device.execute_tile_instruction(tile, context, encoded(vyx_exchange::encode_ld32_m_immediate(0, 0, 0, 0)));
        if (!loaded) {
            // A load that raised an exception leaves this word unread; any other failure ends the reads.
            VYX_ASSIGN_OR_RETURN(auto status, device.read_tile_debug(tile, vyx_hw::TILE_DEBUG_TDI_STATUS));
            // Only a status whose error field is the exception code counts as a failed load of
            // this one word.
            if ((status & vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR) == vyx_hw::TILE_DEBUG_TDI_STATUS_ERROR_EXCEPTION) {
                continue;
            }
            return std::unexpected(loaded.error());
        }
        // TDI_PUT_DATA exposes r0 through TILE_DEBUG_TDI_DATA, which is how the loaded word is
        // read back; read_tile_words saves r0 the same way.
        VYX_RETURN_IF_ERROR(device.execute_tile_instruction(tile, context, vyx_hw::TDI_PUT_DATA));
        VYX_ASSIGN_OR_RETURN(words[k], device.read_tile_debug(tile, vyx_hw::TILE_DEBUG_TDI_DATA));
    }
    return {};
}

// ELF file writing through libelf: one executable section per listed run of words.
struct Listing {
    std::string name;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// Builds a 32-bit little-endian executable ELF with one allocated, executable section per listing,
// followed by a section-name table. The section data points into the listings and the name string
// without copying, so both must stay unchanged until elf_update writes them. The caller closes fd.
std::expected<void, std::string> write_listing_elf(int fd, std::vector<Listing>& listings) {
    // libelf requires elf_version to be set before any other call.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        return std::unexpected(std::string("libelf: ") + elf_errmsg(-1));
    }
    Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
    // On failure the ELF descriptor is released and the libelf message returned; fd stays open for
    // the caller.
    auto failed = [&](std::string_view what) {
        std::string message = fmt::format("libelf: {}: {}", what, elf_errmsg(-1));
        if (elf != nullptr) {
            elf_end(elf);
        }
        return std::unexpected(std::move(message));
    };
    if (elf == nullptr) {
        return failed("begin");
    }
    Elf32_Ehdr* header = elf32_newehdr(elf);
    if (header == nullptr) {
        return failed("header");
    }
    header->e_ident[EI_DATA] = ELFDATA2LSB;
    header->e_type = ET_EXEC;
    header->e_machine = vyx_elf::quorvane_machine;
    header->e_version = EV_CURRENT;
    // The table starts with a NUL so that offset 0 is the empty name. The first name, such as
    // ".tile.5", then gets offset 1, and the next gets 1 + 8 = 9.
    std::string names(1, '\0');
    auto add_name = [&](std::string_view name) {
        const auto offset = static_cast<Elf32_Word>(names.size());
        names.append(name).push_back('\0');
        return offset;
    };
    for (Listing& listing : listings) {
        Elf_Scn* section = elf_newscn(elf);
        Elf_Data* data = section != nullptr ? elf_newdata(section) : nullptr;
        Elf32_Shdr* section_header = section != nullptr ? elf32_getshdr(section) : nullptr;
        if (data == nullptr || section_header == nullptr) {
            return failed("section");
        }
        // No copy is made: the section reads from listing.bytes, which must live until elf_update.
        data->d_buf = listing.bytes.data();
        data->d_size = listing.bytes.size();
        data->d_type = ELF_T_BYTE;
        data->d_align = 4;
        section_header->sh_name = add_name(listing.name);
        section_header->sh_type = SHT_PROGBITS;
        section_header->sh_flags = SHF_ALLOC | SHF_EXECINSTR;
        section_header->sh_addr = listing.address;
        section_header->sh_addralign = 4;
    }
    Elf_Scn* strings = elf_newscn(elf);
    Elf_Data* data = strings != nullptr ? elf_newdata(strings) : nullptr;
    Elf32_Shdr* strings_header = strings != nullptr ? elf32_getshdr(strings) : nullptr;
    if (data == nullptr || strings_header == nullptr) {
        return failed("section names");
    }
    strings_header->sh_name = add_name(".shstrtab");
    // This pointer is taken after the last add_name, so appending to names can no longer
    // reallocate the buffer under it.
    data->d_buf = names.data();
    data->d_size = names.size();
    data->d_type = ELF_T_BYTE;
    data->d_align = 1;
    strings_header->sh_type = SHT_STRTAB;
    strings_header->sh_addralign = 1;
    // e_shstrndx tells readers which section holds the section names.
    header->e_shstrndx = static_cast<Elf32_Half>(elf_ndxscn(strings));
    // elf_update lays out the file and writes it to fd.
    if (elf_update(elf, ELF_C_WRITE) < 0) {
        return failed("write");
    }
    elf_end(elf);
    return {};
}

// "section NAME (...):" starts a section; "  ADDRESS: WORD  TEXT" is one word.
std::map<std::pair<std::string, std::uint32_t>, std::string> parse_listing(std::string_view text) {
    std::map<std::pair<std::string, std::uint32_t>, std::string> out;
    std::string section;
    while (!text.empty()) {
        // A last line without a newline runs to the end of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.starts_with("section ")) {
            const std::string_view rest = line.substr(8);
            // The section name runs up to the first space after "section ".
            section = std::string(rest.substr(0, rest.find(' ')));
            continue;
        }
        const std::size_t colon = line.find(": ");
        if (!line.starts_with("  ") || colon == std::string_view::npos || line.size() < colon + 12) {
            continue;
        }
        const std::uint32_t address = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(2, colon - 2)).c_str(), nullptr, 16));
        std::string_view disassembly = line.substr(colon + 12);
        while (!disassembly.empty() && disassembly.front() == ' ') {
            disassembly.remove_prefix(1);
        }
        while (!disassembly.empty() && disassembly.back() == ' ') {
            disassembly.remove_suffix(1);
        }
        out[{section, address}] = std::string(disassembly);
    }
    return out;
}

}  // namespace

// The first region of this tile, or of all tiles, that holds pc is chosen. The offset is measured
// from the nearest symbol at or above the region start and at or below pc, or from the region when
// there is none: with a region at 0x1000, a symbol at 0x1008 and pc 0x1010, the offset is 8, or
// 0x10 without the symbol. Up to 2 * stop_words_around + 1 words centred on pc are listed.
StopSite locate_stop(const vyx_package::Application& application, std::uint16_t physical_tile, std::uint32_t pc) {
    StopSite site;
    const vyx_package::DebugRegion* region = nullptr;
    for (const vyx_package::DebugRegion& candidate : application.debug_regions) {
        const bool ours = candidate.physical_tile == physical_tile ||
                          candidate.physical_tile == vyx_package::DebugRegion::kAllTiles;
        // The 64-bit sum keeps address + size from overflowing.
        if (ours && pc >= candidate.address && std::uint64_t{pc} < std::uint64_t{candidate.address} + candidate.size) {
            region = &candidate;
            break;
        }
    }
    if (region != nullptr) {
        site.region = region->name;
        site.offset = pc - region->address;
        const vyx_package::DebugSymbol* nearest = nullptr;
        for (const vyx_package::DebugSymbol& symbol : application.debug_symbols) {
            if (symbol.address >= region->address && symbol.address <= pc &&
                (nearest == nullptr || symbol.address > nearest->address)) {
                nearest = &symbol;
            }
        }
        if (nearest != nullptr) {
            site.symbol = nearest->name;
            site.offset = pc - nearest->address;
        }
    }
    const vyx_package::TileImage* image = image_of(application, physical_tile);
    for (std::uint32_t k = 0; k <= 2 * stop_words_around; ++k) {
        const std::int64_t address = std::int64_t{pc} + 4 * (std::int64_t{k} - stop_words_around);
        // Words that would fall outside the 32-bit range are dropped. With pc = 4 and
        // stop_words_around = 2, the list is 0, 4, 8 and 12, so it may not start 4 *
        // stop_words_around below pc.
        if (address < 0 || address > 0xFFFFFFFC) {
            continue;
        }
        StopWord word;
        word.address = static_cast<std::uint32_t>(address);
        word.expected = package_word(image, word.address);
        site.words.push_back(word);
    }
    return site;
}

// Inside the stopped context, r0 is saved, the words are loaded and r0 is restored. Restoring runs
// even after a failed load, and the load's error is returned only afterwards. A failure while
// saving or restoring r0 returns at once. The lambda's result value is not used.
vyx_driver::Result<std::vector<std::optional<std::uint32_t>>> read_tile_words(vyx_driver::Device& device,
                                                                               std::uint16_t tile, std::uint32_t first,
                                                                               std::uint32_t count) {
    std::vector<std::optional<std::uint32_t>> words(count);
    auto done = device.with_stopped_tile_context(tile, context, [&]() -> vyx_driver::Result<std::uint32_t> {
        VYX_RETURN_IF_ERROR(device.execute_tile_instruction(tile, context, vyx_hw::TDI_PUT_DATA));
        VYX_ASSIGN_OR_RETURN(auto saved, device.read_tile_debug(tile, vyx_hw::TILE_DEBUG_TDI_DATA));
        auto loaded = load_words(device, tile, first, words);
        // r0 as it was: its upper 20 bits, shifted up, plus its low 12.
        for (std::uint32_t instruction : {encoded(vyx_exchange::encode_setzi_m(0, saved >> 12)),
                                          encoded(vyx_exchange::encode_shl_m_immediate(0, 0, 12)),
                                          encoded(vyx_exchange::encode_add_m_immediate(0, 0, static_cast<std::int32_t>(saved & 0xFFF)))}) {
            VYX_RETURN_IF_ERROR(device.execute_tile_instruction(tile, context, instruction));
        }
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        return 0;
    });
    if (!done) {
        return std::unexpected(done.error());
    }
    return words;
}

// For each stopped tile, ".tile.N" holds the words read when at least one was read. ".expected.N"
// holds the package's words only when some word is corrupted, or is unread but expected. Both are
// written to one temporary ELF, disassembled with one dumper run, and matched back by section and
// address.
std::expected<void, std::string> disassemble_stops(std::vector<TileReport>& tiles,
                                                   const std::filesystem::path& tam_objdump, const std::string& target) {
    std::vector<Listing> listings;
    for (const TileReport& tile : tiles) {
        if (!tile.stop || tile.stop->words.empty()) {
            continue;
        }
        const std::vector<StopWord>& words = tile.stop->words;
        Listing read{fmt::format(".tile.{}", tile.physical), words.front().address, {}};
        Listing expected{fmt::format(".expected.{}", tile.physical), words.front().address, {}};
        bool any_read = false;
        bool differs = false;
        for (const StopWord& word : words) {
            // Unread or unknown words are written as zero, so each word stays at first + 4k in its
            // section.
            vyx_support::append_le32(read.bytes, word.word.value_or(0));
            vyx_support::append_le32(expected.bytes, word.expected.value_or(0));
            any_read = any_read || word.word.has_value();
            differs = differs || word.corrupted() || (!word.word && word.expected);
        }
        if (any_read) {
            listings.push_back(std::move(read));
        }
        if (differs) {
            listings.push_back(std::move(expected));
        }
    }
    if (listings.empty()) {
        return {};
    }
    // mkstemp replaces the XXXXXX in place, so path then names the created file.
    std::string path = (std::filesystem::temp_directory_path() / "vyx-diag-stops-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        return std::unexpected(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
    }
    auto written = write_listing_elf(fd, listings);
    ::close(fd);
    std::optional<std::expected<vyx_support::ProcessResult, vyx_support::OsError>> run;
    if (written) {
        vyx_support::ProcessRequest request;
        request.program = tam_objdump;
        request.arguments = {"disassemble", target, path};
        request.input = vyx_support::StreamTarget::discard();
        request.output = vyx_support::StreamTarget::capture();
        request.error = vyx_support::StreamTarget::capture();
        request.deadline = std::chrono::steady_clock::now() + objdump_time_limit;
        run = vyx_support::run_process(request);
    }
    // The temporary file is removed whether writing failed, the dumper failed or it succeeded.
    // Removal errors are ignored.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!written) {
        return std::unexpected(written.error());
    }
    // run is set whenever written holds, and the failed-write case has already returned.
    if (!*run) {
        return std::unexpected(fmt::format("cannot run {}: {}", tam_objdump.string(), run->error().message()));
    }
    const vyx_support::ProcessResult& ran = **run;
    if (!ran.succeeded()) {
        std::string err = ran.err;
        // Trailing newlines are trimmed from the dumper's error output so the message stays on one
        // line.
        while (!err.empty() && err.back() == '\n') {
            err.pop_back();
        }
        return std::unexpected(fmt::format("{} disassemble: {}{}", tam_objdump.string(), ran.status_text(),
                                           err.empty() ? "" : ": " + err));
    }
    const auto listing = parse_listing(ran.out);
    auto lookup = [&](const std::string& section, std::uint32_t address) -> std::optional<std::string> {
        const auto it = listing.find({section, address});
        return it != listing.end() ? std::optional(it->second) : std::nullopt;
    };
    for (TileReport& tile : tiles) {
        if (!tile.stop) {
            continue;
        }
        for (StopWord& word : tile.stop->words) {
            if (word.word) {
                word.disassembly = lookup(fmt::format(".tile.{}", tile.physical), word.address);
            }
            // Expected text is looked up only for the words that made the ".expected" section get
            // written. A missing section or address yields no text.
            if (word.expected && (word.corrupted() || !word.word)) {
                word.expected_disassembly = lookup(fmt::format(".expected.{}", tile.physical), word.address);
            }
        }
    }
    return {};
}

// Only tiles in Exception or Running state that have a pc get a stop. A failed read is kept in
// site.error, and its words stay unread. Disassembly runs for all tiles afterwards, and its
// failure is only logged.
void symbolize_stops(std::vector<TileReport>& tiles, const vyx_package::Application& application,
                     vyx_driver::Device& device, const std::filesystem::path& sdk) {
    for (TileReport& tile : tiles) {
        if ((tile.state != TileState::Exception && tile.state != TileState::Running) || !tile.pc) {
            continue;
        }
        StopSite site = locate_stop(application, tile.physical, *tile.pc);
        if (!site.words.empty()) {
            // The site's words are contiguous from the first address, so one read covers them, and
            // result k belongs to site.words[k].
            const std::uint32_t count = static_cast<std::uint32_t>(site.words.size());
            auto words = read_tile_words(device, tile.physical, site.words.front().address, count);
            if (words) {
                for (std::uint32_t k = 0; k < count; ++k) {
                    site.words[k].word = (*words)[k];
                }
            } else {
                site.error = words.error().message();
            }
        }
        tile.stop = std::move(site);
    }
    const vyx_elf::Toolchain toolchain = vyx_elf::Toolchain::from_sdk(sdk);
    if (auto disassembled = disassemble_stops(tiles, toolchain.tam_objdump, toolchain.target); !disassembled) {
        VYX_LOG(Level::Warn, "vyx_diag", "stop words left without disassembly", {"error", disassembled.error()});
    }
}

}  // namespace vyx_diag
