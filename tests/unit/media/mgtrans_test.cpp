// The gateway link of a line and the codec map: the map's finds and their prefix
// and case rules, the codec preference of an alias, the address forms of the
// liveness and the control connection side by side, and the link itself against
// an in-process gateway on a Unix path, driven by the fake clock: retries once a
// second while the gateway is absent, comes up when it appears, notices its end,
// reconnects, and leaves no call naming a session of the client it released.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgcli.h"
#include "media/mgproto.h"
#include "media/mgtrans.h"
#include "support/line_helpers.h"

namespace {

using line_test::advance_ms;
using line_test::log_capture_guard;

// Owns a fresh directory for the sockets of one test and removes it with all its contents. If
// mkdtemp fails, path_ stays empty and nothing is removed.
class temp_dir {
public:
    temp_dir() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orv-mgtrans-test.XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~temp_dir() {
        // The error_code overload reports trouble without throwing, which a destructor must not
        // do.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Counts the entries of /proc/self/fd, including the descriptor that the listing itself has open.
// That one is there at each call, so only the difference between two counts means anything.
int open_fds() {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
}

// The search goes on one character after each hit, so overlapping finds count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// ---- the codec map ----------------------------------------------------------------

struct map_row {
    const char *sdp_name;  // null: no entry expected
    int pt;
    int bytes_per_frame;
    int frame_ms;
};
constexpr map_row PCMU{"PCMU/8000", 0, 8, 1};
constexpr map_row GSM{"GSM/8000", 3, 33, 20};
constexpr map_row G723{"G723/8000", 4, 24, 30};
constexpr map_row PCMA{"PCMA/8000", 8, 8, 1};
constexpr map_row G729{"G729/8000", 18, 10, 10};
constexpr map_row NONE{nullptr, 0, 0, 0};

// A row without a name stands for "no entry", and the message then prints what was found instead.
// The ASSERT keeps the checks after it from reading a null entry. Frames per packet is expected to
// be 0 in each entry found.
void expect_entry(const mg_item *m, const map_row &want) {
    if (!want.sdp_name) {
        EXPECT_EQ(m, nullptr) << (m ? m->sdp_name : "");
        return;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->sdp_name, want.sdp_name);
    EXPECT_EQ(m->pt, want.pt);
    EXPECT_EQ(m->bytes_per_frame, want.bytes_per_frame);
    EXPECT_EQ(m->frame_ms, want.frame_ms);
    EXPECT_EQ(m->frames_per_packet, 0);
}

// The whole name of the entry has to open the text, with case ignored. PCMU/8000/1 is therefore
// found, while PCMU is too short, PCMU/16000 differs after the slash, and a leading blank spoils
// the match.
TEST(MgMap, FindBySdpNameIsACaseBlindPrefix) {
    struct {
        const char *text;
        map_row want;
    } cases[] = {
        {"PCMU/8000", PCMU},       {"pcmu/8000", PCMU},     {"PCMU/8000/1", PCMU}, {"PcMa/8000", PCMA},
        {"GSM/8000/1", GSM},       {"g723/8000", G723},     {"G729/8000", G729},   {"g729/8000/1", G729},
        {"PCMU", NONE},            {"PCMU/16000", NONE},    {"G7291/16000", NONE}, {"G729a/8000", NONE},
        {"telephone-event/8000", NONE}, {" PCMU/8000", NONE}, {"", NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_entry(find_mg_item_by_sdp(c.text), c.want);
    }
    EXPECT_EQ(find_mg_item_by_sdp(nullptr), nullptr);
}

// Here case counts. The prefix rule lets g7231 find g723, and g729a and g729ab find g729, so
// variants share one entry; g72 is shorter than any entry's name and finds nothing.
TEST(MgMap, FindByGatewayNameIsACaseKeptPrefix) {
    struct {
        const char *text;
        map_row want;
    } cases[] = {
        {"ulaw", PCMU}, {"alaw", PCMA},  {"gsm", GSM},    {"g723", G723},   {"g7231", G723},
        {"g729", G729}, {"g729a", G729}, {"g729ab", G729}, {"ulaw2", PCMU},
        {"ULAW", NONE}, {"G729", NONE},  {"g72", NONE},   {"ula", NONE},    {"xulaw", NONE}, {"", NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_entry(find_mg_item_by_mg(c.text), c.want);
    }
    EXPECT_EQ(find_mg_item_by_mg(nullptr), nullptr);
}

// The payload type has to match exactly. Neither -1 nor 255 may hit an entry, and the same goes
// for 96 and 101.
TEST(MgMap, FindByPayloadType) {
    struct {
        int pt;
        map_row want;
    } cases[] = {
        {0, PCMU}, {3, GSM}, {4, G723}, {8, PCMA}, {18, G729}, {2, NONE}, {9, NONE}, {96, NONE}, {101, NONE},
        {255, NONE}, {-1, NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pt);
        expect_entry(find_mg_item_by_pt(c.pt), c.want);
    }
}

TEST(MgMap, ResetClearsEveryAddedFlagAndPrintShowsThem) {
    log_capture_guard log;
    // The map ends with an entry whose sdp_name is null, which is what stops this walk and the one
    // further down.
    for (mg_item *m = mg_map; m->sdp_name; ++m) m->added = 1;
    find_mg_item_by_mg("g729ab")->reported_name = "g729ab";
    mg_map_print(0);
    EXPECT_TRUE(log.has("G729/8000\tg729\tg729ab\t1")) << log.text();
    EXPECT_TRUE(log.has("PCMU/8000\tulaw\t\t1")) << log.text();
    // A tab followed by 1 occurs only in the last column, the added flag, so five hits mean five
    // printed entries, each with its flag set.
    EXPECT_EQ(count_of(log.text(), "\t1"), 5u) << "one line per entry";

    // The reset hands back its argument. It clears the flags but not the reported names: the print
    // after it still shows g729ab, now with 0.
    EXPECT_EQ(mg_map_reset(7), 7);
    for (const mg_item *m = mg_map; m->sdp_name; ++m) EXPECT_EQ(m->added, 0) << m->sdp_name;
    mg_map_print(0);
    EXPECT_TRUE(log.has("G729/8000\tg729\tg729ab\t0")) << log.text();
    // The map is shared by all tests of the process and the reset keeps this name, so the test
    // takes it out by hand.
    find_mg_item_by_mg("g729")->reported_name.clear();
}

// ---- the codec preference of an alias ------------------------------------------------

class MgPreference : public ::testing::Test {
protected:
    // The keys are removed before and after each test, so neither the environment the tests were
    // started in nor an earlier test can supply a preference.
    void SetUp() override {
        settings_reset();
        gi_syscfg_type = 1;  // keys from the environment
        for (int n = 0; n < 4; ++n) unsetenv(key(n).c_str());
    }
    void TearDown() override {
        for (int n = 0; n < 4; ++n) unsetenv(key(n).c_str());
        settings_reset();
    }
    static std::string key(int n) { return "P" + std::to_string(n) + "_AUDIO_CODEC_PREFERENCE"; }

    // A null entry or a format without a name turns into "?", so the comparison fails with a
    // readable list instead of crashing.
    static std::vector<std::string> names(const mg_codec_list &list) {
        std::vector<std::string> out;
        for (const media_fmt *f : list.fmts) out.push_back(f && f->name ? *f->name : "?");
        return out;
    }
};

TEST_F(MgPreference, TokensPickBuiltInFormatsInTheirOrder) {
    // The order of the built-in table, which an alias without a key gets whole. With a key, the
    // order of the tokens decides instead.
    const std::vector<std::string> all = {"ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm"};
    // The token is skipped as a whole and the one after it still counts, so its tail must not be
    // read as a new token.
    const std::string long64(64, 'u');
    struct {
        const char *name;
        std::optional<std::string> value;  // none: the key is absent
        std::vector<std::string> want;
    } cases[] = {
        {"absent: every format", std::nullopt, all},
        {"commas with blanks around", "g729, ulaw ,alaw", {"g729", "ulaw", "alaw"}},
        {"blanks only", "g729 g729a ulaw", {"g729", "g729a", "ulaw"}},
        {"colons and tabs", "gsm:\tg7231 : alaw", {"gsm", "g7231", "alaw"}},
        {"leading blanks", "   g729ab", {"g729ab"}},
        {"unknown names only", "opus speex", {}},
        {"present but empty", "", {}},
        {"a repeated name is taken once", "ulaw alaw ulaw", {"ulaw", "alaw"}},
        {"names compare whole and with case", "ULAW g723 g729abc g729", {"g729"}},
        {"unknown names are skipped", "opus,alaw", {"alaw"}},
        {"'!' belongs to a token", "ulaw! alaw", {"alaw"}},
        {"'_' and '-' belong to a token", "ulaw_x ulaw-y gsm", {"gsm"}},
        {"a second separator stops", "g729,,ulaw", {"g729"}},
        {"any other character stops", "g729 ; ulaw", {"g729"}},
        {"a token of 64 characters names nothing", long64 + " ulaw", {"ulaw"}},
        {"a token of 200 characters names nothing", std::string(200, 'g') + ",gsm", {"gsm"}},
    };
    // An absent key and an empty one mean opposite things: all formats against none. Between two
    // tokens one comma or colon with blanks around it is accepted; after a second separator or a
    // foreign character the rest is ignored, so "g729,,ulaw" yields g729 alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value)
            setenv(key(2).c_str(), c.value->c_str(), 1);
        else
            unsetenv(key(2).c_str());
        setenv(key(1).c_str(), "gsm", 1);  // another alias's key is not read
        auto list = build_mg_info(2, "dsp0");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->type, "audio");
        EXPECT_EQ(list->name, "dsp0");
        EXPECT_EQ(names(*list), c.want);
        EXPECT_EQ(list->count, static_cast<int>(c.want.size()));
        // The entries are the table's own, not copies.
        for (const media_fmt *f : list->fmts)
            EXPECT_TRUE(f >= mg_fmt_table && f < mg_fmt_table + MG_FMT_TABLE_SIZE);
    }
}

// Checks the figures through the list that callers get. Some can be cross-checked: gsm has 33
// bytes every 20 ms, which is 264 bits and thus 13200 a second, and g7231 has 240 samples, which
// last 30 ms at a clock rate of 8000.
TEST_F(MgPreference, TheBuiltInFormatsCarryTheGatewayFigures) {
    setenv(key(0).c_str(), "alaw g7231 g729a gsm", 1);
    auto list = build_mg_info(0, "");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count, 4);
    struct {
        const char *name;
        int pt;
        int32_t bitrate;
        uint16_t bytes, samples, fpp, ms;
    } want[] = {
        {"alaw", 0, 65536, 8, 8, 20, 1},  // payload type 0, as the gateway's own table has it
        {"g7231", 4, 6554, 24, 240, 1, 30},
        {"g729a", 18, 8192, 10, 80, 2, 10},
        {"gsm", 3, 13200, 33, 160, 1, 20},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].name);
        const media_fmt &f = *list->fmts[static_cast<size_t>(i)];
        EXPECT_EQ(f.name.value_or(""), want[i].name);
        EXPECT_EQ(f.pt, want[i].pt);
        EXPECT_EQ(f.bitrate, want[i].bitrate);
        EXPECT_EQ(f.clock_rate, 8000);
        EXPECT_EQ(f.bytes_per_frame, want[i].bytes);
        EXPECT_EQ(f.samples_per_frame, want[i].samples);
        EXPECT_EQ(f.frames_per_packet, want[i].fpp);
        EXPECT_EQ(f.frame_ms, want[i].ms);
    }
    // MG_FMT_TABLE_SIZE leaves out the closing entry, so the table can be indexed at that
    // position.
    EXPECT_FALSE(mg_fmt_table[MG_FMT_TABLE_SIZE].name) << "the table ends with a format without a name";
}

