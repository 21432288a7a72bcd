// Registration against a real registrar: kamailio on loopback with digest
// authentication and a one-user table, the daemon with an orv-phone as the UI of
// its line. The account registers after one challenge and the line reports
// "SVRD"; the refresh follows between 45 % and half of the granted expiry; a
// wrong password keeps the line down and is retried no faster than the stated
// delays.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kamailio_peer.h"

namespace orvtest {
namespace {

// The tests judge registration from three sides: markers that kamailio writes to its log, the
// daemon's own log, and what orv-phone prints. The fixture brings up kamailio and the phone first,
// and each test then calls start_daemon with its own password and expiry. The route logs
// REGISTER-SEEN before it checks credentials, so a challenged attempt and its answer count as two.
// Most checks count log lines that accumulate over the whole test, so a later event shows as a
// higher count, not as a new text.
const char k_kamailio_cfg[] = R"(#!KAMAILIO
debug=2
log_stderror=yes
fork=yes
children=1
listen=udp:127.0.0.1:@PORT@
alias="127.0.0.1:@PORT@"
auto_aliases=no
mpath="@MODULES@/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "db_text.so"
loadmodule "auth.so"
loadmodule "auth_db.so"
loadmodule "ctl.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", 30)
modparam("registrar", "max_expires", 3600)
modparam("auth_db", "db_url", "text://@DB@")
modparam("auth_db", "calculate_ha1", yes)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "load_credentials", "")
modparam("ctl", "binrpc", "unixs:@RUN@/kamailio_ctl")
request_route {
    if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
    if (is_method("REGISTER")) {
        xlog("L_INFO", "REGISTER-SEEN cseq=$cs\n");
        if (!www_authorize("orv.test", "subscriber")) {
            xlog("L_INFO", "REGISTER-CHALLENGED\n");
            www_challenge("orv.test", "0");
            exit;
        }
        if (!save("location")) sl_reply_error();
        exit;
    }
    sl_send_reply("404", "Not here");
}
)";

// Polls every 20 ms until the path is a socket, and returns false once the bound has passed. The
// error_code overload makes a path that does not exist yet read as "not a socket" instead of
// throwing.
bool wait_socket(const std::string &path, std::chrono::milliseconds bound = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::is_socket(path, ec)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class RegisterKamailioTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here returns at once, and gtest then does not run the test body,
    // so the tests can rely on kam_ being set and the phone running.
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        const std::string modules = kamailio_modules();
        if (modules.empty()) GTEST_SKIP() << "kamailio is not installed";
        kam_port_ = free_port();
        sip_port_ = free_port();
        ASSERT_GT(kam_port_, 0);
        ASSERT_GT(sip_port_, 0);
        kam_ = std::make_unique<KamailioPeer>(modules, kam_port_);
        ASSERT_TRUE(kam_->start(k_kamailio_cfg, "1:1001:orv.test:s3cret\n")) << kam_->error();

        ASSERT_TRUE(make_socket_file(dir_.file("mg0")));
        Process::options o;
        o.argv = {bin_path("orv-phone"), "--bind", dir_.file("ui0"), "--to", dir_.file("cli0"), "--seconds", "120"};
        // The logout test types its commands through this pipe.
        o.stdin_pipe = true;
        ASSERT_TRUE(phone_.start(o)) << phone_.error();
        // The daemon is started only after this, so the phone's end exists before the line has
        // anything to report.
        ASSERT_TRUE(wait_socket(dir_.file("ui0"))) << phone_.err();
    }

    // The ASSERT inside only returns from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start_daemon(const std::string &password, const std::string &expires) {
        Daemon::options opt;
        // The ui%d and mg%d patterns match the ui0 and mg0 sockets that SetUp prepared in the same
        // directory.
        opt.args = {"-s",     "127.0.0.1:" + std::to_string(kam_port_),
                    "-u",     "1001",
                    "-l",     "1001",
                    "-p",     password,
                    "-e",     expires,
                    "--domain", "orv.test",
                    "--lport", std::to_string(sip_port_),
                    "--ui",   dir_.file("ui%d"),
                    "--mg",   dir_.file("mg%d")};
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    }

    std::string bindings() { return kam_->bindings(); }

    int kam_port_ = 0, sip_port_ = 0;
    // Members are destroyed in reverse order: the daemon goes first, then the phone and kamailio,
    // and the directory holding their sockets last. Keep dir_ ahead of them.
    TempDir dir_{"orv-reg"};
    std::unique_ptr<KamailioPeer> kam_;
    Process phone_{"orv-phone0"};
    Daemon daemon_;
};

