// The ELF32 reader over libelf. Headers, relocations and symbols are read
// once, at parse time, into owned values; libelf is let go before `parse`
// returns. libelf works on a scratch copy of the bytes, since it may convert a
// memory image in place; sections keep a view of a second, untouched copy and
// read (and inflate) their contents from it only when asked.
#include "vyx_elf/object.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <zlib.h>
#include <zstd.h>

#include "vyx_support/try.hpp"
#include "vyx_support/utf8.hpp"

namespace vyx_elf {

namespace {

// Values of the compression header's type field for zlib and zstd, as the ELF standard defines
// them; any other value is rejected as unknown compression.
constexpr std::uint32_t compress_zlib = 1;
constexpr std::uint32_t compress_zstd = 2;

// Deleter for `ElfHandle`, so that libelf's state for a descriptor is released with `elf_end` when
// the handle goes out of scope, including on every early error return.
struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

// `elf_errmsg(-1)` gives the text of libelf's most recent error, so call this right after the
// failing libelf call, before another libelf call can replace that error.
ObjectError libelf_error(std::string_view what) { return ObjectError(fmt::format("{}: {}", what, elf_errmsg(-1))); }

// Returns an owned copy of the name, so the result does not depend on libelf's buffers after
// `parse` returns. A bad offset and a name that is not UTF-8 are told apart in the error.
std::expected<std::string, ObjectError> read_name(Elf* elf, std::size_t table, std::size_t offset) {
    const char* text = elf_strptr(elf, table, offset);
    if (text == nullptr) {
        return std::unexpected(libelf_error(fmt::format("name at offset {} of string table {}", offset, table)));
    }
    std::string_view name(text);
    if (!vyx_support::is_valid_utf8(name)) {
        return std::unexpected(ObjectError(fmt::format("name at offset {} of string table {} is not valid UTF-8",
                                                       offset, table)));
    }
    return std::string(name);
}

// Assembles four bytes in the file's byte order. For example, bytes 01 02 03 04 give 0x01020304
// when big-endian and 0x04030201 when little-endian. The caller must ensure `at + 4` is within
// `bytes`.
std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at, bool big_endian) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t shift = big_endian ? 8 * (3 - k) : 8 * k;
        value |= static_cast<std::uint32_t>(bytes[at + k]) << shift;
    }
    return value;
}

// Inflates a compressed section's stored bytes. The output must be exactly the size its header
// claims. A claim over `max_inflated_section`, a truncated header, bad data and an unknown kind
// each give an error that names the section.
std::expected<Bytes, ObjectError> inflate_section(std::span<const std::uint8_t> raw, bool big_endian,
                                                  std::uint64_t index) {
    // Elf32_Chdr: ch_type, ch_size, ch_addralign.
    constexpr std::size_t header_size = 12;
    if (raw.size() < header_size) {
        return std::unexpected(ObjectError(fmt::format("section {} has a truncated compression header", index)));
    }
    const std::uint32_t kind = load_u32(raw, 0, big_endian);
    const std::uint32_t size = load_u32(raw, 4, big_endian);
    const auto payload = raw.subspan(header_size);
    if (size > max_inflated_section) {
        return std::unexpected(
            ObjectError(fmt::format("section {} inflates to {} bytes, more than supported", index, size)));
    }
    // The header's size is only a claim: allocate no more than the payload can
    // possibly produce, so a forged size costs nothing. Deflate expands at most
    // 1032:1; a zstd block of at most 128 KiB takes at least 4 input bytes.
    std::uint64_t producible = 0;
    // Unknown kinds leave `producible` at 0, so nothing is allocated before they reach the error
    // at the end.
    if (kind == compress_zlib) {
        producible = std::uint64_t{payload.size()} * 1032 + 64;
    } else if (kind == compress_zstd) {
        producible = (std::uint64_t{payload.size()} / 4 + 1) * (std::uint64_t{128} << 10);
    }
    // For example, a 10-byte zlib payload that claims 1,000,000 bytes gets a buffer of
    // min(1,000,000, 10·1032+64) = 10,384. A 10-byte zstd payload can get up to (10/4+1)·131,072 =
    // 393,216.
    Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(size, producible)));
    if (kind == compress_zlib) {
        // zlib's length type may be 32 bits wide on some platforms, so a larger payload could not
        // be passed whole. The output length needs no such check, because it is at most the 32-bit
        // claimed size.
        if (payload.size() > ULONG_MAX) {
            return std::unexpected(ObjectError(fmt::format("section {} is too large to inflate", index)));
        }
        // zlib wants a valid pointer even for an empty output.
        std::uint8_t spare = 0;
        // `produced` goes in as the buffer's capacity and comes back as the number of bytes
        // written.
        uLongf produced = out.size();
        uLong consumed = payload.size();
        const int status = uncompress2(out.empty() ? &spare : out.data(), &produced, payload.data(), &consumed);
        // If the data would overflow the buffer, zlib reports an error, so a capped buffer that is
        // too small for the real output fails here.
        if (status != Z_OK) {
            return std::unexpected(ObjectError(fmt::format("section {} has bad zlib data: {}", index, zError(status))));
        }
        // The output can be no larger than the buffer, which is no larger than the claim. A
        // mismatch therefore means the data ended short of what the header says.
        if (produced != size) {
            return std::unexpected(ObjectError(
                fmt::format("section {} inflates to {} bytes, its header says {}", index, produced, size)));
        }
        return out;
    }
    if (kind == compress_zstd) {
        // zstd reports an error, not a partial result, when the output does not fit `out`.
        const std::size_t produced = ZSTD_decompress(out.data(), out.size(), payload.data(), payload.size());
        if (ZSTD_isError(produced) != 0) {
            return std::unexpected(ObjectError(
                fmt::format("section {} has bad zstd data: {}", index, ZSTD_getErrorName(produced))));
        }
        if (produced != size) {
            return std::unexpected(ObjectError(
                fmt::format("section {} inflates to {} bytes, its header says {}", index, produced, size)));
        }
        return out;
    }
    return std::unexpected(ObjectError(fmt::format("section {} uses unknown compression {}", index, kind)));
}