// ---- the address forms of both connections ----------------------------------------------

int unix_listener(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long and leaves room for the NUL, so the bind below can
    // pass the whole structure.
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    // The steps run in this order and stop at the first that fails. A socket opened before the
    // failure is closed, so the caller gets either a listening descriptor or -1 with nothing left
    // open.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(fd, 8) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Listens on ip:port (port 0: any), the port chosen in *port.
int tcp_listener(const char *ip, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // One caller listens on the fixed port 6221. Without this option a second run soon after the
    // first could fail to bind while connections of the first are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(*port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof(a);
    // After a bind to port 0 only getsockname tells which port the kernel picked.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Takes one waiting connection off a listener; false when none comes in time.
bool take_connection(int lfd, int wait_ms) {
    pollfd p{lfd, POLLIN, 0};
    // With a wait of 0 this only asks whether a connection is already queued. That is how a test
    // checks that the other listeners were not reached.
    if (poll(&p, 1, wait_ms) <= 0) return false;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Only the arrival matters, so the accepted end is closed at once.
    close(fd);
    return true;
}

TEST(MgAddressBoth, LivenessAndControlConnectionsReachTheSamePlace) {
    temp_dir dir;
    // The liveness connection binds its own end to this path. Placing it in the temporary
    // directory keeps it away from a real client and has it removed with the rest.
    mg_set_client_path(dir.file("cli").c_str());
    // A relative path names a socket in the working directory.
    const std::string rel = "orv-mgtrans-rel-" + std::to_string(getpid());
    const std::string abs = dir.file("mg0");
    enum { UNIX_ABS, UNIX_REL, TCP_ANY, TCP_DEFAULT, NLISTENERS };
    int lfd[NLISTENERS];
    lfd[UNIX_ABS] = unix_listener(abs);
    lfd[UNIX_REL] = unix_listener(rel);
    int any_port = 0;
    lfd[TCP_ANY] = tcp_listener("127.0.0.1", &any_port);
    int default_port = 6221;
    lfd[TCP_DEFAULT] = tcp_listener("127.0.0.213", &default_port);
    for (int fd : lfd) ASSERT_GE(fd, 0) << strerror(errno);
    const std::string any = std::to_string(any_port);

    struct {
        std::string addr;
        int where;  // -1: refused or unreachable
    } cases[] = {
        {"unix:" + abs, UNIX_ABS},
        {abs, UNIX_ABS},
        {"unix:" + rel, UNIX_REL},
        {rel, UNIX_REL},
        {"tcp:127.0.0.1:" + any, TCP_ANY},
        {"127.0.0.1:" + any, TCP_ANY},
        {"tcp:127.0.0.213", TCP_DEFAULT},  // port 6221 when none is given
        {"127.0.0.213", TCP_DEFAULT},
        {"tcp:127.0.0.213:6221", TCP_DEFAULT},
        {dir.file("nobody"), -1},
        {"unix:", -1},
        {"", -1},
        {"tcp:256.0.0.1", -1},
        {"tcp:127.0.0.1:", -1},
        {"tcp:mg0", -1},
    };
    // Taken once the listeners are open, so they are part of both counts and only descriptors
    // leaked by the attempts make a difference.
    const int fds_before = open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE("address \"" + c.addr + "\"");
        // Each address goes through both ways of connecting, as the two have to agree on what it
        // means. If they differed, a line could watch one gateway and control another.
        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(which == 0 ? "liveness connection" : "control connection");
            log_capture_guard log;
            int fd = which == 0 ? create_mg_socket(c.addr.c_str(), SOCK_STREAM) : mgcli_connect(c.addr.c_str(), 1000);
            if (c.where < 0) {
                EXPECT_EQ(fd, -1);
                // Only the liveness connection is required to log its failure, and it has to do so
                // for a malformed address just as for a socket nobody listens on.
                if (which == 0) {
                    EXPECT_TRUE(log.has("connect error:")) << log.text();
                }
            } else {
                EXPECT_GE(fd, 0) << log.text();
                EXPECT_TRUE(take_connection(lfd[c.where], 2000)) << "not at the listener expected";
            }
            // Runs after the expected connection has been taken, so whatever is still queued went
            // to the wrong place. For a refused address where is -1, and all four listeners are
            // checked.
            for (int other = 0; other < NLISTENERS; ++other)
                if (other != c.where) {
                    EXPECT_FALSE(take_connection(lfd[other], 0)) << "reached listener " << other;
                }
            if (fd >= 0) close(fd);
        }
    }
    EXPECT_EQ(open_fds(), fds_before) << "a failed attempt leaves no descriptor behind";
    for (int fd : lfd) close(fd);
    // The relative socket lies in the working directory, outside the temporary one, so nothing
    // else removes it. The client path is a setting of the whole process and goes back to its
    // default for the same reason.
    unlink(rel.c_str());
    mg_set_client_path(nullptr);
}

