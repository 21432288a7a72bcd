// Real peers around the whole device for end-to-end calls: kamailio on loopback
// as registrar and record-routing proxy (digest for REGISTER and INVITE, every
// request and reply it passes written to its log), baresip user agents
// registered behind it (audio from a WAV file, no sound card, each in its own
// config directory, driven through ctrl_tcp), and the device (DeviceRig: the
// daemon registered at kamailio as 1001, orv-phone as its UI, orv-mgd as its
// media gateway).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_rig.h"
#include "harness.h"
#include "kamailio_peer.h"

namespace orvtest {

// The proxy's log: "SEEN" for every request, "IN-DIALOG" for those it routes by
// Record-Route, "ROUTED" for those it sends to a registered contact and "REPLY"
// for every response it passes on (status, method, From user, Contact, To tag).
inline const char k_e2e_kamailio_cfg[] = R"(#!KAMAILIO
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
            if (is_method("REFER")) xlog("L_INFO", "REFER-TO $hdr(Refer-To)\n");
            if (is_method("NOTIFY")) xlog("L_INFO", "NOTIFY-BODY $rb\n");
            if (is_method("INVITE")) {
                if (search_body("a=sendonly")) xlog("L_INFO", "REINVITE sendonly fu=$fU\n");
                else if (search_body("a=inactive")) xlog("L_INFO", "REINVITE inactive fu=$fU\n");
                else if (search_body("a=sendrecv")) xlog("L_INFO", "REINVITE sendrecv fu=$fU\n");
                else xlog("L_INFO", "REINVITE other fu=$fU\n");
            }
            t_relay();
            exit;
        }
        if (is_method("ACK") && t_check_trans()) t_relay();
        else if (!is_method("ACK")) sl_send_reply("404", "Not here");
        exit;
    }
    if (is_method("CANCEL")) {
        xlog("L_INFO", "CANCEL fu=$fU\n");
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
        xlog("L_INFO", "DIALOG ci=$ci ft=$ft fu=$fU tu=$tU\n");
        if (is_present_hf("Replaces")) xlog("L_INFO", "REPLACES $hdr(Replaces)\n");
    }
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    xlog("L_INFO", "ROUTED $rm to=$ru\n");
    t_relay();
}
onreply_route {
    xlog("L_INFO", "REPLY $rs $rm fu=$fU ct=$ct tt=$tt\n");
}
)";

inline const char *const k_baresip_modules[] = {"g711.so",    "aufile.so", "aubridge.so",
                                                "account.so", "menu.so",   "ctrl_tcp.so"};
inline const char k_baresip_dir[] = "/usr/lib/baresip/modules";

// Why baresip cannot play a far end here, "" when it can.
inline std::string baresip_problem() {
    if (access("/usr/bin/baresip", X_OK) != 0) return "needs baresip (package baresip-core)";
    for (const char *m : k_baresip_modules)
        if (access((std::string(k_baresip_dir) + "/" + m).c_str(), R_OK) != 0)
            return std::string("baresip has no module ") + m;
    return {};
}

