// System-test harness: runs the real daemon and real peer programs as child
// processes and watches them from outside.
//
// A Daemon runs build/orv-sipd in a private mount namespace: /tmp is a fresh tmpfs
// (so the fixed socket paths the daemon binds under /tmp never meet another
// test's), /etc/resolv.conf is the test's own file (by default a name server at
// 127.0.0.2, where a test may start dnsmasq) and, optionally, /etc/hosts too. The
// daemon's standard error goes to a file in its own temporary directory; tests wait
// for log texts with a bound, read its CPU use from /proc and stop it by pid.
//
// A Process runs any other program (dnsmasq, sipp, kamailio, our tools) with its own
// temporary directory and output files.
//
// Everything here needs root and unshare; require_daemon_env() says why not, and
// tests GTEST_SKIP with that reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;

// Absolute paths of the programs under test (build directory) and of the sources.
std::string bin_path(const std::string &program);
std::string source_path(const std::string &relative);

// Empty when daemons can be run here, else the reason (for GTEST_SKIP).
std::string daemon_env_problem();

// A fresh directory, removed with everything in it when the owner goes. It lives
// under /var/tmp (or ORV_TEST_TMPDIR), not /tmp, so a daemon in its private
// namespace sees it at the same path.
class TempDir {
public:
    explicit TempDir(const std::string &tag = "orv-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Small file helpers; they throw nothing and report failure by result.
bool write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
std::string read_file(const std::string &path);
// Permission bits of a file, or -1 when it does not exist.
int file_mode(const std::string &path);

// The text with ESC [ ... m colour sequences removed.
std::string strip_colours(const std::string &text);

// A UDP (or TCP) port on `addr` that nobody held when asked and that this process
// has not handed out before. A test that needs the port to stay free hands it on
// at once.
int free_port(const std::string &addr = "127.0.0.1", bool tcp = false);
// "127.0.0.N": every address of 127.0.0.0/8 is on lo.
std::string loopback_addr(int n);

// What a child exits with; nothing while it runs.
struct exit_info {
    bool exited = false;  // true: normal exit with `code`; false: killed by `signal`
    int code = 0;
    int signal = 0;
};

// A child process with its own temporary directory as working directory and its
// standard output and error in files there. Stopped (SIGTERM, then SIGKILL) and
// reaped when the owner goes.
class Process {
public:
    struct options {
        std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
        env_list env;                   // added to (or replacing in) the test's environment
        bool clean_env = false;         // start from an empty environment (PATH is kept)
        std::string cwd;                // default: the process's own temporary directory
        std::string stdin_text;         // written to a file and given as standard input
        bool stdin_pipe = false;        // standard input is a pipe the test writes to
                                        // (write_stdin); it never reads as at end
    };

    explicit Process(const std::string &tag = "orv-proc");
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts the child; false (with the reason in error()) when it could not.
    bool start(const options &opt);

    pid_t pid() const { return pid_; }
    bool running();
    const std::string &error() const { return error_; }
    const TempDir &dir() const { return dir_; }
    // With stdin_pipe: sends text to the child's standard input / closes it.
    bool write_stdin(const std::string &text);
    void close_stdin();

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    const std::string &out_path() const { return out_path_; }
    const std::string &err_path() const { return err_path_; }

    // Waits until the child ends, at most `bound`; the exit when it ended.
    std::optional<exit_info> wait_exit(std::chrono::milliseconds bound);
    // Waits until `text` shows in standard output or error (colours stripped).
    bool wait_for_output(const std::string &text, std::chrono::milliseconds bound);
    // SIGTERM, SIGKILL after `grace`, then reaps. Returns how it ended.
    std::optional<exit_info> stop(std::chrono::milliseconds grace = 2000ms);

    // user+system CPU time in clock ticks, from /proc/PID/stat; -1 when gone.
    long cpu_ticks() const;
    // The system call it is blocked in (/proc/PID/syscall), -1 when running or gone.
    long blocked_syscall() const;

private:
    void reap_if_done();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<exit_info> exit_;
    TempDir dir_;
    std::string out_path_, err_path_, error_;
};

// Runs a program to its end (bounded) and returns its exit and output.
struct run_result {
    std::optional<exit_info> exit;  // nothing when it had to be killed
    std::string out, err;
    int code() const { return exit && exit->exited ? exit->code : -1; }
};
run_result run(const Process::options &opt, std::chrono::milliseconds bound = 10000ms);

// The daemon under test, in its private mount namespace.
class Daemon {
public:
    struct options {
        std::vector<std::string> args;  // command-line options, without the program
        env_list env;                   // extra environment (ORV_SYSCFG defaults to a
                                        // file in the daemon's directory that does
                                        // not exist unless the test writes it)
        std::string resolv_conf = "nameserver 127.0.0.2\n";
        std::optional<std::string> hosts;  // replaces /etc/hosts when given
        bool own_network = false;          // also a private network namespace (lo up)
        pid_t net_of = 0;                  // or joins this process's network namespace
        std::vector<std::string> program;  // what runs the daemon (an emulator and the
                                           // daemon, say; argv[0] an absolute path);
                                           // empty: the build's orv-sipd
    };

    Daemon() : proc_("orv-sipd") {}
    // Stops the daemon; when the test failed, its log goes to standard error first.
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Starts the daemon and waits (bounded) until the program running is orv-sipd,
    // the namespace set up. false, with the reason in error(), when it did not get
    // that far.
    bool start(const options &opt);
    const std::string &error() const { return error_; }

    pid_t pid() const { return proc_.pid(); }
    bool alive() { return proc_.running(); }
    // The daemon's own directory: its working directory, where test files go.
    const TempDir &dir() const { return proc_.dir(); }
    // The store file ORV_SYSCFG points at unless the test gave its own.
    std::string syscfg_file() const { return proc_.dir().file("syscfg"); }

    std::string log() const;  // standard error so far, colours stripped
    std::string raw_log() const { return proc_.err(); }
    bool wait_for_log(const std::string &text, std::chrono::milliseconds bound = 5000ms) {
        return proc_.wait_for_output(text, bound);
    }
    long cpu_ticks() const { return proc_.cpu_ticks(); }
    long blocked_syscall() const { return proc_.blocked_syscall(); }
    std::optional<exit_info> stop(std::chrono::milliseconds grace = 2000ms) { return proc_.stop(grace); }
    // The console: a line without a UI peer reads its commands here.
    bool write_stdin(const std::string &text) { return proc_.write_stdin(text); }
    std::string out() const { return proc_.out(); }

    // A path inside the daemon's namespace (such as "/tmp/.ippui_cli0") as the test
    // reaches it from outside, through /proc/PID/root.
    std::string ns_path(const std::string &inside) const;
    // Command prefix that runs a program inside the daemon's namespaces (nsenter).
    std::vector<std::string> nsenter_prefix() const;

private:
    Process proc_;
    bool own_network_ = false;
    std::string error_;
};

// A lab name server: dnsmasq answering A records from a hosts-style text (for
// example "127.0.0.7 sip.example.test\n"), authoritative for example.test and
// never forwarding anywhere. The daemon's default resolv.conf points at
// 127.0.0.2:53. With a prefix (Daemon::nsenter_prefix) it runs inside a daemon's
// namespaces.
class LabDns {
public:
    LabDns() : proc_("orv-dns") {}
    // Starts dnsmasq and waits (bounded) until it serves.
    bool start(const std::string &hosts_text, const std::string &addr = "127.0.0.2", int port = 53,
               const std::vector<std::string> &prefix = {});
    const std::string &error() const { return error_; }
    Process &process() { return proc_; }

private:
    Process proc_;
    std::string error_;
};

// Text of a store file from KEY=VALUE lines.
std::string store_text(const env_list &entries);

// Leaves a Unix socket file at `path` (bound, then closed), as a peer the daemon
// probes for at start-up would. False when it cannot.
bool make_socket_file(const std::string &path);

}  // namespace orvtest
