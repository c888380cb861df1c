// Writes fixture files with libelf into an anonymous memory file and reads the
// result back. libelf keeps pointers to the data buffers until elf_update, so
// every buffer lives in `Keep` until then.
#include "elf_builder.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <span>
#include <stdexcept>
#include <vector>

#include <gelf.h>
#include <libelf.h>
#include <zlib.h>
#include <zstd.h>

namespace vyx_elf::fixtures {

namespace {

// Header indices of the sections build_object writes, all computed from the description before any
// section exists. shndx stays 0 when no extended-index table is written, and build_object uses
// that to decide whether to add one. Example: one filler and two described sections give
// first_described 2, symtab 4 and strtab 5; without an extended table, relocations start at 6.
struct Layout {
    std::size_t first_described = 0;
    std::size_t symtab = 0;
    std::size_t strtab = 0;
    std::size_t shndx = 0;  // 0 when absent
    std::size_t first_relocation = 0;
    std::size_t shstrtab = 0;
};

// Decides whether .symtab_shndx is written. That happens when it is forced, when any symbol
// carries an explicit xindex, or when a symbol that names its section without a raw shndx lands at
// SHN_LORESERVE or above. Only layout.first_described is read, so layout_of can call this before
// filling the later fields.
bool needs_extended(const ObjectDescription& desc, const Layout& layout) {
    if (desc.extended_index_table) {
        return true;
    }
    for (const SymbolDescription& symbol : desc.symbols) {
        if (symbol.xindex) {
            return true;
        }
        if (!symbol.shndx && !symbol.section.empty()) {
            for (std::size_t k = 0; k < desc.sections.size(); ++k) {
                // Uses the same first-match rule as section_index. Example: with 65279 fillers the
                // first described section sits at 65280, which is SHN_LORESERVE.
                if (desc.sections[k].name == symbol.section && layout.first_described + k >= SHN_LORESERVE) {
                    return true;
                }
            }
        }
    }
    return false;
}

Layout layout_of(const ObjectDescription& desc) {
    Layout layout;
    // Index 0 is the null section header that libelf supplies, so fillers start at 1.
    layout.first_described = 1 + desc.filler_sections;
    layout.symtab = layout.first_described + desc.sections.size();
    layout.strtab = layout.symtab + 1;
    std::size_t next = layout.strtab + 1;
    // The extended table, when present, sits right after .strtab and moves the relocations and
    // .shstrtab one index later.
    if (needs_extended(desc, layout)) {
        layout.shndx = next++;
    }
    layout.first_relocation = next;
    // .shstrtab always comes last, after one header per relocation section.
    layout.shstrtab = next + desc.relocations.size();
    return layout;
}

[[noreturn]] void fail(const std::string& what) {
    // elf_errmsg(-1) reports libelf's most recent error, so the text reads "elf_builder: <what>:
    // <libelf message>".
    throw std::runtime_error("elf_builder: " + what + ": " + elf_errmsg(-1));
}

// Appends `text` and its terminating NUL, then returns where it starts. Equal strings are not
// merged. Example: on a table holding only the leading NUL, ".text" returns 1 and the next string
// starts at 7.
std::uint32_t add_string(Bytes& table, const std::string& text) {
    const auto offset = static_cast<std::uint32_t>(table.size());
    table.insert(table.end(), text.begin(), text.end());
    table.push_back(0);
    return offset;
}

// Writes `value` at `at` in the file's byte order; the buffer must already hold four bytes there,
// and big-endian stores the top byte first.
void put_u32_order(Bytes& bytes, std::size_t at, std::uint32_t value, bool big_endian) {
    for (std::size_t k = 0; k < 4; ++k) {
        bytes[at + k] = static_cast<std::uint8_t>(value >> (big_endian ? 8 * (3 - k) : 8 * k));
    }
}

// Compresses `data` followed by `zeros` zero bytes, one chunk at a time.
Bytes pack(Compression compression, const Bytes& data, std::uint64_t zeros) {
    // One shared megabyte of zeros is referenced repeatedly, so a long zero run costs spans rather
    // than memory. Example: 2.5 MiB of zeros adds chunks of 1 MiB, 1 MiB and 0.5 MiB after `data`;
    // zeros == 0 leaves `data` as the only chunk, even when it is empty.
    static const Bytes zero_chunk(1 << 20, 0);
    std::vector<std::span<const std::uint8_t>> chunks = {data};
    for (std::uint64_t left = zeros; left != 0;) {
        const std::uint64_t take = std::min<std::uint64_t>(left, zero_chunk.size());
        chunks.push_back(std::span(zero_chunk).first(take));
        left -= take;
    }
    Bytes out;
    std::uint8_t buffer[1 << 16];
    if (compression == Compression::Zlib) {
        z_stream stream{};
        if (deflateInit(&stream, 9) != Z_OK) {
            throw std::runtime_error("elf_builder: zlib compression failed");
        }
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            stream.next_in = const_cast<std::uint8_t*>(chunks[k].data());
            stream.avail_in = static_cast<uInt>(chunks[k].size());
            // Only the last chunk finishes the stream, so all chunks form one continuous deflate
            // stream at level 9.
            const int flush = k + 1 == chunks.size() ? Z_FINISH : Z_NO_FLUSH;
            int status = Z_OK;
            // Drain until done: a full output buffer means deflate may hold more output, and on
            // the last chunk deflate must be called again until it reports Z_STREAM_END.
            do {
                stream.next_out = buffer;
                stream.avail_out = sizeof buffer;
                status = deflate(&stream, flush);
                out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
            } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        }
        deflateEnd(&stream);
        return out;
    }
    // Zstd at level 3. Pledging the total inflated size up front lets the frame header carry the
    // content size even though the input arrives in pieces.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setPledgedSrcSize(context, data.size() + zeros);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        ZSTD_inBuffer in{chunks[k].data(), chunks[k].size(), 0};
        const ZSTD_EndDirective mode = k + 1 == chunks.size() ? ZSTD_e_end : ZSTD_e_continue;
        std::size_t remaining = 0;
        // For ZSTD_e_end the return value counts bytes still to flush, so the loop runs until it
        // is 0; for ZSTD_e_continue it runs until this chunk's input is consumed.
        do {
            ZSTD_outBuffer output{buffer, sizeof buffer, 0};
            remaining = ZSTD_compressStream2(context, &output, &in, mode);
            if (ZSTD_isError(remaining) != 0) {
                // The context has no owner object, so it is freed by hand before throwing.
                ZSTD_freeCCtx(context);
                throw std::runtime_error("elf_builder: zstd compression failed");
            }
            out.insert(out.end(), buffer, buffer + output.pos);
        } while (mode == ZSTD_e_end ? remaining != 0 : in.pos != in.size);
    }
    ZSTD_freeCCtx(context);
    return out;
}

