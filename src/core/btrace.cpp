// Symbol table, frame walk and fault handler of the crash backtrace.
#include "core/btrace.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace {

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kOwnClass = ELFCLASS64;
#else
constexpr unsigned char kOwnClass = ELFCLASS32;
#endif

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);

// The table the lookups read: compact (every entry up to the zeroed one is a
// function), published only when complete. The handler reads it too.
std::atomic<btrace_st *> g_table{nullptr};
std::atomic<uintptr_t> g_stack_top{0};

constexpr int kMaxFrames = 64;

uintptr_t return_into_record_owner(const btrace_layout &layout, uintptr_t p, uintptr_t sp, uintptr_t lr);
constexpr const char *kUnknown = "????";

void log_errno(const char *what) { LOG("%s: %s", what, strerror(errno)); }

void free_table(btrace_st *t) {
    if (!t) return;
    for (btrace_st *e = t; e->name; ++e) free(e->name);
    free(t);
}

// Closes the descriptor and unmaps the file whichever way loading ends.
struct mapped_file {
    int fd = -1;
    void *base = MAP_FAILED;
    size_t size = 0;
    ~mapped_file() {
        if (base != MAP_FAILED && munmap(base, size) != 0) log_errno("munmap");
        if (fd >= 0) close(fd);
    }
};

// The name as a reader wants it: C++ names demangled.
char *symbol_name(const char *raw) {
    if (raw[0] == '_' && raw[1] == 'Z') {
        int status = -1;
        char *d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        if (status == 0 && d) return d;
        free(d);
    }
    return strdup(raw);
}

bool in_file(const mapped_file &f, uint64_t offset, uint64_t length) {
    return offset <= f.size && length <= f.size - offset;
}

// The checks of the file header; the first one that fails is reported.
const char *header_problem(const mapped_file &f) {
    if (f.size < sizeof(Ehdr)) return "not a valid ELF file";
    const auto *h = static_cast<const Ehdr *>(f.base);
    if (memcmp(h->e_ident, ELFMAG, SELFMAG) != 0) return "not a valid ELF file";
    if (h->e_ident[EI_CLASS] != kOwnClass) return "file class not supported";
    if (h->e_ident[EI_DATA] == ELFDATANONE) return "invalid data encoding";
    if (h->e_ident[EI_VERSION] == EV_NONE) return "invalid ELF file version";
    // Position-independent executables are ET_DYN.
    if (h->e_type != ET_EXEC && h->e_type != ET_DYN) return "not an executable ELF file";
    if (h->e_version == EV_NONE) return "wrong version number in ELF file";
    if (h->e_phoff == 0) return "program header not found";
    if (h->e_shoff == 0 || h->e_shentsize != sizeof(Shdr) ||
        !in_file(f, h->e_shoff, static_cast<uint64_t>(h->e_shnum) * sizeof(Shdr)))
        return "section header not found";
    return nullptr;
}

