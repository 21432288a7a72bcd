// Registrar behaviour kamailio cannot be made to show on demand, played by sipp
// on loopback against the whole daemon: a 423 with Min-Expires followed by a
// 200 that grants 0 s, and a 409. The daemon must adopt the minimum, never
// refresh on every loop pass, and keep to the stated delays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include "harness.h"

namespace orvtest {
namespace {

std::string response(const char *status, const char *extra) {
    return std::string("  <send><![CDATA[\n\nSIP/2.0 ") + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n[last_Call-ID:]\n[last_CSeq:]\n" + extra +
           "Content-Length: 0\n\n]]></send>\n";
}

// The REGISTER must carry `expires` in its Expires header, else sipp fails the call.
std::string expect_register(const char *expires) {
    return std::string("  <recv request=\"REGISTER\">\n    <action>\n      <ereg regexp=\"Expires: *") + expires +
           "\\r\" search_in=\"msg\" check_it=\"true\" assign_to=\"e\"/>\n    </action>\n  </recv>\n";
}

struct registrar_case;
void PrintTo(const registrar_case &c, std::ostream *os);

struct registrar_case {
    const char *name;
    std::string scenario;  // body of the sipp scenario
    const char *log;       // the daemon's log must show this
    int quiet_ms;          // and send nothing more for this long (sipp fails the call otherwise)
};

void PrintTo(const registrar_case &c, std::ostream *os) { *os << c.name; }

class RegisterSippTest : public ::testing::TestWithParam<registrar_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        if (run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";
    }
    Process sipp_{"orv-sipp-registrar"};
    Daemon daemon_;
};

TEST_P(RegisterSippTest, Registrar) {
    const registrar_case &c = GetParam();
    const int sipp_port = free_port();
    const int sip_port = free_port();
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n" +
                      c.scenario + "  <pause milliseconds=\"" + std::to_string(c.quiet_ms) +
                      "\"/>\n  <Reference variables=\"e\"/>\n</scenario>\n";
    ASSERT_TRUE(write_file(sipp_.dir().file("registrar.xml"), xml));
    Process::options o;
    o.argv = {"sipp", "-sf", "registrar.xml", "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-nostdin", "-m",
              "1", "-timeout", "30s"};
    ASSERT_TRUE(sipp_.start(o)) << sipp_.error();
    std::this_thread::sleep_for(300ms);  // sipp binds in well under that

    Daemon::options opt;
    opt.args = {"-s", "127.0.0.1:" + std::to_string(sipp_port), "-u", "1001", "-e", "60", "--domain", "orv.test",
                "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport", std::to_string(sip_port)};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log(c.log, 10s)) << "sipp:\n" << sipp_.out() << sipp_.err() << daemon_.log();
    auto end = sipp_.wait_exit(30s);
    ASSERT_TRUE(end) << "sipp did not finish";
    EXPECT_TRUE(end->exited && end->code == 0) << sipp_.out() << sipp_.err() << daemon_.log();
    EXPECT_TRUE(daemon_.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterSippTest,
    ::testing::Values(
        // 423: at once again with the minimum; the 200's 0 s is not adopted and
        // the refresh waits for half the minimum.
        registrar_case{"MinExpiresThenZeroGrant",
                       expect_register("60") + response("423 Interval Too Brief", "Min-Expires: 120\n") +
                           expect_register("120") + response("200 OK", "Expires: 0\n"),
                       "register_expires=120 real_expires=120", 5000},
        // A 0 s grant without any minimum: the 30 s floor, so no refresh for 15 s.
        registrar_case{"ZeroGrantKeepsTheFloor", expect_register("60") + response("200 OK", "Expires: 0\n"),
                       "register_expires=60 real_expires=30", 5000},
        // 409 without reg_409_ignore: the UI hears LOGOUT and the retry waits
        // 2.5 to 5 s (a failure's retry is spread over half to all of its 5 s).
        registrar_case{"ConflictWaitsBeforeRetrying", expect_register("60") + response("409 Conflict", ""),
                       "LOGOUT", 2000}),
    [](const ::testing::TestParamInfo<registrar_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
