// btrace: the symbol table (crafted ELF files for every way loading can fail, and
// the lookup rules on a known table), the frame walk over synthetic chains in both
// record layouts, chains of this test program itself, and the fault handler in
// forked children that crash in a known chain of functions.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <alloca.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/btrace.h"
#include "core/log.h"

namespace {

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);
using Phdr = ElfW(Phdr);

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kOwnClass = ELFCLASS64;
constexpr unsigned char kOtherClass = ELFCLASS32;
#else
constexpr unsigned char kOwnClass = ELFCLASS32;
constexpr unsigned char kOtherClass = ELFCLASS64;
#endif

// ---- Crafted ELF files ----

struct crafted_sym {
    const char *name;
    uintptr_t value;
    uintptr_t size;
    unsigned char type;
    uint16_t section;
};

// f_one [0x1000, 0x1010), then an undefined function (no section: not in the
// table), f_two(int) [0x1010, 0x1030) right after f_one, a data object, and
// f_three [0x2000, 0x2008) after a gap. On ARM f_three is Thumb code: bit 0 of
// its value is set and is no part of the address.
#if defined(__arm__)
constexpr uintptr_t kThumbBit = 1;
#else
constexpr uintptr_t kThumbBit = 0;
#endif
const std::vector<crafted_sym> kSymbols = {
    {"f_one", 0x1000, 0x10, STT_FUNC, 1},
    {"ext_undefined", 0, 0, STT_FUNC, SHN_UNDEF},
    {"_Z5f_twoi", 0x1010, 0x20, STT_FUNC, 1},
    {"g_data", 0x1030, 0x10, STT_OBJECT, 1},
    {"f_three", 0x2000 | kThumbBit, 0x8, STT_FUNC, 1},
};

using damage_fn = std::function<void(Ehdr &, std::vector<Shdr> &)>;

// An executable of our own class with sections null, .text, .symtab, .strtab;
// `damage` edits the headers after the layout is fixed.
std::string craft_elf(const damage_fn &damage = nullptr, uint16_t type = ET_DYN) {
    std::string strtab(1, '\0');
    std::vector<Sym> syms(1);
    for (const crafted_sym &c : kSymbols) {
        Sym s{};
        s.st_name = static_cast<decltype(s.st_name)>(strtab.size());
        strtab += c.name;
        strtab += '\0';
        s.st_value = c.value;
        s.st_size = c.size;
        s.st_info = static_cast<unsigned char>((STB_GLOBAL << 4) | c.type);
        s.st_shndx = c.section;
        syms.push_back(s);
    }
    const size_t text_size = 0x40;
    const size_t phoff = sizeof(Ehdr);
    const size_t text_off = phoff + sizeof(Phdr);
    const size_t sym_off = text_off + text_size;
    const size_t str_off = sym_off + syms.size() * sizeof(Sym);
    const size_t sh_off = (str_off + strtab.size() + 7) & ~size_t{7};

    Ehdr h{};
    memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = kOwnClass;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = type;
    h.e_version = EV_CURRENT;
    h.e_phoff = phoff;
    h.e_phnum = 1;
    h.e_phentsize = sizeof(Phdr);
    h.e_shoff = sh_off;
    h.e_shentsize = sizeof(Shdr);
    h.e_shnum = 4;
    h.e_ehsize = sizeof(Ehdr);

    std::vector<Shdr> sh(4);
    sh[1].sh_type = SHT_PROGBITS;
    sh[1].sh_offset = text_off;
    sh[1].sh_size = text_size;
    sh[2].sh_type = SHT_SYMTAB;
    sh[2].sh_offset = sym_off;
    sh[2].sh_size = syms.size() * sizeof(Sym);
    sh[2].sh_entsize = sizeof(Sym);
    sh[2].sh_link = 3;
    sh[3].sh_type = SHT_STRTAB;
    sh[3].sh_offset = str_off;
    sh[3].sh_size = strtab.size();
    if (damage) damage(h, sh);

    std::string file(sh_off + 4 * sizeof(Shdr), '\0');
    memcpy(&file[0], &h, sizeof(h));
    memcpy(&file[sym_off], syms.data(), syms.size() * sizeof(Sym));
    memcpy(&file[str_off], strtab.data(), strtab.size());
    memcpy(&file[sh_off], sh.data(), sh.size() * sizeof(Shdr));
    return file;
}

