// The UI link: the command table in its matching order, the newline rule, the
// console, the send queue over real Unix sockets, who may drive a line, and odd
// datagrams (empty, full size, without or with embedded NULs, a valid command
// followed by garbage).
#include <arpa/inet.h>
#include <netinet/in.h>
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

constexpr int NONE = -1;

struct command_case {
    const char *name;
    std::string text;
    int event;  // NONE: no event
    int cs_phone = 0, dispatch = 0, t38 = 0;
    int lbc = 0;
    std::optional<std::string> select_callid = std::nullopt;
    std::optional<std::string> input = std::nullopt;  // when set, the expected `input`
};
void PrintTo(const command_case &c, std::ostream *os) { *os << c.name; }

class commands : public line_fixture, public ::testing::WithParamInterface<command_case> {};

TEST_P(commands, become_their_events) {
    const command_case &c = GetParam();
    gi_cs_phone = c.cs_phone;
    gi_dispatch = c.dispatch;
    l->t38 = c.t38;
    line_state_handle = &recording_handle;
    l->state = 0;
    l->lbc_index = 9;
    l->select_callid = "stale";
    l->input = "before";
    std::string text = c.text;
    ui_process_text(l, text.data());
    EXPECT_EQ(recorded(), c.event == NONE ? std::vector<int>{} : std::vector<int>{c.event});
    if (c.text.rfind("hf", 0) == 0 || c.text.rfind(":retrieve", 0) == 0) {
        EXPECT_EQ(l->lbc_index, c.lbc);
        EXPECT_EQ(l->select_callid, c.select_callid);
    }
    if (c.text.rfind("hd", 0) == 0 && c.cs_phone) {
        EXPECT_EQ(l->select_callid, c.select_callid);
    }
    EXPECT_EQ(l->input, c.input.value_or("before"));
}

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
        l->rpid = "old";
        ui_process_text(l, c.text.data());
        EXPECT_EQ(l->rpid, c.rpid) << c.text;
    }
    struct {
        std::string text;
        const char *digits;
    } pnum_cases[] = {{"PNUM 123\n", "123"}, {"PNUM", nullptr}, {"PNUM 9", nullptr}};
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
    for (int state : {LS_DIAL, LS_CONNECTED}) {
        l->state = state;
        log_capture_guard log;
        std::string t = "4711";
        ui_process_text(l, t.data());
        EXPECT_EQ(l->input, "4711");
        EXPECT_EQ(log.has("4711"), state != LS_CONNECTED) << state;
    }
}

// ---- console -----------------------------------------------------------------------------

