// The UI link end to end: the daemon configured with two ports whose phone-UI
// peers are orv-phone instances greets both, answers "hd" and "hu" from one of
// them with the dialect's texts on that line only, and drops what a third
// process sends to a line's socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

bool make_socket_file(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(a.sun_path)) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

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

    // A process that is not the line's UI is not heard.
    ASSERT_NO_FATAL_FAILURE(start_phone(stranger_, "stranger", "cli1"));
    ASSERT_TRUE(stranger_.write_stdin("hd\n"));
    EXPECT_TRUE(daemon_.wait_for_log("dropped", 5s)) << daemon_.log();

    // Line 2 saw its greeting and nothing else; line 1 exactly its texts.
    ASSERT_TRUE(phone1_.write_stdin("ssack\n"));  // an ignored command as a marker that line 2 was served
    EXPECT_TRUE(daemon_.wait_for_log("receive ui: ssack", 5s));
    EXPECT_EQ(phone1_.out(), c.greeting + "\n");
    EXPECT_EQ(phone0_.out(), c.greeting + "\n" + c.lifted + c.replaced);
    EXPECT_TRUE(daemon_.alive());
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