// Builds the table from the mapped file; null (reported) when it has none.
btrace_st *build_table(const mapped_file &f, uintptr_t bias) {
    const auto *base = static_cast<const unsigned char *>(f.base);
    const auto *h = reinterpret_cast<const Ehdr *>(base);
    const auto *sections = reinterpret_cast<const Shdr *>(base + h->e_shoff);

    const Shdr *symtab = nullptr;
    for (unsigned i = 0; i < h->e_shnum && !symtab; ++i)
        if (sections[i].sh_type == SHT_SYMTAB) symtab = &sections[i];
    if (!symtab) {
        LOG("no symbols were associated to this file");
        return nullptr;
    }
    if (symtab->sh_link == SHN_UNDEF || symtab->sh_link >= h->e_shnum) {
        LOG("the symbol table didn't have an associated string table, wtf??");
        return nullptr;
    }
    const Shdr *strtab = &sections[symtab->sh_link];
    if (strtab->sh_type != SHT_STRTAB || !in_file(f, strtab->sh_offset, strtab->sh_size)) {
        LOG("the associated string table for the symbol table is not valid!");
        return nullptr;
    }
    size_t count = 0;
    if (symtab->sh_entsize == sizeof(Sym) && in_file(f, symtab->sh_offset, symtab->sh_size))
        count = symtab->sh_size / sizeof(Sym);
    if (count == 0) {
        LOG("there were no symbols in the symbol table!");
        return nullptr;
    }

    const auto *syms = reinterpret_cast<const Sym *>(base + symtab->sh_offset);
    const char *strings = reinterpret_cast<const char *>(base + strtab->sh_offset);
    auto usable = [&](const Sym &s) {
        // A name must end inside the string table.
        return ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_shndx != SHN_UNDEF && s.st_name < strtab->sh_size &&
               memchr(strings + s.st_name, '\0', strtab->sh_size - s.st_name) != nullptr;
    };
    size_t functions = 0;
    for (size_t i = 1; i < count; ++i)
        if (usable(syms[i])) ++functions;

    auto *table = static_cast<btrace_st *>(calloc(functions + 1, sizeof(btrace_st)));
    if (!table) {
        log_errno("calloc");
        abort();
    }
    size_t n = 0;
    for (size_t i = 1; i < count; ++i) {
        const Sym &s = syms[i];
        if (!usable(s)) continue;
        char *name = symbol_name(strings + s.st_name);
        if (!name) {
            log_errno("strdup");
            abort();
        }
        uintptr_t value = static_cast<uintptr_t>(s.st_value);
#if defined(__arm__)
        value &= ~static_cast<uintptr_t>(1);  // bit 0 marks Thumb code, not an address
#endif
        table[n].name = name;
        table[n].start = value + bias;
        table[n].end = value + bias + static_cast<uintptr_t>(s.st_size);
        ++n;
    }
    return table;
}

// The load address of the executable: the first object dl_iterate_phdr reports.
int first_object_bias(struct dl_phdr_info *info, size_t, void *data) {
    *static_cast<uintptr_t *>(data) = static_cast<uintptr_t>(info->dlpi_addr);
    return 1;
}

uintptr_t query_stack_top() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void *low = nullptr;
    size_t size = 0;
    uintptr_t top = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) top = reinterpret_cast<uintptr_t>(low) + size;
    pthread_attr_destroy(&attr);
    return top;
}

// ---- The fault handler: write(2) only, numbers formatted by hand. ----