// 8 kHz mono 16-bit WAV: a 425 Hz tone, long enough to outlast the call (baresip
// hangs up when its source file ends).
inline std::string tone_wav(int seconds) {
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

// The gateway log's lines for requests of `code`.
inline std::vector<std::string> gw_requests(const std::string &log, int code) {
    std::vector<std::string> out;
    const std::string needle = "\"code\":" + std::to_string(code) + ",";
    for (const auto &l : lines_of(log))
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// A number field of a JSON log line, -1 when it is not there.
inline long json_number(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    auto at = line.find(key);
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// The "enable" values of the gateway's channel-mode requests, in order.
inline std::vector<long> gw_enables(const std::string &log) {
    std::vector<long> v;
    for (const auto &l : gw_requests(log, 7)) v.push_back(json_number(l, "enable"));
    return v;
}

// One baresip user agent registered at kamailio as `user`.
class BaresipPeer {
public:
    BaresipPeer(const std::string &user, const std::string &name) : user_(user), name_(name) {}

    // `answermode`: "auto" answers every call at once, "manual" lets it ring.
    bool start(int kam_port, const std::string &password, const std::string &answermode) {
        sip_port_ = free_port();
        ctrl_port_ = free_port("127.0.0.1", true);
        if (sip_port_ <= 0 || ctrl_port_ <= 0) return false;
        const std::string dir = proc_.dir().path();
        if (!write_file(proc_.dir().file("tone.wav"), tone_wav(90))) return false;
        std::string cfg = "poll_method epoll\n"
                          "sip_listen 127.0.0.1:" + std::to_string(sip_port_) + "\n"
                          "audio_player aubridge,nil\n"
                          "audio_alert aubridge,nil\n"
                          "audio_source aufile," + proc_.dir().file("tone.wav") + "\n"
                          "ausrc_srate 8000\nauplay_srate 8000\nausrc_channels 1\nauplay_channels 1\n"
                          "rtcp_mux no\n"
                          "net_interface 127.0.0.1\n"
                          // Nothing answers there: every lookup stays on loopback and fails.
                          "dns_server 127.0.0.1:" + std::to_string(free_port()) + "\n"
                          "module_path " + k_baresip_dir + "\n"
                          "module g711.so\nmodule aufile.so\nmodule aubridge.so\n"
                          "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                          "ctrl_tcp_listen 127.0.0.1:" + std::to_string(ctrl_port_) + "\n";
        if (!write_file(proc_.dir().file("config"), cfg)) return false;
        if (!write_file(proc_.dir().file("accounts"),
                        "\"" + name_ + "\" <sip:" + user_ + "@127.0.0.1:" + std::to_string(kam_port) + ">;auth_pass=" + password +
                            ";regint=600;answermode=" + answermode + ";audio_codecs=PCMU,PCMA\n"))
            return false;
        Process::options o;
        o.argv = {"/usr/bin/baresip", "-f", dir};
        o.cwd = dir;
        return proc_.start(o);
    }

    // One JSON command to ctrl_tcp as a netstring; its answer (bounded).
    std::string command(const std::string &command, const std::string &params = "") {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(ctrl_port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string json = "{\"command\":\"" + command + "\"";
            if (!params.empty()) json += ",\"params\":\"" + params + "\"";
            json += ",\"token\":\"orv\"}";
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
    // True when the command was taken.
    bool ok(const std::string &cmd, const std::string &params = "") {
        return command(cmd, params).find("\"ok\":true") != std::string::npos;
    }

    // baresip's counters of the current call's audio stream; -1 when absent.
    // TX "packets=", RX " rcvd=".
    long long audio_stat(const std::string &key) {
        const std::string stat = command("audio_debug");
        auto at = stat.find(key);
        return at == std::string::npos ? -1LL : std::strtoll(stat.c_str() + at + key.size(), nullptr, 10);
    }

    Process &proc() { return proc_; }
    std::string out() const { return proc_.out() + proc_.err(); }
    bool wait_for(const std::string &text, std::chrono::milliseconds bound = 10s) {
        return proc_.wait_for_output(text, bound);
    }
    // How many times `text` shows in its output so far.
    int count(const std::string &text) const { return count_of(out(), text); }
    // Waits until `text` shows at least `n` times.
    bool wait_count(const std::string &text, int n, std::chrono::milliseconds bound = 10s) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (count(text) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    const std::string &user() const { return user_; }
    const std::string &name() const { return name_; }
    int sip_port() const { return sip_port_; }

private:
    std::string user_, name_;
    int sip_port_ = 0, ctrl_port_ = 0;
    Process proc_{"orv-baresip"};
};

// kamailio, the baresips and the device, started in that order.
class E2eCall {
public:
    // Empty when kamailio and baresip can run here, else why not (for GTEST_SKIP).
    static std::string problem() {
        std::string why = daemon_env_problem();
        if (!why.empty()) return why;
        if (kamailio_modules("rr.so").empty())
            return "needs kamailio (package kamailio) with its rr and registrar modules";
        return baresip_problem();
    }

    struct options {
        // The baresips: users 2000 "Bob", 2001 "Carol", ... each with its answer mode.
        std::vector<std::string> answermodes = {"auto"};
        std::vector<std::string> args;  // more daemon options
        std::string syscfg;             // the daemon's store text
    };

    // Empty on success, else what failed (with the logs).
    std::string start(const options &opt) {
        kam_port = free_port();
        if (kam_port <= 0) return "no port";
        kam = std::make_unique<KamailioPeer>(kamailio_modules("rr.so"), kam_port);
        std::string users = "1:1001:orv.test:secret\n";
        for (size_t i = 0; i < opt.answermodes.size(); ++i)
            users += std::to_string(i + 2) + ":" + std::to_string(2000 + i) + ":orv.test:b4resip" +
                     std::to_string(i) + "\n";
        if (!kam->start(k_e2e_kamailio_cfg, users)) return "kamailio: " + kam->error();
        for (size_t i = 0; i < opt.answermodes.size(); ++i) {
            static const char *const names[] = {"Bob", "Carol", "Dave"};
            bs.push_back(std::make_unique<BaresipPeer>(std::to_string(2000 + i), names[i % 3]));
            if (!bs.back()->start(kam_port, "b4resip" + std::to_string(i), opt.answermodes[i]))
                return "baresip " + bs.back()->user() + ": " + bs.back()->proc().error();
        }
        for (auto &b : bs)
            if (!registered(b->user())) return "baresip " + b->user() + " not registered\n" + b->out() + kam->log();

        DeviceRig::options d;
        d.registrar = false;
        d.proxy = kam_addr();
        d.args = {"-s", kam_addr(), "-e", "600"};
        d.args.insert(d.args.end(), opt.args.begin(), opt.args.end());
        d.syscfg = opt.syscfg;
        std::string failed = rig.start(d);
        if (!failed.empty()) return failed;
        if (!registered("1001")) return "the device did not register\n" + kam->bindings() + rig.diag() + kam->log();
        return {};
    }

    std::string kam_addr() const { return "127.0.0.1:" + std::to_string(kam_port); }
    // The device's number as baresip dials it.
    std::string device_uri() const { return "sip:1001@" + kam_addr(); }
    BaresipPeer &baresip(size_t i = 0) { return *bs[i]; }

    // Bounded wait until `who` is registered at kamailio.
    bool registered(const std::string &who) {
        for (int i = 0; i < 100; ++i) {
            if (kam->bindings().find("AoR: " + who) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Waits until the proxy logged `text` at least `n` times.
    bool kam_count(const std::string &text, int n, std::chrono::milliseconds bound = 10s) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (count_of(kam->log(), text) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The gateway's latest counters of a call's channel (SIGUSR2 logs them):
    // of the session connection `conn`, or of any when -1.
    std::string gw_counters(long conn = -1) {
        if (rig.mgd.pid() <= 0 || kill(rig.mgd.pid(), SIGUSR2) != 0) return {};
        std::this_thread::sleep_for(100ms);
        std::string last;
        for (const auto &l : lines_of(rig.mgd_log()))
            if (l.find("\"rtp_rx\":") != std::string::npos && l.find("\"code\"") == std::string::npos &&
                (conn < 0 || json_number(l, "conn") == conn))
                last = l;
        return last;
    }
    // Bounded wait until the gateway's counters grew by `n` packets each way
    // from `rx0`/`tx0` (on session connection `conn`, any when -1); false when
    // they did not.
    bool rtp_flows(long rx0, long tx0, long n, std::string *counters, long conn = -1) {
        for (int i = 0; i < 60; ++i) {
            *counters = gw_counters(conn);
            if (json_number(*counters, "rtp_rx") >= rx0 + n && json_number(*counters, "rtp_tx") >= tx0 + n)
                return true;
        }
        return false;
    }

    std::string diag() const {
        std::string s = rig.diag() + "--- kamailio:\n" + kam->log();
        for (const auto &b : bs) s += "--- baresip " + b->user() + ":\n" + b->out();
        return s;
    }

    // Ends the baresips first: they de-register before they go.
    ~E2eCall() {
        for (auto &b : bs)
            if (b->proc().pid() > 0 && b->proc().running()) kill(b->proc().pid(), SIGTERM);
        for (auto &b : bs) b->proc().stop(4000ms);
    }

    int kam_port = 0;
    std::unique_ptr<KamailioPeer> kam;
    std::vector<std::unique_ptr<BaresipPeer>> bs;
    DeviceRig rig;
};

}  // namespace orvtest
