// The harness itself: what every other system test relies on. The daemon's
// namespace really is private (its /tmp, its resolv.conf, its hosts file), children
// are stopped and reaped by pid, and log matching ignores colours.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "harness.h"

namespace orvtest {
namespace {

TEST(HarnessText, StripColours) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"\033[1;32msrc/app.cpp:12:main():\033[m\tt1=500", "src/app.cpp:12:main():\tt1=500"},
        {"plain", "plain"},
        {"\033[1;31mred\033[m and \033[1;33mCHECKPOINT\033[m", "red and CHECKPOINT"},
        {"lone \033 escape", "lone \033 escape"},
        {"cut \033[1;3", "cut \033[1;3"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(strip_colours(c.in), c.out) << c.in;
}

TEST(HarnessProcess, StopEndsAChildThatIgnoresTerm) {
    Process p;
    Process::options o;
    // The shell ignores SIGTERM and blocks reading a pipe that never delivers.
    o.argv = {"/bin/sh", "-c", "trap '' TERM; read first; echo \"ready $first\"; read line"};
    o.stdin_pipe = true;
    ASSERT_TRUE(p.start(o)) << p.error();
    ASSERT_TRUE(p.write_stdin("go\n"));
    ASSERT_TRUE(p.wait_for_output("ready go", 5s));
    EXPECT_TRUE(p.running());
    auto e = p.stop(200ms);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->exited);
    EXPECT_EQ(e->signal, SIGKILL);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(kill(p.pid(), 0), -1) << "the child was not reaped";
    // Writing to the input of a child that is gone fails; it does not kill us.
    EXPECT_FALSE(p.write_stdin("late\n"));
}

TEST(HarnessProcess, ExitCodeOutputAndFailedStart) {
    Process::options o;
    o.argv = {"/bin/sh", "-c", "read x; echo \"out $x $ORVT_PROBE\"; echo err >&2; exit 7"};
    o.env = {{"ORVT_PROBE", "probe"}};
    o.stdin_text = "typed\n";
    run_result r = run(o);
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(r.out, "out typed probe\n");
    EXPECT_EQ(r.err, "err\n");

    Process missing;
    Process::options m;
    m.argv = {"/nonexistent/orv-no-such-program"};
    EXPECT_FALSE(missing.start(m));
    EXPECT_NE(missing.error().find("cannot run"), std::string::npos) << missing.error();
}

TEST(HarnessPorts, FreePortIsBindableLoopback) {
    for (bool tcp : {false, true}) {
        int port = free_port(loopback_addr(1), tcp);
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65536);
    }
    EXPECT_EQ(loopback_addr(2), "127.0.0.2");
    EXPECT_EQ(free_port("not an address"), -1);
}

class HarnessDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    // Runs a shell command inside the daemon's namespaces.
    run_result inside(const Daemon &d, const std::string &cmd) {
        Process::options o;
        o.argv = d.nsenter_prefix();
        o.argv.insert(o.argv.end(), {"/bin/sh", "-c", cmd});
        return run(o);
    }
};

TEST_F(HarnessDaemonTest, NamespaceHasItsOwnTmpResolvConfAndHosts) {
    Daemon d;
    Daemon::options opt;
    opt.resolv_conf = "nameserver 127.0.0.2\noptions timeout:1\n";
    opt.hosts = "127.0.0.7 sip.example.test\n";
    ASSERT_TRUE(d.start(opt)) << d.error();

    run_result r = inside(d, "cat /etc/resolv.conf");
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, opt.resolv_conf);
    r = inside(d, "cat /etc/hosts");
    EXPECT_EQ(r.out, *opt.hosts);
    // The host's own files are untouched.
    EXPECT_NE(read_file("/etc/resolv.conf"), opt.resolv_conf);

    // A file made in the daemon's /tmp is not in the host's /tmp, and the test
    // reaches it through ns_path.
    std::string probe = "/tmp/orv-harness-probe-" + std::to_string(d.pid());
    r = inside(d, "echo private > " + probe);
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_NE(access(probe.c_str(), F_OK), 0);
    EXPECT_EQ(read_file(d.ns_path(probe)), "private\n");
    // The daemon's own directory is the same inside and out.
    r = inside(d, "cat " + d.dir().file("resolv.conf"));
    EXPECT_EQ(r.out, opt.resolv_conf);

    auto e = d.stop();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(d.alive());
}

TEST_F(HarnessDaemonTest, OwnNetworkHasOnlyLoopback) {
    Daemon d;
    Daemon::options opt;
    opt.own_network = true;
    ASSERT_TRUE(d.start(opt)) << d.error();
    run_result r = inside(d, "ip -o link show");
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find(": lo: <LOOPBACK,UP"), std::string::npos) << r.out;
}

// The lab name server answers our records and nothing else.
TEST(HarnessLabDns, ServesItsRecordsOnly) {
    std::string why = daemon_env_problem();
    if (!why.empty()) GTEST_SKIP() << why;
    Process::options probe;
    probe.argv = {"dig", "-v"};
    if (run(probe).code() != 0) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";

    LabDns dns;
    int port = free_port(loopback_addr(2));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(dns.start("127.0.0.7 sip.example.test\n", loopback_addr(2), port)) << dns.error();
    auto ask = [&](const std::string &name) {
        Process::options o;
        o.argv = {"dig", "@127.0.0.2", "-p", std::to_string(port), "+short", "+time=2", "+tries=1", name, "A"};
        return run(o);
    };
    run_result r = ask("sip.example.test");
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, "127.0.0.7\n");
    r = ask("other.example.test");
    EXPECT_EQ(r.out, "");
    // A name outside the lab is not forwarded anywhere.
    r = ask("www.example.com");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dns.process().err().find("forwarded"), std::string::npos) << dns.process().err();
}

}  // namespace
}  // namespace orvtest