struct line_buf {
    char text[512];
    size_t used = 0;
    void put(const char *s) {
        while (*s && used < sizeof(text) - 1) text[used++] = *s++;
    }
    void put_dec(long v) {
        char digits[24];
        int n = 0;
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) digits[n++] = '-';
        while (n && used < sizeof(text) - 1) text[used++] = digits[--n];
    }
    void put_hex(uintptr_t v, int width) {
        for (int i = width - 1; i >= 0 && used < sizeof(text) - 1; --i)
            text[used++] = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
    }
    void flush() {
        text[used++] = '\n';
        size_t off = 0;
        while (off < used) {
            ssize_t w = write(STDERR_FILENO, text + off, used - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        used = 0;
    }
};

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The log prefix of the handler's lines: "src/btrace.cpp:LINE:FUNC():", coloured.
void put_prefix(line_buf &b, int line, const char *func) {
    const char *file = klog_short_file(__FILE__);
    const char *base = file;
    for (const char *p = file; *p; ++p)
        if (*p == '/') base = p + 1;
    b.put("\033[1;32m");
    if (strncmp(file, "src/", 4) == 0) {
        b.put("src/");
        b.put(base);
    } else {
        b.put(file);
    }
    b.put(":");
    b.put_dec(line);
    b.put(":");
    b.put(func);
    b.put("():\033[m\t");
}

void btrace_on_fault(int sig, siginfo_t *, void *context) {
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    uintptr_t fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    uintptr_t lr = 0;
#elif defined(__arm__)
    uintptr_t pc = uc->uc_mcontext.arm_pc;
    uintptr_t fp = uc->uc_mcontext.arm_fp;
    uintptr_t sp = uc->uc_mcontext.arm_sp;
    uintptr_t lr = uc->uc_mcontext.arm_lr;
#elif defined(__aarch64__)
    uintptr_t pc = uc->uc_mcontext.pc;
    uintptr_t fp = uc->uc_mcontext.regs[29];
    uintptr_t sp = uc->uc_mcontext.sp;
    uintptr_t lr = uc->uc_mcontext.regs[30];
#else
#error "no frame walk for this target"
#endif
    const int line = __LINE__;
    line_buf b;
    put_prefix(b, line, __func__);
    b.put("signal ");
    b.put_dec(sig);
    b.put(" (");
    b.put(signal_name(sig));
    b.put("), backtrace:");
    b.flush();

    // Frame #0 is where the signal struck; the walk starts at the interrupted
    // code's frame, not at this handler's.
    uintptr_t frames[kMaxFrames];
    frames[0] = pc;
    uintptr_t top = g_stack_top.load(std::memory_order_relaxed);
    if (!top) top = UINTPTR_MAX;
    int n = btrace_walk(btrace_native_layout, fp, sp, top, frames + 1, kMaxFrames - 1);
    // Library code (abort, raise ...) keeps no frame records and may use the
    // frame pointer register for anything: when the walk from it leads nowhere
    // known, pick the chain up on the stack instead.
    if (!addr_to_name(pc)) {
        if (n == 0 || !return_addr_to_name(frames[1])) {
            int picked = btrace_pick_up(btrace_native_layout, sp, lr, top, frames + 1, kMaxFrames - 1);
            if (picked > 0) n = picked;
        } else if (btrace_native_layout.pc_slot >= 0 && n < kMaxFrames - 1) {
            // The first record names its own function, the library's caller,
            // which the walk from it skips: add its return from the call.
            const uintptr_t p = fp - btrace_native_layout.record_below_fp * sizeof(uintptr_t);
            if (uintptr_t ret = return_into_record_owner(btrace_native_layout, p, sp, lr)) {
                for (int i = n; i > 0; --i) frames[i + 1] = frames[i];
                frames[1] = ret;
                ++n;
            }
        }
    }
    n += 1;
    for (int i = 0; i < n; ++i) {
        const char *name = i == 0 ? addr_to_name(frames[i]) : return_addr_to_name(frames[i]);
        put_prefix(b, line, __func__);
        b.put("#");
        b.put_dec(i);
        b.put(" 0x");
        b.put_hex(frames[i], static_cast<int>(2 * sizeof(uintptr_t)));
        b.put(" ");
        b.put(name ? name : kUnknown);
        b.flush();
    }

    // Die by the signal itself: a signal sent by kill would otherwise just return.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace

int btrace_load(const char *path, uintptr_t bias) noexcept {
    if (!path) return -1;
    mapped_file f;
    f.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        LOG(" couldn't open \"%s\"", path);
        return -1;
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
        log_errno("fstat");
        return -1;
    }
    f.size = static_cast<size_t>(st.st_size);
    f.base = mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (f.base == MAP_FAILED) {
        log_errno("mmap");
        return -1;
    }
    if (const char *problem = header_problem(f)) {
        LOG("%s", problem);
        return -1;
    }
    btrace_st *table = build_table(f, bias);
    if (!table) return -1;
    free_table(g_table.exchange(table));
    return 0;
}

int btrace_read_link(const char *link, char (&path)[BTRACE_PATH_MAX]) noexcept {
    ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n < 0) {
        log_errno("readlink");
        return -1;
    }
    // readlink does not terminate the text; a full buffer may hold a cut path.
    if (static_cast<size_t>(n) >= sizeof(path) - 1) {
        LOG("readlink: the path of the executable is too long");
        return -1;
    }
    path[n] = '\0';
    return 0;
}

