// The UI link end to end: the daemon configured with two ports whose phone-UI
// peers are orv-phone instances greets both, answers "hd" and "hu" from one of
// them with the dialect's texts on that line only, and does not hear a third
// process; a UI that is slow to read still gets every text, in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

bool wait_socket(const std::string &path, std::chrono::milliseconds bound = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::is_socket(path, ec)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct dialect_case {
    const char *name;
    std::vector<std::string> args;
    std::string greeting;  // as orv-phone prints it
    std::string lifted;    // what "hd" brings on an unregistered line
    std::string replaced;  // what "hu" brings then
};
void PrintTo(const dialect_case &c, std::ostream *os) { *os << c.name; }

class UiLinkTest : public ::testing::TestWithParam<dialect_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // An orv-phone bound to dir/NAME that sends to dir/TO.
    void start_phone(Process &p, const std::string &name, const std::string &to) {
        Process::options o;
        o.argv = {bin_path("orv-phone"), "--bind", dir_.file(name), "--to", dir_.file(to), "--seconds", "120"};
        o.stdin_pipe = true;
        ASSERT_TRUE(p.start(o)) << p.error();
        ASSERT_TRUE(wait_socket(dir_.file(name))) << "orv-phone never bound " << name << ": " << p.err();
    }

    TempDir dir_{"orv-ui"};
    Process phone0_{"orv-phone0"}, phone1_{"orv-phone1"}, stranger_{"orv-stranger"};
    Daemon daemon_;
};