// Builds the stored bytes of an SHF_COMPRESSED section. These are a 12-byte Elf32_Chdr (ch_type 1
// for zlib and 2 otherwise, ch_size as data plus zeros, ch_addralign) in the file's byte order,
// followed by the compressed stream. libelf does not convert ELF_T_BYTE data, so the order is set
// here. Example: 200 data bytes with no zeros give ch_size 200.
Bytes compress_section(const SectionDescription& section, bool big_endian) {
    Bytes out(12);
    put_u32_order(out, 0, section.compression == Compression::Zlib ? 1 : 2, big_endian);
    put_u32_order(out, 4, static_cast<std::uint32_t>(section.data.size() + section.zeros), big_endian);
    put_u32_order(out, 8, section.alignment, big_endian);
    const Bytes packed = pack(section.compression, section.data, section.zeros);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

// Owns one libelf write handle on an anonymous memory file, plus the buffers handed to libelf. The
// calls go in order: construct, create the header, add sections while keeping their buffers, then
// call finish once. libelf reads the buffers during elf_update, so kept_ must hold them until
// then. Copying is deleted because the destructor ends the handle and closes the descriptor.
class Writer {
public:
    Writer() {
        // libelf requires elf_version to declare the version before elf_begin.
        elf_version(EV_CURRENT);
        fd_ = memfd_create("vyx-elf-fixture", MFD_CLOEXEC);
        if (fd_ < 0) {
            throw std::runtime_error("elf_builder: memfd_create failed");
        }
        elf_ = elf_begin(fd_, ELF_C_WRITE, nullptr);
        if (elf_ == nullptr) {
            fail("elf_begin");
        }
    }
    ~Writer() {
        elf_end(elf_);
        ::close(fd_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Elf* elf() { return elf_; }

    // Appends a section header and, unless the section is empty and not SHT_NOBITS, one data
    // descriptor that points at `buffer` without copying it. Returns the section so callers can
    // patch its header further.
    Elf_Scn* add(std::uint32_t name, std::uint32_t type, std::uint32_t flags, std::uint32_t alignment,
                 const void* buffer, std::size_t size, Elf_Type data_type, std::uint32_t link = 0,
                 std::uint32_t info = 0, std::uint32_t entsize = 0) {
        Elf_Scn* scn = elf_newscn(elf_);
        if (scn == nullptr) {
            fail("elf_newscn");
        }
        // An empty non-NOBITS section gets no data descriptor, so a null or empty buffer is never
        // attached to it.
        if (size != 0 || type == SHT_NOBITS) {
            Elf_Data* data = elf_newdata(scn);
            data->d_buf = const_cast<void*>(buffer);
            data->d_size = size;
            data->d_type = data_type;
            // libelf refuses data alignments that are not powers of two; the
            // header keeps whatever the fixture asks for.
            data->d_align = std::has_single_bit(alignment) ? alignment : 1;
            data->d_version = EV_CURRENT;
        }
        Elf32_Shdr* header = elf32_getshdr(scn);
        header->sh_name = name;
        header->sh_type = type;
        header->sh_flags = flags;
        header->sh_addralign = alignment;
        header->sh_link = link;
        header->sh_info = info;
        header->sh_entsize = entsize;
        // SHT_NOBITS has no file bytes, so its requested size is also written straight into the
        // header.
        if (type == SHT_NOBITS) {
            header->sh_size = static_cast<std::uint32_t>(size);
        }
        return scn;
    }

    // Copies typed entries into a byte vector stored in kept_ and returns a typed view of it.
    // deque::emplace_back leaves earlier elements in place, so pointers returned before stay
    // valid. An empty vector yields a view of an empty buffer, which callers pair only with size
    // 0.
    template <class T>
    const T* keep(std::vector<T> values) {
        auto& stored = kept_.emplace_back(values.size() * sizeof(T));
        if (!values.empty()) {
            std::memcpy(stored.data(), values.data(), stored.size());
        }
        return reinterpret_cast<const T*>(stored.data());
    }
    // Moves the bytes into storage rather than copying them.
    const std::uint8_t* keep(Bytes bytes) { return kept_.emplace_back(std::move(bytes)).data(); }

    // Lays out and writes the whole file with elf_update, then reads the memory file back from
    // offset 0, taking its end offset as the file size. Call it only after every section has been
    // added.
    Bytes finish() {
        if (elf_update(elf_, ELF_C_WRITE) < 0) {
            fail("elf_update");
        }
        const off_t size = ::lseek(fd_, 0, SEEK_END);
        Bytes bytes(static_cast<std::size_t>(size));
        if (::pread(fd_, bytes.data(), bytes.size(), 0) != size) {
            throw std::runtime_error("elf_builder: reading the fixture back failed");
        }
        return bytes;
    }

private:
    int fd_ = -1;
    Elf* elf_ = nullptr;
    // Aligned storage for every buffer handed to libelf.
    std::deque<std::vector<std::uint8_t>> kept_;
};

// Allocates the ELF32 header and fills in identification. EI_DATA also tells libelf which byte
// order to use for headers and typed data when writing. e_shstrndx and the offsets are left to
// callers or to libelf.
Elf32_Ehdr* new_header(Writer& writer, bool big_endian, std::uint16_t type, std::uint16_t machine) {
    Elf32_Ehdr* header = elf32_newehdr(writer.elf());
    if (header == nullptr) {
        fail("elf32_newehdr");
    }
    header->e_ident[EI_CLASS] = ELFCLASS32;
    header->e_ident[EI_DATA] = big_endian ? ELFDATA2MSB : ELFDATA2LSB;
    header->e_ident[EI_VERSION] = EV_CURRENT;
    header->e_ident[EI_OSABI] = ELFOSABI_NONE;
    header->e_type = type;
    header->e_machine = machine;
    header->e_version = EV_CURRENT;
    return header;
}

}  // namespace

// Resolves a name to a header index using the same layout as build_object. Described sections are
// searched first and the first match wins, so a described ".symtab" hides the real one. Among
// generated sections only ".symtab" resolves; any other unknown name throws. Example: one filler
// with sections {".a", ".b"} gives ".b" → 3 and ".symtab" → 4.
std::size_t section_index(const ObjectDescription& desc, const std::string& name) {
    const Layout layout = layout_of(desc);
    for (std::size_t k = 0; k < desc.sections.size(); ++k) {
        if (desc.sections[k].name == name) {
            return layout.first_described + k;
        }
    }
    if (name == ".symtab") {
        return layout.symtab;
    }
    throw std::runtime_error("elf_builder: no section " + name);
}

// Adds sections in exactly the order layout_of predicts. sh_link, sh_info and symbol st_shndx
// values are computed from those predictions before the sections exist, so both must change
// together.
Bytes build_object(const ObjectDescription& desc) {
    const Layout layout = layout_of(desc);
    Writer writer;
    Elf32_Ehdr* header = new_header(writer, desc.big_endian, ET_REL, desc.machine);

    // Starts with a NUL so that offset 0 is the empty name, which fillers use.
    Bytes names{0};
    std::vector<std::uint32_t> section_names;
    for (const SectionDescription& section : desc.sections) {
        section_names.push_back(add_string(names, section.name));
    }
    const std::uint32_t symtab_name = add_string(names, ".symtab");
    const std::uint32_t strtab_name = add_string(names, ".strtab");
    // Added even when .symtab_shndx is not written.
    const std::uint32_t shndx_name = add_string(names, ".symtab_shndx");
    std::vector<std::uint32_t> relocation_names;
    for (const RelocationSectionDescription& relocation : desc.relocations) {
        relocation_names.push_back(add_string(names, (relocation.rela ? ".rela" : ".rel") + relocation.section));
    }
    const std::uint32_t shstrtab_name = add_string(names, ".shstrtab");

    for (std::size_t k = 0; k < desc.filler_sections; ++k) {
        writer.add(0, SHT_PROGBITS, 0, 1, nullptr, 0, ELF_T_BYTE);
    }
    for (std::size_t k = 0; k < desc.sections.size(); ++k) {
        const SectionDescription& section = desc.sections[k];
        if (section.type == SHT_NOBITS) {
            writer.add(section_names[k], section.type, section.flags, section.alignment, nullptr, section.size,
                       ELF_T_BYTE);
        } else if (section.compression != Compression::None) {
            // The header gets SHF_COMPRESSED, and the data size is the compressed length including
            // the 12-byte header, not the inflated size.
            Bytes packed = compress_section(section, desc.big_endian);
            const std::size_t size = packed.size();
            writer.add(section_names[k], section.type, section.flags | SHF_COMPRESSED, section.alignment,
                       writer.keep(std::move(packed)), size, ELF_T_BYTE);
        } else {
            // Uncompressed contents are copied into the writer's storage; `zeros` only affects
            // compressed sections.
            writer.add(section_names[k], section.type, section.flags, section.alignment, writer.keep(section.data),
                       section.data.size(), ELF_T_BYTE);
        }
    }

    Bytes strings{0};
    // Entry 0 is the null symbol. `extended` runs parallel to `symbols`, so entry k of one matches
    // entry k of the other.
    std::vector<Elf32_Sym> symbols(1);
    std::vector<Elf32_Word> extended(1, 0);
    std::uint32_t first_global = 1;
    for (const SymbolDescription& described : desc.symbols) {
        Elf32_Sym symbol{};
        symbol.st_name = described.name.empty() ? 0 : add_string(strings, described.name);
        symbol.st_value = described.value;
        symbol.st_info = ELF32_ST_INFO(described.binding, described.type);
        Elf32_Word extended_entry = 0;
        // An explicit xindex wins over shndx, which wins over the section name. A symbol with none
        // of these stays undefined, with st_shndx 0.
        if (described.xindex) {
            symbol.st_shndx = SHN_XINDEX;
            extended_entry = *described.xindex;
        } else if (described.shndx) {
            symbol.st_shndx = *described.shndx;
        } else if (!described.section.empty()) {
            const std::size_t index = section_index(desc, described.section);
            // The index does not fit the 16-bit field, so st_shndx becomes SHN_XINDEX and the real
            // index goes to the extended table, which needs_extended has already reserved.
            if (index >= SHN_LORESERVE) {
                symbol.st_shndx = SHN_XINDEX;
                extended_entry = static_cast<Elf32_Word>(index);
            } else {
                symbol.st_shndx = static_cast<Elf32_Half>(index);
            }
        }
        // .symtab's sh_info is one past the leading run of locals. Example: local, local, global,
        // local gives first_global 3; the trailing local does not move it.
        if (described.binding == STB_LOCAL && first_global == symbols.size()) {
            first_global = static_cast<std::uint32_t>(symbols.size() + 1);
        }
        symbols.push_back(symbol);
        extended.push_back(extended_entry);
    }
    // Looks in order at the explicit index, then at an empty name (giving 0), then at the first
    // symbol with that name, at k + 1 because of the null entry. An unknown name throws.
    auto symbol_index = [&](const RelocationDescription& entry) -> std::uint32_t {
        if (entry.symbol_index) {
            return *entry.symbol_index;
        }
        if (entry.symbol.empty()) {
            return 0;
        }
        for (std::size_t k = 0; k < desc.symbols.size(); ++k) {
            if (desc.symbols[k].name == entry.symbol) {
                return static_cast<std::uint32_t>(k + 1);
            }
        }
        throw std::runtime_error("elf_builder: no symbol " + entry.symbol);
    };

    const std::size_t symbol_bytes = symbols.size() * sizeof(Elf32_Sym);
    // sh_link names .strtab by its precomputed index, and sh_info carries first_global.
    writer.add(symtab_name, SHT_SYMTAB, 0, 4, writer.keep(std::move(symbols)), symbol_bytes, ELF_T_SYM,
               static_cast<std::uint32_t>(layout.strtab), first_global, sizeof(Elf32_Sym));
    const std::size_t string_bytes = strings.size();
    writer.add(strtab_name, SHT_STRTAB, 0, 1, writer.keep(std::move(strings)), string_bytes, ELF_T_BYTE);
    // Written only when the layout reserved an index, so later sections land where layout_of
    // predicted.
    if (layout.shndx != 0) {
        const std::size_t extended_bytes = extended.size() * sizeof(Elf32_Word);
        writer.add(shndx_name, SHT_SYMTAB_SHNDX, 0, 4, writer.keep(std::move(extended)), extended_bytes, ELF_T_WORD,
                   static_cast<std::uint32_t>(layout.symtab), 0, sizeof(Elf32_Word));
    }
    for (std::size_t k = 0; k < desc.relocations.size(); ++k) {
        const RelocationSectionDescription& relocation = desc.relocations[k];
        // sh_info holds the relocated section's index, marked by SHF_INFO_LINK, and sh_link points
        // at .symtab; an unknown target name throws.
        const auto target = static_cast<std::uint32_t>(section_index(desc, relocation.section));
        const auto link = static_cast<std::uint32_t>(layout.symtab);
        if (relocation.rela) {
            std::vector<Elf32_Rela> entries;
            for (const RelocationDescription& entry : relocation.entries) {
                entries.push_back({entry.offset, ELF32_R_INFO(symbol_index(entry), entry.type), entry.addend});
            }
            const std::size_t size = entries.size() * sizeof(Elf32_Rela);
            writer.add(relocation_names[k], SHT_RELA, SHF_INFO_LINK, 4, writer.keep(std::move(entries)), size,
                       ELF_T_RELA, link, target, sizeof(Elf32_Rela));
        } else {
            std::vector<Elf32_Rel> entries;
            for (const RelocationDescription& entry : relocation.entries) {
                entries.push_back({entry.offset, ELF32_R_INFO(symbol_index(entry), entry.type)});
            }
            const std::size_t size = entries.size() * sizeof(Elf32_Rel);
            writer.add(relocation_names[k], SHT_REL, SHF_INFO_LINK, 4, writer.keep(std::move(entries)), size,
                       ELF_T_REL, link, target, sizeof(Elf32_Rel));
        }
    }
    const std::size_t name_bytes = names.size();
    writer.add(shstrtab_name, SHT_STRTAB, 0, 1, writer.keep(std::move(names)), name_bytes, ELF_T_BYTE);
    // e_shstrndx is only 16 bits. From SHN_LORESERVE on, it holds SHN_XINDEX and the real index
    // moves into section 0's sh_link.
    if (layout.shstrtab >= SHN_LORESERVE) {
        header->e_shstrndx = SHN_XINDEX;
        elf32_getshdr(elf_getscn(writer.elf(), 0))->sh_link = static_cast<std::uint32_t>(layout.shstrtab);
    } else {
        header->e_shstrndx = static_cast<Elf32_Half>(layout.shstrtab);
    }
    return writer.finish();
}

// Writes a little-endian ET_EXEC with one program header and one unnamed progbits section per
// segment, laid back to back after the program header table. ELF_F_LAYOUT keeps the offsets set
// here. Example: segments of 8 and 6 bytes start at 52 + 2·32 = 116 and 124, and end at 130; the
// section headers go at 132.
Bytes build_executable(const std::vector<SegmentDescription>& segments, std::uint16_t machine) {
    Writer writer;
    Elf32_Ehdr* header = new_header(writer, false, ET_EXEC, machine);
    elf_flagelf(writer.elf(), ELF_C_SET, ELF_F_LAYOUT);
    const std::size_t count = segments.size();
    Elf32_Phdr* program = elf32_newphdr(writer.elf(), count);
    // A null result counts as failure only when program headers were requested.
    if (count != 0 && program == nullptr) {
        fail("elf32_newphdr");
    }
    std::uint32_t offset = static_cast<std::uint32_t>(sizeof(Elf32_Ehdr) + count * sizeof(Elf32_Phdr));
    header->e_phoff = count == 0 ? 0 : sizeof(Elf32_Ehdr);
    for (std::size_t k = 0; k < count; ++k) {
        const SegmentDescription& segment = segments[k];
        const auto size = static_cast<std::uint32_t>(segment.data.size());
        Elf_Scn* scn = writer.add(0, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 1, writer.keep(segment.data), size,
                                  ELF_T_BYTE);
        Elf32_Shdr* section = elf32_getshdr(scn);
        section->sh_offset = offset;
        section->sh_size = size;
        section->sh_addr = segment.vaddr;
        // p_offset is the section's offset, p_vaddr and p_paddr are both vaddr, p_filesz is the
        // data size, p_memsz defaults to it, and p_align is 4.
        program[k] = Elf32_Phdr{segment.type, offset,         segment.vaddr, segment.vaddr,
                                size,         segment.memsz.value_or(size), segment.flags, 4};
        offset += size;
    }
    // Rounds up to a multiple of 4 after the last segment's bytes.
    header->e_shoff = (offset + 3) & ~3u;
    // With no section name table, e_shstrndx is SHN_UNDEF and every section name offset is 0.
    header->e_shstrndx = SHN_UNDEF;
    return writer.finish();
}

// Reads a little-endian word; at() throws std::out_of_range past the end. The top byte is widened
// to uint32 before the 24-bit shift so that the shift stays unsigned.
std::uint32_t get_u32(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8) | (bytes.at(offset + 2) << 16) |
                                      (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24));
}