// A file in a fresh directory, removed at the end of the test.
struct temp_file {
    std::string dir, path;
    explicit temp_file(const std::string &bytes) {
        char tmpl[] = "/tmp/btrace-test-XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        path = dir + "/exe";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        }
    }
    ~temp_file() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

struct log_capture {
    std::string text;
    log_capture() {
        klog_set_sink([](const char *t, void *arg) { static_cast<log_capture *>(arg)->text += t; }, this);
    }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
};

constexpr uintptr_t kBias = 0x40000;

int load_crafted(const std::string &bytes, uintptr_t bias = kBias) {
    temp_file f(bytes);
    return btrace_load(f.path.c_str(), bias);
}

struct BtraceTable : ::testing::Test {
    void SetUp() override { btrace_release(); }
    void TearDown() override { btrace_release(); }
};

TEST_F(BtraceTable, NothingIsKnownBeforeLoading) {
    EXPECT_EQ(addr_to_name(kBias + 0x1000), nullptr);
    EXPECT_EQ(addr_to_name(reinterpret_cast<uintptr_t>(&addr_to_name)), nullptr);
    const char *names[8] = {};
    int n = btrace_symbols(names, 8);
    ASSERT_GE(n, 1) << "this test's own frame is in the chain";
    for (int i = 0; i < n; ++i) EXPECT_STREQ(names[i], "????") << "frame " << i;
}

// Ranges are [start, end) moved by the load bias; an address at a function's end
// belongs to the next one; undefined functions and data objects are no ranges.
TEST_F(BtraceTable, LookupRules) {
    ASSERT_EQ(load_crafted(craft_elf()), 0);
    struct {
        uintptr_t addr;
        const char *name;
    } const cases[] = {
        {0x1000, "f_one"},       {0x100f, "f_one"},       {0x1010, "f_two(int)"},  // end of f_one: the next
        {0x102f, "f_two(int)"},  {0x1030, nullptr},       {0x103f, nullptr},       // g_data is no function
        {0x0fff, nullptr},       {0x2000, "f_three"},     {0x2007, "f_three"},
        {0x2008, nullptr},       {0x0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.addr);
        const char *got = addr_to_name(kBias + c.addr);
        if (c.name) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.name);
        } else {
            EXPECT_EQ(got, nullptr) << got;
        }
    }
    // Without the bias the link addresses are nothing of ours.
    EXPECT_EQ(addr_to_name(0x1000), nullptr);
    // A return address is looked up at the call before it.
    EXPECT_STREQ(return_addr_to_name(kBias + 0x1010), "f_one");
    EXPECT_STREQ(return_addr_to_name(kBias + 0x1011), "f_two(int)");
}

TEST_F(BtraceTable, ExecutableTypesAccepted) {
    for (uint16_t type : {ET_EXEC, ET_DYN}) {
        SCOPED_TRACE(type);
        btrace_release();
        ASSERT_EQ(load_crafted(craft_elf(nullptr, type), 0), 0);
        EXPECT_STREQ(addr_to_name(0x1000), "f_one");
    }
}

TEST_F(BtraceTable, CapacityZeroGivesNoFrames) {
    ASSERT_EQ(load_crafted(craft_elf()), 0);
    uintptr_t addrs[1] = {0x5a5a};
    const char *names[1] = {"untouched"};
    EXPECT_EQ(btrace(addrs, 0), 0);
    EXPECT_EQ(btrace_caller(addrs, 0), 0);
    EXPECT_EQ(btrace_symbols(names, 0), 0);
    EXPECT_EQ(addrs[0], 0x5a5au);
    EXPECT_STREQ(names[0], "untouched");
}

struct load_error_case {
    const char *name;
    damage_fn damage;
    const char *text;
};

void PrintTo(const load_error_case &c, std::ostream *os) { *os << c.name; }

class BtraceLoadError : public BtraceTable, public ::testing::WithParamInterface<load_error_case> {};