// Placeable contents are allocated PROGBITS that are either executable or not thread-local; for
// example, a writable TLS data section is Other. Allocation is not checked for NOBITS: any NOBITS
// section that is not TLS counts as uninitialised.
SectionKind classify(std::uint32_t type, std::uint64_t flags) {
    if (type == SHT_PROGBITS && (flags & SHF_ALLOC) != 0 &&
        ((flags & SHF_EXECINSTR) != 0 || (flags & SHF_TLS) == 0)) {
        return SectionKind::PlaceableContents;
    }
    if (type == SHT_NOBITS && (flags & SHF_TLS) == 0) {
        return SectionKind::PlaceableUninitialised;
    }
    return SectionKind::Other;
}

// Appends the entries of one SHT_REL or SHT_RELA section to `out`.
std::expected<void, ObjectError> read_relocations(Elf_Scn* scn, const GElf_Shdr& header, std::uint64_t index,
                                                  std::vector<Relocation>& out) {
    // REL entries carry no addend, so for them `addend` keeps `Relocation`'s default.
    const bool with_addend = header.sh_type == SHT_RELA;
    const std::size_t entry_size = with_addend ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) {
        return std::unexpected(libelf_error(fmt::format("relocation section {}", index)));
    }
    // A size that is not a whole number of entries is refused before any entry is read.
    if (data->d_size % entry_size != 0) {
        return std::unexpected(
            ObjectError(fmt::format("relocation section {} size {} is not a multiple of {}", index, data->d_size,
                                    entry_size)));
    }
    const std::size_t count = data->d_size / entry_size;
    // Entries appended before a failure stay in `out`. The caller replaces the whole target list
    // with the error, so they are never seen.
    out.reserve(out.size() + count);
    for (std::size_t k = 0; k < count; ++k) {
        Relocation relocation;
        if (with_addend) {
            GElf_Rela entry;
            if (gelf_getrela(data, static_cast<int>(k), &entry) == nullptr) {
                return std::unexpected(libelf_error(fmt::format("relocation {} of section {}", k, index)));
            }
            relocation.offset = entry.r_offset;
            relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(entry.r_info));
            relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(entry.r_info));
            relocation.addend = entry.r_addend;
        } else {
            GElf_Rel entry;
            if (gelf_getrel(data, static_cast<int>(k), &entry) == nullptr) {
                return std::unexpected(libelf_error(fmt::format("relocation {} of section {}", k, index)));
            }
            relocation.offset = entry.r_offset;
            relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(entry.r_info));
            relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(entry.r_info));
        }
        out.push_back(relocation);
    }
    return {};
}

