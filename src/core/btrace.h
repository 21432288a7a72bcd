// btrace: the daemon's own call chain as function names, with no debugging
// library. At start it reads its executable file once and keeps a table of the
// function symbols (name and address range, moved by the load address); a walk
// follows the chain of saved frame pointers and collects return addresses; a
// lookup turns an address into the name of the function that contains it.
//
// btrace_install, called first thing in main, also sets up the fault handler:
// SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT write the signal and the chain of
// the interrupted code to standard error in the log form, e.g.
//
//   src/btrace.cpp:270:btrace_on_fault():	signal 11 (SIGSEGV), backtrace:
//   src/btrace.cpp:270:btrace_on_fault():	#0 0x3f4bb656 ????
//   src/btrace.cpp:270:btrace_on_fault():	#1 0x4000ba8c ksock_run(klist*, int)
//   src/btrace.cpp:270:btrace_on_fault():	#2 0x40008abc app_run(app*)
//   src/btrace.cpp:270:btrace_on_fault():	#3 0x40004c60 main
//
// and the process then dies by that signal. The handler only calls write(2) and
// formats numbers itself: it is safe whatever the interrupted code was doing.
//
// The walk needs frame records: every build keeps frame pointers and sibling
// calls (a tail call drops its caller's frame). On 32-bit ARM the code is built
// in ARM state with APCS frames, where each function saves {fp, sp, lr, pc} just
// below its frame pointer; on x86-64 (and other targets with the same habit)
// the record at the frame pointer is {caller's fp, return address}.
#pragma once

#include <cstddef>
#include <cstdint>

// One function of the executable: [start, end) in the running process.
struct btrace_st {
    char *name;  // demangled, owned by the table
    uintptr_t start;
    uintptr_t end;
};

// Where the frame record lies and which of its words hold the caller's frame
// pointer and the return address. Counted in machine words.
struct btrace_layout {
    unsigned record_below_fp;  // the record starts this many words below fp
    unsigned fp_slot;
    unsigned ret_slot;
    unsigned record_words;
    int sp_slot;  // the stack pointer at entry, which lies just above the record; -1: not saved
    int pc_slot;  // an address inside the function that saved the record; -1: not saved
};

// {caller's fp, return address} at fp: x86-64, AArch64.
inline constexpr btrace_layout btrace_frames_at_fp = {0, 0, 1, 2, -1, -1};
// APCS: {fp, sp, lr, pc} at fp - 3 words (32-bit ARM with -mapcs-frame).
inline constexpr btrace_layout btrace_frames_apcs = {3, 0, 2, 4, 1, 3};

#if defined(__arm__)
inline constexpr btrace_layout btrace_native_layout = btrace_frames_apcs;
#else
inline constexpr btrace_layout btrace_native_layout = btrace_frames_at_fp;
#endif

// A walk never follows a saved frame pointer further up than this in one step.
inline constexpr uintptr_t BTRACE_MAX_FRAME = 1048576;

// Builds the symbol table from this process's executable ("/proc/PID/exe").
// 0, or -1 (with the reason in the log) when it cannot be found, opened or read.
int btrace_init() noexcept;
// The same from a given file whose code was loaded `bias` bytes above its link
// addresses. A success replaces the table; a failure leaves it as it was.
int btrace_load(const char *path, uintptr_t bias) noexcept;
// The target of a link such as "/proc/PID/exe", terminated. -1 (reported) when it
// cannot be read, or when it fills the buffer: 255 characters may be a cut path.
inline constexpr size_t BTRACE_PATH_MAX = 256;
int btrace_read_link(const char *link, char (&path)[BTRACE_PATH_MAX]) noexcept;
// Drops the table: lookups give nothing again.
void btrace_release() noexcept;

// btrace_init, the alternate signal stack and the fault handler. 0, or -1 when
// the handler could not be installed (a missing table only costs the names).
int btrace_install() noexcept;

// Return addresses of the chain, the caller of btrace first. Number written.
int btrace(uintptr_t *addrs, int capacity) noexcept;
// The same, starting at the frame of whoever called btrace_caller's caller.
int btrace_caller(uintptr_t *addrs, int capacity) noexcept;
// The chain from frame pointer fp; nothing below `lowest` or above the stack top
// (recorded at start) is read.
int btrace_from(uintptr_t fp, uintptr_t lowest, uintptr_t *addrs, int capacity) noexcept;
// The walk itself over the stack span [lowest, top) in the given layout.
int btrace_walk(const btrace_layout &layout, uintptr_t fp, uintptr_t lowest, uintptr_t top, uintptr_t *addrs,
                int capacity) noexcept;
// When the signal strikes in library code that keeps no frame records and uses
// the frame pointer register for something else (the walk from it finds no known
// function), the chain is picked up on the stack above sp: the first frame record
// that returns into a known function and links upwards is that of the library's
// caller; the return into that caller is `lr` or the nearest such word below the
// record (in the record's own function, where the layout tells which). Addresses
// written, 0 when nothing was found.
int btrace_pick_up(const btrace_layout &layout, uintptr_t sp, uintptr_t lr, uintptr_t top, uintptr_t *addrs,
                   int capacity) noexcept;
// Names of the chain, the caller of btrace_symbols first; "????" where a frame
// lies in no known function. Number of frames (at most 64).
int btrace_symbols(const char **names, int capacity) noexcept;

// The function whose range holds the address, or null (also before btrace_init).
const char *addr_to_name(uintptr_t addr) noexcept;
// The same for a return address: the call is the instruction before it, so a
// call that ends its function is not taken for the next one.
const char *return_addr_to_name(uintptr_t addr) noexcept;

// The highest address of this thread's stack (0 when unknown); frames above it
// are never read.
uintptr_t btrace_stack_top() noexcept;