// Every rejected file is reported with its own text, and the table loaded before
// stays in use.
TEST_P(BtraceLoadError, ReportsAndKeepsTheTable) {
    ASSERT_EQ(load_crafted(craft_elf()), 0);
    log_capture log;
    EXPECT_EQ(load_crafted(craft_elf(GetParam().damage)), -1);
    EXPECT_NE(log.text.find(GetParam().text), std::string::npos) << log.text;
    EXPECT_STREQ(addr_to_name(kBias + 0x1000), "f_one");
}

const load_error_case kLoadErrors[] = {
    {"Magic", [](Ehdr &h, std::vector<Shdr> &) { h.e_ident[EI_MAG1] = 'X'; }, "not a valid ELF file"},
    {"Class", [](Ehdr &h, std::vector<Shdr> &) { h.e_ident[EI_CLASS] = kOtherClass; }, "file class not supported"},
    {"NoClass", [](Ehdr &h, std::vector<Shdr> &) { h.e_ident[EI_CLASS] = ELFCLASSNONE; },
     "file class not supported"},
    {"DataEncoding", [](Ehdr &h, std::vector<Shdr> &) { h.e_ident[EI_DATA] = ELFDATANONE; },
     "invalid data encoding"},
    {"IdentVersion", [](Ehdr &h, std::vector<Shdr> &) { h.e_ident[EI_VERSION] = EV_NONE; },
     "invalid ELF file version"},
    {"Relocatable", [](Ehdr &h, std::vector<Shdr> &) { h.e_type = ET_REL; }, "not an executable ELF file"},
    {"Core", [](Ehdr &h, std::vector<Shdr> &) { h.e_type = ET_CORE; }, "not an executable ELF file"},
    {"Version", [](Ehdr &h, std::vector<Shdr> &) { h.e_version = EV_NONE; }, "wrong version number in ELF file"},
    {"NoProgramHeader", [](Ehdr &h, std::vector<Shdr> &) { h.e_phoff = 0; }, "program header not found"},
    {"NoSectionHeader", [](Ehdr &h, std::vector<Shdr> &) { h.e_shoff = 0; }, "section header not found"},
    {"SectionHeaderOutsideFile", [](Ehdr &h, std::vector<Shdr> &) { h.e_shnum = 200; }, "section header not found"},
    {"NoSymbolTable", [](Ehdr &, std::vector<Shdr> &s) { s[2].sh_type = SHT_PROGBITS; },
     "no symbols were associated to this file"},
    {"StringTableMissing", [](Ehdr &, std::vector<Shdr> &s) { s[2].sh_link = 9; },
     "the symbol table didn't have an associated string table, wtf??"},
    {"StringTableNone", [](Ehdr &, std::vector<Shdr> &s) { s[2].sh_link = 0; },
     "the symbol table didn't have an associated string table, wtf??"},
    {"StringTableWrongType", [](Ehdr &, std::vector<Shdr> &s) { s[2].sh_link = 1; },
     "the associated string table for the symbol table is not valid!"},
    {"StringTableOutsideFile", [](Ehdr &, std::vector<Shdr> &s) { s[3].sh_size = 1 << 20; },
     "the associated string table for the symbol table is not valid!"},
    {"NoSymbols", [](Ehdr &, std::vector<Shdr> &s) { s[2].sh_size = 0; }, "there were no symbols in the symbol table!"},
    {"ZeroEntrySize", [](Ehdr &, std::vector<Shdr> &s) { s[2].sh_entsize = 0; },
     "there were no symbols in the symbol table!"},
    {"SymbolsOutsideFile", [](Ehdr &, std::vector<Shdr> &s) { s[2].sh_size = 1 << 24; },
     "there were no symbols in the symbol table!"},
};

INSTANTIATE_TEST_SUITE_P(Crafted, BtraceLoadError, ::testing::ValuesIn(kLoadErrors),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BtraceTable, FilesThatCannotBeRead) {
    log_capture log;
    EXPECT_EQ(btrace_load("/nonexistent/btrace-exe", 0), -1);
    EXPECT_NE(log.text.find(" couldn't open \"/nonexistent/btrace-exe\""), std::string::npos) << log.text;
    // Shorter than a file header.
    EXPECT_EQ(load_crafted(std::string("\x7f" "ELF", 4)), -1);
    EXPECT_NE(log.text.find("not a valid ELF file"), std::string::npos) << log.text;
    // Empty: nothing to map.
    EXPECT_EQ(load_crafted(std::string()), -1);
    EXPECT_NE(log.text.find("mmap: "), std::string::npos) << log.text;
    EXPECT_EQ(addr_to_name(0x1000), nullptr);
}