// Opens `copy` with libelf and accepts only an ELF32 file whose header can be read. libelf reads
// `copy` in place and may convert it, so `copy` must outlive the returned handle and must not be a
// buffer other code relies on.
std::expected<ElfHandle, ObjectError> open_elf32(Bytes& copy) {
    // libelf requires its version to be set before any descriptor is opened.
    elf_version(EV_CURRENT);
    ElfHandle elf(elf_memory(reinterpret_cast<char*>(copy.data()), copy.size()));
    if (!elf) {
        return std::unexpected(libelf_error("cannot read ELF data"));
    }
    if (elf_kind(elf.get()) != ELF_K_ELF) {
        return std::unexpected(ObjectError("not an ELF file"));
    }
    if (gelf_getclass(elf.get()) != ELFCLASS32) {
        return std::unexpected(ObjectError("not an ELF32 file"));
    }
    GElf_Ehdr header;
    if (gelf_getehdr(elf.get(), &header) == nullptr) {
        return std::unexpected(libelf_error("ELF header"));
    }
    return elf;
}

}  // namespace

// Whether a symbol gives its name a definition. Undefined and reserved section indices, such as
// absolute and common, never count. Objects and functions always count, and other typed symbols
// never do. Untyped symbols count when global, or when local and named without a leading '$'.
bool Symbol::is_defined() const {
    if (shndx == 0 || (shndx >= 0xFF00 && shndx <= 0xFFFE)) {
        return false;
    }
    if (type == STT_OBJECT || type == STT_FUNC) {
        return true;
    }
    if (type != STT_NOTYPE) {
        return false;
    }
    if (is_global()) {
        return true;
    }
    // A local untyped symbol whose name is absent or could not be read still counts as defined.
    return !name.has_value() || !name->starts_with('$');
}

// The owning form of `contents`. An inflated section's buffer is moved out as it is. An
// uncompressed section's view of the file is copied, because the view belongs to the shared file
// copy.
std::expected<Bytes, ObjectError> Section::contents() const {
    Bytes storage;
    VYX_ASSIGN_OR_RETURN(const auto view, contents(storage));
    // An empty view and an empty buffer give the same result whichever branch is taken.
    if (view.data() == storage.data()) {
        return storage;
    }
    return Bytes(view.begin(), view.end());
}

// A problem found at parse time is kept in `data_error_` and returned on every call, so a section
// whose contents are never asked for does not fail the parse. Uncompressed contents are a view of
// the shared file copy and stay valid as long as that copy. Compressed contents are inflated again
// into `storage` on each call, and the returned span is valid only while `storage` is unchanged.
std::expected<std::span<const std::uint8_t>, ObjectError> Section::contents(Bytes& storage) const {
    if (data_error_) {
        return std::unexpected(*data_error_);
    }
    // No file copy means a section without file bytes, such as NOBITS or index 0. A compressed
    // section with no bytes is not empty: it goes on to fail with a truncated header.
    if (!file_ || (data_size_ == 0 && !compressed_)) {
        return std::span<const std::uint8_t>();
    }
    const auto stored = std::span<const std::uint8_t>(*file_).subspan(data_offset_, data_size_);
    if (!compressed_) {
        return stored;
    }
    VYX_ASSIGN_OR_RETURN(storage, inflate_section(stored, big_endian_, index));
    return std::span<const std::uint8_t>(storage);
}

// `ElfObject::parse` in steps, each reading one part of the file into the
// object under construction.
class ObjectReader {
public:
    // Two copies of the input. `file_` is shared with every section for later reads of contents,
    // while `scratch_` is given to libelf, which may rewrite it.
    explicit ObjectReader(std::span<const std::uint8_t> bytes)
        : file_(std::make_shared<const Bytes>(bytes.begin(), bytes.end())), scratch_(bytes.begin(), bytes.end()) {}