int btrace_init() noexcept {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%u/exe", static_cast<unsigned>(getpid()));
    char path[BTRACE_PATH_MAX];
    if (btrace_read_link(link, path) != 0) return -1;
    uintptr_t bias = 0;
    dl_iterate_phdr(first_object_bias, &bias);
    if (!g_stack_top.load()) g_stack_top = query_stack_top();
    return btrace_load(path, bias);
}

void btrace_release() noexcept { free_table(g_table.exchange(nullptr)); }

int btrace_install() noexcept {
    btrace_init();
    g_stack_top = query_stack_top();

    // The handler must run when the stack itself has overflowed.
    constexpr size_t kAltStack = 64 * 1024;
    void *mem = mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        log_errno("mmap");
        return -1;
    }
    stack_t alt{};
    alt.ss_sp = mem;
    alt.ss_size = kAltStack;
    if (sigaltstack(&alt, nullptr) != 0) {
        log_errno("sigaltstack");
        munmap(mem, kAltStack);
        return -1;
    }

    struct sigaction sa {};
    sa.sa_sigaction = btrace_on_fault;
    // A second fault inside the handler finds the default action.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFaultSignals) sigaddset(&sa.sa_mask, sig);
    int rc = 0;
    for (int sig : kFaultSignals)
        if (sigaction(sig, &sa, nullptr) != 0) {
            log_errno("sigaction");
            rc = -1;
        }
    return rc;
}

__attribute__((no_sanitize("address", "undefined"))) int btrace_walk(const btrace_layout &layout, uintptr_t fp,
                                                                    uintptr_t lowest, uintptr_t top,
                                                                    uintptr_t *addrs, int capacity) noexcept {
    if (!addrs || capacity <= 0) return 0;
    constexpr uintptr_t word = sizeof(uintptr_t);
    const uintptr_t below = layout.record_below_fp * word;
    const uintptr_t record = layout.record_words * word;
    if (fp < below) return 0;
    uintptr_t p = fp - below;
    int n = 0;
    // Every record read lies whole inside [lowest, top) and is word-aligned.
    while (n < capacity && p >= lowest && p % word == 0 && p <= top && top - p >= record) {
        const auto *rec = reinterpret_cast<const uintptr_t *>(p);
        addrs[n++] = rec[layout.ret_slot];
        uintptr_t next = rec[layout.fp_slot];
        if (next == 0 || next < p || next - p > BTRACE_MAX_FRAME || next < below) break;
        // Strictly upwards: a record that leads to itself would loop.
        if (next - below <= p) break;
        p = next - below;
    }
    return n;
}

namespace {

// How far above sp the pick-up looks for the chain.
constexpr uintptr_t kPickUpSpan = 64 * 1024;

// A frame record at p that a walk can trust: whole below the top, returning into
// a known function, linking upwards within the frame limit (or ending the chain)
// and, where the layout saves it, with the entry stack pointer just above it.
__attribute__((no_sanitize("address", "undefined"))) bool trusted_record(const btrace_layout &layout, uintptr_t p,
                                                                        uintptr_t top) {
    constexpr uintptr_t word = sizeof(uintptr_t);
    const uintptr_t below = layout.record_below_fp * word;
    const uintptr_t record = layout.record_words * word;
    if (p % word != 0 || p > top || top - p < record) return false;
    const auto *rec = reinterpret_cast<const uintptr_t *>(p);
    if (!return_addr_to_name(rec[layout.ret_slot])) return false;
    if (layout.sp_slot >= 0 && rec[layout.sp_slot] != p + record) return false;
    uintptr_t next = rec[layout.fp_slot];
    if (next == 0) return true;
    return next % word == 0 && next >= below && next - below > p && next - p <= BTRACE_MAX_FRAME &&
           next - below <= top && top - (next - below) >= record;
}

// The table entry holding the address, or null.
const btrace_st *entry_of(uintptr_t addr) {
    const btrace_st *t = g_table.load();
    if (!t) return nullptr;
    for (const btrace_st *e = t; e->name; ++e)
        if (e->start <= addr && addr < e->end) return e;
    return nullptr;
}

// One function, even when the compiler moved part of it out of line: the names
// agree up to a " [clone ...]" suffix (".cold", ".part.0", ".isra.0").
bool same_function(const btrace_st *a, const btrace_st *b) {
    if (a == b || a->start == b->start) return true;
    const char *x = a->name, *y = b->name;
    while (*x && *x == *y) ++x, ++y;
    auto rest_is_clone = [](const char *t) { return *t == '\0' || strncmp(t, " [clone ", 8) == 0; };
    return rest_is_clone(x) && rest_is_clone(y);
}

// Where the call before a return address went, when it is a direct call (x86-64:
// E8 rel32): *target is set and true comes back. False when that cannot be told.
__attribute__((no_sanitize("address", "undefined"))) bool direct_call_target(uintptr_t ret, uintptr_t *target) {
#if defined(__x86_64__)
    const btrace_st *caller = entry_of(ret - 1);
    if (!caller || ret < caller->start + 5) return false;
    const auto *code = reinterpret_cast<const unsigned char *>(ret - 5);
    if (code[0] != 0xe8) return false;
    uint32_t rel = static_cast<uint32_t>(code[1]) | static_cast<uint32_t>(code[2]) << 8 |
                   static_cast<uint32_t>(code[3]) << 16 | static_cast<uint32_t>(code[4]) << 24;
    *target = ret + static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(rel)));
    return true;