// ---- Synthetic frame chains ----

// A fake stack of words. Records are placed at word indices; each holds a return
// address 0xR0000 + index and the frame pointer of the next record (or a raw value).
struct fake_stack {
    std::vector<uintptr_t> words;
    btrace_layout layout;
    fake_stack(size_t n, const btrace_layout &l) : words(n, 0), layout(l) {}
    uintptr_t base() const { return reinterpret_cast<uintptr_t>(words.data()); }
    uintptr_t top() const { return base() + words.size() * sizeof(uintptr_t); }
    // The frame pointer of the record at word index i.
    uintptr_t fp_of(size_t i) const { return base() + (i + layout.record_below_fp) * sizeof(uintptr_t); }
    void record(size_t i, uintptr_t next_fp) {
        words[i + layout.fp_slot] = next_fp;
        words[i + layout.ret_slot] = ret_of(i);
    }
    static uintptr_t ret_of(size_t i) { return 0x100000 + i; }
};

struct chain_case {
    const char *name;
    // Builds the chain, says which records' return addresses come out in order,
    // and returns the starting frame pointer.
    std::function<uintptr_t(fake_stack &, std::vector<size_t> &)> build;
    int capacity = 16;
};

constexpr size_t kMiB = 1048576;
constexpr size_t kWord = sizeof(uintptr_t);

const chain_case kChains[] = {
    {"EndsAtZero",
     [](fake_stack &s, std::vector<size_t> &expect) {
         s.record(10, s.fp_of(20));
         s.record(20, s.fp_of(40));
         s.record(40, 0);
         expect = {10, 20, 40};
         return s.fp_of(10);
     }},
    {"CapacityLimits",
     [](fake_stack &s, std::vector<size_t> &expect) {
         s.record(10, s.fp_of(20));
         s.record(20, s.fp_of(40));
         s.record(40, 0);
         expect = {10, 20};
         return s.fp_of(10);
     },
     2},
    {"Downwards",
     [](fake_stack &s, std::vector<size_t> &expect) {
         s.record(20, s.fp_of(30));
         s.record(30, s.fp_of(10));
         s.record(10, 0);
         expect = {20, 30};
         return s.fp_of(20);
     }},
    {"PointsAtItself",
     [](fake_stack &s, std::vector<size_t> &expect) {
         s.record(20, s.fp_of(20));
         expect = {20};
         return s.fp_of(20);
     }},
    {"ExactlyOneMiBUp",
     [](fake_stack &s, std::vector<size_t> &expect) {
         // The saved frame pointer lies exactly 1 MiB above the record: still followed.
         size_t next = 10 + kMiB / kWord - s.layout.record_below_fp;
         s.record(10, s.fp_of(next));
         EXPECT_EQ(s.fp_of(next) - (s.base() + 10 * kWord), kMiB);
         s.record(next, 0);
         expect = {10, next};
         return s.fp_of(10);
     }},
    {"MoreThanOneMiBUp",
     [](fake_stack &s, std::vector<size_t> &expect) {
         size_t next = 10 + kMiB / kWord - s.layout.record_below_fp + 1;
         s.record(10, s.fp_of(next));
         s.record(next, 0);
         expect = {10};
         return s.fp_of(10);
     }},
    {"Misaligned",
     [](fake_stack &s, std::vector<size_t> &expect) {
         s.record(10, s.fp_of(20) + 1);
         s.record(20, 0);
         expect = {10};
         return s.fp_of(10);
     }},
    // Near the top, so that the 1 MiB rule does not stop these walks first.
    {"AboveTheStackTop",
     [](fake_stack &s, std::vector<size_t> &expect) {
         size_t first = s.words.size() - 40;
         s.record(first, s.top() + 64);
         expect = {first};
         return s.fp_of(first);
     }},
    {"LastRecordCutByTheTop",
     [](fake_stack &s, std::vector<size_t> &expect) {
         // One word short of a whole record below the top.
         size_t first = s.words.size() - 40;
         size_t last = s.words.size() - s.layout.record_words + 1;
         s.record(first, s.fp_of(last));
         expect = {first};
         return s.fp_of(first);
     }},
    {"LastRecordJustFits",
     [](fake_stack &s, std::vector<size_t> &expect) {
         size_t first = s.words.size() - 40;
         size_t last = s.words.size() - s.layout.record_words;
         s.record(first, s.fp_of(last));
         s.record(last, 0);
         expect = {first, last};
         return s.fp_of(first);
     }},
    {"StartsBelowTheLowestAddress",
     [](fake_stack &s, std::vector<size_t> &expect) {
         s.record(2, s.fp_of(20));  // the lowest address is word 4
         s.record(20, 0);
         expect = {};
         return s.fp_of(2);
     }},
    {"StartsMisaligned",
     [](fake_stack &s, std::vector<size_t> &expect) {
         s.record(10, 0);
         expect = {};
         return s.fp_of(10) + 2;
     }},
};

