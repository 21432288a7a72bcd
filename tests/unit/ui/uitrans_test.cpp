// The UI link: the command table in its matching order, the newline rule, the
// console, the send queue over real Unix sockets, who may drive a line, and odd
// datagrams (empty, full size, without or with embedded NULs, a valid command
// followed by garbage).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>

#include "support/line_helpers.h"

namespace {

using namespace line_test;

// In the tables below this stands for an empty event record, not for an event whose number is -1;
// the checks turn it into an empty vector.
constexpr int NONE = -1;

// One text and the result it must have. The defaults let a row stop after its event when the
// settings are all off. `lbc` and `select_callid` are compared only for the texts that
// become_their_events picks out, so their values in other rows have no effect.
struct command_case {
    const char *name;
    std::string text;
    int event;  // NONE: no event
    int cs_phone = 0, dispatch = 0, t38 = 0;
    int lbc = 0;
    std::optional<std::string> select_callid = std::nullopt;
    std::optional<std::string> input = std::nullopt;  // when set, the expected `input`
};
// GoogleTest finds this by overload and prints the case name in failures; without it a parameter
// of this type is dumped as raw bytes.
void PrintTo(const command_case &c, std::ostream *os) { *os << c.name; }

class commands : public line_fixture, public ::testing::WithParamInterface<command_case> {};

TEST_P(commands, become_their_events) {
    const command_case &c = GetParam();
    gi_cs_phone = c.cs_phone;
    gi_dispatch = c.dispatch;
    l->t38 = c.t38;
    // The real state handler is swapped for one that only records, so a text shows which event it
    // posts without the event changing the line.
    line_state_handle = &recording_handle;
    l->state = 0;
    // Values that no case expects. A flash without a digit must set the index back to 0 and a
    // command without a usable call id must clear the old one; had these started at 0 and empty, a
    // handler that forgot to do so would pass.
    l->lbc_index = 9;
    l->select_callid = "stale";
    l->input = "before";
    // The parser takes a writable buffer and the parameter is const, so it gets a copy of its own.
    std::string text = c.text;
    ui_process_text(l, text.data());
    EXPECT_EQ(recorded(), c.event == NONE ? std::vector<int>{} : std::vector<int>{c.event});
    // Only here must both fields be rewritten each time. For "hf2 callid99" the index becomes 2,
    // but the id is kept only with gi_cs_phone set; "hf5" is outside the accepted digits and ends
    // as index 0.
    if (c.text.rfind("hf", 0) == 0 || c.text.rfind(":retrieve", 0) == 0) {
        EXPECT_EQ(l->lbc_index, c.lbc);
        EXPECT_EQ(l->select_callid, c.select_callid);
    }
    // Without gi_cs_phone the table makes no statement about the id after "hd". With it, "hd
    // 1234abcd" stores the id, while "hd abc" is too short and must still clear "stale".
    if (c.text.rfind("hd", 0) == 0 && c.cs_phone) {
        EXPECT_EQ(l->select_callid, c.select_callid);
    }
    // A row without an expected input demands that the command left `input` alone. For "12\n34"
    // the stored text is "12 34": the newline becomes a blank.
    EXPECT_EQ(l->input, c.input.value_or("before"));
}

// The columns after the event are cs_phone, dispatch, t38, lbc, select_callid and input. The row
// hf2_callid thus reads: console phone on, dispatch and t38 off, index 2, id "callid99".
const command_case command_cases[] = {
    {"hd", "hd", LUE_HOOK_ON},
    {"hd_with_garbage", "hd\x01\xff garbage", LUE_HOOK_ON},
    {"hd_callid_console_phone", "hd 1234abcd", LUE_HOOK_ON, 1, 0, 0, 0, "1234abcd"},
    {"hd_short_callid", "hd ab", LUE_HOOK_ON, 1, 0, 0, 0, std::nullopt},
    {"hd_exactly_three", "hd abc", LUE_HOOK_ON, 1, 0, 0, 0, std::nullopt},
    {"hu", "hu", LUE_HOOK_OFF},
    {"hf", "hf", LUE_HOOK_FLASH, 0, 0, 0, 0, std::nullopt},
    {"hf3", "hf3", LUE_HOOK_FLASH, 0, 0, 0, 3, std::nullopt},
    {"hf2_callid", "hf2 callid99", LUE_HOOK_FLASH, 1, 0, 0, 2, "callid99"},
    {"hf2_callid_not_console_phone", "hf2 callid99", LUE_HOOK_FLASH, 0, 0, 0, 2, std::nullopt},
    {"hf5_is_plain_flash", "hf5", LUE_HOOK_FLASH, 0, 0, 0, 0, std::nullopt},
    {"ssack", "ssack", NONE},
    {"hold", ":hold", LUE_HOLD},
    {"transfer", ":transfer", LUE_TRANSFER},
    {"conf", ":conf", LUE_LOCAL_CONF},
    {"logout", ":logout", LUE_LOGOUT},
    {"login", ":login", LUE_LOGIN},
    {"btransfer", ":btransfer", LUE_BLIND_TRANSFER},
    {"retrieve", ":retrieve", LUE_RETRIEVE, 0, 0, 0, 0, std::nullopt},
    {"retrieve2", ":retrieve2", LUE_RETRIEVE, 0, 0, 0, 2, std::nullopt},
    {"retrieve1_callid", ":retrieve1 abcdef", LUE_RETRIEVE, 1, 0, 0, 1, "abcdef"},
    {"ced_without_t38", "ced", NONE},
    {"ced_with_t38", "ced", LUE_T38, 0, 0, 1},
    {"dispatch_4", "DISPATCH 4", LUE_DROP_ANSWER, 0, 1},
    {"dispatch_1", "DISPATCH 1", LUE_KEEP_HOLD, 0, 1},
    {"dispatch_5", "DISPATCH 5", LUE_HOLD_ANSWER, 0, 1},
    {"dispatch_9", "DISPATCH 9", NONE, 0, 1},
    {"dispatch_off", "DISPATCH 4", NONE},
    {"dispatch_short", "DISPATCH", NONE, 0, 1},
    {"msg_keeps_newlines_and_posts_nothing", "MSG hi\nthere", NONE},
    {"msg_short", "MSG", NONE},
    {"ntf_short", "NTF", NONE},
    {"dnd", "DND", LUE_DND},
    {"hw_fail", "HWF", LUE_HW_FAIL},
    {"hw_other", "HWx", LUE_HW_OK},
    {"hw_short", "HW", LUE_HW_OK},
    {"dtmf_without_call", "dtmfmute", NONE},
    {"digits", "5551234", LUE_INPUT, 0, 0, 0, 0, std::nullopt, "5551234"},
    {"digits_with_newline", "12\n34", LUE_INPUT, 0, 0, 0, 0, std::nullopt, "12 34"},
    {"almost_a_command", ":hol", LUE_INPUT, 0, 0, 0, 0, std::nullopt, ":hol"},
    {"lower_case_is_no_command", "HD", LUE_INPUT, 0, 0, 0, 0, std::nullopt, "HD"},
    {"empty", "", NONE},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(ui, commands, ::testing::ValuesIn(command_cases),
                         [](const ::testing::TestParamInfo<command_case> &i) { return std::string(i.param.name); });

using ui_link = line_fixture;

TEST_F(ui_link, rpid_and_pnum_values) {
    struct {
        std::string text;
        std::optional<std::string> rpid;
    } rpid_cases[] = {{"RPID Bob\n", "Bob"}, {"RPID Bob Smith ", "Bob Smith"}, {"RPID", std::nullopt},
                      {"RPID ", std::nullopt}, {"RPID x", std::nullopt}};
    for (auto &c : rpid_cases) {
        // An old value before each text makes the empty results meaningful: "RPID", "RPID " and
        // "RPID x" must clear it, not just leave it unset.
        l->rpid = "old";
        ui_process_text(l, c.text.data());
        EXPECT_EQ(l->rpid, c.rpid) << c.text;
    }
    struct {
        std::string text;
        const char *digits;
    } pnum_cases[] = {{"PNUM 123\n", "123"}, {"PNUM", nullptr}, {"PNUM 9", nullptr}};
    // The order matters: "PNUM 123\n" leaves digits behind, and the two short texts after it must
    // reset the pointer to null.
    for (auto &c : pnum_cases) {
        ui_process_text(l, c.text.data());
        if (c.digits)
            EXPECT_STREQ(gs_dial_digits, c.digits) << c.text;
        else
            EXPECT_EQ(gs_dial_digits, nullptr) << c.text;
    }
    std::string m = "mdebug";
    ui_process_text(l, m.data());
    EXPECT_EQ(gi_mdebug_p, 1);
}

TEST_F(ui_link, digits_are_kept_out_of_the_log_during_a_call) {
    // LS_DIAL is the control case: the digits must appear in the log there, which proves that the
    // capture works and gives their absence in LS_CONNECTED a meaning.
    for (int state : {LS_DIAL, LS_CONNECTED}) {
        l->state = state;
        // A new capture for each state, so that what LS_DIAL logged is not found again when
        // LS_CONNECTED is checked.
        log_capture_guard log;
        std::string t = "4711";
        ui_process_text(l, t.data());
        EXPECT_EQ(l->input, "4711");
        EXPECT_EQ(log.has("4711"), state != LS_CONNECTED) << state;
    }
}

// ---- console -----------------------------------------------------------------------------

TEST_F(ui_link, console_prints_between_colour_codes) {
    // Without a peer path the line is in console mode, and the send callback writes to standard
    // output instead of a socket.
    l->ui_peer_path.reset();
    line_ui_cmd(l, "idle");
    ksock *s = ksock_find(&a.sockets, ui_fd);
    ASSERT_TRUE(s);
    ::testing::internal::CaptureStdout();
    // Called directly instead of through the loop, so that the captured output holds this one
    // text. The count check below makes sure that a printed text also leaves the queue.
    ui_trans_send(s);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\033[1;36midle\n\033[m");
    EXPECT_EQ(s->send_queue.count, 0);
}

TEST_F(ui_link, console_reads_lines_and_stops_at_end_of_input) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    l->ui_peer_path.reset();
    l->console_in = p[0];
    // The pipe is registered by hand with the same receive and error callbacks that serve a
    // socket, so the end of input takes the ordinary path through the loop.
    ASSERT_EQ(ksock_register(&a.sockets, p[0], nullptr, ui_trans_recv, ui_trans_error, l), 0);
    line_state_handle = &recording_handle;
    l->state = 0;

    // "hd" is complete and posts at once; "55" has no newline yet and must be held back without an
    // event.
    ASSERT_EQ(write(p[1], "hd\n55", 5), 5);
    ksock_run(&a.sockets, 0);
    EXPECT_EQ(recorded(), std::vector<int>{LUE_HOOK_ON});
    // The leading "5" completes the held "55", and the carriage return before the newline must not
    // hinder that. "hu" is the next full line, and "12" stays open until the end of input.
    ASSERT_EQ(write(p[1], "5\r\nhu\n12", 8), 8);
    // Closing the write end is what makes the reader see the end of input; with it open, "12"
    // would go on waiting for its newline.
    close(p[1]);
    // Several passes, because the data and the end of input can be met by separate reads.
    for (int i = 0; i < 4; ++i) ksock_run(&a.sockets, 0);
    // The last line needs no newline; the end of input retires the descriptor.
    EXPECT_EQ(recorded(), (std::vector<int>{LUE_HOOK_ON, LUE_INPUT, LUE_HOOK_OFF, LUE_INPUT}));
    EXPECT_EQ(l->input, "12");
    EXPECT_EQ(ksock_find(&a.sockets, p[0]), nullptr) << "an ended console is no longer polled";
    EXPECT_EQ(l->console_in, -1);
    close(p[0]);
}

// Short random texts behind every command prefix: the prefix still means its
// command whatever follows it, one event at most per text, nothing kept that is
// longer than the text, and (under the sanitizers) no read past the text.
TEST_F(ui_link, random_texts_behind_every_prefix) {
    line_state_handle = &recording_handle;
    // What follows decides the event of these.
    constexpr int FAX = -2, HW = -3, DISPATCH = -4, ANY = -5;
    // Some prefixes carry a digit of their own, so the random bytes also land behind a complete
    // "hf1" or ":retrieve3". The empty prefix can turn into anything, and "#" starts no command,
    // so it must always be input.
    const struct {
        const char *prefix;
        int event;  // NONE: never an event
    } prefixes[] = {{"hd", LUE_HOOK_ON},
                    {"hu", LUE_HOOK_OFF},
                    {"hf", LUE_HOOK_FLASH},
                    {"hf1", LUE_HOOK_FLASH},
                    {"ssack", NONE},
                    {":hold", LUE_HOLD},
                    {":transfer", LUE_TRANSFER},
                    {":conf", LUE_LOCAL_CONF},
                    {":logout", LUE_LOGOUT},
                    {":login", LUE_LOGIN},
                    {":btransfer", LUE_BLIND_TRANSFER},
                    {":retrieve", LUE_RETRIEVE},
                    {":retrieve3", LUE_RETRIEVE},
                    {"ced", FAX},
                    {"DISPATCH", DISPATCH},
                    {"MSG", NONE},
                    {"NTF", NONE},
                    {"DND", LUE_DND},
                    {"RPID", NONE},
                    {"HW", HW},
                    {"HWF", LUE_HW_FAIL},
                    {"mdebug", NONE},
                    {"dtmf", NONE},  // no call on the line
                    {"PNUM", NONE},
                    {"", ANY},
                    {"#", LUE_INPUT}};
    // Indexed by the argument minus one: "DISPATCH 4" takes entry 3, LUE_DROP_ANSWER, in agreement
    // with the table of fixed cases.
    const int dispatch_events[] = {LUE_KEEP_HOLD, LUE_KEEP_REJECT, LUE_KEEP_WAIT, LUE_DROP_ANSWER, LUE_HOLD_ANSWER};
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(20261222);
    for (int i = 0; i < 20000; ++i) {
        gi_cs_phone = static_cast<int>(rng() & 1);
        gi_dispatch = static_cast<int>(rng() & 1);
        l->t38 = static_cast<int>(rng() & 1);
        const auto &p = prefixes[rng() % (sizeof prefixes / sizeof prefixes[0])];
        std::string text = p.prefix;
        const size_t extra = rng() % 24;
        // Newlines are made far more frequent than chance would have them. A random byte can also
        // be NUL, which ends the text early for the parser.
        for (size_t k = 0; k < extra; ++k) text += static_cast<char>(rng() % 7 == 0 ? '\n' : rng() % 256);
        // What the receive path hands on: the bytes up to the first NUL.
        std::vector<char> buf(text.begin(), text.end());
        // The terminator is added even to an empty text, so the buffer is never empty and strlen
        // has a place to stop.
        buf.push_back('\0');
        // Expectations are worked out from this length, not from text.size(), since bytes behind
        // an embedded NUL do not count.
        const size_t len = strlen(buf.data());
        int want = p.event;
        if (want == FAX) want = l->t38 ? LUE_T38 : NONE;
        // The length test comes first: for "HW" followed by NUL and "F" the length is 2, and the
        // result is LUE_HW_OK although an F lies further on in the buffer.
        if (want == HW) want = len > 2 && buf[2] == 'F' ? LUE_HW_FAIL : LUE_HW_OK;
        if (want == DISPATCH) {
            // The argument starts after "DISPATCH" and one separating byte.
            const long v = len > 9 ? strtol(buf.data() + 9, nullptr, 10) : 0;
            // A missing or unreadable argument counts as 0 and falls outside 1 to 5, like a
            // negative or large one; the range check also guards the array index.
            want = gi_dispatch && v >= 1 && v <= 5 ? dispatch_events[v - 1] : NONE;
        }
        recorded().clear();
        l->state = 0;
        l->input.clear();
        // An earlier round may have left a pointer here, and its buffer is gone by now; reset, it
        // cannot be measured below by mistake.
        gs_dial_digits = nullptr;
        ui_process_text(l, buf.data());
        ASSERT_LE(recorded().size(), 1u) << text;
        // With the empty prefix only the limit of one event and the length limits are checked.
        if (want != ANY) {
            ASSERT_EQ(recorded(), want == NONE ? std::vector<int>{} : std::vector<int>{want})
                << "prefix \"" << p.prefix << "\", text " << ::testing::PrintToString(text);
        }
        // Measured against the length up to the first NUL, so bytes from behind it would be
        // noticed if they were stored. A null value counts as empty.
        ASSERT_LE(l->input.size(), len);
        ASSERT_LE(l->select_callid.value_or("").size(), len);
        ASSERT_LE(l->rpid.value_or("").size(), len);
        ASSERT_LE(strlen(gs_dial_digits ? gs_dial_digits : ""), len);
        // These two are not reset before the call as `input` is. Left in place, a long value from
        // this round would break the length check of a later, shorter text that does not touch it.
        l->select_callid.reset();
        l->rpid.reset();
    }
}

// ---- real sockets ---------------------------------------------------------------------------

class ui_sockets : public line_fixture {
protected:
    // The base fixture runs first because it creates the line and the socket table used here. The
    // peer is bound before any test connects: a line that finds its UI present gets a connected
    // socket, otherwise an unconnected one.
    void SetUp() override {
        line_fixture::SetUp();
        // mkdtemp writes the final name into its argument, so this must be an array and not a
        // pointer to a literal. A directory per test keeps socket paths of parallel runs apart.
        char tmpl[] = "/tmp/orv-ui-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        // The fixture's queue socket is not used here.
        ksock_unregister(&a.sockets, ui_fd);
        // Closed only after it has left the socket table; otherwise the loop would poll a dead
        // descriptor number, which the next socket could receive.
        close(ui_fd);
        ui_fd = -1;
        l->ui_sock = -1;
        l->ui_peer_path = dir + "/peer";
        l->ui_local_path = dir + "/own";
        peer = bound_socket(*l->ui_peer_path);
        ASSERT_GE(peer, 0);
    }
    // The line's socket is closed while `l` is still usable, before the base fixture takes it
    // down. Closing a Unix socket leaves its file behind, so the directory is removed with its
    // contents, and the error code keeps a failure from throwing.
    void TearDown() override {
        if (peer >= 0) close(peer);
        if (l->ui_sock >= 0) close(l->ui_sock);
        line_fixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Returns the bound descriptor, which the caller must close, or -1 when bind fails, for
    // instance because a file already exists at the path.
    static int bound_socket(const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
        // The sender's buffer limits the size of a datagram it can send; 1 MiB is asked for so
        // that the 65535-byte case of odd_datagrams goes through.
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (bind(fd, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Sends to the line's own socket from `from`.
    void send_from(int from, const std::string &bytes) {
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        snprintf(u.sun_path, sizeof u.sun_path, "%s", l->ui_local_path.c_str());
        ASSERT_EQ(sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&u), sizeof u),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Every datagram the peer has, without waiting.
    std::vector<std::string> at_peer() {
        std::vector<std::string> out;
        // Larger than the biggest datagram in these tests, since recv silently cuts off what does
        // not fit.
        char buf[70000];
        // A length of 0 is an empty datagram and is kept as an empty string; only -1, nothing
        // waiting, ends the loop. Building the string from the length keeps the trailing NUL that
        // the comparisons expect.
        for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, n);
        return out;
    }
    std::string dir;
    // The UI's end of the link. Tests close and bind it again to act out a UI that is absent or
    // restarts.
    int peer = -1;
};

TEST_F(ui_sockets, greeting_then_one_message_per_pass_in_order) {
    struct {
        int dialect;
        std::string greeting;
    } cases[] = {{0, "RSIP"}, {2, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"}};
    for (const auto &c : cases) {
        gi_old_ui = c.dialect;
        // The second dialect needs a fresh connection. The first socket's file is still at the own
        // path, so line_connect_ui must cope with a leftover file there.
        if (l->ui_sock >= 0) {
            ksock_unregister(&a.sockets, l->ui_sock);
            close(l->ui_sock);
        }
        ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
        // Read without a pass of the loop: the greeting goes out during the connect itself, and
        // without a trailing NUL, unlike the queued texts below.
        EXPECT_EQ(at_peer(), std::vector<std::string>{c.greeting});
    }
    struct stat st {};
    ASSERT_EQ(stat(l->ui_local_path.c_str(), &st), 0);
    // The mask strips the file type bits. On Linux, sending to a Unix socket needs write
    // permission on its file, so the mode decides who can reach the line.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the UI's own user may drive the line";

    // The loop above ended in dialect 2; the texts expected below belong to dialect 0.
    gi_old_ui = 0;
    l->state = LS_DIAL;
    line_post(l, LNE_DISCONNECT);  // one handler, three texts
    // The explicit lengths count the terminating NUL, which is sent along: "idle" travels as 5
    // bytes, "bz" as 3.
    const std::vector<std::string> want = {std::string("RSIP", 5), std::string("idle", 5), std::string("bz", 3)};
    std::vector<std::string> got;
    for (int pass = 0; pass < 3; ++pass) {
        ksock_run(&a.sockets, 100);
        auto now = at_peer();
        // Exactly one datagram per pass: the send callback must neither empty the queue in one go
        // nor skip a turn while texts are waiting.
        EXPECT_EQ(now.size(), 1u) << "pass " << pass;
        got.insert(got.end(), now.begin(), now.end());
    }
    EXPECT_EQ(got, want);
}

// Connected to its UI, the line's socket takes datagrams from the UI only: the
// kernel refuses the others. A socket made while the UI was not there yet is not
// connected; then the daemon itself drops what comes from elsewhere.
TEST_F(ui_sockets, commands_only_from_the_lines_peer) {
    for (const bool ui_there_first : {true, false}) {
        SCOPED_TRACE(ui_there_first ? "connected to the UI" : "UI came after the socket");
        if (l->ui_sock >= 0) {
            ksock_unregister(&a.sockets, l->ui_sock);
            close(l->ui_sock);
            l->ui_sock = -1;
        }
        if (!ui_there_first) {
            // The file has to go as well as the socket, both to make the UI absent for the connect
            // and to let the later bind succeed on the same path.
            close(peer);
            unlink(l->ui_peer_path->c_str());
        }
        ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
        if (!ui_there_first) {
            peer = bound_socket(*l->ui_peer_path);
            ASSERT_GE(peer, 0);
        }
        at_peer();
        line_state_handle = &recording_handle;
        l->state = 0;
        recorded().clear();

        // Two kinds of foreign sender: one has an address that differs from the UI's, the other
        // never bound and so has no address to compare.
        int stranger = bound_socket(dir + "/stranger");
        int unnamed = socket(AF_UNIX, SOCK_DGRAM, 0);
        {
            log_capture_guard log;
            sockaddr_un u{};
            u.sun_family = AF_UNIX;
            snprintf(u.sun_path, sizeof u.sun_path, "%s", l->ui_local_path.c_str());
            for (int from : {stranger, unnamed}) {
                const ssize_t n = sendto(from, "hd", 2, 0, reinterpret_cast<sockaddr *>(&u), sizeof u);
                if (ui_there_first)
                    EXPECT_TRUE(n == -1 && errno == EPERM) << n << " " << strerror(errno);
                else
                    EXPECT_EQ(n, 2);
            }
            // Two passes, so both datagrams are taken even if each pass reads just one.
            ksock_run(&a.sockets, 0);
            ksock_run(&a.sockets, 0);
            EXPECT_TRUE(recorded().empty());
            if (!ui_there_first) {
                EXPECT_TRUE(log.has("dropped")) << log.text();
            }
        }
        // The control: after the foreign datagrams the same text from the UI must still work, so
        // the silence above was no dead socket.
        send_from(peer, "hd");
        ksock_run(&a.sockets, 100);
        EXPECT_EQ(recorded(), std::vector<int>{LUE_HOOK_ON});
        close(stranger);
        close(unnamed);
        // The name is bound again in the second round, which would fail if the file were still
        // there.
        unlink((dir + "/stranger").c_str());
    }
}

// A UI that stops reading for a while: its receive queue fills, the socket stops
// polling writable, the texts wait in the daemon's queue, and once the UI reads
// again every text arrives, once, in order.
TEST_F(ui_sockets, a_ui_slow_to_read_gets_every_text_in_order) {
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    // Takes the greeting away, so that only the queued texts are collected later.
    at_peer();
    ksock *s = ksock_find(&a.sockets, l->ui_sock);
    ASSERT_TRUE(s);
    // Well above the UI's usual queue length so that it fills, yet below the 256 texts the daemon
    // keeps, so that none may be dropped here.
    constexpr int TEXTS = 200;
    // A Unix datagram socket holds this many datagrams before senders meet EAGAIN.
    int ui_queue = 10;
    if (FILE *f = fopen("/proc/sys/net/unix/max_dgram_qlen", "r")) {
        if (fscanf(f, "%d", &ui_queue) != 1) ui_queue = 10;
        fclose(f);
    }
    if (ui_queue >= TEXTS / 2) GTEST_SKIP() << "a UI queue of " << ui_queue << " datagrams does not fill here";
    std::vector<std::string> want;
    for (int i = 0; i < TEXTS; ++i) {
        // The number in every third text makes a lost, doubled or swapped message visible.
        const std::string t = i % 3 == 0 ? "idle" : i % 3 == 1 ? "bz" : "display " + std::to_string(i);
        ASSERT_EQ(line_ui_cmd(l, t.c_str()), 0);
        want.push_back(t + '\0');
    }
    {
        log_capture_guard log;
        // As many passes as texts would empty the queue if the UI had room. With room for about
        // ten datagrams most texts must still be waiting, and a full UI queue must not be logged
        // as a send error.
        for (int pass = 0; pass < TEXTS; ++pass) ksock_run(&a.sockets, 0);
        ASSERT_GT(s->send_queue.count, 0) << "the UI's queue never filled";
        EXPECT_FALSE(log.has("send error")) << log.text();
    }
    pollfd p{l->ui_sock, POLLOUT, 0};
    // A connected Unix datagram socket reports writable only while its receiver has room. Polling
    // the line's descriptor directly shows that a waiting queue will not wake the loop again and
    // again.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "writable while the UI has no room: the loop would spin";

    std::vector<std::string> got;
    // Reading comes before the pass, so each pass finds room. The limit of 800 passes turns a lost
    // text into a failed comparison instead of an endless loop.
    for (int pass = 0; pass < 4 * TEXTS && got.size() < want.size(); ++pass) {
        auto now = at_peer();
        got.insert(got.end(), now.begin(), now.end());
        ksock_run(&a.sockets, 0);
    }
    // Picks up what the final pass sent, and also shows any surplus text once the expected number
    // has been reached.
    auto last = at_peer();
    got.insert(got.end(), last.begin(), last.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(s->send_queue.count, 0);
}

// A UI that is not there when the line starts gets the texts sent once it is;
// a UI started again on the same path gets the texts after its restart.
TEST_F(ui_sockets, a_ui_that_comes_later_or_starts_again_gets_the_texts) {
    close(peer);
    unlink(l->ui_peer_path->c_str());
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    {
        log_capture_guard log;
        // This text meets no UI. Because the first round below expects exactly one datagram, it
        // must be given up after the error and not delivered late.
        line_ui_cmd(l, "lost");
        ksock_run(&a.sockets, 0);
        EXPECT_TRUE(log.has("send error")) << log.text();
    }
    for (const char *text : {"first", "after restart"}) {
        SCOPED_TRACE(text);
        if (peer >= 0) close(peer);
        unlink(l->ui_peer_path->c_str());
        // A new socket on the old path is a different socket to the kernel: a connection made to
        // the earlier one does not carry over, so the line has to find the path again, and within
        // a single pass.
        peer = bound_socket(*l->ui_peer_path);
        ASSERT_GE(peer, 0);
        line_ui_cmd(l, text);
        ksock_run(&a.sockets, 0);
        EXPECT_EQ(at_peer(), std::vector<std::string>{std::string(text) + '\0'});
    }
}

// A UI that never reads cannot grow the queue without end: past 256 waiting
// texts the oldest goes, with a log line; the newest 256 still arrive in order.
TEST_F(ui_sockets, at_most_256_texts_wait_for_the_ui) {
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    at_peer();
    ksock *s = ksock_find(&a.sockets, l->ui_sock);
    ASSERT_TRUE(s);
    constexpr int TEXTS = 300, KEPT = 256;
    {
        log_capture_guard log;
        // No pass runs in between, so every text stays in the queue. Of 300 texts the first 44
        // must go: t43 is the last one dropped and t44 the oldest one kept.
        for (int i = 0; i < TEXTS; ++i) ASSERT_EQ(line_ui_cmd(l, ("t" + std::to_string(i)).c_str()), 0);
        EXPECT_EQ(s->send_queue.count, KEPT);
        EXPECT_TRUE(log.has("\"t0\"")) << log.text();
        // The quotes belong to the search text: without them "t4" would also be found in "t43".
        EXPECT_TRUE(log.has("\"t" + std::to_string(TEXTS - KEPT - 1) + "\""));
        EXPECT_FALSE(log.has("\"t" + std::to_string(TEXTS - KEPT) + "\""));
    }
    std::vector<std::string> want;
    for (int i = TEXTS - KEPT; i < TEXTS; ++i) want.push_back("t" + std::to_string(i) + '\0');
    std::vector<std::string> got;
    for (int pass = 0; pass < 4 * TEXTS && got.size() < want.size(); ++pass) {
        auto now = at_peer();
        got.insert(got.end(), now.begin(), now.end());
        ksock_run(&a.sockets, 0);
    }
    auto last = at_peer();
    got.insert(got.end(), last.begin(), last.end());
    EXPECT_EQ(got, want);
}

TEST_F(ui_sockets, odd_datagrams) {
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    line_state_handle = &recording_handle;
    l->state = 0;
    ksock *s = ksock_find(&a.sockets, l->ui_sock);
    ASSERT_TRUE(s);

    // Strings with NULs inside are built with an explicit length, since a plain literal would end
    // at the first one. "12\0hd" must give the input "12" and no hook event: one datagram is one
    // text.
    struct {
        const char *name;
        std::string bytes;
        std::vector<int> events;
        std::string input;
    } cases[] = {
        {"empty", std::string(), {}, "before"},
        {"no NUL", "777", {LUE_INPUT}, "777"},
        {"embedded NUL", std::string("12\0hd", 5), {LUE_INPUT}, "12"},
        {"NUL first", std::string("\0hd", 3), {}, "before"},
        {"command then garbage", std::string("hu\xff\xfe\0zz", 6), {LUE_HOOK_OFF}, "before"},
        {"largest datagram", std::string(65535, '9'), {LUE_INPUT}, std::string(65535, '9')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorded().clear();
        l->input = "before";
        send_from(peer, c.bytes);
        // Called directly, so each datagram is handled by itself and the return value can be
        // checked; an odd datagram must not count as a socket failure.
        EXPECT_EQ(ui_trans_recv(s), 0);
        EXPECT_EQ(recorded(), c.events);
        EXPECT_EQ(l->input, c.input);
    }
    // Nothing waiting: no event, no failure.
    recorded().clear();
    // With nothing to read the call has to return at once, which also shows that the line's socket
    // does not block.
    EXPECT_EQ(ui_trans_recv(s), 0);
    EXPECT_TRUE(recorded().empty());
}

// A socket address holds a path of 107 bytes and its NUL: such a path works as
// the line's own path and as the UI's; one byte more is refused, never cut down.
TEST_F(ui_sockets, socket_paths_up_to_107_bytes) {
    // Pads a name in the test directory to an exact total length. The directory and slash take 24
    // bytes, so a path of 107 gets 83 fill characters; the length must not be smaller than that
    // prefix.
    auto path_of = [&](size_t length, char fill) {
        std::string p = dir + "/";
        return p + std::string(length - p.size(), fill);
    };
    // The fill alone is as long as the whole address field, so with the directory in front the
    // path exceeds it by 24 bytes.
    const std::string far_too_long = dir + "/" + std::string(sizeof(sockaddr_un::sun_path), 'f');
    const struct {
        const char *name;
        std::string own, ui;
        bool accepted;
    } cases[] = {
        {"own path of 107 bytes", path_of(107, 'o'), *l->ui_peer_path, true},
        {"own path of 108 bytes", path_of(108, 'o'), *l->ui_peer_path, false},
        {"own path far too long", far_too_long, *l->ui_peer_path, false},
        {"UI path of 107 bytes", l->ui_local_path, path_of(107, 'u'), true},
        {"UI path of 108 bytes", l->ui_local_path, path_of(108, 'u'), false},
        {"UI path far too long", l->ui_local_path, far_too_long, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // At most one path per case should be the reason for a refusal, so at least one of the two
        // has to fit.
        ASSERT_TRUE(c.own.size() <= 107 || c.ui.size() <= 107);
        // The fixture's peer is shared by several cases, so it is used as it is and neither closed
        // nor removed at the end of a round.
        const bool fixture_ui = c.ui == *l->ui_peer_path;
        int ui = fixture_ui ? peer : bound_socket(c.ui);  // a UI on a path too long cannot bind either
        log_capture_guard log;
        const int fd = create_ui_socket(c.ui.c_str(), SOCK_DGRAM, c.own.c_str());
        if (c.accepted) {
            ASSERT_GE(fd, 0) << log.text();
            ASSERT_GE(ui, 0);
            EXPECT_TRUE(std::filesystem::is_socket(c.own));
            // Connected to the UI: a text needs no address.
            EXPECT_EQ(send(fd, "dl", 3, 0), 3);
            char buf[8] = "";
            EXPECT_EQ(recv(ui, buf, sizeof buf, MSG_DONTWAIT), 3);
            EXPECT_STREQ(buf, "dl");
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_TRUE(log.has("refused")) << log.text();
            // No file was made under a cut-down name, nor at the own path when the UI's was refused.
            EXPECT_FALSE(std::filesystem::exists(c.own.substr(0, 107)));
        }
        // The file may not exist after a refusal; the overloads with an error code accept that
        // without throwing.
        std::error_code ec;
        if (!fixture_ui) {
            if (ui >= 0) close(ui);
            std::filesystem::remove(c.ui, ec);
        }
        std::filesystem::remove(c.own, ec);
    }
    // The line with a UI path that does not fit has no UI.
    l->ui_peer_path = far_too_long;
    EXPECT_EQ(line_connect_ui(l, &a.sockets), -1);
    EXPECT_EQ(l->ui_sock, -1);
    // One byte too long as well as far too long, since a check that is off by one would only let
    // the shorter one through.
    l->ui_peer_path = path_of(108, 'u');
    EXPECT_EQ(line_connect_ui(l, &a.sockets), -1);
    EXPECT_EQ(l->ui_sock, -1);
}

TEST_F(ui_sockets, ipv4_peer_gets_a_connected_udp_socket) {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    // The bind left the port at 0, so the kernel chose a free one; it is read back to build the
    // peer address.
    getsockname(udp, reinterpret_cast<sockaddr *>(&in), &len);
    // An address with a port, instead of a file path, makes the line open a UDP socket.
    l->ui_peer_path = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    char buf[64];
    EXPECT_EQ(recv(udp, buf, sizeof buf, 0), 4) << "the greeting";
    line_ui_cmd(l, "dl");
    ksock_run(&a.sockets, 100);
    // The NUL is part of the 3 bytes and ends the string. Without it the comparison would run on
    // into what the greeting left in the buffer.
    ASSERT_EQ(recv(udp, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "dl");
    close(udp);
}

}  // namespace