TEST_P(UiLinkTest, TwoPortsAnswerOnlyTheLineThatSpoke) {
    const dialect_case &c = GetParam();
    ASSERT_TRUE(make_socket_file(dir_.file("mg0")));
    ASSERT_TRUE(make_socket_file(dir_.file("mg1")));
    ASSERT_NO_FATAL_FAILURE(start_phone(phone0_, "ui0", "cli0"));
    ASSERT_NO_FATAL_FAILURE(start_phone(phone1_, "ui1", "cli1"));

    Daemon::options opt;
    opt.own_network = true;
    opt.args = {"-s", "127.0.0.1:5099", "-u", "1001", "--ui", dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
    opt.args.insert(opt.args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();

    // Both lines greet their UI as soon as start-up connects them.
    ASSERT_TRUE(phone0_.wait_for_output(c.greeting, 10s)) << daemon_.log();
    ASSERT_TRUE(phone1_.wait_for_output(c.greeting, 10s)) << daemon_.log();

    // The daemon's own sockets live in its private /tmp; the phones reach them
    // through links into its namespace.
    for (int n : {0, 1}) {
        const std::string own = daemon_.ns_path("/tmp/.ippui_cli" + std::to_string(n));
        struct stat st {};
        ASSERT_EQ(stat(own.c_str(), &st), 0) << own;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::filesystem::create_symlink(own, dir_.file("cli" + std::to_string(n)));
    }

    ASSERT_TRUE(phone0_.write_stdin("hd\n"));
    EXPECT_TRUE(phone0_.wait_for_output(c.greeting + "\n" + c.lifted, 5s)) << phone0_.out() << daemon_.log();
    ASSERT_TRUE(phone0_.write_stdin("hu\n"));
    EXPECT_TRUE(phone0_.wait_for_output(c.lifted + c.replaced, 5s)) << phone0_.out() << daemon_.log();

    // A process that is not the line's UI is not heard: the line's socket is
    // connected to its UI, so the kernel refuses the stranger's datagram.
    ASSERT_NO_FATAL_FAILURE(start_phone(stranger_, "stranger", "cli1"));
    ASSERT_TRUE(stranger_.write_stdin("hd\n"));
    EXPECT_TRUE(stranger_.wait_for_output(strerror(EPERM), 5s)) << stranger_.err() << daemon_.log();

    // Line 2 saw its greeting and nothing else; line 1 exactly its texts.
    ASSERT_TRUE(phone1_.write_stdin("ssack\n"));  // an ignored command as a marker that line 2 was served
    EXPECT_TRUE(daemon_.wait_for_log("receive ui: ssack", 5s));
    EXPECT_EQ(phone1_.out(), c.greeting + "\n");
    EXPECT_EQ(phone0_.out(), c.greeting + "\n" + c.lifted + c.replaced);
    EXPECT_TRUE(daemon_.alive());
}

// orv-phone on its own, against a socket of the test's: a script sends its lines
// as datagrams without newline, waits for a text, and the tool prints every text
// it gets on a line of its own, NUL removed.
TEST(OrvPhone, ScriptSendsWaitsAndPrints) {
    TempDir dir("orv-phone");
    const std::string daemon_path = dir.file("daemon"), phone_path = dir.file("phone");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, daemon_path.c_str(), daemon_path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(write_file(dir.file("script"), "hd\n@wait dl\n5551234\n@wait never\n"));

    Process phone("orv-phone");
    Process::options o;
    o.argv = {bin_path("orv-phone"), "--bind", phone_path, "--to", daemon_path, "--script", dir.file("script"),
              "--seconds", "3"};
    ASSERT_TRUE(phone.start(o)) << phone.error();

    auto next = [&](std::string *from) {
        char buf[256];
        sockaddr_un src{};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
        *from = n >= 0 ? std::string(src.sun_path) : std::string();
        return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
    };
    std::string from;
    EXPECT_EQ(next(&from), "hd");
    EXPECT_EQ(from, phone_path);
    // The next line waits for "dl", which comes with a NUL inside that the tool drops.
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path, phone_path.c_str(), phone_path.size() + 1);
    const char dial[] = "dial";
    ASSERT_EQ(sendto(fd, dial, sizeof dial, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 5);
    ASSERT_EQ(sendto(fd, "d\0l", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
    EXPECT_EQ(next(&from), "5551234");
    EXPECT_TRUE(phone.wait_for_output("dial\ndl\n", 3s)) << phone.out();

    // A wait that is never met ends the tool with status 1 once its time is up.
    auto end = phone.wait_exit(10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 1);
    EXPECT_NE(phone.err().find("\"never\" never came"), std::string::npos) << phone.err();
    EXPECT_EQ(phone.out(), "dial\ndl\n");
    close(fd);
}

// Two commands that reach the tool's standard input at once both go out: the
// second must not wait in stdio's buffer where the poll does not see it.
TEST(OrvPhone, LinesArrivingTogetherOnStandardInputAreAllSent) {
    TempDir dir("orv-phone-stdin");
    const std::string daemon_path = dir.file("daemon"), phone_path = dir.file("phone");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, daemon_path.c_str(), daemon_path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    Process phone("orv-phone");
    Process::options o;
    o.argv = {bin_path("orv-phone"), "--bind", phone_path, "--to", daemon_path, "--seconds", "5"};
    o.stdin_pipe = true;
    ASSERT_TRUE(phone.start(o)) << phone.error();
    ASSERT_TRUE(phone.write_stdin("hu\nhd\n"));
    std::vector<std::string> got;
    for (int i = 0; i < 2; i++) {
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        got.push_back(n >= 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)"));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"hu", "hd"}));
    phone.stop();
    close(fd);
}

// The UI of port 0 is a socket of the test's that sends a burst of commands and
// reads nothing until the daemon has taken them all, far more texts than the
// UI's receive queue holds. Then it reads: every text is there, in order.
TEST(UiLinkSlowUi, EveryTextArrivesInOrder) {
    std::string why = daemon_env_problem();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir dir("orv-ui-slow");
    ASSERT_TRUE(make_socket_file(dir.file("mg0")));
    ASSERT_TRUE(make_socket_file(dir.file("mg1")));
    const std::string ui_path = dir.file("ui0");
    int ui = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ui, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    ASSERT_LT(ui_path.size(), sizeof own.sun_path);
    memcpy(own.sun_path, ui_path.c_str(), ui_path.size() + 1);
    ASSERT_EQ(bind(ui, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    timeval tv{5, 0};
    setsockopt(ui, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(ui, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    Daemon daemon;
    Daemon::options opt;
    opt.own_network = true;
    opt.args = {"-s", "127.0.0.1:5099", "-u", "1001", "--ui", dir.file("ui%d"), "--mg", dir.file("mg%d")};
    ASSERT_TRUE(daemon.start(opt)) << daemon.error();

    char buf[2048];
    ssize_t n = recv(ui, buf, sizeof buf, 0);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "RSIP") << daemon.log();

    const std::string line_path = daemon.ns_path("/tmp/.ippui_cli0");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    ASSERT_LT(line_path.size(), sizeof to.sun_path);
    memcpy(to.sun_path, line_path.c_str(), line_path.size() + 1);
    constexpr int ROUNDS = 15;
    std::vector<std::string> want;
    for (int i = 0; i < ROUNDS; ++i) {
        // On a line without registration: "hd" brings idle and busy tone, "hu" the way back.
        for (const char *cmd : {"hd", "hu"})
            ASSERT_EQ(sendto(ui, cmd, 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 2) << strerror(errno);
        for (const char *t : {"idle", "bz", "ss", "idle", "SCRI", "LED:OFF"}) want.emplace_back(t, strlen(t) + 1);
    }
    ASSERT_EQ(sendto(ui, "ssack", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 5);
    ASSERT_TRUE(daemon.wait_for_log("receive ui: ssack", 10s)) << daemon.log();

    std::vector<std::string> got;
    while (got.size() < want.size() && (n = recv(ui, buf, sizeof buf, 0)) >= 0)
        got.emplace_back(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, want) << daemon.log();
    EXPECT_TRUE(daemon.alive());
    close(ui);
}

const dialect_case kDialects[] = {
    {"Standard", {}, "RSIP", "idle\nbz\n", "ss\nidle\nSCRI\nLED:OFF\n"},
    {"NewUi",
     {"--newui"},
     "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n",
     "STATE CCP/1.0\nphone-state: DIAL-ERROR\nreason: NOT LOGIN\n\n\n\n",
     "STATE CCP/1.0\nphone-state: IDLE-ERROR\npending: \n\n\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Dialects, UiLinkTest, ::testing::ValuesIn(kDialects),
                         [](const ::testing::TestParamInfo<dialect_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