struct layout_case {
    const char *name;
    btrace_layout layout;
};
const layout_case kLayouts[] = {{"AtFp", btrace_frames_at_fp}, {"Apcs", btrace_frames_apcs}};

TEST(BtraceWalk, SyntheticChainsInEachLayout) {
    for (const layout_case &l : kLayouts) {
        for (const chain_case &c : kChains) {
            SCOPED_TRACE(std::string(l.name) + "/" + c.name);
            fake_stack s(kMiB / kWord + 64, l.layout);
            std::vector<size_t> expect;
            uintptr_t fp = c.build(s, expect);
            std::vector<uintptr_t> got(static_cast<size_t>(c.capacity) + 1, 0);
            int n = btrace_walk(l.layout, fp, s.base() + 4 * kWord, s.top(), got.data(), c.capacity);
            ASSERT_EQ(n, static_cast<int>(expect.size()));
            for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(got[i], fake_stack::ret_of(expect[i])) << i;
            EXPECT_EQ(got[expect.size()], 0u) << "written past the count";
        }
    }
}

// ---- Chains of this program ----

volatile int g_side;
const char *g_names[16];
int g_count;

__attribute__((noinline)) void chain_c() {
    g_count = btrace_symbols(g_names, 16);
    g_side = g_side + 1;
}
__attribute__((noinline)) void chain_b() {
    chain_c();
    g_side = g_side + 1;
}
__attribute__((noinline)) void chain_a() {
    chain_b();
    g_side = g_side + 1;
}

uintptr_t g_own[16];
int g_own_count;
__attribute__((noinline)) void chain_btrace() {
    g_own_count = btrace(g_own, 16);
    g_side = g_side + 1;
}

bool names(const char *got, const char *function) { return got && strstr(got, function) != nullptr; }

struct BtraceSelf : ::testing::Test {
    void SetUp() override {
        log_capture log;
        ASSERT_EQ(btrace_init(), 0) << log.text;
    }
    void TearDown() override { btrace_release(); }
};

TEST_F(BtraceSelf, OwnFunctionsByAddress) {
    EXPECT_TRUE(names(addr_to_name(reinterpret_cast<uintptr_t>(&chain_b)), "chain_b"));
    EXPECT_TRUE(names(addr_to_name(reinterpret_cast<uintptr_t>(&btrace_walk)), "btrace_walk"));
    EXPECT_TRUE(names(addr_to_name(reinterpret_cast<uintptr_t>(&addr_to_name)), "addr_to_name"));
}

TEST_F(BtraceSelf, SymbolsNameTheCallersInOrder) {
    chain_a();
    ASSERT_GE(g_count, 3);
    EXPECT_TRUE(names(g_names[0], "chain_c")) << g_names[0];
    EXPECT_TRUE(names(g_names[1], "chain_b")) << g_names[1];
    EXPECT_TRUE(names(g_names[2], "chain_a")) << g_names[2];
    ASSERT_GE(g_count, 4);
    EXPECT_TRUE(names(g_names[3], "SymbolsNameTheCallersInOrder")) << g_names[3];
}

