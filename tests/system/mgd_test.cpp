// The media-gateway client against the real orv-mgd process, over a Unix path
// in a temporary directory and over TCP on loopback: the requests of a call's
// life, the gateway's own log of what it was asked, RTP on the opened ports,
// and a gateway that dies, stops answering, or is fed garbage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/mgcli.h"
#include "media/mgproto.h"

namespace {

// Runs the client's functions against a forked gateway process and checks both ends: what each
// call returns, and the JSON lines the gateway writes to its log. A fixture starts the process and
// waits for its ready line before a client connects. A call is then followed from session to
// channel to media and back down, or broken on purpose by signals and malformed frames. The
// gateway writes its log in its own time, so a test waits for a known line before it counts others
// that have no reply to vouch for them.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Ten milliseconds between polls. A signal may cut the sleep short, which does no harm because the
// waiting loops go by the clock and not by the number of naps.
void nap() {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

// One orv-mgd process in its own temporary directory.
struct mgd_process {
    // -1 means there is no child to signal or reap. It goes back to -1 after each successful reap,
    // since the kernel may give the number to another process.
    pid_t pid = -1;
    std::string dir, log, unix_addr, tcp_addr;

    // Readiness is read from the log alone, so a program that cannot be executed shows up as the
    // ten-second wait running out. On failure pid and dir stay as far as they were set, and the
    // destructor clears them up.
    bool start(const std::vector<std::string> &extra = {}) {
        char tmpl[] = "/tmp/orv-mgd-test.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        log = dir + "/mgd.jsonl";
        unix_addr = "unix:" + dir + "/mg0";
        std::vector<std::string> args = {ORV_BIN_DIR "/orv-mgd", "--log", log};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(unix_addr);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the real
        // number is read back from the log below.
        args.push_back("tcp:127.0.0.1:0");
        pid = fork();
        if (pid == 0) {
            // execv wants a null-terminated array of writable strings. The pointers lead into
            // args, which the child has as its own copy after the fork.
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit and not exit: the child must not run the parent's exit handlers or flush its
            // copy of the parent's buffered output.
            _exit(127);
        }
        if (pid < 0) return false;
        if (!wait_for("\"ready\":true", 10000)) return false;
        std::string text = read_log();
        size_t at = text.find("\"listen\":\"tcp:");
        if (at == std::string::npos) return false;
        size_t end = text.find('"', at + 10);
        tcp_addr = text.substr(at + 10, end - at - 10);
        return true;
    }

    // Reads the whole file afresh on each call. A log that does not exist yet reads as empty, so
    // waiting may begin before the gateway has created it.
    std::string read_log() const {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::vector<std::string> lines_with(const std::string &needle) const {
        std::vector<std::string> out;
        std::istringstream in(read_log());
        for (std::string l; std::getline(in, l);)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

    // Bounded wait for a log line containing `needle`.
    bool wait_for(const std::string &needle, int ms) const {
        // The deadline is tested before the log is read, so a wait of 0 ms fails without looking.
        for (long long end = now_ms() + ms; now_ms() < end; nap())
            if (read_log().find(needle) != std::string::npos) return true;
        return false;
    }

    void signal(int sig) const {
        // The guard matters: kill with pid -1 would signal every process this user may signal.
        if (pid > 0) kill(pid, sig);
    }

    // Ends the process (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
    void stop() {
        if (pid <= 0) return;
        // A process halted by SIGSTOP keeps SIGTERM pending until it is continued; without this a
        // stopped gateway would use up the whole five seconds.
        kill(pid, SIGCONT);
        kill(pid, SIGTERM);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has
        // ended, which also reaps it.
        for (long long end = now_ms() + 5000; now_ms() < end; nap())
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return;
            }
        kill(pid, SIGKILL);
        // This wait may block, because SIGKILL can be neither caught nor ignored.
        waitpid(pid, &status, 0);
        pid = -1;
    }

    // Gives the gateway no chance to shut down in order, so its socket file stays behind. The
    // child is reaped before the return, hence its connections are closed by the time the caller
    // goes on, and a later stop() finds nothing to do.
    void kill_hard() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

    // rmdir removes only an empty directory, so the process ends first and its log and socket file
    // go next.
    ~mgd_process() {
        stop();
        if (!dir.empty()) {
            unlink(log.c_str());
            unlink((dir + "/mg0").c_str());
            rmdir(dir.c_str());
        }
    }
};

sockaddr_in sin_of(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Only the remote RTCP address is given. The local addresses stay unset, which asks the gateway to
// choose them.
channel_info open_settings(int id = 1) {
    channel_info i;
    i.id = id;
    i.type = 1;
    i.mode = 3;
    i.remote_rtcp = sin_of("127.0.0.1", 5060);
    return i;
}

// One byte a sample at 8000 samples a second makes 8 bytes for each 1 ms frame; a 20 ms packet
// then carries 160 bytes.
media_fmt ulaw() {
    media_fmt f;
    f.name = "ulaw";
    f.pt = 0;
    f.clock_rate = 8000;
    f.bytes_per_frame = 8;
    f.frame_ms = 1;
    return f;
}

// The far end of a call. Binding to port 0 takes any free port, and getsockname then tells which,
// so addr can be handed to the gateway as the remote RTP address.
struct udp_peer {
    int fd = -1;
    sockaddr_in addr{};
    udp_peer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = sin_of("127.0.0.1", 0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~udp_peer() {
        if (fd >= 0) close(fd);
    }
    // One datagram within `ms`, or an empty result.
    std::vector<uint8_t> receive(int ms) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        std::vector<uint8_t> b(2048);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        // Cuts the buffer to what arrived; an error gives the same empty result as a time-out.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

// Releases the client on every way out of a test, including the early return of a failed ASSERT.
struct handle_owner {
    mgcli *h = nullptr;
    ~handle_owner() {
        if (h) mgcli_release(h);
    }
};

// The gateway listens on both transports each time; the parameter only picks which address the
// client uses.
class MgdOverTransport : public ::testing::TestWithParam<const char *> {
protected:
    mgd_process mgd;
    std::string addr;
    void SetUp() override {
        ASSERT_TRUE(mgd.start());
        addr = std::string(GetParam()) == "unix" ? mgd.unix_addr : mgd.tcp_addr;
    }
};

TEST_P(MgdOverTransport, ACallsRequestsFromOpenToClose) {
    handle_owner o;
    o.h = create_mgcli(addr.c_str());
    ASSERT_NE(o.h, nullptr);
    mgcli *h = o.h;
    ASSERT_EQ(h->ops->getinfo, &mgcli_getinfo);

    const media_gateway_info *info = h->ops->getinfo(h);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "orv-mgd");
    ASSERT_EQ(info->devices.size(), 1u);
    EXPECT_EQ(info->devices[0].type, "audio");
    std::vector<std::string> names;
    // The name is optional; a format without one appears as "?" and fails the comparison visibly.
    for (const media_fmt &f : info->devices[0].fmts) names.push_back(f.name.value_or("?"));
    EXPECT_EQ(names, (std::vector<std::string>{"ulaw", "alaw", "g729", "g729a", "g7231", "gsm"}));

    int sid = h->ops->create_session(h, 0);
    ASSERT_EQ(sid, 0);
    channel_info open = open_settings();
    // Success is the channel's id, here 1, whereas the set, enable and close calls return 0.
    ASSERT_EQ(1, h->ops->open_channel(h, sid, &open, 0));
    const channel_info *ch = h->ops->get_channel_info(h, sid, 1);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ch->local_rtp && ch->local_rtcp);
    EXPECT_EQ(ch->local_rtp->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    int rtp_port = ntohs(ch->local_rtp->sin_port);
    EXPECT_NE(rtp_port, 0);
    // RTCP sits on the port after RTP, the usual pairing.
    EXPECT_EQ(ntohs(ch->local_rtcp->sin_port), rtp_port + 1);
    // A copy, because ch points into the client's own record, which later calls change.
    sockaddr_in gw_rtp = *ch->local_rtp;

    udp_peer far;
    // The local addresses are left out of this request, so the checks after it show that a set
    // keeps what it does not mention.
    channel_info audio = open_settings();
    audio.remote_rtp = far.addr;
    audio.remote_rtcp = sin_of("127.0.0.1", ntohs(far.addr.sin_port) + 1);
    audio.fmt = ulaw();
    ASSERT_EQ(0, h->ops->set_channel_info(h, sid, 1, &audio));
    ch = h->ops->get_channel_info(h, sid, 1);
    ASSERT_TRUE(ch->remote_rtp && ch->fmt && ch->local_rtp);
    EXPECT_EQ(ch->remote_rtp->sin_port, far.addr.sin_port);
    EXPECT_EQ(ntohs(ch->local_rtp->sin_port), rtp_port) << "the gateway's own address survives a set";

    // Telephone events are configured beside the codec and leave it alone.
    channel_info dtmf;
    dtmf.id = 1;
    dtmf.type = 1;
    dtmf.fmt = media_fmt{};
    dtmf.fmt->name = "rfc2833";
    dtmf.fmt->pt = 101;
    ASSERT_EQ(0, h->ops->set_channel_info(h, sid, 1, &dtmf));
    ch = h->ops->get_channel_info(h, sid, 1);
    ASSERT_TRUE(ch->fmt && ch->local_rtp);
    EXPECT_EQ(ch->fmt->name, "ulaw");

    ASSERT_EQ(0, h->ops->set_channel_enable(h, sid, 1, 1));
    std::vector<uint8_t> pkt = far.receive(3000);
    // A 12-byte RTP header and 160 bytes of u-law, which is 20 ms.
    ASSERT_EQ(pkt.size(), 12u + 160u);
    // RTP version 2 with no padding, no extension and no contributing sources.
    EXPECT_EQ(pkt[0], 0x80);
    EXPECT_EQ(pkt[1], 0) << "PCMU";
    // Sends the gateway its own packet back three times; the close record below must count exactly
    // these three.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(static_cast<ssize_t>(pkt.size()), sendto(far.fd, pkt.data(), pkt.size(), 0,
                                                           reinterpret_cast<sockaddr *>(&gw_rtp), sizeof(gw_rtp)));

    // The payload type comes first, then the digit as a character. The log shows the bytes in hex:
    // 101 is 65 and '5' is 35, hence "6535" below.
    const uint8_t digit[] = {101, '5'};
    mgcli_event ev;
    ev.type = 6;
    ev.session_id = sid;
    ev.channel_id = 1;
    ev.len = 2;
    ev.data = digit;
    EXPECT_EQ(0, h->ops->send_event(h, &ev));
    // The digit goes out as telephone events in place of voice: three with
    // growing durations, three with the end bit, one timestamp, the marker first.
    std::vector<std::vector<uint8_t>> telev;
    // Voice packets sent before the digit may still be queued, so others are skipped, up to 40
    // packets in all. The mask drops the marker bit: the first event's byte is 0xe5, and 0xe5 &
    // 0x7f is 101.
    for (int n = 0; n < 40 && telev.size() < 6; ++n) {
        std::vector<uint8_t> p = far.receive(3000);
        ASSERT_FALSE(p.empty()) << "the gateway stopped sending";
        if ((p[1] & 0x7f) == 101) telev.push_back(p);
    }
    ASSERT_EQ(telev.size(), 6u);
    // Durations count from the start of the event in 1/8000 s, so 160 is 20 ms. The last three
    // packets repeat the final value, so that losing one does not lose the end of the digit.
    const unsigned durations[] = {160, 320, 480, 480, 480, 480};
    for (size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const std::vector<uint8_t> &p = telev[k];
        // The event payload is four bytes: the code, the end bit with the volume, and a 16-bit
        // duration.
        ASSERT_EQ(p.size(), 12u + 4u);
        EXPECT_EQ((p[1] & 0x80) != 0, k == 0) << "marker";
        // Bytes 4 to 7 are the timestamp, which marks the start of the event and so does not
        // advance with its packets.
        EXPECT_TRUE(std::equal(p.begin() + 4, p.begin() + 8, telev[0].begin() + 4)) << "timestamp";
        EXPECT_EQ(p[12], 5) << "event code of '5'";
        EXPECT_EQ((p[13] & 0x80) != 0, k >= 3) << "end bit";
        // The duration is in network order: 480 arrives as 1 and 224, and 1 << 8 | 224 is 480.
        EXPECT_EQ(static_cast<unsigned>(p[14] << 8 | p[15]), durations[k]);
    }
    EXPECT_EQ(0, h->ops->set_session_attr(h, sid, "crypt", "VOS2000"));
    EXPECT_EQ(0, h->ops->set_channel_enable(h, sid, 1, 2));
    EXPECT_EQ(0, h->ops->set_channel_enable(h, sid, 1, 0));
    EXPECT_EQ(0, h->ops->close_channel(h, sid, 1));
    // Closing the last channel leaves the session in place with an empty table; only close_session
    // removes it.
    EXPECT_EQ(h->ops->get_session_info(h, sid)->channel_count, 0);
    EXPECT_EQ(0, h->ops->close_session(h, sid));
    EXPECT_EQ(nullptr, h->ops->get_session_info(h, sid));
    ASSERT_TRUE(mgd.wait_for("\"closed\"", 3000));

    // What the gateway was asked, in its own words.
    EXPECT_EQ(mgd.lines_with("\"code\":1,").size(), 1u);
    auto opens = mgd.lines_with("\"code\":3,");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_NE(opens[0].find("\"remote_rtcp\":\"127.0.0.1:5060\""), std::string::npos) << opens[0];
    EXPECT_NE(opens[0].find("\"local_rtp\":null"), std::string::npos) << opens[0];
    auto sets = mgd.lines_with("\"code\":5,");
    // The log keeps the order of the requests, so the codec comes first and the telephone events
    // second.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NE(sets[0].find("\"name\":\"ulaw\""), std::string::npos) << sets[0];
    EXPECT_NE(sets[1].find("\"name\":\"rfc2833\",\"pt\":101"), std::string::npos) << sets[1];
    auto enables = mgd.lines_with("\"code\":7,");
    ASSERT_EQ(enables.size(), 3u);
    EXPECT_NE(enables[0].find("\"enable\":1"), std::string::npos);
    EXPECT_NE(enables[1].find("\"enable\":2"), std::string::npos);
    auto events = mgd.lines_with("\"code\":13,");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"type\":6,\"channel_id\":1,\"data\":\"6535\""), std::string::npos) << events[0];
    auto attrs = mgd.lines_with("\"code\":15,");
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_NE(attrs[0].find("\"name\":\"crypt\",\"value\":\"VOS2000\""), std::string::npos) << attrs[0];
    auto closes = mgd.lines_with("\"code\":9,");
    ASSERT_EQ(closes.size(), 1u);
    // How many packets went out depends on timing, so the test only rules out zero; the received
    // and event counts are fixed and compared exactly.
    EXPECT_EQ(closes[0].find("\"rtp_tx\":0,"), std::string::npos) << closes[0];
    EXPECT_NE(closes[0].find("\"rtp_rx\":3,"), std::string::npos) << closes[0];
    EXPECT_NE(closes[0].find("\"events\":1,\"telev_tx\":6"), std::string::npos) << closes[0];
    EXPECT_TRUE(mgd.lines_with("\"reply\":255").empty()) << "no request was refused";
}

INSTANTIATE_TEST_SUITE_P(Transports, MgdOverTransport, ::testing::Values("unix", "tcp"));

class Mgd : public ::testing::Test {
protected:
    mgd_process mgd;
    // Declared after mgd and therefore destroyed before it: the client is released while the
    // gateway still runs.
    handle_owner o;
    void SetUp() override {
        ASSERT_TRUE(mgd.start());
        o.h = create_mgcli(mgd.unix_addr.c_str());
        ASSERT_NE(o.h, nullptr);
    }
};

// The table closes up after a removal: ids 1, 2, 3 become 2, 3 and a null entry. Channels are
// looked up by id and not by position, so id 1 is then unknown although the first entry is in use.
TEST_F(Mgd, ClosingTheFirstOfThreeChannelsKeepsTheOthersInOrder) {
    mgcli *h = o.h;
    int sid = mgcli_create_session(h, 0);
    ASSERT_GE(sid, 0);
    for (int id = 1; id <= 3; ++id) {
        channel_info i = open_settings(id);
        ASSERT_EQ(id, mgcli_open_channel(h, sid, &i, 0));
    }
    ASSERT_EQ(0, mgcli_close_channel(h, sid, 1));
    const mgcli_channel_table *t = mgcli_get_session_info(h, sid);
    ASSERT_EQ(t->channel_count, 2);
    EXPECT_EQ(t->channels[0]->id, 2);
    EXPECT_EQ(t->channels[1]->id, 3);
    EXPECT_EQ(t->channels[2], nullptr);
    EXPECT_EQ(-1, mgcli_close_channel(h, sid, 1)) << "no longer in the table";
}

TEST_F(Mgd, RefusedRequestsAndUnknownSessionsFail) {
    mgcli *h = o.h;
    int sid = mgcli_create_session(h, 0);
    ASSERT_EQ(sid, 0);
    channel_info i = open_settings();
    ASSERT_EQ(1, mgcli_open_channel(h, sid, &i, 0));
    // Counts every request logged so far. The open above has had its reply, and the count must be
    // the same after all the calls that fail locally.
    size_t before = mgd.lines_with("\"code\":").size();
    const uint8_t d[] = {101, '1'};
    mgcli_event ev;
    ev.channel_id = 1;
    ev.len = 2;
    ev.data = d;
    // -1 lies below the slots, 5 is a slot with no session in it, and 16 and 1000 lie beyond the
    // sixteen slots.
    for (int bad : {-1, 5, 16, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, mgcli_set_channel_enable(h, bad, 1, 1));
        EXPECT_EQ(-1, mgcli_open_channel(h, bad, &i, 0));
        EXPECT_EQ(-1, mgcli_set_channel_info(h, bad, 1, &i));
        EXPECT_EQ(-1, mgcli_close_channel(h, bad, 1));
        EXPECT_EQ(-1, mgcli_set_session_attr(h, bad, "crypt", "N2C"));
        EXPECT_EQ(-1, mgcli_close_session(h, bad));
        EXPECT_EQ(nullptr, mgcli_get_session_info(h, bad));
        EXPECT_EQ(nullptr, mgcli_get_channel_info(h, bad, 1));
        ev.session_id = bad;
        EXPECT_EQ(-1, mgcli_send_event(h, &ev));
    }
    // Unlike the enable request, a set is checked against the client's own channel table first.
    EXPECT_EQ(-1, mgcli_set_channel_info(h, sid, 7, &i)) << "channel 7 is not open";
    EXPECT_EQ(mgd.lines_with("\"code\":").size(), before) << "nothing refused locally reaches the gateway";

    // The enable request is not checked locally; the gateway refuses it with a text.
    testing::internal::CaptureStderr();
    // The gateway's refusal text reaches stderr through the client, so the capture has to be
    // running before this call.
    EXPECT_EQ(-1, mgcli_set_channel_enable(h, sid, 9, 1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no such channel\n"), std::string::npos) << err;
    EXPECT_EQ(0, mgcli_set_channel_enable(h, sid, 1, 1)) << "a refusal leaves the connection usable";
    EXPECT_EQ(-1, mgcli_set_channel_enable(h, sid, 1, 3)) << "enable is 0, 1 or 2";
    EXPECT_EQ(mgcli_getopt(h, 0, nullptr, nullptr), -1);
    EXPECT_EQ(mgcli_setopt(h, 0, nullptr, 0), -1);
    EXPECT_EQ(mgcli_query(h), 0);
}

TEST_F(Mgd, SixteenSessionsAtMost) {
    mgcli *h = o.h;
    // A session's id is its slot number, so filling an empty table gives 0, 1, 2 and so on.
    for (int i = 0; i < MG_MAX_SESSIONS; ++i) ASSERT_EQ(i, mgcli_create_session(h, 0));
    EXPECT_EQ(-1, mgcli_create_session(h, 0));
    ASSERT_EQ(0, mgcli_close_session(h, 4));
    EXPECT_EQ(4, mgcli_create_session(h, 0)) << "the first free slot is reused";
}

TEST_F(Mgd, AGatewayKilledMidSessionFailsOperationsPromptly) {
    mgcli *h = o.h;
    int sid = mgcli_create_session(h, 0);
    channel_info i = open_settings();
    ASSERT_EQ(1, mgcli_open_channel(h, sid, &i, 0));
    std::string addr = mgd.unix_addr;
    mgd.kill_hard();
    EXPECT_EQ(-1, mgcli_set_channel_enable(h, sid, 1, 1));
    EXPECT_EQ(-1, mgcli_set_channel_info(h, sid, 1, &i));
    EXPECT_EQ(-1, mgcli_close_channel(h, sid, 1));
    EXPECT_NE(mgcli_get_channel_info(h, sid, 1), nullptr) << "a failed close keeps the record";
    EXPECT_EQ(-1, mgcli_create_session(h, 0));
    // Closing a session needs no answer from the gateway, so it succeeds with the gateway dead and
    // a channel still in the table.
    EXPECT_EQ(0, mgcli_close_session(h, sid));
    // The socket file is still there after the kill, but nobody listens on it, so the connection
    // is refused.
    EXPECT_EQ(nullptr, create_mgcli(addr.c_str()));
}

TEST_F(Mgd, ASilentGatewayFailsTheRequestWithinTheTimeOut) {
    mgcli *h = o.h;
    int sid = mgcli_create_session(h, 0);
    channel_info i = open_settings();
    ASSERT_EQ(1, mgcli_open_channel(h, sid, &i, 0));
    // Shortened so that the failing request costs 300 ms; it is set back before the session that
    // has to succeed.
    h->timeout_ms = 300;
    // A stopped process keeps its sockets open and the kernel still takes the bytes, so the
    // request meets silence and not a broken connection.
    mgd.signal(SIGSTOP);
    EXPECT_EQ(-1, mgcli_set_channel_enable(h, sid, 1, 1));
    mgd.signal(SIGCONT);
    // The reply that comes late must not be taken for the next request's.
    EXPECT_EQ(-1, mgcli_set_channel_enable(h, sid, 1, 0));
    // After a time-out the session's connection is given up for good, so recovery means closing
    // the session and creating another.
    EXPECT_EQ(0, mgcli_close_session(h, sid));
    h->timeout_ms = MGCLI_TIMEOUT_MS;
    int again = mgcli_create_session(h, 0);
    ASSERT_GE(again, 0);
    ASSERT_EQ(1, mgcli_open_channel(h, again, &i, 0));

    mgd.signal(SIGSTOP);
    // The kernel completes the connection from the listen queue although the gateway is stopped;
    // it is the first request that gets no reply.
    EXPECT_EQ(nullptr, create_mgcli(mgd.unix_addr.c_str())) << "connect request unanswered";
    mgd.signal(SIGCONT);
}

// Gives a bare descriptor without a client object, so the tests decide which bytes go over it; the
// caller closes it.
int raw_connect(const std::string &unix_addr) {
    return mgcli_connect(unix_addr.c_str(), 3000);
}

TEST_F(Mgd, GarbageGetsOneErrorReplyEachAndNothingBreaks) {
    int fd = raw_connect(mgd.unix_addr);
    ASSERT_GE(fd, 0);
    std::string big(1000, '\x5a');
    big[0] = 3;
    // The bodies carry explicit lengths because they contain zero bytes, at which a plain string
    // would end. In the attr row the literal is split so that "ab" is not read as more hex digits
    // of \x20; it announces a name of 32 bytes and supplies two.
    struct frame {
        const char *what;
        std::string body;
    } frames[] = {
        {"empty frame", std::string()},
        {"unknown code", std::string("\x0b", 1)},
        {"open cut short", std::string("\x03\x01\x00\x00", 4)},
        {"attr name beyond body", std::string("\x0f\x20" "ab", 4)},
        {"event length beyond body", std::string("\x0d\x06\x01\x00\x00\x00\xff\x00" "x", 9)},
        {"overlong open", big},
    };
    for (const frame &f : frames) {
        SCOPED_TRACE(f.what);
        // The frame itself is well formed and only its body is wrong, so the gateway can answer
        // and still find the start of the next frame.
        ASSERT_EQ(0, mgproto_write_frame(fd, reinterpret_cast<const uint8_t *>(f.body.data()), f.body.size(), 3000));
        uint8_t in[256];
        int n = mgproto_read_frame(fd, in, sizeof(in), 3000);
        ASSERT_GE(n, 2);
        EXPECT_EQ(in[0], MG_ERROR);
        EXPECT_EQ(in[n - 1], 0) << "the text is NUL-terminated";
    }
    const uint8_t connect_req[] = {MG_CONNECT};
    ASSERT_EQ(0, mgproto_write_frame(fd, connect_req, 1, 3000));
    uint8_t in[1024];
    int n = mgproto_read_frame(fd, in, sizeof(in), 3000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(in[0], MG_GATEWAY_INFO) << "still in step after the garbage";
    // A peer that goes away in the middle of a frame.
    const uint8_t partial[] = {10, 0, 3, 1, 0};
    // Sent raw, because mgproto_write_frame would announce the true length. Fewer bytes follow
    // than announced, so the close falls inside the frame.
    ASSERT_EQ(static_cast<ssize_t>(sizeof(partial)), send(fd, partial, sizeof(partial), MSG_NOSIGNAL));
    close(fd);
    EXPECT_TRUE(mgd.wait_for("\"closed\":\"eof mid-frame\"", 3000));
    // One refusal for each row of the table; the frame that was cut off gets no reply.
    EXPECT_EQ(mgd.lines_with("\"reply\":255").size(), 6u);
    int sid = mgcli_create_session(o.h, 0);
    channel_info i = open_settings();
    EXPECT_EQ(1, mgcli_open_channel(o.h, sid, &i, 0)) << "the gateway lives on";
}

TEST_F(Mgd, SigusrClosesOnlyTheLivenessConnection) {
    int live = raw_connect(mgd.unix_addr);
    ASSERT_GE(live, 0);
    mgcli *h = o.h;
    int sid = mgcli_create_session(h, 0);
    channel_info i = open_settings();
    // The open has to come before the signal: SIGUSR1 closes the connections that have asked
    // nothing, and this request takes the session's connection out of that group.
    ASSERT_EQ(1, mgcli_open_channel(h, sid, &i, 0));
    mgd.signal(SIGUSR1);
    pollfd p{live, POLLIN, 0};
    // End of file also makes a descriptor readable, so poll returns 1; the recv of 0 bytes then
    // tells it from data.
    ASSERT_EQ(1, poll(&p, 1, 3000));
    char c;
    EXPECT_EQ(0, recv(live, &c, 1, 0)) << "the liveness connection sees end of file";
    close(live);
    EXPECT_EQ(0, mgcli_set_channel_enable(h, sid, 1, 1)) << "the session connection stays";
}

}  // namespace
