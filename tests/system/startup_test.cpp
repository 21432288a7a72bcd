// Start-up of the real daemon: option errors and a failed configuration leave it
// idling in poll without using the CPU; the tuning keys from the store reach the
// log line with their ranges and fallbacks; bad store files and option values that
// are not numbers never bring it down; a SIP port that is taken or a name server
// that does not answer never keeps the phone UI dark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

constexpr const char *kTuningPrefix = "t1=";
constexpr const char *kInitFailed = "App init error!";

bool is_poll_syscall(long nr) {
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
}

// The tuning line from "t1=" to its end.
std::string tuning_line(const std::string &log) {
    size_t at = log.find(kTuningPrefix);
    if (at == std::string::npos) return {};
    size_t end = log.find('\n', at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Starts the daemon with `args`; the store file holds `store` unless it is null.
    void start(const std::vector<std::string> &args, const std::string *store = nullptr,
               bool own_network = false) {
        if (store) {
            ASSERT_TRUE(write_file(daemon_.syscfg_file(), *store, 0600));
        }
        Daemon::options opt;
        opt.args = args;
        opt.own_network = own_network;
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    }

    // Waits (bounded) until the daemon sits blocked in poll, start-up over.
    void wait_until_in_poll() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        long nr = -1;
        while (daemon_.alive() && std::chrono::steady_clock::now() < deadline) {
            nr = daemon_.blocked_syscall();
            if (is_poll_syscall(nr)) return;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(daemon_.alive()) << "the daemon ended during start-up";
        FAIL() << "the daemon never blocked in poll (last system call " << nr << ", " << daemon_.cpu_ticks()
               << " CPU ticks used)";
    }

    // The daemon stays alive in poll and uses next to no CPU over about 2 s of wall
    // time: a daemon that spins would burn some 200 ticks in that time.
    void expect_idle() {
        ASSERT_NO_FATAL_FAILURE(wait_until_in_poll());
        long before = daemon_.cpu_ticks();
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(2s);
        long after = daemon_.cpu_ticks();
        ASSERT_TRUE(daemon_.alive()) << "the daemon ended while it should idle";
        EXPECT_LE(after - before, 5) << "CPU ticks used while idle";
        EXPECT_TRUE(is_poll_syscall(daemon_.blocked_syscall()));
    }

    Daemon daemon_;
};

// Command lines for the cases below.
struct args_case {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const args_case &c, std::ostream *os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<args_case> &info) { return info.param.name; }

// An option that lacks its argument makes the option parsing fail: the daemon does
// not configure itself, does not exit (a supervisor would respawn it in a loop), and
// does not spin.
class OptionErrorTest : public StartupTest, public ::testing::WithParamInterface<args_case> {};

TEST_P(OptionErrorTest, IdlesWithoutCpuAndWithoutConfiguring) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam().args));
    ASSERT_TRUE(daemon_.wait_for_log(kTuningPrefix)) << "no tuning line";
    ASSERT_NO_FATAL_FAILURE(expect_idle());
    // The parse failed, so the application was never set up.
    EXPECT_EQ(daemon_.log().find(kInitFailed), std::string::npos);
    EXPECT_EQ(daemon_.log().find("Server ="), std::string::npos);
}

const args_case kMissingArgumentCases[] = {
    {"ServerOnly", {"-s"}},
    {"PasswordLast", {"-u", "1001", "-l", "alice", "-p"}},
    {"LongOptionLast", {"-s", "127.0.0.1", "--ui"}},
    {"AfterPeerToPeer", {"--p2p", "--dtmf"}},
};

INSTANTIATE_TEST_SUITE_P(MissingArgument, OptionErrorTest, ::testing::ValuesIn(kMissingArgumentCases), case_name);

// No options at all: start-up fails and the daemon idles.
TEST_F(StartupTest, NoOptionsFailsStartUpAndIdles) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(daemon_.wait_for_log(kInitFailed)) << "start-up did not report its failure";
    ASSERT_NO_FATAL_FAILURE(expect_idle());
}

// ... and it is the configuration that fails: the command line names no server.
TEST_F(StartupTest, NoOptionsIsAConfigurationFailure) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(daemon_.wait_for_log(kInitFailed)) << "start-up did not report its failure";
    EXPECT_NE(daemon_.log().find("app init error!"), std::string::npos) << "start-up failed before the configuration";
    EXPECT_EQ(daemon_.log().find("Server ="), std::string::npos);
}