TEST_F(RegisterKamailioTest, RegistersAfterOneChallengeAndRefreshesBeforeHalf) {
    ASSERT_NO_FATAL_FAILURE(start_daemon("s3cret", "60"));
    ASSERT_TRUE(daemon_.wait_for_log("register_expires=60 real_expires=60", 10s)) << daemon_.log() << kam_->log();
    const auto registered_at = std::chrono::steady_clock::now();
    // Two requests: the first is challenged, the second carries the digest answer. A second
    // challenge would mean the credentials were refused.
    EXPECT_EQ(count_of(kam_->log(), "REGISTER-SEEN"), 2) << kam_->log();
    EXPECT_EQ(count_of(kam_->log(), "REGISTER-CHALLENGED"), 1);
    EXPECT_TRUE(phone_.wait_for_output("SVRD", 5s)) << phone_.out() << daemon_.log();
    EXPECT_NE(bindings().find("AoR: 1001"), std::string::npos) << bindings();
    EXPECT_EQ(daemon_.log().find("s3cret"), std::string::npos) << "the password reached the log";

    // The refresh: between 45 % and half of the 60 s granted, give or take the loop.
    bool refreshed = false;
    // The third REGISTER is the first one of the refresh. 450 rounds of 100 ms give it at least 45
    // s, well past the 30 s that is half the expiry.
    for (int i = 0; i < 450 && !refreshed; ++i) {
        std::this_thread::sleep_for(100ms);
        refreshed = count_of(kam_->log(), "REGISTER-SEEN") >= 3;
    }
    ASSERT_TRUE(refreshed) << kam_->log();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - registered_at).count();
    // 45 % of 60 s is 27 s and half is 30 s; the limits leave 1 s below and 3 s above for polling
    // and scheduling.
    EXPECT_GT(after, 26.0);
    EXPECT_LT(after, 33.0);
    // Still (or again) registered after the refresh.
    ASSERT_TRUE(daemon_.wait_for_log(std::string("SVRD"), 1s));
    // Kamailio logs the REGISTER on arrival, before the daemon has its answer, so the second grant
    // needs a wait of its own.
    bool renewed = false;
    for (int i = 0; i < 50 && !renewed; ++i) {
        std::this_thread::sleep_for(100ms);
        renewed = count_of(daemon_.log(), "register_expires=60 real_expires=60") >= 2;
    }
    EXPECT_TRUE(renewed) << daemon_.log();
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(RegisterKamailioTest, WrongPasswordKeepsTheLineDown) {
    ASSERT_NO_FATAL_FAILURE(start_daemon("Wr0ngPa55", "60"));
    // First REGISTER, an answer at once, then the next ones 4 s apart.
    bool enough = false;
    // The first two come back to back and the third about 4 s later, so 12 s is ample.
    for (int i = 0; i < 120 && !enough; ++i) {
        std::this_thread::sleep_for(100ms);
        enough = count_of(kam_->log(), "REGISTER-SEEN") >= 3;
    }
    const auto third_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(enough) << kam_->log() << daemon_.log();
    // Two seconds lie well inside the 4 s delay, so the count must still be 3.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(count_of(kam_->log(), "REGISTER-SEEN"), 3) << "retried faster than every 4 s";
    bool fourth = false;
    for (int i = 0; i < 60 && !fourth; ++i) {
        std::this_thread::sleep_for(100ms);
        fourth = count_of(kam_->log(), "REGISTER-SEEN") >= 4;
    }
    EXPECT_TRUE(fourth) << "no retry after the challenge";
    const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - third_at).count();
    // third_at is read up to a polling step or so after the third REGISTER arrived, which shortens
    // the measured gap; hence 3.5 and not 4.
    EXPECT_GT(gap, 3.5);
    // Checked last, so that these cover every attempt so far, not just the first.
    EXPECT_EQ(phone_.out().find("SVRD"), std::string::npos) << phone_.out();
    EXPECT_EQ(bindings().find("AoR: 1001"), std::string::npos);
    EXPECT_EQ(daemon_.log().find("real_expires"), std::string::npos);
    EXPECT_EQ(daemon_.log().find("Wr0ngPa55"), std::string::npos) << "the password reached the log";
}

TEST_F(RegisterKamailioTest, LogoutWithdrawsAndLoginRegistersAgain) {
    // With 600 s granted, a refresh is due only after 270 s or more, so a second grant within this
    // test must come from the login.
    ASSERT_NO_FATAL_FAILURE(start_daemon("s3cret", "600"));
    ASSERT_TRUE(daemon_.wait_for_log("real_expires=600", 10s)) << daemon_.log();
    ASSERT_NE(bindings().find("AoR: 1001"), std::string::npos) << bindings();
    // orv-phone reaches the line's socket in the daemon's private /tmp through a link.
    std::filesystem::create_symlink(daemon_.ns_path("/tmp/.ippui_cli0"), dir_.file("cli0"));

    ASSERT_TRUE(phone_.write_stdin(":logout\n"));
    ASSERT_TRUE(phone_.wait_for_output("logout", 10s)) << phone_.out() << daemon_.log();
    // Read without polling: by the time the phone shows the logout, the registrar must already
    // have dropped the binding.
    EXPECT_EQ(bindings().find("AoR: 1001"), std::string::npos) << bindings();
    EXPECT_NE(kam_->log().find("REGISTER-SEEN"), std::string::npos);

    ASSERT_TRUE(phone_.write_stdin(":login\n"));
    ASSERT_TRUE(phone_.wait_for_output("login", 10s)) << phone_.out();
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        std::this_thread::sleep_for(100ms);
        // The grant from startup is still in the log, so the login has succeeded only when there
        // are two.
        again = count_of(daemon_.log(), "real_expires=600") >= 2;
    }
    EXPECT_TRUE(again) << daemon_.log();
    EXPECT_NE(bindings().find("AoR: 1001"), std::string::npos) << bindings();
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
