// Message waiting against a real notifier: kamailio on loopback with its presence
// and message-summary modules, digest authentication for REGISTER (401) and for
// SUBSCRIBE, MESSAGE and NOTIFY (407). The daemon's line talks to a UI socket of
// the test's own, so the test reads every text and sends the UI's MSG and NTF.
// A sipp PUBLISH of a summary must reach the UI as "MWI2"; the subscription is
// refreshed at half of the short grant; MSG and NTF leave as requests that
// answer the challenge; the server is probed with OPTIONS 90 s apart; with the notifier
// gone the SUBSCRIBE is retried after 10, 20 and 30 s.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kamailio_peer.h"

namespace orvtest {
namespace {

// The @...@ names are placeholders that must be replaced before kamailio can use this text. The
// tests count the xlog markers: SEEN is logged before authentication, so a challenged request that
// is repeated with credentials counts twice, while -TAKEN is logged after it. L_INFO lines need
// debug at 2 or higher. calculate_ha1 lets the user table hold a plain password, and presence's
// max_expires caps the grant at 60 s, which puts the refresh at 30 s.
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
loadmodule "presence.so"
loadmodule "presence_mwi.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", 30)
modparam("auth_db", "db_url", "text://@DB@")
modparam("auth_db", "calculate_ha1", yes)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "load_credentials", "")
modparam("presence", "db_url", "text://@DB@")
modparam("presence", "subs_db_mode", 0)
modparam("presence", "publ_cache", 2)
modparam("presence", "max_expires", 60)
request_route {
    if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
    xlog("L_INFO", "SEEN $rm cseq=$cs\n");
    if (is_method("REGISTER")) {
        if (!www_authorize("orv.test", "subscriber")) { www_challenge("orv.test", "0"); exit; }
        if (!save("location")) sl_reply_error();
        exit;
    }
    if (is_method("PUBLISH")) {
        if (!t_newtran()) { sl_reply_error(); exit; }
        handle_publish();
        t_release();
        exit;
    }
    if (is_method("SUBSCRIBE")) {
        if (!proxy_authorize("orv.test", "subscriber")) {
            xlog("L_INFO", "SUBSCRIBE-CHALLENGED\n");
            proxy_challenge("orv.test", "0");
            exit;
        }
        if (!t_newtran()) { sl_reply_error(); exit; }
        handle_subscribe();
        t_release();
        exit;
    }
    if (is_method("MESSAGE|NOTIFY")) {
        if (!proxy_authorize("orv.test", "subscriber")) {
            xlog("L_INFO", "$rm-CHALLENGED\n");
            proxy_challenge("orv.test", "0");
            exit;
        }
        xlog("L_INFO", "$rm-TAKEN ru=$ru to=$tu type=$cT body=[$rb]\n");
        sl_send_reply("200", "OK");
        exit;
    }
    if (is_method("OPTIONS")) { sl_send_reply("200", "OK"); exit; }
    sl_send_reply("404", "Not here");
}
)";