// Bounds-checked like get_u32; it overwrites bytes and never grows the buffer.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t k = 0; k < 4; ++k) {
        bytes.at(offset + k) = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

// e_shoff is the word at offset 32 of an ELF32 header, and each section header is 40 bytes, so
// index 2 sits at e_shoff + 80.
std::size_t section_header_offset(const Bytes& bytes, std::size_t index) {
    return get_u32(bytes, 32) + index * sizeof(Elf32_Shdr);
}

// Name, type and alignment of `to` stay as they are. Both headers then read the same stored bytes,
// including the compression header when SHF_COMPRESSED is copied.
void share_section_data(Bytes& bytes, std::size_t from, std::size_t to) {
    const std::size_t source = section_header_offset(bytes, from);
    const std::size_t target = section_header_offset(bytes, to);
    for (std::size_t field : {8, 16, 20}) {  // sh_flags, sh_offset, sh_size
        put_u32(bytes, target + field, get_u32(bytes, source + field));
    }
}

// Only .z0 receives the zero run. The others are built as compressed empty payloads and then
// repointed at .z0's bytes, so the file holds one payload while every header claims `inflated`
// bytes through the shared ch_size. With 0 or 1 headers nothing is shared.
Bytes compression_bomb(std::size_t headers, std::uint64_t inflated) {
    ObjectDescription desc;
    for (std::size_t k = 0; k < headers; ++k) {
        desc.sections.push_back({.name = ".z" + std::to_string(k), .type = SHT_PROGBITS, .flags = 0, .alignment = 1,
                                 .data = {}, .size = 0,
                                 .compression = Compression::Zstd, .zeros = k == 0 ? inflated : 0});
    }
    Bytes bytes = build_object(desc);
    for (std::size_t k = 1; k < headers; ++k) {
        share_section_data(bytes, section_index(desc, ".z0"), section_index(desc, ".z" + std::to_string(k)));
    }
    return bytes;
}

// Example: words({0x11223344}) gives the bytes 44 33 22 11.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes bytes;
    for (std::uint32_t value : values) {
        for (std::size_t k = 0; k < 4; ++k) {
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
        }
    }
    return bytes;
}

}  // namespace vyx_elf::fixtures