// The gateway can tell its clients apart by the path they are bound to, so the path has to hold on
// both ends: getsockname shows it here and getpeername at the accepting side.
TEST(MgAddressBoth, TheLivenessConnectionIsBoundAtTheClientPath) {
    temp_dir dir;
    const std::string cli = dir.file("cli");
    mg_set_client_path(cli.c_str());
    int lfd = unix_listener(dir.file("mg0"));
    ASSERT_GE(lfd, 0);
    // Whatever an earlier run left there is replaced.
    FILE *f = fopen(cli.c_str(), "w");
    // bind fails on a path that exists, even if it is a plain file. The connection can only
    // succeed if the old file is removed first, and the S_ISSOCK check below confirms that a
    // socket took its place.
    ASSERT_TRUE(f);
    fclose(f);

    int fd = create_mg_socket(dir.file("mg0").c_str(), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    sockaddr_un me{};
    socklen_t len = sizeof(me);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len), 0);
    EXPECT_STREQ(me.sun_path, cli.c_str());
    struct stat st {};
    ASSERT_EQ(stat(cli.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    sockaddr_un them{};
    len = sizeof(them);
    ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr *>(&them), &len), 0);
    EXPECT_STREQ(them.sun_path, cli.c_str()) << "the gateway sees the client path";
    // The descriptor does not block the main loop.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(peer);
    close(fd);

    // A client path that cannot be bound fails the attempt.
    mg_set_client_path(dir.file("no-such-dir/cli").c_str());
    log_capture_guard log;
    // The gateway is still listening at this point, so the failure comes from the client path
    // alone; the socket opened for the attempt must be closed again.
    const int fds_before = open_fds();
    EXPECT_EQ(create_mg_socket(dir.file("mg0").c_str(), SOCK_STREAM), -1);
    EXPECT_TRUE(log.has("socket bind error:")) << log.text();
    EXPECT_EQ(open_fds(), fds_before);
    close(lfd);
    mg_set_client_path(nullptr);
}

