// A whole call against real peers: kamailio on loopback as registrar and
// record-routing proxy (digest for REGISTER and INVITE), baresip registered
// behind it as the far end (auto-answer, audio from a WAV file, no sound card,
// its own config directory), the daemon with one line, orv-phone as its UI and
// orv-mgd as its media gateway. The phone lifts the handset and dials baresip's
// number: the call connects through the proxy, RTP flows both ways between
// orv-mgd and baresip (both sides count it), a DTMF digit reaches baresip by
// RFC 2833 or by SIP INFO, and the call ends from our side or from baresip's,
// with the call record shown and nothing left in the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kamailio_peer.h"

namespace orvtest {
namespace {

const char k_kamailio_cfg[] = R"(#!KAMAILIO
debug=2
dns=no
rev_dns=no
log_stderror=yes
fork=yes
children=2
listen=udp:127.0.0.1:@PORT@
alias="127.0.0.1:@PORT@"
auto_aliases=no
mpath="@MODULES@/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "rr.so"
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
modparam("auth_db", "db_url", "text://@DB@")
modparam("auth_db", "calculate_ha1", yes)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "load_credentials", "")
modparam("ctl", "binrpc", "unixs:@RUN@/kamailio_ctl")
request_route {
    if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
    xlog("L_INFO", "SEEN $rm fu=$fU cseq=$cs\n");
    if (has_totag()) {
        if (loose_route()) {
            xlog("L_INFO", "IN-DIALOG $rm fu=$fU ct=$cT\n");
            t_relay();
            exit;
        }
        if (is_method("ACK") && t_check_trans()) t_relay();
        else if (!is_method("ACK")) sl_send_reply("404", "Not here");
        exit;
    }
    if (is_method("CANCEL")) {
        if (t_check_trans()) t_relay();
        exit;
    }
    if (is_method("REGISTER")) {
        if (!www_authorize("orv.test", "subscriber")) { www_challenge("orv.test", "0"); exit; }
        if (!save("location")) sl_reply_error();
        exit;
    }
    if (is_method("INVITE")) {
        if (!proxy_authorize("orv.test", "subscriber")) {
            xlog("L_INFO", "INVITE-CHALLENGED fu=$fU\n");
            proxy_challenge("orv.test", "0");
            exit;
        }
        consume_credentials();
        record_route();
    }
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    xlog("L_INFO", "ROUTED $rm to=$ru\n");
    t_relay();
}
)";

const char *const k_baresip_modules[] = {"g711.so",    "aufile.so", "aubridge.so",
                                         "account.so", "menu.so",   "ctrl_tcp.so"};
const char k_baresip_dir[] = "/usr/lib/baresip/modules";

// Why baresip cannot play the far end here, "" when it can.
std::string baresip_problem() {
    if (access("/usr/bin/baresip", X_OK) != 0) return "needs baresip (package baresip-core)";
    for (const char *m : k_baresip_modules)
        if (access((std::string(k_baresip_dir) + "/" + m).c_str(), R_OK) != 0)
            return std::string("baresip has no module ") + m;
    return {};
}

// 8 kHz mono 16-bit WAV: a 425 Hz tone, long enough to outlast the call (baresip
// hangs up when its source file ends).
std::string tone_wav(int seconds) {
    const uint32_t samples = 8000u * static_cast<uint32_t>(seconds);
    const uint32_t data = samples * 2;
    std::string w;
    auto u32 = [&w](uint32_t v) {
        for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&w](uint16_t v) {
        w.push_back(static_cast<char>(v & 0xff));
        w.push_back(static_cast<char>(v >> 8));
    };
    w += "RIFF";
    u32(36 + data);
    w += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    w += "data";
    u32(data);
    for (uint32_t i = 0; i < samples; ++i)
        u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 425 * i / 8000.0))));
    return w;
}