// ---------------------------------------------------------------- tuning keys

struct tuning_case {
    const char *name;
    env_list store;
    const char *line;  // the expected tuning line from "t1=" to its end
};

void PrintTo(const tuning_case &c, std::ostream *os) { *os << c.name; }

class TuningTest : public StartupTest, public ::testing::WithParamInterface<tuning_case> {};

TEST_P(TuningTest, LogLineShowsRangesAndFallbacks) {
    const tuning_case &c = GetParam();
    std::string text = store_text(c.store);
    ASSERT_NO_FATAL_FAILURE(start({}, &text));
    ASSERT_TRUE(daemon_.wait_for_log(kTuningPrefix)) << "no tuning line";
    EXPECT_EQ(tuning_line(daemon_.log()), c.line);
    EXPECT_TRUE(daemon_.alive());
}

const tuning_case kTuningCases[] = {
    {"OutOfRangeTakesFallback",
     {{"RETRANSMIT_T1", "100"},
      {"RETRANSMIT_T2", "9000"},
      {"NON_INVITE_TS_EXP", "1"},
      {"INVITE_TS_EXP", "1"},
      {"UNANSWER_EXP", "10"}},
     "t1=500 t2=4000 iv_ts=180000 non_iv_ts=32000 unanswer_exp=32000"},
    {"LowerEdgesAccepted",
     {{"RETRANSMIT_T1", "200"},
      {"RETRANSMIT_T2", "2000"},
      {"NON_INVITE_TS_EXP", "2"},
      {"INVITE_TS_EXP", "5"},
      {"UNANSWER_EXP", "32"}},
     "t1=200 t2=2000 iv_ts=5000 non_iv_ts=2000 unanswer_exp=32000"},
    {"UpperEdgesAccepted",
     {{"RETRANSMIT_T1", "2000"},
      {"RETRANSMIT_T2", "8000"},
      {"NON_INVITE_TS_EXP", "180"},
      {"INVITE_TS_EXP", "360"},
      {"UNANSWER_EXP", "600"}},
     "t1=2000 t2=8000 iv_ts=360000 non_iv_ts=180000 unanswer_exp=600000"},
    {"JustOutsideTakesFallback",
     {{"RETRANSMIT_T1", "199"},
      {"RETRANSMIT_T2", "8001"},
      {"NON_INVITE_TS_EXP", "181"},
      {"INVITE_TS_EXP", "361"},
      {"UNANSWER_EXP", "601"}},
     "t1=500 t2=4000 iv_ts=180000 non_iv_ts=32000 unanswer_exp=32000"},
    // Numbers are read with base 0: 0x hexadecimal, leading 0 octal.
    {"HexAndOctal",
     {{"RETRANSMIT_T1", "0x12C"},
      {"RETRANSMIT_T2", "010000"},
      {"NON_INVITE_TS_EXP", "0x10"},
      {"INVITE_TS_EXP", "0100"},
      {"UNANSWER_EXP", "0x40"}},
     "t1=300 t2=4096 iv_ts=64000 non_iv_ts=16000 unanswer_exp=64000"},
    // Not numbers, negative, and numbers whose scaling by 1000 would wrap into the
    // accepted range in 32 bits (4294970 s) or in 64 bits (18446744073709557 s).
    {"JunkNegativeAndWrappingTakeFallback",
     {{"RETRANSMIT_T1", "abc"},
      {"RETRANSMIT_T2", "-1"},
      {"NON_INVITE_TS_EXP", "4294970"},
      {"INVITE_TS_EXP", "18446744073709557"},
      {"UNANSWER_EXP", "99999999999999999999999"}},
     "t1=500 t2=4000 iv_ts=180000 non_iv_ts=32000 unanswer_exp=32000"},
    // An empty value counts as absent; absent values print as -1.
    {"EmptyAndAbsentLeaveDefaults",
     {{"RETRANSMIT_T1", ""}, {"INVITE_TS_EXP", ""}},
     "t1=-1 t2=-1 iv_ts=-1 non_iv_ts=-1 unanswer_exp=-1"},
};