#else
    (void)ret;
    (void)target;
    return false;
#endif
}

// The known function a return address's call went straight to; null when the
// call is indirect or went elsewhere.
const btrace_st *direct_callee(uintptr_t ret) {
    uintptr_t target = 0;
    if (!direct_call_target(ret, &target)) return nullptr;
    const btrace_st *callee = entry_of(target);
    return callee && callee->start == target ? callee : nullptr;
}

// The call before the return address went straight into a library: whatever
// returned there was no function of ours.
bool calls_library(uintptr_t ret) {
    uintptr_t target = 0;
    return direct_call_target(ret, &target) && !entry_of(target);
}

// True when `inner` (a frame's return address) cannot have been returned to from
// a call made at `outer`'s call site: the call there went straight to another
// function or into a library. Stale records left on the stack by calls that
// ended meet the live chain at a record of another function, and show up here.
bool link_refuted(uintptr_t inner, uintptr_t outer) {
    if (calls_library(outer)) return true;
    const btrace_st *callee = direct_callee(outer);
    if (!callee) return false;
    const btrace_st *f = entry_of(inner - 1);
    return !f || !same_function(f, callee);
}

// The function that owns the record at p: its saved pc where the layout has one,
// else the direct callee of its return address. Null when unknown.
__attribute__((no_sanitize("address", "undefined"))) const btrace_st *record_owner(const btrace_layout &layout,
                                                                                  uintptr_t p) {
    const auto *rec = reinterpret_cast<const uintptr_t *>(p);
    if (layout.pc_slot >= 0) return entry_of(rec[layout.pc_slot]);
    return direct_callee(rec[layout.ret_slot]);
}

// The return into the function that owns the record at p, from its call into the
// library: lr, or the nearest word below the record (down to sp). Where the owner
// is known, it must lie in that same function. 0 when there is none.
__attribute__((no_sanitize("address", "undefined"))) uintptr_t return_into_record_owner(const btrace_layout &layout,
                                                                                       uintptr_t p, uintptr_t sp,
                                                                                       uintptr_t lr) {
    constexpr uintptr_t word = sizeof(uintptr_t);
    const btrace_st *owner = record_owner(layout, p);
    auto returns_into_owner = [&](uintptr_t w) {
        if (w == 0) return false;
        const btrace_st *e = entry_of(w - 1);
        return e && (!owner || same_function(e, owner));
    };
    if (returns_into_owner(lr)) return lr;
    for (uintptr_t q = p; q >= sp + word;) {
        q -= word;
        uintptr_t w = *reinterpret_cast<const uintptr_t *>(q);
        if (returns_into_owner(w)) return w;
    }
    return 0;
}

}  // namespace