// ---- the link -----------------------------------------------------------------------------

// A gateway on a Unix path, in a thread: it answers the connect request with its
// description and every other request with an error; connections that never
// send anything (the liveness connection) are only held. `refuse` makes it
// answer the connect request with an error too.
class fake_mg {
public:
    // The thread starts in the body, when all members are initialised, and only if both the
    // listener and the stop pipe exist. ok() looks at the listener, so tests call it before
    // relying on the gateway.
    explicit fake_mg(const std::string &path, bool refuse = false) : path_(path), refuse_(refuse) {
        lfd_ = unix_listener(path);
        if (lfd_ < 0 || pipe(stop_) < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~fake_mg() { stop(); }
    bool ok() const { return lfd_ >= 0; }
    int accepted() const { return accepted_; }
    int connects() const { return connects_; }
    // Writes a few bytes on every connection that never sent a request.
    void chatter() { chatter_ = true; }

    // The gateway ends: every connection closes, the path goes.
    void stop() {
        // The byte in the pipe wakes the thread's poll, and the join comes before the descriptors
        // are closed, because the thread uses them until it returns. Calling stop again does
        // nothing, which lets a test call it before the destructor does.
        if (thread_.joinable()) {
            char c = 'q';
            ssize_t n = write(stop_[1], &c, 1);
            (void)n;
            thread_.join();
        }
        for (int &fd : stop_)
            if (fd >= 0) close(std::exchange(fd, -1));
        if (lfd_ >= 0) {
            close(std::exchange(lfd_, -1));
            unlink(path_.c_str());
        }
    }

private:
    // spoke turns true with the first request read from a connection. One that stays false is
    // taken for a liveness connection, and chatter writes to those alone.
    struct conn {
        int fd;
        bool spoke;
    };

    // A refusing gateway answers the connect request like any other it does not serve, with an
    // error, and keeps the connection open. The client therefore meets a refusal and not a broken
    // connection.
    void reply(int fd, uint8_t code) {
        mg_reply rep;
        if (code == MG_CONNECT && !refuse_) {
            rep.code = MG_GATEWAY_INFO;
            rep.gateway.name = "fake-mg";
            device_info dev;
            dev.type = "audio";
            dev.name = "dsp0";
            media_fmt ulaw;
            ulaw.name = "ulaw";
            ulaw.clock_rate = 8000;
            dev.fmts.push_back(ulaw);
            // Copied from the first format for its clock rate; only the name and the payload type
            // differ.
            media_fmt g729 = ulaw;
            g729.name = "g729";
            g729.pt = 18;
            dev.fmts.push_back(g729);
            rep.gateway.devices.push_back(dev);
        } else {
            rep.code = MG_ERROR;
            rep.error = "not here";
        }
        uint8_t out[1024];
        int n = mgproto_encode_reply(&rep, out, sizeof(out));
        if (n > 0) mgproto_write_frame(fd, out, static_cast<size_t>(n), 1000);
    }

    void run() {
        // Only this thread touches the list, so it needs no lock. What the test thread shares with
        // it are the atomics and the stop pipe.
        std::vector<conn> conns;
        for (;;) {
            // Built anew on each pass: the stop pipe at 0, the listener at 1, connection k at k +
            // 2. The timeout of 20 ms is there for chatter_, which is a plain flag that does not
            // wake the poll.
            std::vector<pollfd> p{{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
            for (const conn &c : conns) p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) < 0 && errno != EINTR) break;
            if (p[0].revents) break;
            if (p[1].revents & POLLIN) {
                int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // Goes to the end of conns while p stays as it was, so the indices of the loop
                    // below still match, and the new connection is first polled on the next pass.
                    conns.push_back({fd, false});
                    ++accepted_;
                }
            }
            for (size_t i = 2; i < p.size(); ++i) {
                conn &c = conns[i - 2];
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                uint8_t body[1024];
                int n = mgproto_read_frame(c.fd, body, sizeof(body), 1000);
                // An end of file, an error and an empty frame all end the connection. It is only
                // marked with -1 here, as erasing it inside the loop would shift the later ones
                // away from their poll entries.
                if (n <= 0) {
                    close(std::exchange(c.fd, -1));
                    continue;
                }
                c.spoke = true;
                if (body[0] == MG_CONNECT) ++connects_;
                reply(c.fd, body[0]);
            }
            // exchange takes the request and clears it in one step, so one call of chatter sends
            // one greeting. MSG_NOSIGNAL keeps a client that has already gone from killing the
            // test with SIGPIPE.
            if (chatter_.exchange(false))
                for (const conn &c : conns)
                    if (!c.spoke && c.fd >= 0) send(c.fd, "hello", 5, MSG_NOSIGNAL);
            std::erase_if(conns, [](const conn &c) { return c.fd < 0; });
        }
        for (const conn &c : conns) close(c.fd);
    }

    std::string path_;
    bool refuse_;
    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> accepted_{0}, connects_{0};
    std::atomic<bool> chatter_{false};
};

class MgLink : public line_test::line_fixture {
protected:
    void SetUp() override {
        // The base class comes first, because it provides the line l that is given its gateway
        // path here. No gateway exists at that path until a test starts one.
        line_fixture::SetUp();
        mg_set_client_path(dir.file("cli").c_str());
        l->mg_path = "unix:" + dir.file("mg0");
    }
    void TearDown() override {
        // The line and its connections go while the client path is still set; only then is the
        // setting of the process cleared.
        line_fixture::TearDown();
        mg_set_client_path(nullptr);
    }