// One JSON command to baresip's ctrl_tcp as a netstring; its answer (bounded).
std::string baresip_command(int port, const std::string &command) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string json = "{\"command\":\"" + command + "\",\"token\":\"orv\"}";
        const std::string ns = std::to_string(json.size()) + ":" + json + ",";
        if (send(fd, ns.data(), ns.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ns.size())) {
            char buf[4096];
            // Events may come first: read until the answer to our token.
            for (int i = 0; i < 20 && answer.find("\"token\":\"orv\"") == std::string::npos; ++i) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return answer;
}

std::vector<std::string> text_lines(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string t; std::getline(in, t);) lines.push_back(t);
    return lines;
}

// True when `want` shows in `got` in that order (other texts may come between).
bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *matched) {
    size_t i = 0;
    for (const std::string &t : got)
        if (i < want.size() && t == want[i]) ++i;
    *matched = i;
    return i == want.size();
}

// The gateway log's lines for requests of `code`.
std::vector<std::string> gw_requests(const std::string &log, int code) {
    std::vector<std::string> out;
    const std::string needle = "\"code\":" + std::to_string(code) + ",";
    for (const auto &l : text_lines(log))
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// A number field of a JSON log line, -1 when it is not there.
long json_number(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    auto at = line.find(key);
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// The phone's call record line for an outgoing call to 2000, its start time and
// duration; "" when there is none.
std::string cdr_figures(const std::string &out, long long *start, long long *duration) {
    for (const auto &l : text_lines(out)) {
        if (l.rfind("CDR O 2000 \"", 0) != 0) continue;
        auto close = l.find('"', 12);
        if (close == std::string::npos) return {};
        char *end = nullptr;
        *start = std::strtoll(l.c_str() + close + 1, &end, 10);
        *duration = std::strtoll(end, nullptr, 10);
        return l;
    }
    return {};
}

struct e2e_case {
    const char *name;
    const char *dtmf_method;   // --obddtmf: 1 RFC 2833 through the gateway, 2 SIP INFO
    char digit;
    const char *baresip_sees;  // what baresip logs for the digit
    bool far_end_hangs_up;
};
void PrintTo(const e2e_case &c, std::ostream *os) { *os << c.name; }

class CallE2e : public ::testing::TestWithParam<e2e_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        modules_ = kamailio_modules("rr.so");
        if (modules_.empty()) GTEST_SKIP() << "needs kamailio (package kamailio) with its rr and registrar modules";
        why = baresip_problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void start_baresip() {
        const std::string dir = baresip_.dir().path();
        ASSERT_TRUE(write_file(baresip_.dir().file("tone.wav"), tone_wav(90)));
        std::string cfg = "poll_method epoll\n"
                          "sip_listen 127.0.0.1:" + std::to_string(bs_port_) + "\n"
                          "audio_player aubridge,nil\n"
                          "audio_alert aubridge,nil\n"
                          "audio_source aufile," + baresip_.dir().file("tone.wav") + "\n"
                          "ausrc_srate 8000\nauplay_srate 8000\nausrc_channels 1\nauplay_channels 1\n"
                          "rtcp_mux no\n"
                          "net_interface 127.0.0.1\n"
                          // Nothing answers there: every lookup stays on loopback and fails.
                          "dns_server 127.0.0.1:" + std::to_string(free_port()) + "\n"
                          "module_path " + k_baresip_dir + "\n"
                          "module g711.so\nmodule aufile.so\nmodule aubridge.so\n"
                          "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                          "ctrl_tcp_listen 127.0.0.1:" + std::to_string(bs_ctrl_) + "\n";
        ASSERT_TRUE(write_file(baresip_.dir().file("config"), cfg));
        ASSERT_TRUE(write_file(baresip_.dir().file("accounts"),
                               "<sip:2000@127.0.0.1:" + std::to_string(kam_port_) +
                                   ">;auth_pass=b4resip;regint=600;answermode=auto;audio_codecs=PCMU,PCMA\n"));
        Process::options o;
        o.argv = {"/usr/bin/baresip", "-f", dir};
        o.cwd = dir;
        ASSERT_TRUE(baresip_.start(o)) << baresip_.error();
    }

    // Bounded wait until `who` is registered at kamailio.
    bool registered(const std::string &who, KamailioPeer &kam) {
        for (int i = 0; i < 100; ++i) {
            if (kam.bindings().find("AoR: " + who) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The gateway's latest counters of the call's channel (SIGUSR2 logs them).
    std::string gw_counters() {
        if (kill(mgd_.pid(), SIGUSR2) != 0) return {};
        std::this_thread::sleep_for(100ms);
        std::string last;
        for (const auto &l : text_lines(read_file(gw_log_)))
            if (l.find("\"rtp_rx\":") != std::string::npos && l.find("\"code\"") == std::string::npos) last = l;
        return last;
    }

    int kam_port_ = 0, sip_port_ = 0, bs_port_ = 0, bs_ctrl_ = 0;
    std::string modules_, gw_log_;
    TempDir dir_{"orv-e2e"};
    Process baresip_{"orv-baresip"}, mgd_{"orv-mgd"}, phone_{"orv-phone"};
    Daemon daemon_;
};

TEST_P(CallE2e, PhoneCallsBaresipThroughKamailio) {
    const e2e_case &c = GetParam();
    kam_port_ = free_port();
    sip_port_ = free_port();
    bs_port_ = free_port();
    bs_ctrl_ = free_port("127.0.0.1", true);
    ASSERT_TRUE(kam_port_ > 0 && sip_port_ > 0 && bs_port_ > 0 && bs_ctrl_ > 0);

    KamailioPeer kam(modules_, kam_port_);
    ASSERT_TRUE(kam.start(k_kamailio_cfg, "1:1001:orv.test:s3cret\n2:2000:orv.test:b4resip\n")) << kam.error();
    ASSERT_NO_FATAL_FAILURE(start_baresip());
    ASSERT_TRUE(registered("2000", kam)) << baresip_.out() << kam.log();

    gw_log_ = dir_.file("mgd.jsonl");
    Process::options m;
    m.argv = {bin_path("orv-mgd"), "--log", gw_log_, dir_.file("mg0")};
    ASSERT_TRUE(mgd_.start(m)) << mgd_.error();
    Process::options ph;
    ph.argv = {bin_path("orv-phone"), "--bind", dir_.file("ui0"), "--to", dir_.file("cli0"), "--seconds", "200"};
    ph.stdin_pipe = true;
    ASSERT_TRUE(phone_.start(ph)) << phone_.error();
    std::this_thread::sleep_for(300ms);  // orv-mgd and orv-phone bind in well under that

    const std::string kam_addr = "127.0.0.1:" + std::to_string(kam_port_);
    Daemon::options opt;
    opt.args = {"-s", kam_addr, "--proxy", kam_addr, "-u", "1001", "-n", "Alice", "-l", "1001", "-p", "s3cret",
                "-e", "600", "--domain", "orv.test", "--lport", std::to_string(sip_port_), "--obddtmf",
                c.dtmf_method, "--ui", dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(phone_.wait_for_output("RSIP", 20s)) << phone_.err() << daemon_.log();
    std::filesystem::create_symlink(daemon_.ns_path("/tmp/.ippui_cli0"), dir_.file("cli0"));
    ASSERT_TRUE(phone_.wait_for_output("SVRD", 20s)) << phone_.out() << daemon_.log() << kam.log();
    ASSERT_TRUE(registered("1001", kam)) << kam.bindings();
    ASSERT_TRUE(daemon_.wait_for_log("mg " + dir_.file("mg0") + " connected", 10s)) << mgd_.err() << daemon_.log();

    // Dial: through the proxy's challenge to baresip, which answers at once.
    ASSERT_TRUE(phone_.write_stdin("hd\n"));
    ASSERT_TRUE(phone_.wait_for_output("dl", 10s)) << phone_.out() << daemon_.log();
    const size_t dialled_at = text_lines(phone_.out()).size();
    ASSERT_TRUE(phone_.write_stdin("2000\n"));
    ASSERT_TRUE(phone_.wait_for_output("CONNECTED", 30s))
        << phone_.out() << daemon_.log() << kam.log() << baresip_.out();
    EXPECT_TRUE(baresip_.wait_for_output("Call established", 10s)) << baresip_.out();
    // Counts on the proxy's log are lower bounds where a retransmission may pass
    // through the script again on a loaded machine.
    EXPECT_GE(count_of(kam.log(), "INVITE-CHALLENGED fu=1001"), 1) << kam.log();
    // Routed to the contact baresip registered (its user part carries a suffix of its own).
    EXPECT_GE(count_of(kam.log(), "ROUTED INVITE to=sip:2000"), 1) << kam.log();
    const std::string contact = "@127.0.0.1:" + std::to_string(bs_port_) + "\n";
    EXPECT_EQ(count_of(kam.log(), "ROUTED INVITE"), count_of(kam.log(), contact)) << kam.log();

    // The gateway opened one channel and enabled it.
    const std::string gw = read_file(gw_log_);
    auto opens = gw_requests(gw, 3);
    ASSERT_EQ(opens.size(), 1u) << gw;
    bool enabled = false;
    for (const auto &e : gw_requests(gw, 7)) enabled = enabled || json_number(e, "enable") > 0;
    EXPECT_TRUE(enabled) << gw;

    // RTP both ways: the gateway sends and receives, counted on its side.
    std::string counters;
    for (int i = 0; i < 100; ++i) {
        counters = gw_counters();
        if (json_number(counters, "rtp_rx") >= 100 && json_number(counters, "rtp_tx") >= 100) break;
    }
    ASSERT_GE(json_number(counters, "rtp_rx"), 100) << "no RTP from baresip reached orv-mgd: " << counters;
    ASSERT_GE(json_number(counters, "rtp_tx"), 100) << counters;

    // baresip's own counters of the call's audio stream: packets it sent and
    // packets it took from the gateway's RTP port.
    const std::string stat = baresip_command(bs_ctrl_, "audio_debug");
    auto after = [&stat](const std::string &key) {
        auto at = stat.find(key);
        return at == std::string::npos ? -1LL : std::strtoll(stat.c_str() + at + key.size(), nullptr, 10);
    };
    EXPECT_GE(after("TX: packets="), 100) << stat;
    EXPECT_GE(after(" rcvd="), 100) << stat;

    // The gateway was told to send to the RTP port baresip listens on, in G.711.
    const auto local = stat.find(" local: ");
    const auto colon = local == std::string::npos ? local : stat.find(':', local + 8);
    ASSERT_NE(colon, std::string::npos) << stat;
    const std::string bs_rtp =
        "\"remote_rtp\":\"127.0.0.1:" + std::to_string(std::atoi(stat.c_str() + colon + 1)) + "\"";
    bool remote_set = false;
    for (const auto &s : gw_requests(gw, 5))
        remote_set = remote_set || (s.find(bs_rtp) != std::string::npos &&
                                    (s.find("\"name\":\"ulaw\"") != std::string::npos ||
                                     s.find("\"name\":\"alaw\"") != std::string::npos));
    EXPECT_TRUE(remote_set) << "no channel set to " << bs_rtp << " with a G.711 format\n" << gw;

    // A digit.
    ASSERT_TRUE(phone_.write_stdin(std::string(1, c.digit) + "\n"));
    EXPECT_TRUE(baresip_.wait_for_output(c.baresip_sees, 10s)) << baresip_.out() << daemon_.log();
    if (std::string(c.dtmf_method) == "1") {
        char data[32];
        snprintf(data, sizeof data, "\"data\":\"65%02x\"", static_cast<unsigned>(c.digit));
        auto events = gw_requests(read_file(gw_log_), 13);
        ASSERT_EQ(events.size(), 1u) << read_file(gw_log_);
        EXPECT_NE(events[0].find(data), std::string::npos) << events[0];
        EXPECT_EQ(json_number(gw_counters(), "telev_tx"), 6);
        EXPECT_EQ(count_of(kam.log(), "IN-DIALOG INFO"), 0) << kam.log();
    } else {
        EXPECT_TRUE(gw_requests(read_file(gw_log_), 13).empty()) << read_file(gw_log_);
        EXPECT_GE(count_of(kam.log(), "IN-DIALOG INFO fu=1001 ct=application/dtmf-relay"), 1) << kam.log();
        EXPECT_EQ(count_of(kam.log(), "IN-DIALOG INFO fu=1001 ct=application/dtmf-relay"),
                  count_of(kam.log(), "IN-DIALOG INFO"))
            << kam.log();
    }

    // The end of the call, from either side.
    std::vector<std::string> ending;
    if (c.far_end_hangs_up) {
        std::string answer = baresip_command(bs_ctrl_, "hangup");
        ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer << baresip_.out();
        ending = {"bz", "display CALL END"};
        EXPECT_TRUE(phone_.wait_for_output("display CALL END", 15s))
            << "the far end's BYE did not end the call\n" << phone_.out() << daemon_.log() << kam.log();
    } else {
        ASSERT_TRUE(phone_.write_stdin("hu\n"));
        ending = {"idle"};
        EXPECT_TRUE(baresip_.wait_for_output("session closed", 15s)) << baresip_.out() << daemon_.log();
    }
    ASSERT_TRUE(phone_.wait_for_output("CDR O 2000 ", 15s)) << phone_.out() << daemon_.log();
    // The in-dialog requests follow the proxy's Record-Route, the BYE from the
    // side that hung up only.
    const std::string bye_from = "IN-DIALOG BYE fu=" + std::string(c.far_end_hangs_up ? "2000" : "1001");
    EXPECT_GE(count_of(kam.log(), bye_from), 1) << kam.log();
    EXPECT_EQ(count_of(kam.log(), bye_from), count_of(kam.log(), "IN-DIALOG BYE")) << kam.log();
    EXPECT_GE(count_of(kam.log(), "IN-DIALOG ACK fu=1001"), 1) << "the 200 was not acknowledged\n" << kam.log();

    // The phone's texts after dialling, in this order.
    auto texts = text_lines(phone_.out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(dialled_at));
    std::vector<std::string> want = {"ss", "display CONNECTING 2000", "ss", "callstate 2000,,0", "CONNECTED"};
    want.insert(want.end(), ending.begin(), ending.end());
    size_t matched = 0;
    EXPECT_TRUE(in_order(texts, want, &matched)) << "missing \"" << (matched < want.size() ? want[matched] : "")
                                                 << "\" in\n" << phone_.out();
    // The call record: outgoing, to 2000, started at a real time, lasting the
    // seconds the RTP took (at least 100 packets of 20 ms each way).
    long long start = -1, duration = -1;
    const std::string cdr = cdr_figures(phone_.out(), &start, &duration);
    ASSERT_FALSE(cdr.empty()) << phone_.out();
    EXPECT_GT(start, 1700000000LL) << cdr;
    EXPECT_GE(duration, 2) << cdr;

    // Nothing is left at the gateway: the call's session connection closed, its
    // channel counted the RTP of the whole call.
    const std::string session = "\"conn\":" + std::to_string(json_number(opens[0], "conn")) + ",";
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        closed = count_of(read_file(gw_log_), session + "\"closed\"") == 1;
        if (!closed) std::this_thread::sleep_for(50ms);
    }
    const std::string end_log = read_file(gw_log_);
    EXPECT_TRUE(closed) << end_log;
    std::string last;
    for (const auto &l : text_lines(end_log))
        if (l.rfind("{" + session + "\"channel_id\":1,\"dropped\":true", 0) == 0) last = l;
    EXPECT_GE(json_number(last, "rtp_rx"), 100) << end_log;
    EXPECT_GE(json_number(last, "rtp_tx"), 100) << end_log;
    EXPECT_TRUE(daemon_.alive());
    baresip_.stop(4000ms);  // it de-registers before it goes
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallE2e,
    ::testing::Values(
        // RFC 2833 through the gateway, then our hang-up.
        e2e_case{"Rfc2833DtmfThenOurHangUp", "1", '5', "received event: '5' (end=0)", false},
        // SIP INFO (dtmf-relay), then baresip hangs up.
        e2e_case{"InfoDtmfThenFarEndHangUp", "2", '7', "call: received DTMF: '7'", true}),
    [](const ::testing::TestParamInfo<e2e_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