    // The steps must run in this order. `attach_relocations` finds `symtab_`, which `read_symbols`
    // needs. `check_inflated_total` needs the contents each section located in `read_sections`.
    // libelf is released when the reader is destroyed, after `object_` has been moved out.
    std::expected<ElfObject, ObjectError> read() {
        VYX_ASSIGN_OR_RETURN(elf_, open_elf32(scratch_));
        big_endian_ = elf_getident(elf_.get(), nullptr)[EI_DATA] == ELFDATA2MSB;
        VYX_RETURN_IF_ERROR(read_header());
        VYX_RETURN_IF_ERROR(read_sections());
        attach_relocations();
        VYX_RETURN_IF_ERROR(check_inflated_total());
        VYX_RETURN_IF_ERROR(read_symbols());
        return std::move(object_);
    }

private:
    // The section count and name table, and a section-header table that lies
    // wholly inside the file.
    std::expected<void, ObjectError> read_header() {
        // `elf_getshdrnum` also resolves the extended count held in section 0 when `e_shnum` is 0.
        Elf* elf = elf_.get();
        if (elf_getshdrnum(elf, &count_) != 0) {
            return std::unexpected(libelf_error("section count"));
        }
        if (elf_getshdrstrndx(elf, &names_) != 0) {
            return std::unexpected(libelf_error("section name table index"));
        }
        // libelf quietly reads fewer headers than a truncated table claims.
        GElf_Ehdr file_header;
        // The header was already read once by `open_elf32`, so the result is not checked again.
        gelf_getehdr(elf, &file_header);
        const std::uint64_t header_count = file_header.e_shnum != 0 ? file_header.e_shnum : count_;
        if (header_count == 0) {
            return {};
        }
        if (file_header.e_shentsize != sizeof(Elf32_Shdr)) {
            return std::unexpected(ObjectError(
                fmt::format("section header size {} is not {}", file_header.e_shentsize, sizeof(Elf32_Shdr))));
        }
        // With the required 40-byte entries, a table at offset 0x1000 with 10 entries ends at
        // 0x1000 + 400 = 4496, so a 4400-byte file fails. The sum is done in 64 bits so it cannot
        // wrap.
        const std::uint64_t end = file_header.e_shoff + header_count * sizeof(Elf32_Shdr);
        // A count that differs from libelf's means libelf read fewer headers than the file
        // declares.
        if (header_count != count_ || end > scratch_.size()) {
            return std::unexpected(ObjectError(
                fmt::format("section header table of {} entries at offset {} does not fit the {}-byte file",
                            header_count, file_header.e_shoff, scratch_.size())));
        }
        return {};
    }

    // Every section header with its name and kind, and where its bytes lie.
    std::expected<void, ObjectError> read_sections() {
        // `headers_` keeps every header so that later steps can read the type, link and info
        // fields without asking libelf again.
        headers_.resize(count_);
        object_.sections_.resize(count_);
        for (std::size_t index = 0; index < count_; ++index) {
            Elf_Scn* scn = elf_getscn(elf_.get(), index);
            if (scn == nullptr || gelf_getshdr(scn, &headers_[index]) == nullptr) {
                return std::unexpected(libelf_error(fmt::format("section header {}", index)));
            }
            const GElf_Shdr& header = headers_[index];
            Section& section = object_.sections_[index];
            section.index = index;
            section.type = header.sh_type;
            section.flags = header.sh_flags;
            section.size = header.sh_size;
            section.alignment = header.sh_addralign;
            // Every section starts with an empty, valid list, so `attach_relocations` can append
            // to it. Only a failed read turns the list into an error.
            section.relocations = std::vector<Relocation>{};
            // Section 0 is the null section: it gets no name, kind or contents, so it keeps their
            // defaults.
            if (index == 0) {
                continue;
            }
            // A name that cannot be read is stored in the section as an error; it does not fail
            // the parse.
            section.name = read_name(elf_.get(), names_, header.sh_name);
            section.kind = classify(header.sh_type, header.sh_flags);
            locate_contents(scn, section);
        }
        return {};
    }