    // Moves the fake clock on and runs the timers that fell due.
    void tick(int ms) {
        // The fake clock only moves here, so a wait of a second costs no real time and the number
        // of attempts is exact. Timers do not run by themselves; ktimer_run has to follow.
        advance_ms(ms);
        ktimer_run(&a.timers);
    }
    // Registry passes until the line's liveness connection is gone (bounded).
    bool wait_link_down() {
        // Socket events come from a real thread, so this waits in real time: up to 100 passes of
        // 50 ms, about five seconds, before it gives up.
        for (int i = 0; i < 100 && l->mg_sock >= 0; ++i) ksock_run(&a.sockets, 50);
        return l->mg_sock < 0;
    }
    // Registry passes for about `ms` of real time, whatever comes.
    void run_passes(int ms) {
        for (int i = 0; i < ms / 10; ++i) ksock_run(&a.sockets, 10);
    }
    // Looks through the timer list for connect attempts of this line only, so other timers and
    // other lines do not count. A healthy line has one while it is down and none while it is up.
    int armed_connects() {
        int n = 0;
        for (klist_item *it = a.timers.items.head; it; it = it->next) {
            auto *t = static_cast<ktimer_item *>(it->obj);
            n += t->callback == line_connect_mg_timer && t->arg == l ? 1 : 0;
        }
        return n;
    }
    ksock *liveness() { return l->mg_sock >= 0 ? ksock_find(&a.sockets, l->mg_sock) : nullptr; }