TEST_F(BtraceSelf, BtraceStartsAtItsCaller) {
    chain_btrace();
    ASSERT_GE(g_own_count, 2);
    EXPECT_TRUE(names(return_addr_to_name(g_own[0]), "chain_btrace")) << return_addr_to_name(g_own[0]);
    EXPECT_TRUE(names(return_addr_to_name(g_own[1]), "BtraceStartsAtItsCaller"));
    // Nothing above the stack top is ever reported.
    EXPECT_NE(btrace_stack_top(), 0u);
}

// A chain of real calls: each function keeps the return address of its own call.
uintptr_t g_ret[4];
__attribute__((noinline)) void pick_d() {
    g_ret[0] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));  // into pick_c
    g_side = g_side + 1;
}
__attribute__((noinline)) void pick_c() {
    pick_d();
    g_ret[1] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));  // into pick_b
    g_side = g_side + 1;
}
__attribute__((noinline)) void pick_b() {
    pick_c();
    g_ret[2] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));  // into pick_a
    g_side = g_side + 1;
}
__attribute__((noinline)) void pick_a() {
    pick_b();
    g_ret[3] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));  // into the test
    g_side = g_side + 1;
}

// Library code left the frame pointer useless; above sp lie, from low to high, a
// stale record of an ended call (it returns into pick_a but links to pick_b's
// live record, whose call site called pick_b, not pick_a), the return into pick_c
// from its call, and the live records of pick_c, pick_b and pick_a. The pick-up
// skips the stale record and reports the live chain, pick_c's return first.
TEST_F(BtraceSelf, PickUpSkipsStaleRecords) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "call sites are checked on x86-64 only";
#endif
    pick_a();
    ASSERT_TRUE(names(return_addr_to_name(g_ret[0]), "pick_c"));
    ASSERT_TRUE(names(return_addr_to_name(g_ret[3]), "PickUpSkipsStaleRecords"));
    fake_stack s(256, btrace_frames_at_fp);
    s.words[10] = s.fp_of(60);  // the stale record
    s.words[11] = g_ret[2];
    s.words[30] = g_ret[0];
    s.words[40] = s.fp_of(60);  // pick_c's record
    s.words[41] = g_ret[1];
    s.words[60] = s.fp_of(80);  // pick_b's record
    s.words[61] = g_ret[2];
    s.words[80] = 0;            // pick_a's record ends the chain
    s.words[81] = g_ret[3];
    uintptr_t got[8] = {};
    int n = btrace_pick_up(btrace_frames_at_fp, s.base(), 0, s.top(), got, 8);
    ASSERT_EQ(n, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], g_ret[i]) << "frame " << i;
}

// The executable's path is read from a link: the text is terminated at its
// length, and one that fills the buffer may be cut, so it is refused.
TEST(BtraceLink, PathIsTerminatedAndNeverCut) {
    char dir_tmpl[] = "/tmp/btrace-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    const std::string link = dir + "/exe";
    for (size_t len : {1, 200, 254, 255, 300}) {
        SCOPED_TRACE(len);
        std::string target = "/" + std::string(len - 1, 'x');
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        char path[BTRACE_PATH_MAX];
        memset(path, '#', sizeof(path));
        log_capture log;
        int rc = btrace_read_link(link.c_str(), path);
        unlink(link.c_str());
        if (len <= 254) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(std::string(path), target);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(log.text.find("readlink"), std::string::npos);
        }
    }
    log_capture log;
    char path[BTRACE_PATH_MAX];
    EXPECT_EQ(btrace_read_link(link.c_str(), path), -1);
    EXPECT_NE(log.text.find("readlink: "), std::string::npos) << log.text;
    rmdir(dir.c_str());
}

// ---- The fault handler, in forked children ----

enum class crash { null_store, abort_call, stack_overflow, blocked };

int *volatile g_null_target = nullptr;
int g_ready_fd = -1;