    // Records where a section's stored bytes lie in the file copy, as an offset and a size, so
    // that `contents` can read them after libelf is gone. Failures are recorded in the section
    // rather than returned.
    void locate_contents(Elf_Scn* scn, Section& section) {
        if (section.type == SHT_NOBITS) {
            return;
        }
        section.file_ = file_;
        section.big_endian_ = big_endian_;
        // This is set before the checks below. A compressed section with no bytes therefore still
        // reports its truncated header when its contents are read.
        section.compressed_ = (section.flags & SHF_COMPRESSED) != 0;
        Elf_Data* raw = elf_rawdata(scn, nullptr);
        if (raw == nullptr) {
            section.data_error_ = libelf_error(fmt::format("contents of section {}", section.index));
            return;
        }
        if (raw->d_size == 0) {
            return;
        }
        // The raw data of an image in memory is a view of that image.
        const auto* begin = static_cast<const std::uint8_t*>(raw->d_buf);
        // The offset found here in `scratch_` is applied to `file_`, whose bytes are laid out the
        // same way. For example, `d_buf` at `scratch_` + 0x200 with 0x40 bytes in a 0x1000-byte
        // file gives offset 0x200.
        if (begin < scratch_.data() || begin > scratch_.data() + scratch_.size() ||
            raw->d_size > static_cast<std::size_t>(scratch_.data() + scratch_.size() - begin)) {
            section.data_error_ = ObjectError(fmt::format("contents of section {} lie outside the file", section.index));
            return;
        }
        section.data_offset_ = static_cast<std::uint64_t>(begin - scratch_.data());
        section.data_size_ = raw->d_size;
    }

    // Relocations go to the section their sh_info names; one bad relocation
    // section spoils the relocations of its target only.
    void attach_relocations() {
        // This loop also finds the first symbol table. Index 0 is never a symbol table, so 0 in
        // `symtab_` means there is none.
        for (std::size_t index = 1; index < count_; ++index) {
            const GElf_Shdr& header = headers_[index];
            if (header.sh_type == SHT_SYMTAB && symtab_ == 0) {
                symtab_ = index;
            }
            if (header.sh_type != SHT_REL && header.sh_type != SHT_RELA) {
                continue;
            }
            // A relocation section naming no section, or one out of range, is skipped without an
            // error.
            if (header.sh_info == 0 || header.sh_info >= count_) {
                continue;
            }
            auto& target = object_.sections_[header.sh_info].relocations;
            // Once a target holds an error, any later relocation sections for it are not read.
            // Several valid sections for one target append in index order.
            if (!target) {
                continue;
            }
            if (auto read = read_relocations(elf_getscn(elf_.get(), index), header, index, *target); !read) {
                target = std::unexpected(read.error());
            }
        }
    }

    // The sizes compressed sections claim, read from their compression
    // headers without inflating anything, must stay within the object's
    // total. A claim over the per-section limit fails that section alone.
    std::expected<void, ObjectError> check_inflated_total() const {
        // Only claims that can be read from a header are summed. Sections with an error, or with
        // fewer than 12 bytes, are skipped here and fail only when their contents are read.
        std::uint64_t total = 0;
        for (const Section& section : object_.sections_) {
            if (!section.compressed_ || section.data_error_ || section.data_size_ < 12) {
                continue;
            }
            const auto stored = std::span<const std::uint8_t>(*file_).subspan(section.data_offset_, 12);
            const std::uint32_t kind = load_u32(stored, 0, big_endian_);
            const std::uint32_t size = load_u32(stored, 4, big_endian_);
            // Unknown kinds and claims over the per-section limit are left out of the sum;
            // `inflate_section` refuses each of them on its own. For example, three sections
            // claiming 1 MiB each add 3 MiB to the total.
            if ((kind == compress_zlib || kind == compress_zstd) && size <= max_inflated_section) {
                total += size;
            }
        }
        // Exceeding the total fails the whole parse, even though no single section is over its own
        // limit.
        if (total > max_inflated_total) {
            return std::unexpected(ObjectError(fmt::format(
                "compressed sections inflate to {} bytes in total, more than the {} supported for one object", total,
                max_inflated_total)));
        }
        return {};
    }