    temp_dir dir;
};

TEST_F(MgLink, AnAbsentGatewayIsTriedOnceASecondUntilItAppears) {
    log_capture_guard log;
    // Only arms the timer; no attempt is made yet, as the check at 999 ms shows.
    ASSERT_EQ(group_connect_mg(g, &a.timers), 0);
    EXPECT_EQ(armed_connects(), 1);
    tick(999);
    EXPECT_EQ(count_of(log.text(), "mg connect error!"), 0u) << "not before a second has passed";
    for (int second = 1; second <= 4; ++second) {
        // The first step goes from 999 to 1001 ms, the following ones to 2001, 3001 and 4001, each
        // a little past a whole second and so past one attempt. The 500 ms after the loop end at
        // 4501, where no further attempt is due.
        tick(second == 1 ? 2 : 1000);
        EXPECT_EQ(count_of(log.text(), "mg connect error!"), static_cast<size_t>(second)) << log.text();
        EXPECT_EQ(armed_connects(), 1) << "the attempt stays armed";
        EXPECT_EQ(l->mg_sock, -1);
        EXPECT_EQ(a.sockets.count, 1) << "nothing but the UI socket registered";
    }
    tick(500);
    EXPECT_EQ(count_of(log.text(), "mg connect error!"), 4u);

    fake_mg gw(dir.file("mg0"));
    ASSERT_TRUE(gw.ok());
    // Reaches 5001 ms and with it the fifth attempt, the first to find a gateway. The number of
    // logged errors must stay at 4.
    tick(500);
    EXPECT_EQ(count_of(log.text(), "mg connect error!"), 4u) << log.text();
    EXPECT_EQ(armed_connects(), 0) << "connected: the attempts end";
    ASSERT_GE(l->mg_sock, 0);
    ksock *s = liveness();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->context, l);
    EXPECT_EQ(s->recv_handler, mg_trans_recv);
    EXPECT_EQ(s->error_handler, mg_trans_error);
    ASSERT_TRUE(l->mgcli);
    ASSERT_NE(l->mg_info, nullptr);
    EXPECT_EQ(l->mg_info->name, "fake-mg");
    ASSERT_EQ(l->mg_info->devices.size(), 1u);
    EXPECT_EQ(l->mg_info->devices[0].fmts.size(), 2u);
    // Both connections are known to be accepted by now: the gateway takes them in order, and it
    // has already answered on the second. Only the control connection sends a connect request,
    // hence the single one below.
    EXPECT_EQ(gw.accepted(), 2) << "the liveness and the control connection";
    EXPECT_EQ(gw.connects(), 1);
}