__attribute__((no_sanitize("address", "undefined"))) int btrace_pick_up(const btrace_layout &layout, uintptr_t sp,
                                                                       uintptr_t lr, uintptr_t top,
                                                                       uintptr_t *addrs, int capacity) noexcept {
    if (!addrs || capacity <= 1 || !g_table.load()) return 0;
    constexpr uintptr_t word = sizeof(uintptr_t);
    if (sp % word != 0 || sp >= top) return 0;
    const uintptr_t end = top - sp > kPickUpSpan ? sp + kPickUpSpan : top;
    // The lowest record whose chain holds together: every call between two known
    // frames went to the inner one's function.
    for (uintptr_t p = sp; p + word <= end; p += word) {
        if (!trusted_record(layout, p, top)) continue;
        // Only our own functions save frame records.
        if (calls_library(reinterpret_cast<const uintptr_t *>(p)[layout.ret_slot])) continue;
        int n = btrace_walk(layout, p + layout.record_below_fp * word, sp, top, addrs + 1, capacity - 1);
        // At least one link to check: {0, return address} pairs are everywhere.
        bool holds = n > 1;
        for (int i = 1; holds && i < n; ++i)
            if (return_addr_to_name(addrs[i]) && return_addr_to_name(addrs[i + 1]) &&
                link_refuted(addrs[i], addrs[i + 1]))
                holds = false;
        if (!holds) continue;
        if (uintptr_t ret = return_into_record_owner(layout, p, sp, lr)) {
            addrs[0] = ret;
            return n + 1;
        }
        for (int i = 0; i < n; ++i) addrs[i] = addrs[i + 1];
        return n;
    }
    return 0;
}

int btrace_from(uintptr_t fp, uintptr_t lowest, uintptr_t *addrs, int capacity) noexcept {
    uintptr_t top = g_stack_top.load();
    if (!top) g_stack_top = top = query_stack_top();
    return btrace_walk(btrace_native_layout, fp, lowest, top ? top : UINTPTR_MAX, addrs, capacity);
}

__attribute__((noinline)) int btrace_caller(uintptr_t *addrs, int capacity) noexcept {
    // Our own record names the frame of our caller; its record holds the return
    // into whoever called it.
    constexpr uintptr_t word = sizeof(uintptr_t);
    uintptr_t own = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t sp = reinterpret_cast<uintptr_t>(&own);
    const auto *rec = reinterpret_cast<const uintptr_t *>(own - btrace_native_layout.record_below_fp * word);
    uintptr_t caller_fp = rec[btrace_native_layout.fp_slot];
    int n = btrace_from(caller_fp, sp, addrs, capacity);
    asm volatile("" ::: "memory");  // keep this frame: no tail call into the walk
    return n;
}

__attribute__((noinline)) int btrace(uintptr_t *addrs, int capacity) noexcept {
    int n = btrace_caller(addrs, capacity);
    asm volatile("" ::: "memory");
    return n;
}

__attribute__((noinline)) int btrace_symbols(const char **names, int capacity) noexcept {
    if (!names || capacity <= 0) return 0;
    uintptr_t addrs[kMaxFrames];
    int n = btrace_caller(addrs, capacity < kMaxFrames ? capacity : kMaxFrames);
    for (int i = 0; i < n; ++i) {
        const char *name = return_addr_to_name(addrs[i]);
        names[i] = name ? name : kUnknown;
    }
    return n;
}

const char *addr_to_name(uintptr_t addr) noexcept {
    const btrace_st *t = g_table.load();
    if (!t) return nullptr;
    for (const btrace_st *e = t; e->name; ++e)
        if (e->start <= addr && addr < e->end) return e->name;
    return nullptr;
}

const char *return_addr_to_name(uintptr_t addr) noexcept { return addr ? addr_to_name(addr - 1) : nullptr; }

uintptr_t btrace_stack_top() noexcept {
    uintptr_t top = g_stack_top.load();
    if (!top) g_stack_top = top = query_stack_top();
    return top;
}
