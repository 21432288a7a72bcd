// System-test harness: child processes, their output files, and the daemon's
// private namespace.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// Runs programs as child processes with their output in files, and builds a bounded one-shot
// runner, a dnsmasq server and the daemon's private mount namespace on top of that.
// Process::start() forks and execs; later calls poll through running(), which stores the exit
// status in exit_, and read the output files afresh. Daemon::start() checks the host, writes the
// files to be mounted, and runs a chain of unshare, a shell script and the program, then waits
// until that program has replaced the shell. The start functions return false on failure and leave
// the reason in error_.
extern char **environ;

namespace orvtest {

namespace {

// Set ORV_TEST_KEEP=1 to keep every temporary directory for a look afterwards.
bool keep_dirs() {
    // Unset, empty and exactly "0" mean no; other values, even "no", keep the directories.
    const char *v = getenv("ORV_TEST_KEEP");
    return v && *v && strcmp(v, "0") != 0;
}

// nftw callback: remove() handles both files and emptied directories, and a non-zero result ends
// the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// The fallback list applies when PATH is unset; a PATH that is set but empty finds nothing. Empty
// entries, which a shell would take as the current directory, are skipped.
bool in_path(const std::string &program) {
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Takes a status from waitpid(). A child that called exit(3) gives exited and code 3, one killed
// by SIGKILL gives signal 9.
exit_info decode_status(int status) {
    exit_info e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

// The fields of /proc/PID/stat after the command name (which may hold blanks):
// [0] is the state (field 3), [11] utime (field 14), [12] stime (field 15).
std::vector<std::string> stat_fields(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    // The command name may itself hold a ')', so the last one ends it: in "42 (a) b) S 1" the
    // fields start at "S".
    size_t close = text.rfind(')');
    // A process that is gone reads as empty text and gives no fields, so callers check the size
    // before indexing.
    if (close == std::string::npos) return fields;
    std::stringstream ss(text.substr(close + 1));
    std::string f;
    while (ss >> f) fields.push_back(f);
    return fields;
}

// The script run inside the fresh mount namespace before the daemon replaces it:
// $1 resolv.conf, $2 hosts file or "", $3 "net" for a private network, $4 an empty
// directory, $5 the paths under /tmp that must stay visible (one a line: a build
// or source tree that lives there), then the program and its arguments. Our own
// files live under /var/tmp, so the tmpfs over /tmp hides none of them; the paths
// to keep are reached through the old /tmp, bound at $4 before the tmpfs covers it.
constexpr const char *kNamespaceScript =
    "set -e\n"
    "resolv=$1; hosts=$2; net=$3; hold=$4; keep=$5; shift 5\n"
    "mount --bind \"$resolv\" /etc/resolv.conf\n"
    "if [ -n \"$hosts\" ]; then mount --bind \"$hosts\" /etc/hosts; fi\n"
    "if [ -n \"$keep\" ]; then mount --bind /tmp \"$hold\"; fi\n"
    "mount -t tmpfs -o mode=1777,size=64m orv-tmp /tmp\n"
    "IFS='\n'\n"
    "for p in $keep; do mkdir -p \"$p\"; mount --bind \"$hold/${p#/tmp/}\" \"$p\"; done\n"
    "unset IFS\n"
    "if [ \"$net\" = net ]; then ip link set lo up; fi\n"
    "exec \"$@\"\n";

// Our trees that a tmpfs over /tmp would hide, one a line.
std::string paths_under_tmp() {
    std::string keep;
    for (const char *p : {ORV_BIN_DIR, ORV_SOURCE_DIR}) {
        char real[PATH_MAX];
        // realpath() resolves links first, so a tree reached through a link into /tmp is kept too.
        // A tree at /tmp/build adds the line "/tmp/build", which the script then binds back from
        // "$hold/build".
        if (!realpath(p, real) || strncmp(real, "/tmp/", 5) != 0) continue;
        keep += std::string(real) + "\n";
    }
    return keep;
}

}  // namespace

std::string bin_path(const std::string &program) { return std::string(ORV_BIN_DIR) + "/" + program; }

std::string source_path(const std::string &relative) {
    return std::string(ORV_SOURCE_DIR) + "/" + relative;
}

std::string daemon_env_problem() {
    // The probe below starts a process, so its answer is kept for the life of the test runner. The
    // optional tells "not asked yet" from the empty string that means no problem.
    static std::optional<std::string> cached;
    if (cached) return *cached;
    std::string why;
    if (geteuid() != 0)
        why = "system tests run the daemon in a private mount namespace and need root";
    else if (!in_path("unshare"))
        why = "unshare (util-linux) is not installed";
    else if (access(bin_path("orv-sipd").c_str(), X_OK) != 0)
        why = "the daemon " + bin_path("orv-sipd") + " is not built";
    else {
        // Being root is not enough, since a container may still refuse new mount namespaces; a
        // trial run settles it.
        Process::options o;
        o.argv = {"unshare", "--mount", "--", "true"};
        run_result r = run(o, 10000ms);
        if (r.code() != 0) why = "unshare --mount does not work here: " + r.err;
    }
    cached = why;
    return why;
}

TempDir::TempDir(const std::string &tag) {
    const char *base = getenv("ORV_TEST_TMPDIR");
    // mkdtemp() replaces the X's in this string's own buffer, so tmpl holds the real name
    // afterwards. On failure path_ stays empty, which Process::start() reports.
    std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/" + tag + ".XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    // An empty path means nothing was created. FTW_PHYS in the walk below removes symbolic links
    // themselves instead of following them.
    if (path_.empty() || keep_dirs()) return;
    // Depth first, never leaving this file system.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool write_file(const std::string &path, const std::string &bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const char *p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // Zero progress counts as failure too, or the loop could spin for ever.
        if (w <= 0) {
            close(fd);
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    // The mode given to open() is reduced by the umask and ignored for a file that already exists.
    // With umask 022 a wanted 0666 would end as 0644, so it is set explicitly.
    bool ok = fchmod(fd, mode) == 0;
    // close() stands first so that it runs even when fchmod() failed; its own error also fails the
    // write.
    return close(fd) == 0 && ok;
}

// A file that cannot be opened reads the same as an empty one. The /proc readers rely on this when
// the process has gone.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int file_mode(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644.
    return static_cast<int>(st.st_mode & 07777);
}

// Removes sequences of ESC, '[', digits or semicolons and one closing letter, so
// "\033[1;31mred\033[0m" becomes "red". A sequence that is cut off or ends in something else is
// copied unchanged.
std::string strip_colours(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
                // i now stands on the closing letter, and the loop's own step moves past it.
                i = j;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

namespace {

// One free port as the kernel hands it out for a bind to port 0.
int kernel_free_port(const std::string &addr, bool tcp) {
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    socklen_t len = sizeof(sa);
    // Stays -1 unless the address parses as dotted IPv4, the bind works and the kernel tells the
    // port it chose.
    int port = -1;
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1 &&
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

}  // namespace

int free_port(const std::string &addr, bool tcp) {
    // The port is free when asked, but its taker binds it only later: a second
    // question before that could get the same port from the kernel and two peers
    // of one test would then meet on it. A port is handed out once per process.
    static std::mutex mu;
    // Holds bare port numbers, whatever the address or protocol, so a number given out for UDP is
    // not given out again for TCP.
    static std::set<int> given;
    std::lock_guard<std::mutex> l(mu);
    for (int tries = 0; tries < 64; ++tries) {
        int port = kernel_free_port(addr, tcp);
        if (port < 0) return -1;
        // insert() reports false for a port handed out before; the kernel is then asked again, up
        // to 64 times in all.
        if (given.insert(port).second) return port;
    }
    return -1;
}

std::string loopback_addr(int n) { return "127.0.0." + std::to_string(n); }

// Entries keep their order and nothing is escaped: {"a", "1"} becomes "a=1" and a newline, so a
// value holding a newline would spill into a line of its own.
std::string store_text(const env_list &entries) {
    std::string text;
    for (const auto &[k, v] : entries) text += k + "=" + v + "\n";
    return text;
}

// ---------------------------------------------------------------- Process

Process::Process(const std::string &tag) : dir_(tag) {}

// The child is ended here, before the dir_ member is destroyed and its directory removed with the
// output files the child writes to.
Process::~Process() {
    stop();
    close_stdin();
}

bool Process::start(const options &opt) {
    // pid_ is not reset when the child ends, so one object runs one child in its life.
    if (pid_ > 0) {
        error_ = "already started";
        return false;
    }
    if (dir_.path().empty()) {
        error_ = "cannot create a temporary directory";
        return false;
    }
    if (opt.argv.empty()) {
        error_ = "no program given";
        return false;
    }
    out_path_ = dir_.file("stdout");
    err_path_ = dir_.file("stderr");

    // Everything the child needs is built before fork: after it only async-signal-
    // safe calls are made.
    std::vector<std::string> env_store;
    // Even a clean environment keeps PATH, so that the child, such as a shell script, can find the
    // programs it calls.
    if (!opt.clean_env)
        for (char **e = environ; *e; ++e) env_store.emplace_back(*e);
    else if (const char *path = getenv("PATH"))
        env_store.push_back(std::string("PATH=") + path);
    for (const auto &[k, v] : opt.env) {
        // A given variable replaces the inherited one. Comparing one character past the name
        // includes the '=', so setting "PATH" leaves "PATHS=x" alone.
        std::erase_if(env_store, [&k](const std::string &e) { return e.compare(0, k.size() + 1, k + "=") == 0; });
        env_store.push_back(k + "=" + v);
    }
    // These arrays point into the strings of env_store and argv_store, so neither store may change
    // between here and the exec.
    std::vector<char *> envp, argv;
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = opt.argv;
    for (auto &a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwd = opt.cwd.empty() ? dir_.path() : opt.cwd;

    int in_fd = -1;
    int pipe_fds[2] = {-1, -1};
    // A pipe takes precedence over stdin_text. With neither, the child reads end of file at once
    // from /dev/null.
    if (opt.stdin_pipe) {
        // Close-on-exec matters for the write end: a copy held by another child would keep this
        // one from seeing end of file. dup2() clears the flag on the copies that become 0, 1 and
        // 2.
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + strerror(errno);
            return false;
        }
        in_fd = pipe_fds[0];
    } else if (!opt.stdin_text.empty()) {
        std::string in_path = dir_.file("stdin");
        if (!write_file(in_path, opt.stdin_text)) {
            error_ = "cannot write " + in_path;
            return false;
        }
        in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2] = {-1, -1};
    bool ready = in_fd >= 0 && out_fd >= 0 && err_fd >= 0 && pipe2(report, O_CLOEXEC) == 0;
    // The read end of the stdin pipe is in_fd, so just its write end needs closing apart. Entries
    // of -1 are skipped.
    auto close_fds = [&] {
        for (int fd : {in_fd, out_fd, err_fd, report[0], report[1]})
            if (fd >= 0) close(fd);
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    };
    if (!ready) {
        error_ = std::string("cannot set up the child's files: ") + strerror(errno);
        close_fds();
        return false;
    }

    // Taken before the fork so that the child can tell whether its parent is still the same.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        close_fds();
        return false;
    }
    if (pid == 0) {
        // No child outlives a test runner that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, the death signal would never come, so the
        // child leaves by itself.
        if (getppid() != parent) _exit(127);
        // Ignored signals and the signal mask survive an exec. The runner may ignore SIGPIPE
        // because of write_stdin(), and the child must not inherit that.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || chdir(cwd.c_str()) != 0)
            err = errno;
        else {
            execvpe(argv[0], argv.data(), envp.data());
            err = errno;
        }
        ssize_t ignored = write(report[1], &err, sizeof(err));
        (void)ignored;
        // _exit() skips the exit handlers and the flushing of stdio buffers copied from the test
        // runner.
        _exit(127);
    }
    // The parent's copy of the write end must go first, or the read below would never see end of
    // file after a successful exec.
    close(report[1]);
    report[1] = -1;
    int child_err = 0;
    ssize_t n;
    do {
        // Blocks until the child execs or fails. Zero bytes mean the exec worked and closed the
        // pipe; otherwise the child's errno arrives.
        n = read(report[0], &child_err, sizeof(child_err));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    report[0] = -1;
    close(in_fd);
    close(out_fd);
    close(err_fd);
    in_fd = out_fd = err_fd = -1;
    pid_ = pid;
    if (n > 0) {
        error_ = "cannot run " + opt.argv[0] + ": " + strerror(child_err);
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
        int status;
        // Reaps the child that could not exec, so no zombie stays and running() answers false; its
        // status shows code 127.
        waitpid(pid_, &status, 0);
        exit_ = decode_status(status);
        return false;
    }
    stdin_fd_ = pipe_fds[1];
    return true;
}

void Process::reap_if_done() {
    // Once exit_ is set the pid has been reaped and the kernel may give it to another process, so
    // it is not waited for again.
    if (pid_ <= 0 || exit_) return;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) exit_ = decode_status(status);
}

bool Process::running() {
    reap_if_done();
    return pid_ > 0 && !exit_;
}

std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

// Blocks while the pipe is full and the child does not read. Returns false without a stdin pipe,
// after close_stdin() or when the child has closed its end; part of the text may have been written
// by then.
bool Process::write_stdin(const std::string &text) {
    if (stdin_fd_ < 0) return false;
    // A child that went away must fail the write, not kill the test runner.
    static const bool ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    const char *p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(stdin_fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Closing the pipe gives the child end of file. Setting -1 makes a second call, such as the
// destructor's, do nothing.
void Process::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

// An empty result means the child was still running at the bound. Even a bound of zero checks
// once.
std::optional<exit_info> Process::wait_exit(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return exit_;
}

// Searches both whole files on each round, so text written before the call counts as well. Colours
// are stripped first, because an escape sequence inside the text would hide the match.
bool Process::wait_for_output(const std::string &text, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Looked at once more after the child ended: it may have written it last.
        bool was_running = running();
        if (strip_colours(err()).find(text) != std::string::npos ||
            strip_colours(out()).find(text) != std::string::npos)
            return true;
        if (!was_running || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<exit_info> Process::stop(std::chrono::milliseconds grace) {
    // running() also reaps, so a child that has already ended is not signalled and its stored
    // status is returned.
    if (!running()) return exit_;
    kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
        kill(pid_, SIGKILL);
        int status;
        pid_t r;
        do {
            // SIGKILL cannot be caught or ignored, so this wait has no bound.
            r = waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) exit_ = decode_status(status);
    }
    return exit_;
}

long Process::cpu_ticks() const {
    if (pid_ <= 0 || exit_) return -1;
    std::vector<std::string> f = stat_fields(pid_);
    // Index 12 is the last one read, hence 13 fields. A utime of 7 and an stime of 3 give 10 clock
    // ticks, counted over all threads of the process.
    if (f.size() < 13) return -1;
    return std::stol(f[11]) + std::stol(f[12]);
}

long Process::blocked_syscall() const {
    if (pid_ <= 0 || exit_) return -1;
    // For a blocked process the file starts with the system call number, so "7 0x..." gives 7. One
    // blocked outside a system call shows "-1", whose '-' fails the digit test below.
    std::string text = read_file("/proc/" + std::to_string(pid_) + "/syscall");
    if (text.empty() || text[0] < '0' || text[0] > '9') return -1;  // "running" or unreadable
    return std::strtol(text.c_str(), nullptr, 10);
}

// A failed start is told in err, with no exit status. The output is copied into the result because
// p's directory goes when this function returns.
run_result run(const Process::options &opt, std::chrono::milliseconds bound) {
    run_result r;
    Process p("orv-run");
    if (!p.start(opt)) {
        r.err = p.error();
        return r;
    }
    r.exit = p.wait_exit(bound);
    // r.exit stays empty although stop() learns a status, and that is how the caller recognises a
    // timeout.
    if (!r.exit) p.stop(500ms);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// ---------------------------------------------------------------- LabDns

bool LabDns::start(const std::string &hosts_text, const std::string &addr, int port,
                   const std::vector<std::string> &prefix) {
    if (!in_path("dnsmasq")) {
        error_ = "dnsmasq (dnsmasq-base) is not installed";
        return false;
    }
    std::string hosts = proc_.dir().file("hosts");
    if (!write_file(hosts, hosts_text)) {
        error_ = "cannot write " + hosts;
        return false;
    }
    Process::options o;
    // The prefix comes before dnsmasq on the command line, so a list like the one from
    // nsenter_prefix() runs the server inside the daemon's namespaces.
    o.argv = prefix;
    // No configuration file of the host's, no upstream servers, no /etc/hosts: only
    // our records. The hosts path must be absolute, dnsmasq changes to /.
    for (std::string a : {"dnsmasq", "-k", "--conf-file=/dev/null", "--bind-interfaces", "--no-resolv", "--no-poll",
                          "--no-hosts", "--local=/example.test/", "--pid-file=", "--user=root",
                          "--log-facility=-", "--log-queries"})
        o.argv.push_back(a);
    o.argv.push_back("--listen-address=" + addr);
    o.argv.push_back("--port=" + std::to_string(port));
    o.argv.push_back("--addn-hosts=" + hosts);
    if (!proc_.start(o)) {
        error_ = proc_.error();
        return false;
    }
    // dnsmasq reports "started" once its sockets are bound.
    if (!proc_.wait_for_output("started, version", 5s) || !proc_.running()) {
        error_ = "dnsmasq did not start: " + proc_.err();
        proc_.stop(500ms);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- Daemon

Daemon::~Daemon() {
    // This body runs before the proc_ member is destroyed, so the log file is still there to read.
    if (pid() > 0 && ::testing::Test::HasFailure()) {
        std::string log = raw_log();
        constexpr size_t kTail = 8192;
        // Keeps the last 8192 bytes, where the end of a failed run is found, and marks the cut
        // with dots.
        if (log.size() > kTail) log = "...\n" + log.substr(log.size() - kTail);
        fprintf(stderr, "---- orv-sipd (pid %d) log ----\n%s---- end of log ----\n", static_cast<int>(pid()),
                strip_colours(log).c_str());
    }
}

bool Daemon::start(const options &opt) {
    std::string problem = daemon_env_problem();
    if (!problem.empty()) {
        error_ = problem;
        return false;
    }
    const TempDir &d = proc_.dir();
    std::string resolv = d.file("resolv.conf");
    // An empty name tells the script to leave /etc/hosts as it is; a hosts text that is given but
    // empty still hides the host's file.
    std::string hosts = opt.hosts ? d.file("hosts") : std::string();
    if (!write_file(resolv, opt.resolv_conf) || (opt.hosts && !write_file(hosts, *opt.hosts))) {
        error_ = "cannot write the daemon's resolv.conf or hosts in " + d.path();
        return false;
    }
    own_network_ = opt.own_network;
    // Serves as $4 of the script, where the old /tmp stays reachable while the tmpfs covers it.
    std::string hold = d.file("host-tmp");
    if (mkdir(hold.c_str(), 0700) != 0 && errno != EEXIST) {
        error_ = "cannot create " + hold;
        return false;
    }

    // Private propagation keeps the script's mounts from spreading to the host's mount namespace.
    std::vector<std::string> unshare = {"unshare", "--mount", "--propagation", "private"};
    if (opt.own_network) unshare.push_back("--net");
    Process::options po;
    // Joins the network of a running process before the new mount namespace is made. The script
    // gets "net" for own_network alone, so the loopback of a joined network is left as it is.
    if (opt.net_of > 0) {
        own_network_ = true;
        po.argv = {"nsenter", "-t", std::to_string(opt.net_of), "-n", "--"};
    }
    po.argv.insert(po.argv.end(), unshare.begin(), unshare.end());
    // sh -c takes the word after the script as $0, so "orv-ns" fills that place and resolv becomes
    // $1. The pushes below must keep the order the script reads; empty arguments are passed too,
    // since leaving one out would shift the rest.
    for (const char *a : {"--", "/bin/sh", "-c", kNamespaceScript, "orv-ns"}) po.argv.emplace_back(a);
    po.argv.push_back(resolv);
    po.argv.push_back(hosts);
    po.argv.push_back(opt.own_network ? "net" : "");
    po.argv.push_back(hold);
    po.argv.push_back(paths_under_tmp());
    const std::vector<std::string> program = opt.program.empty() ? std::vector{bin_path("orv-sipd")} : opt.program;
    po.argv.insert(po.argv.end(), program.begin(), program.end());
    po.argv.insert(po.argv.end(), opt.args.begin(), opt.args.end());

    // A clean environment: only what the test gives, the sanitizers' settings and a
    // store path of our own, so the host's store is never read.
    po.clean_env = true;
    po.env.emplace_back("ORV_SYSCFG", syscfg_file());
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(name)) po.env.emplace_back(name, v);
    // Added last, so a test may override ORV_SYSCFG or a sanitizer setting: Process::start() lets
    // a later entry replace an earlier one.
    po.env.insert(po.env.end(), opt.env.begin(), opt.env.end());
    // The console input stays open and silent unless a test types on it.
    po.stdin_pipe = true;

    if (!proc_.start(po)) {
        error_ = proc_.error();
        return false;
    }

    // Started means: the namespace is set up and orv-sipd itself (or what runs it) is running.
    char want[PATH_MAX];
    // /proc/PID/exe shows the path with links resolved, so the wanted path is resolved the same
    // way. program[0] must therefore be a path to the file, not a bare name to look up in PATH.
    if (!realpath(program[0].c_str(), want)) {
        error_ = "cannot resolve " + program[0];
        return false;
    }
    // nsenter, unshare and the shell each replace themselves by exec without forking, so the pid
    // from the fork becomes the program's own. Until then the link names one of those tools.
    std::string exe_link = "/proc/" + std::to_string(pid()) + "/exe";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        char exe[PATH_MAX];
        ssize_t n = readlink(exe_link.c_str(), exe, sizeof(exe) - 1);
        if (n > 0) {
            // readlink() does not terminate the string, which is why it was given one byte less
            // than the buffer.
            exe[n] = '\0';
            if (strcmp(exe, want) == 0) return true;
        }
        // The script runs under set -e, so a failed mount ends it, and its message is in stderr.
        if (!alive()) {
            error_ = "the daemon's namespace set-up failed: " + proc_.err();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "orv-sipd did not start within 5 s";
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::string Daemon::log() const { return strip_colours(proc_.err()); }

// Names a file as the daemon sees it: for pid 42, "/tmp/x" becomes "/proc/42/root/tmp/x". The path
// works while that process lives.
std::string Daemon::ns_path(const std::string &inside) const {
    return "/proc/" + std::to_string(pid()) + "/root" + inside;
}

// Command prefix that runs a program in the daemon's mount namespace, and in its network too when
// that is not the host's. It is valid while the daemon runs.
std::vector<std::string> Daemon::nsenter_prefix() const {
    std::vector<std::string> p = {"nsenter", "-t", std::to_string(pid()), "-m"};
    if (own_network_) p.push_back("-n");
    p.push_back("--");
    return p;
}

bool make_socket_file(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit into sun_path.
    if (fd < 0 || path.size() >= sizeof(a.sun_path)) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // bind() creates the socket file and fails if the path already exists. Closing the descriptor
    // leaves the file behind with nobody receiving on it.
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

}  // namespace orvtest