// The liveness connection is made first and succeeds, then the client is refused. The line has to
// undo the first step; if it stayed registered, the line would look connected while it had no
// client. The callback returns 1 here and 0 where the link comes up.
TEST_F(MgLink, AGatewayThatRefusesTheClientLeavesNoLivenessConnection) {
    fake_mg gw(dir.file("mg0"), true);
    ASSERT_TRUE(gw.ok());
    log_capture_guard log;
    EXPECT_EQ(line_connect_mg_timer(l), 1);
    EXPECT_TRUE(log.has("mg client create error!")) << log.text();
    EXPECT_EQ(l->mg_sock, -1);
    EXPECT_FALSE(l->mgcli);
    EXPECT_EQ(l->mg_info, nullptr);
    EXPECT_EQ(a.sockets.count, 1) << "the liveness connection is off the registry";
    EXPECT_EQ(gw.accepted(), 2);
}

TEST_F(MgLink, TheEndOfTheGatewayIsNoticedAndTheLineComesBack) {
    auto gw = std::make_unique<fake_mg>(dir.file("mg0"));
    ASSERT_TRUE(gw->ok());
    ASSERT_EQ(line_connect_mg_timer(l), 0);
    // Kept to compare addresses later. It does not own the client, which the line replaces when it
    // reconnects.
    const mgcli *first = l->mgcli.get();
    ASSERT_NE(first, nullptr);

    // A call of this link has session 0 of the first client.
    call *old = call_create(l);
    ASSERT_TRUE(old);
    // Session numbers start again with each client. That makes this 0 dangerous once the client is
    // replaced, which the end of the test is about.
    old->session_id = mgcli_create_session(l->mgcli.get(), 0);
    old->channel_id = 1;
    ASSERT_EQ(old->session_id, 0);
    klist_push_back(&l->calls, old);

    // What the gateway writes on the liveness connection is read and dropped.
    log_capture_guard log;
    gw->chatter();
    // The gateway thread sees the flag within 20 ms, so 300 ms leave ample time for the bytes to
    // arrive and for a wrong restart to show.
    run_passes(300);
    EXPECT_TRUE(log.has("mg_trans_recv")) << "the liveness connection was read";
    EXPECT_FALSE(log.has("restart mg....")) << log.text();
    EXPECT_GE(l->mg_sock, 0);

    gw->stop();
    ASSERT_TRUE(wait_link_down()) << log.text();
    EXPECT_EQ(count_of(log.text(), "restart mg...."), 1u) << log.text();
    EXPECT_EQ(armed_connects(), 1);
    // Closing only retires the entry; the registry removes it during a later pass, so a few more
    // passes are needed before counting.
    run_passes(50);
    EXPECT_EQ(a.sockets.count, 1) << "the closed connection left the registry";

    // While the gateway is away the old client and its session stay.
    EXPECT_EQ(l->mgcli.get(), first);
    EXPECT_EQ(old->session_id, 0);
    tick(1001);
    EXPECT_TRUE(log.has("mg connect error!"));

    // The new gateway binds before the old object is destroyed by the assignment. That is fine
    // because stop() already ran: the old object has no listener left and does not unlink the path
    // again.
    gw = std::make_unique<fake_mg>(dir.file("mg0"));
    ASSERT_TRUE(gw->ok());
    tick(1000);
    EXPECT_EQ(armed_connects(), 0) << log.text();
    ASSERT_GE(l->mg_sock, 0);
    ASSERT_TRUE(l->mgcli);
    ASSERT_NE(l->mg_info, nullptr);
    // The line keeps a plain pointer into its client, so it must be set anew along with the
    // client; the old one would point into a released object.
    EXPECT_EQ(l->mg_info, mgcli_getinfo(l->mgcli.get())) << "the description of the new client";
    EXPECT_EQ(gw->connects(), 1);

    // The old call no longer names a session: ending it cannot touch the session
    // a new call gets from the new client under the same number.
    EXPECT_EQ(old->session_id, -1);
    // The new client gives out number 0 again, the same that the old call had. Were the old call
    // still to hold it, closing its media would end the session of this call.
    call *fresh = call_create(l);
    ASSERT_TRUE(fresh);
    fresh->session_id = mgcli_create_session(l->mgcli.get(), 0);
    ASSERT_EQ(fresh->session_id, 0);
    l->call = fresh;
    EXPECT_EQ(call_close_media(old), 0);
    EXPECT_NE(mgcli_get_session_info(l->mgcli.get(), 0), nullptr) << "the new call's session is still open";
    EXPECT_EQ(call_close_media(fresh), 0);
    EXPECT_EQ(mgcli_get_session_info(l->mgcli.get(), 0), nullptr);
}