INSTANTIATE_TEST_SUITE_P(Store, TuningTest, ::testing::ValuesIn(kTuningCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What provisioning writes with orv-syscfg is what the daemon reads.
TEST_F(StartupTest, ToolWrittenStoreReachesTheDaemon) {
    for (const auto &[k, v] : env_list{{"RETRANSMIT_T1", "250"}, {"UNANSWER_EXP", "45"}}) {
        Process::options o;
        o.argv = {bin_path("orv-syscfg"), "set", k, v};
        o.env = {{"ORV_SYSCFG", daemon_.syscfg_file()}};
        run_result r = run(o);
        ASSERT_EQ(r.code(), 0) << r.err;
    }
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(daemon_.wait_for_log(kTuningPrefix)) << "no tuning line";
    EXPECT_EQ(tuning_line(daemon_.log()), "t1=250 t2=-1 iv_ts=-1 non_iv_ts=-1 unanswer_exp=45000");
}

// ---------------------------------------------------------------- bad input

// Deterministic binary junk: every byte value, NULs and escapes included, in lines
// of odd lengths.
std::string binary_junk(size_t size) {
    std::string s;
    unsigned x = 12345;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        char c = static_cast<char>((x >> 16) & 0xff);
        s.push_back(c == '=' ? '\x01' : c);  // no '=': junk must not look like a setting
    }
    return s;
}

// A store file full of what a damaged or hand-edited store holds; the settings
// among the junk must still be read, the junk skipped.
TEST_F(StartupTest, DamagedStoreIsReadAroundTheJunk) {
    std::string store;
    store += binary_junk(4096) + "\n";
    store += "RETRANSMIT_T1=300\r\n";                                   // written on another system
    store += "RETRANSMIT_T2=" + std::string(1 << 20, '7') + "\n";       // overlong value
    store += std::string(1 << 20, 'x') + "\n";                          // overlong, no '='
    store += "SIP_JUNK=" + std::string(1 << 20, 'y') + "\n";            // overlong other key
    store += "RETRANSMIT_T2=3000\n";
    store += "=5\nRETRANSMIT_T1\n#RETRANSMIT_T1=250\n\n   \n";          // no key, no '=', comment
    store += "NON_INVITE_TS_EXP=3\n";
    store += std::string("NON_INVITE_TS_EXP\0=1\n", 21);                // a NUL ends no key early
    store += std::string("INVITE_TS_EXP=6\0junk\n", 21);
    store += binary_junk(1000) + "\n";
    store += "INVITE_TS_EXP=7\n";
    store += "UNANSWER_EXP=40";                                         // no trailing newline
    ASSERT_NO_FATAL_FAILURE(start({}, &store));
    ASSERT_TRUE(daemon_.wait_for_log(kTuningPrefix)) << "no tuning line";
    EXPECT_EQ(tuning_line(daemon_.log()), "t1=300 t2=3000 iv_ts=7000 non_iv_ts=3000 unanswer_exp=40000");
    ASSERT_NO_FATAL_FAILURE(wait_until_in_poll());
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(StartupTest, StoreThatIsOnlyJunkOrMissing) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "only junk" : "missing store");
        Daemon d;
        if (variant == 0) {
            ASSERT_TRUE(write_file(d.syscfg_file(), binary_junk(64 * 1024), 0600));
        }
        ASSERT_TRUE(d.start({})) << d.error();
        ASSERT_TRUE(d.wait_for_log(kTuningPrefix)) << "no tuning line";
        EXPECT_EQ(tuning_line(d.log()), "t1=-1 t2=-1 iv_ts=-1 non_iv_ts=-1 unanswer_exp=-1");
        ASSERT_TRUE(d.wait_for_log(kInitFailed));
        EXPECT_TRUE(d.alive());
    }
}

// Option values that are not numbers (or too large for one) are converted as the
// C library converts them and never bring the daemon down.
class NonNumericOptionTest : public StartupTest, public ::testing::WithParamInterface<args_case> {};

TEST_P(NonNumericOptionTest, DaemonSurvives) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam().args, nullptr, /*own_network=*/true));
    ASSERT_TRUE(daemon_.wait_for_log(kTuningPrefix)) << "no tuning line";
    ASSERT_NO_FATAL_FAILURE(wait_until_in_poll());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(daemon_.alive());
}