// A summary for 1001 at the notifier, as a voice-mail system would publish it.
const char k_publish_xml[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="publish">
  <send>
    <![CDATA[
PUBLISH sip:1001@127.0.0.1:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:vm@orv.test>;tag=[call_number]
To: <sip:1001@127.0.0.1>
Call-ID: [call_id]
CSeq: 1 PUBLISH
Max-Forwards: 70
Event: message-summary
Expires: 600
Content-Type: application/simple-message-summary
Content-Length: [len]

Messages-Waiting: yes
Message-Account: sip:1001@orv.test
Voice-Message: 2/8 (0/2)

    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";

using clock_type = std::chrono::steady_clock;

// SetUp readies kamailio and the UI socket but leaves the daemon to the test, because a stored
// setting must be written before the daemon starts. Progress is then followed through the UI
// socket, kamailio's log and the daemon's log.
class MwiKamailioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        modules_ = kamailio_modules("presence_mwi.so");
        if (modules_.empty()) GTEST_SKIP() << "needs kamailio with its presence modules (kamailio-presence-modules)";
        kam_port_ = free_port();
        sip_port_ = free_port();
        ASSERT_GT(kam_port_, 0);
        ASSERT_GT(sip_port_, 0);
        kam_ = std::make_unique<KamailioPeer>(modules_, kam_port_);
        // The presence tables come empty with kamailio; the user table is ours.
        for (const char *t : {"presentity", "active_watchers", "watchers", "xcap", "version"}) {
            // With an error_code a failed copy becomes an assertion that names the table instead
            // of an exception.
            std::error_code ec;
            std::filesystem::copy_file(std::string("/usr/share/kamailio/dbtext/kamailio/") + t,
                                       kam_->db_dir() + "/" + t, ec);
            ASSERT_FALSE(ec) << t << ": " << ec.message();
        }
        ASSERT_TRUE(write_file(dir_.file("publish.xml"), k_publish_xml));
        ASSERT_NO_FATAL_FAILURE(start_kamailio());

        ASSERT_TRUE(make_socket_file(dir_.file("mg0")));
        // A datagram socket keeps the boundaries, so one recv returns one text. It is bound before
        // the daemon starts, so the first text already has somewhere to go.
        ui_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(ui_, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        const std::string ui_path = dir_.file("ui0");
        // Strictly less leaves room for the terminating zero, which the copy of size() + 1 bytes
        // includes.
        ASSERT_LT(ui_path.size(), sizeof own.sun_path);
        memcpy(own.sun_path, ui_path.c_str(), ui_path.size() + 1);
        ASSERT_EQ(bind(ui_, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
        // A receive gives up after 100 ms, so ui_wait can check its deadline while the daemon is
        // silent.
        timeval tv{0, 100000};
        setsockopt(ui_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when ui_ may still be -1.
        if (ui_ >= 0) close(ui_);
    }

    // The row's realm and password must match the config's orv.test and the -p in start_daemon, or
    // the challenges could not be answered.
    void start_kamailio() { ASSERT_TRUE(kam_->start(k_kamailio_cfg, "1:1001:orv.test:s3cret\n")) << kam_->error(); }

    void start_daemon(const env_list &store = {}) {
        if (!store.empty()) {
            ASSERT_TRUE(write_file(daemon_.syscfg_file(), store_text(store), 0600));
        }
        Daemon::options opt;
        opt.args = {"-s",       "127.0.0.1:" + std::to_string(kam_port_),
                    "-u",       "1001",
                    "-l",       "1001",
                    "-p",       "s3cret",
                    "-e",       "300",
                    "--domain", "orv.test",
                    "--lport",  std::to_string(sip_port_),
                    "--mwi",    "1",
                    "--reg-mode", "2",
                    "--ui",     dir_.file("ui%d"),
                    "--mg",     dir_.file("mg%d")};
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    }

    // Texts from the daemon so far, and until one equals `want` (bounded).
    bool ui_wait(const std::string &want, std::chrono::milliseconds bound) {
        // Texts taken off the socket by an earlier call are kept for messages but not compared
        // again; those still queued are. Timeouts and errors both lead back to the deadline check,
        // so the wait can overrun by about 100 ms.
        auto end = clock_type::now() + bound;
        while (clock_type::now() < end) {
            char buf[2048];
            ssize_t n = recv(ui_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string t(buf, static_cast<size_t>(n));
            // One closing zero byte is dropped, so a text sent with its C terminator still equals
            // want.
            if (!t.empty() && t.back() == '\0') t.pop_back();
            texts_.push_back(t);
            if (t == want) return true;
        }
        return false;
    }
    std::string texts() const {
        std::string all;
        for (const auto &t : texts_) all += "[" + t + "]";
        return all;
    }
    void ui_send(const std::string &text) {
        const std::string line_path = daemon_.ns_path("/tmp/.ippui_cli0");
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        ASSERT_LT(line_path.size(), sizeof to.sun_path);
        memcpy(to.sun_path, line_path.c_str(), line_path.size() + 1);
        ASSERT_EQ(sendto(ui_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()))
            << strerror(errno);
    }
    // Waits until the notifier's log holds `what` at least `n` times.
    bool kam_wait(const std::string &what, int n, std::chrono::milliseconds bound) {
        // The count covers the whole log, so n is a running total: after two SUBSCRIBEs, the next
        // one is awaited with n = 3. Polling every 50 ms makes times taken after a wait late by
        // about that much.
        auto end = clock_type::now() + bound;
        while (clock_type::now() < end) {
            if (count_of(kam_->log(), what) >= n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool log_wait(const std::string &what, int n, std::chrono::milliseconds bound) {
        auto end = clock_type::now() + bound;
        while (clock_type::now() < end) {
            if (count_of(daemon_.log(), what) >= n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void publish() {
        Process::options o;
        // sipp's own limit of 10 s is below the 15 s given to run, so sipp can end by itself and
        // leave its output for the failure message.
        o.argv = {"sipp", "-sf", dir_.file("publish.xml"), "-i", "127.0.0.1", "-p", std::to_string(free_port()),
                  "-nostdin", "-m", "1", "-timeout", "10s", "127.0.0.1:" + std::to_string(kam_port_)};
        o.cwd = dir_.path();
        run_result r = run(o, 15000ms);
        ASSERT_EQ(r.code(), 0) << r.out << r.err << kam_->log();
    }

    std::string modules_;
    int kam_port_ = 0, sip_port_ = 0, ui_ = -1;
    std::vector<std::string> texts_;
    // Destruction runs in reverse, so the daemon goes before kamailio and both before dir_, which
    // holds the UI socket.
    TempDir dir_{"orv-mwi"};
    std::unique_ptr<KamailioPeer> kam_;
    Daemon daemon_;
};

TEST_F(MwiKamailioTest, SummaryReachesTheUiAndRequestsLeaveThroughTheChallenge) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const auto started_at = clock_type::now();
    // The probe goes out a second after registration starts (registered by then).
    ASSERT_TRUE(kam_wait("SEEN OPTIONS", 1, 10s)) << kam_->log() << daemon_.log();
    const auto probed_at = clock_type::now();
    EXPECT_LT(std::chrono::duration<double>(probed_at - started_at).count(), 3.0);
    ASSERT_TRUE(log_wait("subscription granted for 60 s", 1, 20s)) << daemon_.log() << kam_->log();
    const auto granted_at = clock_type::now();
    // The first SUBSCRIBE draws the 407 and the repeat with credentials is granted. SEEN counts
    // both, and the exact numbers rule out a second challenge.
    EXPECT_EQ(count_of(kam_->log(), "SUBSCRIBE-CHALLENGED"), 1) << kam_->log();
    EXPECT_EQ(count_of(kam_->log(), "SEEN SUBSCRIBE"), 2) << "the challenge, then the subscription";

    ASSERT_NO_FATAL_FAILURE(publish());
    // Voice-Message: 2/8 means 2 new and 8 old messages; the new ones give MWI2.
    EXPECT_TRUE(ui_wait("MWI2", 10s)) << texts() << daemon_.log();

    // The first line names the recipient and the rest is the body. The request URI gets the
    // server's address, while To gets the domain.
    ui_send("MSG bob\nhello");
    EXPECT_TRUE(kam_wait("MESSAGE-TAKEN ru=sip:bob@127.0.0.1:" + std::to_string(kam_port_) +
                             " to=sip:bob@orv.test type=text/plain body=[hello]",
                         1, 10s))
        << kam_->log() << daemon_.log();
    EXPECT_EQ(count_of(kam_->log(), "MESSAGE-CHALLENGED"), 1);

    ui_send("NTF bob 7");
    ASSERT_TRUE(kam_wait("NOTIFY-TAKEN", 1, 10s)) << kam_->log() << daemon_.log();
    // Search and cut use one copy of the log. The wait above ensures the marker is there;
    // otherwise find would give npos and substr would throw.
    const std::string log = kam_->log();
    const std::string taken = log.substr(log.find("NOTIFY-TAKEN"));
    EXPECT_NE(taken.find("type=application/simple-message-status body=[Messages-Read: yes\r\nMessage-ID: 7]"),
              std::string::npos)
        << taken;
    EXPECT_EQ(daemon_.log().find("s3cret"), std::string::npos) << "the password reached the log";

    // The refresh at half of the 60 s granted, inside the dialog: no new challenge
    // is needed for it to be taken again.
    ASSERT_TRUE(kam_wait("SEEN SUBSCRIBE", 3, 45s)) << kam_->log();
    const double after = std::chrono::duration<double>(clock_type::now() - granted_at).count();
    EXPECT_GT(after, 28.0);
    EXPECT_LT(after, 33.0);
    EXPECT_TRUE(log_wait("subscription granted for 60 s", 2, 10s)) << daemon_.log() << kam_->log();

    // The next probe, 90 s after the first.
    EXPECT_EQ(count_of(kam_->log(), "SEEN OPTIONS"), 1);
    ASSERT_TRUE(kam_wait("SEEN OPTIONS", 2, 80s)) << kam_->log();
    const double apart = std::chrono::duration<double>(clock_type::now() - probed_at).count();
    EXPECT_GT(apart, 89.0);
    EXPECT_LT(apart, 91.5);
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(MwiKamailioTest, WithTheNotifierGoneRetriesBackOffByTenSeconds) {
    // A short transaction lifetime, so each unanswered SUBSCRIBE ends quickly.
    ASSERT_NO_FATAL_FAILURE(start_daemon({{"NON_INVITE_TS_EXP", "5"}}));
    // The subscription must stand before kamailio stops, or the initial SUBSCRIBE would fail
    // instead of the refresh.
    ASSERT_TRUE(log_wait("subscription granted for 60 s", 1, 20s)) << daemon_.log() << kam_->log();
    kam_->process().stop();
    // The refresh at 30 s finds nobody, then the retries.
    std::vector<clock_type::time_point> seen;
    // The number is the delay in milliseconds before the next try. The first line is due about 35
    // s after the grant, 30 s to the refresh and 5 s unanswered, so 60 s is enough.
    for (const char *step : {"l_timeout=10000", "l_timeout=20000", "l_timeout=30000"}) {
        ASSERT_TRUE(log_wait(step, 1, 60s)) << daemon_.log();
        seen.push_back(clock_type::now());
    }
    // The fourth end closes the third gap; its own 40 s delay is not waited out.
    ASSERT_TRUE(log_wait("l_timeout=40000", 1, 60s)) << daemon_.log();
    seen.push_back(clock_type::now());
    // Between two ends: the retry delay plus the 5 s the unanswered request lives.
    const double gaps[] = {10, 20, 30};
    // For i = 0 the gap should be 10 + 5 = 15 s and passes between 14 and 17.5 s; for i = 2 it
    // should be 35 s and passes between 34 and 37.5 s. Four times were recorded, so seen[i + 1]
    // stays in range.
    for (int i = 0; i < 3; ++i) {
        const double gap = std::chrono::duration<double>(seen[i + 1] - seen[i]).count();
        EXPECT_GT(gap, gaps[i] + 4.0) << "retry " << i + 1;
        EXPECT_LT(gap, gaps[i] + 7.5) << "retry " << i + 1;
    }
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
