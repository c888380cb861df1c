// ELF32 little-endian files for machine 248 through libelf: the relocatable
// objects `tamc` writes, the bootloader executable, and the reading side of
// the disassembly listing. libelf writes to a file descriptor, so objects are
// built in an anonymous memory file and read back as bytes.
#include <algorithm>
#include <map>
#include <memory>

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tile_isa.hpp"
#include "tile_sdk.hpp"
#include "vyx_support/bytes.hpp"

namespace tile_sdk {
namespace {

using vyx_support::MessageError;

// The caller's text is joined with libelf's message for its most recent error. The result is
// returned as an unexpected value, so callers can return it directly.
std::unexpected<MessageError> libelf_error(std::string_view what) {
    return std::unexpected(MessageError(fmt::format("{}: {}", what, elf_errmsg(-1))));
}

// A negative descriptor is skipped, so a failed memfd_create is also covered.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Lets ElfPtr release a libelf handle through elf_end when it leaves scope.
struct ElfDeleter {
    void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfPtr = std::unique_ptr<Elf, ElfDeleter>;

// A string table under construction.
class StringTable {
public:
    // The table starts with one NUL byte, so offset 0 names the empty string, as ELF string tables
    // require.
    StringTable() : bytes_(1, '\0') {}
    // Each call appends a new NUL-terminated copy, so duplicates are not shared, and the call
    // returns the copy's offset. An empty string returns 0 and appends nothing. For example, on a
    // fresh table add(".text") returns 1 and the next add returns 7.
    std::uint32_t add(std::string_view s) {
        if (s.empty()) {
            return 0;
        }
        auto offset = static_cast<std::uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.push_back('\0');
        return offset;
    }
    // Section data points straight into this buffer. Every add must therefore happen before the
    // buffer is handed to add_section, because a later add could reallocate it.
    std::vector<char>& bytes() { return bytes_; }

private:
    std::vector<char> bytes_;
};

// Copies the header into a new section and attaches one data block that only points at buffer, so
// the buffer must stay alive until elf_update. It returns nullptr on failure so that the caller
// can choose the message.
Elf_Scn* add_section(Elf* elf, const Elf32_Shdr& header, void* buffer, std::size_t size, Elf_Type type,
                     std::size_t align) {
    Elf_Scn* scn = elf_newscn(elf);
    if (scn == nullptr) {
        return nullptr;
    }
    *elf32_getshdr(scn) = header;
    Elf_Data* data = elf_newdata(scn);
    if (data == nullptr) {
        return nullptr;
    }
    data->d_buf = buffer;
    data->d_size = size;
    data->d_type = type;
    data->d_align = align;
    data->d_version = EV_CURRENT;
    data->d_off = 0;
    return scn;
}

// Fills in 32-bit, little-endian, current-version identification, the file type and the machine.
// The other header fields are left to the caller or to libelf.
Elf32_Ehdr* new_header(Elf* elf, std::uint16_t type) {
    Elf32_Ehdr* eh = elf32_newehdr(elf);
    if (eh == nullptr) {
        return nullptr;
    }
    eh->e_ident[EI_CLASS] = ELFCLASS32;
    eh->e_ident[EI_DATA] = ELFDATA2LSB;
    eh->e_ident[EI_VERSION] = EV_CURRENT;
    eh->e_type = type;
    eh->e_machine = vyx_elf::quorvane_machine;
    eh->e_version = EV_CURRENT;
    return eh;
}

// Runs `build` on a fresh ELF writer and returns the written file's bytes.
template <typename Build>
std::expected<std::vector<std::uint8_t>, MessageError> write_elf(Build&& build) {
    // libelf requires a version to be declared before its other calls.
    elf_version(EV_CURRENT);
    // libelf writes through a descriptor, so the bytes go to an anonymous in-memory file that is
    // read back below.
    FdCloser fd{memfd_create("tile-sdk-elf", MFD_CLOEXEC)};
    if (fd.fd < 0) {
        return std::unexpected(MessageError(vyx_support::OsError::last().message()));
    }
    {
        ElfPtr elf(elf_begin(fd.fd, ELF_C_WRITE, nullptr));
        if (!elf) {
            return libelf_error("cannot start ELF output");
        }
        if (auto ok = build(elf.get()); !ok) {
            return std::unexpected(ok.error());
        }
    }
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) {
        return std::unexpected(MessageError(vyx_support::OsError::last().message()));
    }
    // The loop reads from explicit offsets until the file is complete, which handles short reads;
    // a return of zero or less counts as failure.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            return std::unexpected(MessageError(vyx_support::OsError::last().message()));
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// Anything that is not Global or Weak maps to STB_LOCAL.
std::uint8_t binding_of(Binding b) {
    return b == Binding::Global ? STB_GLOBAL : b == Binding::Weak ? STB_WEAK : STB_LOCAL;
}

}  // namespace

// The symbol and relocation tables are built before any writing, and the writer lambda then adds
// the sections in index order. For example, with three user sections where only 0 and 2 have
// relocations, the .rela sections are 4 and 5, .symtab is 6, .strtab is 7 and .shstrtab is 8.
std::expected<std::vector<std::uint8_t>, MessageError> write_relocatable(const Object& object) {
    // ELF section indices: user sections from 1, then one .rela per section
    // with relocations, then .symtab, .strtab, .shstrtab.
    const std::size_t user = object.sections.size();
    std::vector<std::size_t> rela_of;  // user section index of each .rela
    for (std::size_t i = 0; i < user; ++i) {
        if (!object.sections[i].relocations.empty()) {
            rela_of.push_back(i);
        }
    }
    const std::size_t symtab_index = 1 + user + rela_of.size();
    // The last index (.shstrtab at symtab_index + 2) must stay below the reserved section-number
    // range.
    if (symtab_index + 2 >= SHN_LORESERVE) {
        return std::unexpected(MessageError("too many sections"));
    }

    // Symbols: null, section symbols, locals, then globals and weaks.
    StringTable strtab;
    // Entry 0 is the null symbol. Entries 1 to user are section symbols, so section i's symbol
    // index is 1 + i, which is what section-target relocations use.
    std::vector<Elf32_Sym> syms(1 + user, Elf32_Sym{});
    for (std::size_t i = 0; i < user; ++i) {
        syms[1 + i].st_info = ELF32_ST_INFO(STB_LOCAL, STT_SECTION);
        syms[1 + i].st_shndx = static_cast<Elf32_Half>(1 + i);
    }
    std::map<std::string, std::uint32_t, std::less<>> symbol_index;
    // This is called twice, locals first, because ELF places all local symbols before global ones.
    // A later symbol with the same name overwrites the earlier name-to-index entry.
    auto add_symbols = [&](bool locals) {
        for (const Symbol& s : object.symbols) {
            if ((s.binding == Binding::Local) != locals) {
                continue;
            }
            Elf32_Sym sym{};
            sym.st_name = strtab.add(s.name);
            sym.st_value = s.value;
            sym.st_size = s.size;
            sym.st_info = ELF32_ST_INFO(binding_of(s.binding), s.type);
            // Section numbers are shifted by one because ELF section 0 is the null section.
            sym.st_shndx = s.section == Symbol::undefined  ? SHN_UNDEF
                           : s.section == Symbol::absolute ? SHN_ABS
                                                           : static_cast<Elf32_Half>(1 + s.section);
            symbol_index[s.name] = static_cast<std::uint32_t>(syms.size());
            syms.push_back(sym);
        }
    };
    add_symbols(true);
    // This index is one past the last local symbol and becomes .symtab's sh_info.
    const auto first_global = static_cast<std::uint32_t>(syms.size());
    add_symbols(false);

    // relas[k] holds the entries for section rela_of[k], so the two vectors stay in step.
    std::vector<std::vector<Elf32_Rela>> relas;
    for (std::size_t i : rela_of) {
        std::vector<Elf32_Rela> entries;
        for (const Relocation& r : object.sections[i].relocations) {
            // A target that is neither a symbol nor a section keeps symbol 0.
            std::uint32_t sym = 0;
            if (r.target.kind == RelocTarget::Kind::Symbol) {
                sym = symbol_index.at(r.target.symbol);
            } else if (r.target.kind == RelocTarget::Kind::Section) {
                sym = static_cast<std::uint32_t>(1 + r.target.section);
            }
            // The addend is range-checked before it is narrowed to Elf32_Sword; for example,
            // 0x80000000 is rejected.
            if (r.addend < INT32_MIN || r.addend > INT32_MAX) {
                return std::unexpected(MessageError(fmt::format("relocation addend {} does not fit 32 bits", r.addend)));
            }
            entries.push_back(Elf32_Rela{r.offset, ELF32_R_INFO(sym, r.type), static_cast<Elf32_Sword>(r.addend)});
        }
        relas.push_back(std::move(entries));
    }

    StringTable shstrtab;
    std::vector<std::vector<std::uint8_t>> contents;  // kept alive until the write
    // The lambda captures every table by reference. write_elf calls it before returning, so the
    // buffers outlive elf_update.
    return write_elf([&](Elf* elf) -> std::expected<void, MessageError> {
        Elf32_Ehdr* eh = new_header(elf, ET_REL);
        if (eh == nullptr) {
            return libelf_error("cannot create ELF header");
        }
        for (const Section& s : object.sections) {
            Elf32_Shdr h{};
            h.sh_name = shstrtab.add(s.name);
            h.sh_type = s.type;
            h.sh_flags = s.flags;
            h.sh_addralign = s.align;
            h.sh_size = s.size();
            // NOBITS sections get no buffer, but their size is still recorded.
            void* buffer = s.type == SHT_NOBITS ? nullptr : const_cast<std::uint8_t*>(s.bytes.data());
            if (add_section(elf, h, buffer, s.size(), ELF_T_BYTE, s.align) == nullptr) {
                return libelf_error("cannot add section");
            }
        }
        for (std::size_t k = 0; k < rela_of.size(); ++k) {
            Elf32_Shdr h{};
            // For example, relocations for ".text" go in ".rela.text".
            h.sh_name = shstrtab.add(".rela" + object.sections[rela_of[k]].name);
            h.sh_type = SHT_RELA;
            // sh_link names the symbol table, and sh_info names the patched section at 1 + its
            // user index.
            h.sh_flags = SHF_INFO_LINK;
            h.sh_link = static_cast<Elf32_Word>(symtab_index);
            h.sh_info = static_cast<Elf32_Word>(1 + rela_of[k]);
            h.sh_addralign = 4;
            h.sh_entsize = sizeof(Elf32_Rela);
            if (add_section(elf, h, relas[k].data(), relas[k].size() * sizeof(Elf32_Rela), ELF_T_RELA, 4) ==
                nullptr) {
                return libelf_error("cannot add relocation section");
            }
        }
        Elf32_Shdr symh{};
        symh.sh_name = shstrtab.add(".symtab");
        symh.sh_type = SHT_SYMTAB;
        // The string table always sits directly after the symbol table.
        symh.sh_link = static_cast<Elf32_Word>(symtab_index + 1);
        symh.sh_info = first_global;
        symh.sh_addralign = 4;
        symh.sh_entsize = sizeof(Elf32_Sym);
        if (add_section(elf, symh, syms.data(), syms.size() * sizeof(Elf32_Sym), ELF_T_SYM, 4) == nullptr) {
            return libelf_error("cannot add symbol table");
        }
        Elf32_Shdr strh{};
        strh.sh_name = shstrtab.add(".strtab");
        strh.sh_type = SHT_STRTAB;
        strh.sh_addralign = 1;
        if (add_section(elf, strh, strtab.bytes().data(), strtab.bytes().size(), ELF_T_BYTE, 1) == nullptr) {
            return libelf_error("cannot add string table");
        }
        Elf32_Shdr shh{};
        shh.sh_name = shstrtab.add(".shstrtab");
        shh.sh_type = SHT_STRTAB;
        shh.sh_addralign = 1;
        // The section-name table's own name is added above, before its data is handed over.
        if (add_section(elf, shh, shstrtab.bytes().data(), shstrtab.bytes().size(), ELF_T_BYTE, 1) == nullptr) {
            return libelf_error("cannot add section name table");
        }
        // The section-name table is the last section.
        eh->e_shstrndx = static_cast<Elf32_Half>(symtab_index + 2);
        if (elf_update(elf, ELF_C_WRITE) < 0) {
            return libelf_error("cannot write ELF object");
        }
        return {};
    });
}

// The layout is placed by hand: the ELF header (52 bytes), one program header (32), then the text
// at 84, then the name table, then section headers at the next multiple of 4. For a 10-byte
// segment, the text covers 84..94, the 17-byte name table covers 94..111, and e_shoff is (111 + 3)
// & ~3 = 112.
std::expected<std::vector<std::uint8_t>, MessageError> write_executable(std::span<const std::uint8_t> segment,
                                                                         std::uint32_t address, std::uint32_t entry) {
    constexpr std::uint32_t text_offset = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
    // The segment is copied into a local vector that lives through the write, because libelf's
    // data block takes a non-const pointer.
    std::vector<std::uint8_t> text(segment.begin(), segment.end());
    StringTable shstrtab;
    // Both names are added before the buffer is handed to libelf, so it never grows after that.
    const std::uint32_t text_name = shstrtab.add(".text");
    const std::uint32_t shstr_name = shstrtab.add(".shstrtab");
    return write_elf([&](Elf* elf) -> std::expected<void, MessageError> {
        // With ELF_F_LAYOUT set, libelf keeps the offsets assigned here instead of computing its
        // own.
        elf_flagelf(elf, ELF_C_SET, ELF_F_LAYOUT);
        Elf32_Ehdr* eh = new_header(elf, ET_EXEC);
        if (eh == nullptr) {
            return libelf_error("cannot create ELF header");
        }
        eh->e_entry = entry;
        Elf32_Phdr* ph = elf32_newphdr(elf, 1);
        if (ph == nullptr) {
            return libelf_error("cannot create program header");
        }
        Elf32_Shdr th{};
        th.sh_name = text_name;
        th.sh_type = SHT_PROGBITS;
        th.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
        th.sh_addr = address;
        th.sh_offset = text_offset;
        th.sh_size = static_cast<Elf32_Word>(text.size());
        th.sh_addralign = 4;
        if (add_section(elf, th, text.data(), text.size(), ELF_T_BYTE, 4) == nullptr) {
            return libelf_error("cannot add section");
        }
        const auto strings_offset = static_cast<Elf32_Off>(text_offset + text.size());
        Elf32_Shdr sh{};
        sh.sh_name = shstr_name;
        sh.sh_type = SHT_STRTAB;
        sh.sh_offset = strings_offset;
        sh.sh_size = static_cast<Elf32_Word>(shstrtab.bytes().size());
        sh.sh_addralign = 1;
        if (add_section(elf, sh, shstrtab.bytes().data(), shstrtab.bytes().size(), ELF_T_BYTE, 1) == nullptr) {
            return libelf_error("cannot add section name table");
        }
        eh->e_phoff = sizeof(Elf32_Ehdr);
        eh->e_shoff = (strings_offset + sh.sh_size + 3) & ~3u;
        // Section 1 is .text and section 2 is the name table.
        eh->e_shstrndx = 2;
        // The one loadable segment covers exactly the text, readable and executable. File and
        // memory sizes are equal, so nothing is zero-filled.
        ph->p_type = PT_LOAD;
        ph->p_offset = text_offset;
        ph->p_vaddr = address;
        ph->p_paddr = address;
        ph->p_filesz = static_cast<Elf32_Word>(text.size());
        ph->p_memsz = static_cast<Elf32_Word>(text.size());
        ph->p_flags = PF_R | PF_X;
        ph->p_align = 4;
        // The program header is marked dirty so that the values filled in after its creation are
        // written.
        elf_flagphdr(elf, ELF_C_SET, ELF_F_DIRTY);
        if (elf_update(elf, ELF_C_WRITE) < 0) {
            return libelf_error("cannot write ELF executable");
        }
        return {};
    });
}

// Sections are placed one after another from base, each padded up to its alignment, and
// relocations are then patched into the image. Any section that is not PROGBITS fails. For
// example, with base 0x1000, a 6-byte section aligned to 4 lands at 0x1000 and a following section
// aligned to 8 lands at 0x1008.
std::expected<std::vector<std::uint8_t>, MessageError> link_flat(const Object& object, std::uint32_t base) {
    std::vector<std::uint32_t> address;
    std::vector<std::uint8_t> image;
    for (const Section& s : object.sections) {
        if (s.type != SHT_PROGBITS) {
            return std::unexpected(MessageError(fmt::format("section {} has no contents", s.name)));
        }
        // This rounds the image size up to the next multiple of the section's alignment.
        image.resize((image.size() + s.align - 1) / s.align * s.align, 0);
        address.push_back(base + static_cast<std::uint32_t>(image.size()));
        image.insert(image.end(), s.bytes.begin(), s.bytes.end());
    }
    for (std::size_t i = 0; i < object.sections.size(); ++i) {
        for (const Relocation& r : object.sections[i].relocations) {
            // A section target adds its placed address. A symbol target adds its value, plus its
            // section's address unless the symbol is absolute. Any other kind keeps only the
            // addend.
            std::int64_t value = r.addend;
            if (r.target.kind == RelocTarget::Kind::Section) {
                value += address[r.target.section];
            } else if (r.target.kind == RelocTarget::Kind::Symbol) {
                // This is a linear search by name, so the first symbol with a matching name is
                // used.
                auto it = std::ranges::find(object.symbols, r.target.symbol, &Symbol::name);
                if (it == object.symbols.end() || it->section == Symbol::undefined) {
                    return std::unexpected(MessageError(fmt::format("undefined symbol {}", r.target.symbol)));
                }
                value += it->value;
                if (it->section != Symbol::absolute) {
                    value += address[static_cast<std::size_t>(it->section)];
                }
            }
            // The address is converted back to a byte index in the image.
            std::size_t at = address[i] - base + r.offset;
            if (at + 4 > image.size()) {
                return std::unexpected(MessageError("relocation outside section"));
            }
            std::uint32_t word = vyx_support::load_le32(image.data() + at);
            // Type 3 needs a value below 2^20 and replaces the low 20 bits, keeping the top 12.
            // For example, 0x12345 into 0xABC00000 gives 0xABC12345.
            if (r.type == 3 && value >= 0 && value < 0x100000) {
                word = (word & 0xFFF00000) | static_cast<std::uint32_t>(value);
            } else if (r.type == 4 && value >= 0 && value <= 0xFFFFFFFF) {
                word = static_cast<std::uint32_t>(value);
            } else if (r.type == 8 && value >= 0 && value % 4 == 0 && value / 4 < 0x80000) {
                word = (word & 0xFFF80000) | static_cast<std::uint32_t>(value / 4);
            } else {
                return std::unexpected(
                    MessageError(fmt::format("unrepresentable relocation type {} value {:#x}", r.type, value)));
            }
            // The patched word is written back little-endian.
            for (int k = 0; k < 4; ++k) {
                image[at + k] = static_cast<std::uint8_t>(word >> (8 * k));
            }
        }
    }
    return image;
}

// The identification is checked by hand before libelf sees the bytes. The function then gathers
// allocated sections, named symbols as labels and relocation entries as notes, and prints each
// section word by word.
std::expected<std::string, MessageError> disassemble_object(std::span<const std::uint8_t> bytes) {
    elf_version(EV_CURRENT);
    // Bytes 18 and 19 hold e_machine in little-endian order; the 20-byte minimum keeps these reads
    // in range.
    if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
        bytes[4] != ELFCLASS32 || bytes[5] != ELFDATA2LSB ||
        (bytes[18] | bytes[19] << 8) != vyx_elf::quorvane_machine) {
        return std::unexpected(MessageError("not an ELF32 little-endian object for machine 248"));
    }
    // elf_memory takes a mutable buffer. copy is declared before elf, so it is destroyed after the
    // handle that points into it.
    std::vector<char> copy(bytes.begin(), bytes.end());
    ElfPtr elf(elf_memory(copy.data(), copy.size()));
    std::size_t shstrndx = 0;
    GElf_Ehdr ehdr;
    if (!elf || elf_getshdrstrndx(elf.get(), &shstrndx) != 0 || gelf_getehdr(elf.get(), &ehdr) == nullptr) {
        return libelf_error("cannot read ELF object");
    }
    // Symbol values and listed positions are section offsets in objects, addresses elsewhere.
    const bool relocatable = ehdr.e_type == ET_REL;
    struct SectionInfo {
        std::string name;
        GElf_Shdr header;
        std::span<const std::uint8_t> data;
        std::multimap<std::uint64_t, std::string> labels;
        std::multimap<std::uint64_t, std::string> relocations;
    };
    // The map is keyed by ELF section index, so st_shndx and a relocation table's sh_info look
    // sections up directly, and output comes out in index order.
    std::map<std::size_t, SectionInfo> sections;
    std::vector<std::string> symbol_names;
    std::vector<GElf_Sym> symbols;
    std::vector<std::pair<GElf_Shdr, Elf_Data*>> relocation_tables;
    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr h;
        if (gelf_getshdr(scn, &h) == nullptr) {
            return libelf_error("cannot read section header");
        }
        const char* name = elf_strptr(elf.get(), shstrndx, h.sh_name);
        Elf_Data* data = elf_getdata(scn, nullptr);
        // The symbol count comes from sh_size; names come from the string table that sh_link
        // points to, and a missing name becomes "".
        if (h.sh_type == SHT_SYMTAB && data != nullptr) {
            for (std::size_t i = 0; i < h.sh_size / sizeof(Elf32_Sym); ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                    return libelf_error("cannot read symbol");
                }
                const char* sname = elf_strptr(elf.get(), h.sh_link, sym.st_name);
                symbols.push_back(sym);
                symbol_names.emplace_back(sname != nullptr ? sname : "");
            }
        } else if ((h.sh_type == SHT_RELA || h.sh_type == SHT_REL) && data != nullptr) {
            relocation_tables.emplace_back(h, data);
        } else if ((h.sh_flags & SHF_ALLOC) != 0) {
            SectionInfo info{name != nullptr ? name : "", h, {}, {}, {}};
            if (h.sh_type != SHT_NOBITS && data != nullptr && data->d_buf != nullptr) {
                info.data = {static_cast<const std::uint8_t*>(data->d_buf), data->d_size};
            }
            sections.emplace(elf_ndxscn(scn), std::move(info));
        }
    }
    // Index 0, the null symbol, is skipped. Section symbols and unnamed symbols do not become
    // labels, and symbols whose index matches no collected section find no entry.
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        auto it = sections.find(symbols[i].st_shndx);
        if (it != sections.end() && GELF_ST_TYPE(symbols[i].st_info) != STT_SECTION && !symbol_names[i].empty()) {
            it->second.labels.emplace(symbols[i].st_value, symbol_names[i]);
        }
    }
    for (auto& [h, data] : relocation_tables) {
        // Relocation tables whose target section was not collected are ignored.
        auto it = sections.find(h.sh_info);
        if (it == sections.end()) {
            continue;
        }
        // The entry size depends on whether the table is REL or RELA, and REL entries keep a zero
        // addend.
        std::size_t count = h.sh_size / (h.sh_type == SHT_RELA ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel));
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Rela r{};
            if (h.sh_type == SHT_RELA) {
                if (gelf_getrela(data, static_cast<int>(i), &r) == nullptr) {
                    return libelf_error("cannot read relocation");
                }
            } else {
                GElf_Rel rel;
                if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) {
                    return libelf_error("cannot read relocation");
                }
                r.r_offset = rel.r_offset;
                r.r_info = rel.r_info;
            }
            std::size_t sym = GELF_R_SYM(r.r_info);
            std::string target = "absolute";
            // Symbol 0 or an out-of-range index prints as "absolute", and a section symbol prints
            // its section's name.
            if (sym != 0 && sym < symbols.size()) {
                target = symbol_names[sym];
                if (GELF_ST_TYPE(symbols[sym].st_info) == STT_SECTION) {
                    auto s = sections.find(symbols[sym].st_shndx);
                    target = s != sections.end() ? s->second.name : fmt::format("section {}", symbols[sym].st_shndx);
                }
            }
            // A zero addend prints nothing, and others print with a sign, so a note reads like
            // "reloc 4 foo+0x8" or "reloc 4 foo-0x8".
            std::string addend = r.r_addend == 0 ? "" : fmt::format("{:+#x}", r.r_addend);
            if (r.r_addend < 0) {
                addend = fmt::format("-{:#x}", -r.r_addend);
            }
            it->second.relocations.emplace(r.r_offset,
                                           fmt::format("reloc {} {}{}", GELF_R_TYPE(r.r_info), target, addend));
        }
    }
    std::string out;
    for (auto& [index, s] : sections) {
        bool exec = (s.header.sh_flags & SHF_EXECINSTR) != 0;
        out += fmt::format("section {} ({:#x} bytes, align {}{}):\n", s.name, s.header.sh_size, s.header.sh_addralign,
                           s.header.sh_type == SHT_NOBITS ? ", nobits" : exec ? ", code" : ", data");
        // Data is walked four bytes at a time, and a short trailing word is built from the bytes
        // that remain. NOBITS sections have no data, so only their heading is printed.
        for (std::size_t offset = 0; offset < s.data.size(); offset += 4) {
            // Positions must match st_value: section offsets in relocatable files, sh_addr plus
            // offset otherwise.
            std::uint64_t position = relocatable ? offset : s.header.sh_addr + offset;
            for (auto [it, end] = s.labels.equal_range(position); it != end; ++it) {
                out += fmt::format("{}:\n", it->second);
            }
            std::uint32_t word = 0;
            std::size_t n = std::min<std::size_t>(4, s.data.size() - offset);
            for (std::size_t k = 0; k < n; ++k) {
                word |= static_cast<std::uint32_t>(s.data[offset + k]) << (8 * k);
            }
            // Only full words in executable sections are disassembled, with their position passed
            // along; everything else prints as .word.
            std::string text = exec && n == 4 ? tile_isa::disassemble(word, static_cast<std::uint32_t>(position))
                                              : fmt::format(".word {:#010x}", word);
            std::string line = fmt::format("  {:06x}: {:08x}  {}", position, word, text);
            // Relocations are keyed by byte offset, so an entry at any of the word's four bytes is
            // attached to this line. Each note is padded out to column 48, or separated by one
            // space if the line is already longer.
            for (std::size_t k = 0; k < 4; ++k) {
                for (auto [it, end] = s.relocations.equal_range(offset + k); it != end; ++it) {
                    line += fmt::format("{}{}", line.size() < 48 ? std::string(48 - line.size(), ' ') : " ",
                                        fmt::format("; {}", it->second));
                }
            }
            out += line + "\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace tile_sdk