const args_case kNonNumericCases[] = {
    // Without a server start-up fails after parsing: every conversion ran.
    {"SettingsWithoutServer",
     {"--dtmf", "abc", "--rereg-inval", "x", "--mode", "five", "--tos", "0xZZ", "-r", "junk", "--relay-port", "",
      "--ptime", "-", "--pmode", "1e3", "--obddtmf", "?", "--music-on-hold", "no", "--max-pending-call",
      "99999999999999999999", "--df-line", "-99999999999", "--user-type", " ", "--auto-idle",
      "0x7fffffffffffffff", "--gateway", "x", "--reg-mode", "z", "--exp-mode", "z", "--auth-mode", "z",
      "--dial-on-hold", "z", "--cid-fw-mode", "z", "--et263-crypt-type", "z", "--et263-crypt-dep", "z"}},
    // With a server, the texts the configuration converts later.
    {"ConfigurationTexts",
     {"-s", "127.0.0.1", "-u", "1001", "--lport", "abc", "-e", "soon", "--subscribe-expiry", "x", "-t", "y",
      "--expiry-junk", "--mwi", "?"}},
};

INSTANTIATE_TEST_SUITE_P(Values, NonNumericOptionTest, ::testing::ValuesIn(kNonNumericCases), case_name);

// ---------------------------------------------------------------- secrets

// Once the options are read, the running daemon's command line holds no password:
// its bytes are NULs, not spaces, and the option names around it are intact.
TEST_F(StartupTest, CommandLineShowsNoPasswordOnceRead) {
    const std::string secret = "hunter2-Secret";
    ASSERT_NO_FATAL_FAILURE(start({"-u", "1001", "-p", secret, "--relay-user", "r"}));
    ASSERT_TRUE(daemon_.wait_for_log(kInitFailed)) << "start-up did not get past the options";
    std::string cmdline = read_file("/proc/" + std::to_string(daemon_.pid()) + "/cmdline");
    ASSERT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    const std::string around = std::string("-p") + '\0' + std::string(secret.size(), '\0') + '\0' + "--relay-user";
    EXPECT_NE(cmdline.find(around), std::string::npos) << "the wiped password is not a run of NUL bytes";
}

// ---------------------------------------------------------------- --help and --version