TEST_F(ui_link, console_prints_between_colour_codes) {
    l->ui_peer_path.reset();
    line_ui_cmd(l, "idle");
    ksock *s = ksock_find(&a.sockets, ui_fd);
    ASSERT_TRUE(s);
    ::testing::internal::CaptureStdout();
    ui_trans_send(s);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\033[1;36midle\n\033[m");
    EXPECT_EQ(s->send_queue.count, 0);
}

TEST_F(ui_link, console_reads_lines_and_stops_at_end_of_input) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    l->ui_peer_path.reset();
    l->console_in = p[0];
    ASSERT_EQ(ksock_register(&a.sockets, p[0], nullptr, ui_trans_recv, ui_trans_error, l), 0);
    line_state_handle = &recording_handle;
    l->state = 0;

    ASSERT_EQ(write(p[1], "hd\n55", 5), 5);
    ksock_run(&a.sockets, 0);
    EXPECT_EQ(recorded(), std::vector<int>{LUE_HOOK_ON});
    ASSERT_EQ(write(p[1], "5\r\nhu\n12", 8), 8);
    close(p[1]);
    for (int i = 0; i < 4; ++i) ksock_run(&a.sockets, 0);
    // The last line needs no newline; the end of input retires the descriptor.
    EXPECT_EQ(recorded(), (std::vector<int>{LUE_HOOK_ON, LUE_INPUT, LUE_HOOK_OFF, LUE_INPUT}));
    EXPECT_EQ(l->input, "12");
    EXPECT_EQ(ksock_find(&a.sockets, p[0]), nullptr) << "an ended console is no longer polled";
    EXPECT_EQ(l->console_in, -1);
    close(p[0]);
}

// Short random texts behind every command prefix: one event at most per text,
// nothing kept that is longer than the text, and (under the sanitizers) no read
// past the text.
TEST_F(ui_link, random_texts_behind_every_prefix) {
    line_state_handle = &recording_handle;
    const char *prefixes[] = {"hd", "hu", "hf", "hf1", "ssack", ":hold", ":transfer", ":conf", ":logout",
                              ":login", ":btransfer", ":retrieve", ":retrieve3", "ced", "DISPATCH", "MSG",
                              "NTF", "DND", "RPID", "HW", "HWF", "mdebug", "dtmf", "PNUM", "", "#"};
    std::mt19937 rng(20261222);
    for (int i = 0; i < 20000; ++i) {
        gi_cs_phone = static_cast<int>(rng() & 1);
        gi_dispatch = static_cast<int>(rng() & 1);
        l->t38 = static_cast<int>(rng() & 1);
        std::string text = prefixes[rng() % (sizeof prefixes / sizeof prefixes[0])];
        const size_t extra = rng() % 24;
        for (size_t k = 0; k < extra; ++k) text += static_cast<char>(rng() % 7 == 0 ? '\n' : rng() % 256);
        // What the receive path hands on: the bytes up to the first NUL.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        const size_t len = strlen(buf.data());
        recorded().clear();
        l->state = 0;
        l->input.clear();
        gs_dial_digits = nullptr;
        ui_process_text(l, buf.data());
        ASSERT_LE(recorded().size(), 1u) << text;
        ASSERT_LE(l->input.size(), len);
        ASSERT_LE(l->select_callid.value_or("").size(), len);
        ASSERT_LE(l->rpid.value_or("").size(), len);
        ASSERT_LE(strlen(gs_dial_digits ? gs_dial_digits : ""), len);
        l->select_callid.reset();
        l->rpid.reset();
    }
}

// ---- real sockets ---------------------------------------------------------------------------

class ui_sockets : public line_fixture {
protected:
    void SetUp() override {
        line_fixture::SetUp();
        char tmpl[] = "/tmp/orv-ui-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        // The fixture's queue socket is not used here.
        ksock_unregister(&a.sockets, ui_fd);
        close(ui_fd);
        ui_fd = -1;
        l->ui_sock = -1;
        l->ui_peer_path = dir + "/peer";
        l->ui_local_path = dir + "/own";
        peer = bound_socket(*l->ui_peer_path);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        if (l->ui_sock >= 0) close(l->ui_sock);
        line_fixture::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static int bound_socket(const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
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
        char buf[70000];
        for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, n);
        return out;
    }
    std::string dir;
    int peer = -1;
};

TEST_F(ui_sockets, greeting_then_one_message_per_pass_in_order) {
    struct {
        int dialect;
        std::string greeting;
    } cases[] = {{0, "RSIP"}, {2, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"}};
    for (const auto &c : cases) {
        gi_old_ui = c.dialect;
        if (l->ui_sock >= 0) {
            ksock_unregister(&a.sockets, l->ui_sock);
            close(l->ui_sock);
        }
        ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
        EXPECT_EQ(at_peer(), std::vector<std::string>{c.greeting});
    }
    struct stat st {};
    ASSERT_EQ(stat(l->ui_local_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the UI's own user may drive the line";

    gi_old_ui = 0;
    l->state = LS_DIAL;
    line_post(l, LNE_DISCONNECT);  // one handler, three texts
    const std::vector<std::string> want = {std::string("RSIP", 5), std::string("idle", 5), std::string("bz", 3)};
    std::vector<std::string> got;
    for (int pass = 0; pass < 3; ++pass) {
        ksock_run(&a.sockets, 100);
        auto now = at_peer();
        EXPECT_EQ(now.size(), 1u) << "pass " << pass;
        got.insert(got.end(), now.begin(), now.end());
    }
    EXPECT_EQ(got, want);
}

TEST_F(ui_sockets, commands_only_from_the_lines_peer) {
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    at_peer();
    line_state_handle = &recording_handle;
    l->state = 0;

    int stranger = bound_socket(dir + "/stranger");
    int unnamed = socket(AF_UNIX, SOCK_DGRAM, 0);
    {
        log_capture_guard log;
        send_from(stranger, "hd");
        send_from(unnamed, "hd");
        ksock_run(&a.sockets, 100);
        ksock_run(&a.sockets, 100);
        EXPECT_TRUE(recorded().empty());
        EXPECT_TRUE(log.has("dropped")) << log.text();
    }
    send_from(peer, "hd");
    ksock_run(&a.sockets, 100);
    EXPECT_EQ(recorded(), std::vector<int>{LUE_HOOK_ON});
    close(stranger);
    close(unnamed);
}

TEST_F(ui_sockets, odd_datagrams) {
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    line_state_handle = &recording_handle;
    l->state = 0;
    ksock *s = ksock_find(&a.sockets, l->ui_sock);
    ASSERT_TRUE(s);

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
        EXPECT_EQ(ui_trans_recv(s), 0);
        EXPECT_EQ(recorded(), c.events);
        EXPECT_EQ(l->input, c.input);
    }
    // Nothing waiting: no event, no failure.
    recorded().clear();
    EXPECT_EQ(ui_trans_recv(s), 0);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(ui_sockets, paths_too_long_for_a_socket_address_are_refused) {
    const std::string long_path = dir + "/" + std::string(sizeof(sockaddr_un::sun_path), 'p');
    log_capture_guard log;
    EXPECT_EQ(create_ui_socket(l->ui_peer_path->c_str(), SOCK_DGRAM, long_path.c_str()), -1);
    EXPECT_TRUE(log.has("refused")) << log.text();
    EXPECT_EQ(create_ui_socket(long_path.c_str(), SOCK_DGRAM, l->ui_local_path.c_str()), -1);
    l->ui_peer_path = long_path;
    EXPECT_EQ(line_connect_ui(l, &a.sockets), -1);
    EXPECT_EQ(l->ui_sock, -1);
    // No file was made under a cut-down name.
    EXPECT_FALSE(std::filesystem::exists(long_path.substr(0, sizeof(sockaddr_un::sun_path) - 1)));
}

TEST_F(ui_sockets, ipv4_peer_gets_a_connected_udp_socket) {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    getsockname(udp, reinterpret_cast<sockaddr *>(&in), &len);
    l->ui_peer_path = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
    ASSERT_EQ(line_connect_ui(l, &a.sockets), 0);
    char buf[64];
    EXPECT_EQ(recv(udp, buf, sizeof buf, 0), 4) << "the greeting";
    line_ui_cmd(l, "dl");
    ksock_run(&a.sockets, 100);
    ASSERT_EQ(recv(udp, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "dl");
    close(udp);
}

}  // namespace