__attribute__((noinline, no_sanitize("address", "undefined"))) void crash_site_c(crash how) {
    switch (how) {
    case crash::null_store:
        *g_null_target = 1;
        break;
    case crash::abort_call:
        abort();
    case crash::stack_overflow: {
        // One frame far larger than the stack may grow, touched from the top
        // down: the fault comes at the limit, still in this frame, with no stack
        // left for the handler but its own.
        const size_t size = 64 * kMiB;
        auto *big = static_cast<volatile char *>(alloca(size));
        for (size_t off = size; off >= 1024; off -= 1024) big[off - 1024] = 1;
        g_side = big[0];
        break;
    }
    case crash::blocked: {
        char ready = 'r';
        if (write(g_ready_fd, &ready, 1) != 1) _exit(3);
        for (;;) poll(nullptr, 0, -1);
    }
    }
    g_side = g_side + 1;
}
__attribute__((noinline)) void crash_mid_b(crash how) {
    crash_site_c(how);
    g_side = g_side + 1;
}
__attribute__((noinline)) void crash_outer_a(crash how) {
    crash_mid_b(how);
    g_side = g_side + 1;
}

struct child_result {
    std::string err;
    int status = 0;
    bool ended = false;
};

// The state letter of /proc/PID/stat ('S' while blocked in a system call).
char proc_state(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return '?';
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return '?';
    buf[n] = '\0';
    const char *close_paren = strrchr(buf, ')');
    return close_paren && close_paren[1] == ' ' ? close_paren[2] : '?';
}