// --help and --version print their own text on standard output and nothing else
// anywhere, even with tuning keys in the store that a start-up would log.
TEST(ProgramTextTest, DaemonHelpAndVersionPrintOnlyTheirOwnText) {
    TempDir dir("orv-text");
    ASSERT_TRUE(write_file(dir.file("syscfg"), "RETRANSMIT_T1=1000\nRETRANSMIT_T2=4000\n", 0600));
    for (const char *option : {"--version", "--help"}) {
        Process::options o;
        o.argv = {bin_path("orv-sipd"), option};
        o.env = {{"ORV_SYSCFG", dir.file("syscfg")}};
        run_result r = run(o);
        ASSERT_EQ(r.code(), 0) << option << ": " << r.err;
        EXPECT_EQ(r.err, "") << option;
        EXPECT_EQ(r.out.find(kTuningPrefix), std::string::npos) << option << ": " << r.out;
        if (std::string(option) == "--version") {
            EXPECT_EQ(r.out, std::string("orv-sipd ") + ORV_VERSION + "\n");
        } else {
            EXPECT_EQ(r.out.rfind("usage: orv-sipd ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("  --version "), std::string::npos) << r.out;
        }
    }
}

// Every program of the package says its name and the one version of the build.
TEST(ProgramTextTest, EveryProgramPrintsItsNameAndVersion) {
    TempDir dir("orv-text");
    for (const char *program : {"orv-sipd", "orv-syscfg", "orv-phone", "orv-mgd"}) {
        Process::options o;
        o.argv = {bin_path(program), "--version"};
        o.env = {{"ORV_SYSCFG", dir.file("syscfg")}};
        run_result r = run(o);
        EXPECT_EQ(r.code(), 0) << program << ": " << r.err;
        EXPECT_EQ(r.out, std::string(program) + " " + ORV_VERSION + "\n") << program;
        EXPECT_EQ(r.err, "") << program;
    }
}

// ---------------------------------------------------------------- network not ready

bool wait_socket_file(const std::string &path, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::is_socket(path, ec)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A UDP socket of the test's own on addr:port; -1 when it cannot be bound.
int udp_bound(const std::string &addr, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The daemon comes up with one port whose phone UI is an orv-phone, while the
// network is not ready for SIP: the UI must be greeted all the same.
class NetworkNotReadyTest : public StartupTest {
protected:
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    void start_phone() {
        ASSERT_TRUE(make_socket_file(dir_.file("mg0")));
        Process::options o;
        o.argv = {bin_path("orv-phone"), "--bind", dir_.file("ui0"), "--to", dir_.file("cli0"), "--seconds", "120"};
        o.stdin_pipe = true;
        ASSERT_TRUE(phone_.start(o)) << phone_.error();
        ASSERT_TRUE(wait_socket_file(dir_.file("ui0"), 5s)) << "orv-phone never bound: " << phone_.err();
    }
    std::vector<std::string> line_args() const {
        return {"-u", "1001", "--ui", dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
    }
    // The next datagram on fd within `bound`, with its source port; "" when none.
    static std::string next_datagram(int fd, std::chrono::milliseconds bound, int *from_port) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return {};
        char buf[4096];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
        if (n <= 0) return {};
        *from_port = ntohs(src.sin_port);
        return std::string(buf, static_cast<size_t>(n));
    }

    TempDir dir_{"orv-startup"};
    Process phone_{"orv-phone"};
    std::vector<int> fds_;
};

// Someone else holds the SIP port: the daemon greets its UI anyway, and once the
// port is free it binds it and registers from it.
TEST_F(NetworkNotReadyTest, TakenSipPortStillGreetsTheUiAndBindsLater) {
    ASSERT_NO_FATAL_FAILURE(start_phone());
    const int sip_port = free_port("127.0.0.1");
    int holder = udp_bound("127.0.0.1", sip_port);
    ASSERT_GE(holder, 0);
    fds_.push_back(holder);
    const int registrar_port = free_port("127.0.0.5");
    int registrar = udp_bound("127.0.0.5", registrar_port);
    ASSERT_GE(registrar, 0);
    fds_.push_back(registrar);

    std::vector<std::string> args = {"-s", "127.0.0.5:" + std::to_string(registrar_port), "--lport",
                                     std::to_string(sip_port)};
    for (const auto &a : line_args()) args.push_back(a);
    ASSERT_NO_FATAL_FAILURE(start(args));

    EXPECT_TRUE(phone_.wait_for_output("RSIP", 5s)) << "the UI was never greeted\n" << daemon_.log();
    EXPECT_TRUE(daemon_.wait_for_log("socket bind error:", 5s));
    ASSERT_NO_FATAL_FAILURE(wait_until_in_poll());
    // Without a socket nothing can have been sent to the registrar.
    int from = 0;
    EXPECT_EQ(next_datagram(registrar, 0ms, &from), "");

    close(holder);
    fds_[0] = -1;
    std::string reg = next_datagram(registrar, 10s, &from);
    EXPECT_EQ(reg.rfind("REGISTER ", 0), 0u) << "no REGISTER once the port was free: " << reg << "\n" << daemon_.log();
    EXPECT_EQ(from, sip_port) << "the REGISTER did not come from the SIP port";
    EXPECT_TRUE(daemon_.alive());
}

// The name server does not answer: the UI socket is there at once, the line shows
// as not registered, and the daemon finds its server once the name server is up.
TEST_F(NetworkNotReadyTest, UnreachableNameServerStillGreetsTheUi) {
    ASSERT_NO_FATAL_FAILURE(start_phone());
    std::vector<std::string> args = {"-s", "sip.example.test"};
    for (const auto &a : line_args()) args.push_back(a);
    // Its own network: nothing answers at the name server's address.
    ASSERT_NO_FATAL_FAILURE(start(args, nullptr, /*own_network=*/true));

    ASSERT_TRUE(phone_.wait_for_output("RSIP", 5s)) << "the UI was never greeted\n" << daemon_.log();
    const std::string own = daemon_.ns_path("/tmp/.ippui_cli0");
    ASSERT_TRUE(wait_socket_file(own, 2s)) << "no UI socket " << own;
    std::filesystem::create_symlink(own, dir_.file("cli0"));
    // Lifting the handset of a line that is not registered gives the busy tone.
    ASSERT_TRUE(phone_.write_stdin("hd\n"));
    EXPECT_TRUE(phone_.wait_for_output("RSIP\nidle\nbz\n", 5s)) << phone_.out() << daemon_.log();
    EXPECT_EQ(daemon_.log().find("Server ="), std::string::npos) << "an address without a name server";

    // The name server comes up: the daemon asks again and gets its server.
    LabDns dns;
    if (!dns.start("127.0.0.7 sip.example.test\n", "127.0.0.2", 53, daemon_.nsenter_prefix()))
        GTEST_SKIP() << dns.error();
    EXPECT_TRUE(daemon_.wait_for_log("Client = 127.0.0.1:5060", 20s)) << daemon_.log();
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