    // The first symbol table, with the extended-index table linked to it.
    std::expected<void, ObjectError> read_symbols() {
        // Without a symbol table the object has no symbols, and `by_name_` stays empty.
        if (symtab_ == 0) {
            return {};
        }
        Elf* elf = elf_.get();
        Elf_Data* table = elf_getdata(elf_getscn(elf, symtab_), nullptr);
        if (table == nullptr) {
            return std::unexpected(libelf_error("symbol table"));
        }
        if (table->d_size % sizeof(Elf32_Sym) != 0) {
            return std::unexpected(ObjectError(
                fmt::format("symbol table size {} is not a multiple of {}", table->d_size, sizeof(Elf32_Sym))));
        }
        const std::size_t symbol_count = table->d_size / sizeof(Elf32_Sym);
        // The symbol table's link field names the string table that holds its symbols' names.
        const std::size_t strings = headers_[symtab_].sh_link;
        VYX_ASSIGN_OR_RETURN(const auto extended, extended_indices());

        object_.symbols_.resize(symbol_count);
        for (std::size_t index = 0; index < symbol_count; ++index) {
            GElf_Sym entry;
            if (gelf_getsym(table, static_cast<int>(index), &entry) == nullptr) {
                return std::unexpected(libelf_error(fmt::format("symbol {}", index)));
            }
            Symbol& symbol = object_.symbols_[index];
            symbol.index = index;
            symbol.value = entry.st_value;
            symbol.type = static_cast<std::uint8_t>(GELF_ST_TYPE(entry.st_info));
            symbol.binding = static_cast<std::uint8_t>(GELF_ST_BIND(entry.st_info));
            symbol.shndx = entry.st_shndx;
            // Symbol 0 is the null symbol: it gets no name and is never listed by name.
            if (index != 0) {
                symbol.name = read_name(elf, strings, entry.st_name);
            }
            // Only ordinary section indices and extended ones become `section_index`. Absolute,
            // common and other reserved indices leave it unset.
            if (entry.st_shndx >= 1 && entry.st_shndx < SHN_LORESERVE) {
                symbol.section_index = entry.st_shndx;
            } else if (entry.st_shndx == SHN_XINDEX && extended.size() / 4 > index) {
                // libelf has converted the table to host order.
                std::uint32_t value = 0;
                // Copied rather than read through a cast, since the table's buffer need not be
                // aligned for a 4-byte read. The size check above ensures that all four bytes are
                // present.
                std::memcpy(&value, extended.data() + 4 * index, sizeof value);
                if (value != 0) {
                    symbol.section_index = value;
                }
            }
            // A symbol whose name could not be read is still kept by index, but it cannot be found
            // by name.
            if (index != 0 && symbol.name) {
                object_.by_name_.push_back(static_cast<std::uint32_t>(index));
            }
        }
        // Every listed symbol has a name that was read, so the comparison can read each one. The
        // stable sort keeps equal names in symbol-index order.
        std::stable_sort(object_.by_name_.begin(), object_.by_name_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return *object_.symbols_[a].name < *object_.symbols_[b].name;
        });
        return {};
    }

    // The SHT_SYMTAB_SHNDX section linked to the symbol table (libelf's own
    // lookup of it is not usable); empty when there is none.
    std::expected<std::span<const std::uint8_t>, ObjectError> extended_indices() const {
        // The returned span points into libelf's data, so it stays valid only while `elf_` is
        // open, which lasts for the rest of `read_symbols`.
        for (std::size_t index = 1; index < count_; ++index) {
            if (headers_[index].sh_type == SHT_SYMTAB_SHNDX && headers_[index].sh_link == symtab_) {
                Elf_Data* data = elf_getdata(elf_getscn(elf_.get(), index), nullptr);
                if (data == nullptr) {
                    return std::unexpected(libelf_error("extended section index table"));
                }
                if (data->d_size == 0) {
                    return std::span<const std::uint8_t>();
                }
                return std::span(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
            }
        }
        return std::span<const std::uint8_t>();
    }

    // Shared with every section that has file bytes, so the file copy lives as long as any section
    // that can still read it.
    std::shared_ptr<const Bytes> file_;
    // This is declared before `elf_`, so it is destroyed after `elf_`: libelf never outlives the
    // bytes it reads.
    Bytes scratch_;  // libelf's copy
    ElfHandle elf_;
    bool big_endian_ = false;
    // The number of section headers; `names_` is the index of the section holding section names.
    std::size_t count_ = 0;
    std::size_t names_ = 0;
    std::size_t symtab_ = 0;
    std::vector<GElf_Shdr> headers_;
    ElfObject object_;
};