// Runs crash_outer_a in a child with the handler installed and its standard error
// in a pipe. For `blocked`, the child is sent `send` once it waits in poll.
child_result run_child(crash how, int send = 0) {
    child_result r;
    int err_pipe[2], ready_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(ready_pipe) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        close(ready_pipe[0]);
        g_ready_fd = ready_pipe[1];
        // The death is expected: no core file.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (how == crash::stack_overflow) {
            // However large the limit here, the frame above is larger.
            rlimit lim{8 * kMiB, 8 * kMiB};
            rlimit cur{};
            if (getrlimit(RLIMIT_STACK, &cur) == 0 && cur.rlim_max != RLIM_INFINITY && cur.rlim_max < lim.rlim_max)
                lim.rlim_cur = lim.rlim_max = cur.rlim_max;
            setrlimit(RLIMIT_STACK, &lim);
        }
        if (btrace_install() != 0) _exit(2);
        crash_outer_a(how);
        _exit(0);
    }
    close(err_pipe[1]);
    close(ready_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    if (pid > 0 && how == crash::blocked) {
        pollfd p{ready_pipe[0], POLLIN, 0};
        char c;
        if (poll(&p, 1, left_ms()) == 1 && read(ready_pipe[0], &c, 1) == 1) {
            // Bounded wait until it sleeps in poll; a signal a little early still
            // finds it in the same chain.
            for (int i = 0; i < 500 && proc_state(pid) != 'S'; ++i) usleep(2000);
            kill(pid, send);
        }
    }
    char buf[4096];
    for (;;) {
        pollfd p{err_pipe[0], POLLIN, 0};
        int ms = left_ms();
        if (ms == 0 || poll(&p, 1, ms) != 1) break;
        ssize_t n = read(err_pipe[0], buf, sizeof(buf));
        if (n <= 0) break;
        r.err.append(buf, static_cast<size_t>(n));
    }
    close(err_pipe[0]);
    close(ready_pipe[0]);
    if (pid <= 0) return r;
    if (left_ms() == 0) kill(pid, SIGKILL);
    r.ended = waitpid(pid, &r.status, 0) == pid;
    return r;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// "ESC[1;32msrc/btrace.cpp:LINE:FUNCTION():ESC[m<TAB>message": the message.
bool log_message(const std::string &line, std::string &msg) {
    const std::string head = "\x1b[1;32msrc/btrace.cpp:";
    if (line.rfind(head, 0) != 0) return false;
    size_t at = head.size(), digits = at;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == digits || at >= line.size() || line[at] != ':') return false;
    size_t func = ++at;
    while (at < line.size() && (islower(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
    const std::string tail = "():\x1b[m\t";
    if (at == func || line.compare(at, tail.size(), tail) != 0) return false;
    msg = line.substr(at + tail.size());
    return true;
}

// "#N 0x<address padded to the pointer width> NAME".
bool frame_line(const std::string &msg, int &index, std::string &name) {
    if (msg.empty() || msg[0] != '#') return false;
    size_t at = 1, digits = 1;
    while (at < msg.size() && isdigit(static_cast<unsigned char>(msg[at]))) ++at;
    if (at == digits || msg.compare(at, 3, " 0x") != 0) return false;
    index = std::stoi(msg.substr(1, at - 1));
    at += 3;
    const size_t width = 2 * sizeof(uintptr_t);
    for (size_t i = 0; i < width; ++i, ++at)
        if (at >= msg.size() || !isxdigit(static_cast<unsigned char>(msg[at])) || isupper(msg[at])) return false;
    if (at >= msg.size() || msg[at] != ' ' || at + 1 >= msg.size()) return false;
    name = msg.substr(at + 1);
    return true;
}

struct death_case {
    const char *name;
    crash how;
    int signal;
    const char *signal_line;
    std::vector<const char *> chain;  // consecutive frames, innermost first
};

void PrintTo(const death_case &c, std::ostream *os) { *os << c.name; }

class BtraceDeath : public ::testing::TestWithParam<death_case> {};

TEST_P(BtraceDeath, LogsTheChainAndDiesByTheSignal) {
    const death_case &c = GetParam();
    child_result r = run_child(c.how, c.signal);
    ASSERT_TRUE(r.ended);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(WTERMSIG(r.status), c.signal) << r.err;

    const std::string signal_line = c.signal_line;
    std::vector<std::string> frames;
    bool saw_signal_line = false;
    for (const std::string &line : lines_of(r.err)) {
        // The emulator's own report of the guest's death is not ours.
        if (line.rfind("qemu: ", 0) == 0) continue;
        std::string msg;
        ASSERT_TRUE(log_message(line, msg)) << "not in the log form: " << line << "\n" << r.err;
        if (msg == signal_line) {
            EXPECT_FALSE(saw_signal_line);
            EXPECT_TRUE(frames.empty()) << "the signal line comes first";
            saw_signal_line = true;
            continue;
        }
        int index = -1;
        std::string name;
        ASSERT_TRUE(frame_line(msg, index, name)) << msg;
        EXPECT_EQ(index, static_cast<int>(frames.size())) << msg;
        frames.push_back(name);
    }
    EXPECT_TRUE(saw_signal_line) << r.err;
    size_t at = 0;
    while (at < frames.size() && frames[at].find(c.chain[0]) == std::string::npos) ++at;
    ASSERT_LT(at, frames.size()) << "no frame names " << c.chain[0] << "\n" << r.err;
    ASSERT_LE(at + c.chain.size(), frames.size()) << r.err;
    for (size_t i = 0; i < c.chain.size(); ++i)
        EXPECT_NE(frames[at + i].find(c.chain[i]), std::string::npos) << "frame " << at + i << "\n" << r.err;
    // The test body that ran the chain is there too: the walk went all the way up.
    EXPECT_NE(r.err.find("LogsTheChainAndDiesByTheSignal"), std::string::npos) << r.err;
}

const std::vector<const char *> kChain = {"crash_site_c", "crash_mid_b", "crash_outer_a"};
#if defined(__arm__)
const std::vector<const char *> kPollChain = kChain;
#else
const std::vector<const char *> kPollChain = {"crash_mid_b", "crash_outer_a"};
#endif
const death_case kDeaths[] = {
    {"NullStore", crash::null_store, SIGSEGV, "signal 11 (SIGSEGV), backtrace:", kChain},
    {"Abort", crash::abort_call, SIGABRT, "signal 6 (SIGABRT), backtrace:", kChain},
    {"StackOverflow", crash::stack_overflow, SIGSEGV, "signal 11 (SIGSEGV), backtrace:", kChain},
    // The library's poll keeps no frame record: the chain shows poll's caller's
    // callers (and, where frame records name their function, poll's caller too).
    {"KillWhileInPoll", crash::blocked, SIGSEGV, "signal 11 (SIGSEGV), backtrace:", kPollChain},
    {"BusErrorByKill", crash::blocked, SIGBUS, "signal 7 (SIGBUS), backtrace:", kPollChain},
};

INSTANTIATE_TEST_SUITE_P(Child, BtraceDeath, ::testing::ValuesIn(kDeaths),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