TEST_F(MgLink, AnErrorOnTheLivenessConnectionRestartsOnce) {
    int sv[2];
    // A bare socket pair takes the place of the gateway, so the handler can be called directly and
    // the other end shows whether the descriptor was closed.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(ksock_register(&a.sockets, sv[0], mg_trans_send, mg_trans_recv, mg_trans_error, l), 0);
    // Set by hand, since no connect ran. It makes the registered socket the line's current
    // liveness connection, as after a successful attempt.
    l->mg_sock = sv[0];
    ksock *s = ksock_find(&a.sockets, sv[0]);
    ASSERT_NE(s, nullptr);
    log_capture_guard log;
    EXPECT_EQ(mg_trans_error(s), 0);
    EXPECT_EQ(s->fd, -1) << "retired: the registry drops it";
    EXPECT_EQ(l->mg_sock, -1);
    EXPECT_EQ(armed_connects(), 1);
    // A second report for the same connection changes nothing.
    EXPECT_EQ(mg_trans_error(s), 0);
    EXPECT_EQ(count_of(log.text(), "restart mg...."), 1u);
    EXPECT_EQ(armed_connects(), 1);
    EXPECT_EQ(mg_trans_send(s), 0);
    // The descriptor was closed: the other end sees the end.
    char c;
    // 0 means end of file, so sv[0] is closed already and only sv[1] is left for the test to
    // close.
    EXPECT_EQ(read(sv[1], &c, 1), 0);
    close(sv[1]);
}

TEST_F(MgLink, ALineThatGoesTakesItsLivenessConnectionAndTimerWithIt) {
    fake_mg gw(dir.file("mg0"));
    ASSERT_TRUE(gw.ok());
    ASSERT_EQ(line_connect_mg_timer(l), 0);
    ASSERT_EQ(a.sockets.count, 2);
    // The first line is connected and the second only has its timer armed, so the two together
    // cover both things a line can leave behind.
    line *other = line_create(g);
    ASSERT_TRUE(other);
    klist_push_back(&g->lines, other);
    other->mg_path = l->mg_path;
    ASSERT_EQ(line_connect_mg(other, &a.timers), 0);

    // Only the addresses are kept, to compare them with the timers' arguments. After the list is
    // emptied they must not be dereferenced.
    void *gone[] = {l, other};
    klist_empty(&g->lines);
    // The line is gone with the list, so the fixture must not find a stale pointer when it tears
    // down.
    l = nullptr;
    for (klist_item *it = a.sockets.head; it; it = it->next)
        EXPECT_NE(static_cast<ksock *>(it->obj)->recv_handler, mg_trans_recv) << "a liveness connection stayed";
    EXPECT_EQ(a.sockets.count, 1) << "only the UI socket";
    for (klist_item *it = a.timers.items.head; it; it = it->next) {
        auto *t = static_cast<ktimer_item *>(it->obj);
        EXPECT_TRUE(t->arg != gone[0] && t->arg != gone[1]) << "a timer names a line that went";
    }
}

}  // namespace