// The reader lasts only for this call, and libelf's state goes with it.
std::expected<ElfObject, ObjectError> ElfObject::parse(std::span<const std::uint8_t> bytes) {
    return ObjectReader(bytes).read();
}

// Index 0 is the null section and is refused, like any index past the end.
std::expected<const Section*, ObjectError> ElfObject::section(std::uint64_t index) const {
    if (index == 0 || index >= sections_.size()) {
        return std::unexpected(ObjectError(fmt::format("no section with index {}", index)));
    }
    return &sections_[index];
}

// Index 0 is the null symbol and is refused, like any index past the end.
std::expected<const Symbol*, ObjectError> ElfObject::symbol(std::uint64_t index) const {
    if (index == 0 || index >= symbols_.size()) {
        return std::unexpected(ObjectError(fmt::format("no symbol with index {}", index)));
    }
    return &symbols_[index];
}

// Reads the program headers of an ELF32 file from a private copy, since libelf may convert the
// bytes it is given. The whole table must fit the file.
std::expected<std::vector<ProgramHeader>, ElfError> read_program_headers(std::span<const std::uint8_t> elf_bytes) {
    Bytes copy(elf_bytes.begin(), elf_bytes.end());
    VYX_ASSIGN_OR_RETURN(const ElfHandle opened, open_elf32(copy));
    Elf* elf = opened.get();
    std::size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) {
        return std::unexpected(ElfError(libelf_error("program header count")));
    }
    // libelf quietly reads fewer headers than a truncated table claims.
    GElf_Ehdr file_header;
    gelf_getehdr(elf, &file_header);
    // PN_XNUM in `e_phnum` means the real count is stored elsewhere; `elf_getphdrnum` reads it
    // from there, so `count` is used instead.
    const std::uint64_t header_count = file_header.e_phnum != PN_XNUM ? file_header.e_phnum : count;
    if (header_count != 0) {
        // For example, with the required 32-byte entries, 3 entries at offset 52 end at 52 + 96 =
        // 148, which must not exceed the file's size.
        const std::uint64_t end = file_header.e_phoff + header_count * std::uint64_t{sizeof(Elf32_Phdr)};
        if (file_header.e_phentsize != sizeof(Elf32_Phdr) || header_count != count || end > copy.size()) {
            return std::unexpected(ElfError(ObjectError(fmt::format(
                "program header table of {} entries at offset {} does not fit the {}-byte file", header_count,
                file_header.e_phoff, copy.size()))));
        }
    }
    std::vector<ProgramHeader> headers;
    headers.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        GElf_Phdr entry;
        if (gelf_getphdr(elf, static_cast<int>(index), &entry) == nullptr) {
            return std::unexpected(ElfError(libelf_error(fmt::format("program header {}", index))));
        }
        // The file is ELF32, so each field read from the header fits in 32 bits.
        headers.push_back(ProgramHeader{
            .type = entry.p_type,
            .offset = static_cast<std::uint32_t>(entry.p_offset),
            .vaddr = static_cast<std::uint32_t>(entry.p_vaddr),
            .paddr = static_cast<std::uint32_t>(entry.p_paddr),
            .filesz = static_cast<std::uint32_t>(entry.p_filesz),
            .memsz = static_cast<std::uint32_t>(entry.p_memsz),
            .flags = entry.p_flags,
            .align = static_cast<std::uint32_t>(entry.p_align),
        });
    }
    return headers;
}

// Copies the file bytes a segment covers, which are `filesz` bytes from `offset`. The part of
// `memsz` beyond `filesz` is not added.
std::expected<Bytes, ElfError> read_segment(std::span<const std::uint8_t> elf, const ProgramHeader& header) {
    // Summed in 64 bits so that a large offset plus size cannot wrap. For example, offset 0x1000
    // with 0x200 bytes ends at 0x1200, which fails for a 0x1100-byte file.
    const std::uint64_t end = std::uint64_t{header.offset} + header.filesz;
    if (end > elf.size()) {
        return std::unexpected(ElfError(ObjectError(
            fmt::format("segment at offset {} of {} bytes lies outside the {}-byte file", header.offset,
                        header.filesz, elf.size()))));
    }
    const auto bytes = elf.subspan(header.offset, header.filesz);
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace vyx_elf
