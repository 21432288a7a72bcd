// The UI link: the sockets towards the phone-UI processes, the queue of texts
// to them, the receive path with its command table, and the CCP/1.0 builders.
#include "ui/uitrans.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/app.h"
#include "line/call.h"
#include "core/ksock.h"
#include "line/line.h"
#include "core/log.h"
#include "media/mgcli.h"
#include "phone/phone.h"
#include "sip/mwi.h"

#define CHECKPOINT() LOG(LOG_YELLOW "CHECKPOINT" LOG_END)

namespace {

// The greetings go straight out on a new socket, without the NUL of other texts.
constexpr const char *GREETING_STANDARD = "RSIP";
constexpr const char *GREETING_CCP = "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n";

// Only the UI process (same user) may talk to the daemon's own socket.
constexpr mode_t UI_SOCKET_MODE = 0600;

constexpr size_t MAX_UNIX_PATH = sizeof(sockaddr_un::sun_path) - 1;

// Texts wait here while the UI is slow to read; past this many the oldest goes,
// so a UI that never reads cannot grow the daemon without end.
constexpr int UI_QUEUE_LIMIT = 256;

// Backing store of gs_dial_digits, set by "PNUM".
std::string dial_digits_store;

enum class ui_kind { console, unix_path, inet };

ui_kind kind_of(const line *l) noexcept {
    if (!l->ui_peer_path) return ui_kind::console;
    sockaddr_in a{};
    return parse_sockaddr_in(l->ui_peer_path->c_str(), &a) == 0 ? ui_kind::inet : ui_kind::unix_path;
}

// A Unix socket address for `path`; false when the path is empty or longer than
// an address holds (it is never cut down to some other path).
bool unix_address(const char *path, sockaddr_un *a, socklen_t *len) noexcept {
    if (!path || !*path) return false;
    size_t n = strlen(path);
    if (n > MAX_UNIX_PATH) return false;
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, path, n + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

app *app_of(line *l) noexcept { return static_cast<app *>(obj_find_parent(l, "app")); }

// The text after the first n bytes; "" when the text is not that long.
const char *tail(const char *text, size_t n) noexcept { return strnlen(text, n) < n ? "" : text + n; }

// Digits typed while a call is up may be PINs for a voicemail or bank: they are
// not written to the log in these states.
bool call_is_up(const line *l) noexcept {
    switch (l->state) {
        case LS_CONNECTED:
        case LS_REMOTE_IN_PROG:
        case LS_HOLDING:
        case LS_HELD:
        case LS_LOCAL_CONF:
            return true;
        default:
            return false;
    }
}

// ---- commands from the UI ---------------------------------------------------------------

template <int EVENT>
int post_event(line *l, const char *) noexcept {
    line_post(l, EVENT);
    return 0;
}

int ignore(line *, const char *) noexcept { return 0; }

// A Call-ID prefix that picks a pending call: only from a console phone, and only
// when it is long enough to tell calls apart.
void take_select_callid(line *l, const char *rest) {
    if (gi_cs_phone && strlen(rest) > 3) l->select_callid = rest;
}

int cmd_hook_on(line *l, const char *text) noexcept {
    try {
        if (gi_cs_phone) {
            l->select_callid.reset();
            take_select_callid(l, tail(text, 3));
        }
    } catch (...) {
        LOG("malloc error!");
    }
    line_post(l, LUE_HOOK_ON);
    return 0;
}

// "hf" and "hf1".."hf4"; ":retrieve" and ":retrieve1"..":retrieve4": the digit
// right after the command picks the line button, the Call-ID follows one byte later.
int choose_button(line *l, const char *text, size_t command_len) noexcept {
    l->lbc_index = 0;
    l->select_callid.reset();
    const char digit = strnlen(text, command_len + 1) > command_len ? text[command_len] : '\0';
    if (digit >= '1' && digit <= '4') {
        l->lbc_index = digit - '0';
        try {
            take_select_callid(l, tail(text, command_len + 2));
        } catch (...) {
            LOG("malloc error!");
        }
    }
    return 0;
}

int cmd_flash(line *l, const char *text) noexcept {
    choose_button(l, text, 2);
    line_post(l, LUE_HOOK_FLASH);
    return 0;
}

int cmd_retrieve(line *l, const char *text) noexcept {
    choose_button(l, text, 9);
    line_post(l, LUE_RETRIEVE);
    return 0;
}

int cmd_fax(line *l, const char *) noexcept {
    if (l->t38) line_post(l, LUE_T38);
    return 0;
}

int cmd_dispatch(line *l, const char *text) noexcept { return process_dispatch(l, tail(text, 9)); }

// Instant messages and message-summary notifications leave through the account's
// SIP requests. Their builders format into gs_buffer, where this text lives, so
// the text is copied out first.
int cmd_message(line *l, const char *text) noexcept {
    try {
        std::string body(tail(text, 4));
        if (alias_message(l, body.c_str()) != 0) LOG("line %d: MESSAGE not sent", l->id);
    } catch (...) {
        LOG("malloc error!");
    }
    return 0;
}

int cmd_notify(line *l, const char *text) noexcept {
    try {
        std::string body(tail(text, 4));
        if (alias_notify(l, body.c_str()) != 0) LOG("line %d: read report not sent", l->id);
    } catch (...) {
        LOG("malloc error!");
    }
    return 0;
}

// The value after "RPID " / "PNUM " without its last byte (the UI ends it with a
// newline, which has become a space); nothing when that leaves no text.
std::optional<std::string> trailing_value(const char *text) {
    const char *rest = tail(text, 5);
    size_t n = strlen(rest);
    if (n <= 1) return std::nullopt;
    return std::string(rest, n - 1);
}

int cmd_rpid(line *l, const char *text) noexcept {
    try {
        l->rpid = trailing_value(text);
    } catch (...) {
        LOG("malloc error!");
        l->rpid.reset();
    }
    return 0;
}

int cmd_pnum(line *, const char *text) noexcept {
    try {
        auto v = trailing_value(text);
        if (v) {
            dial_digits_store = *v;
            gs_dial_digits = dial_digits_store.data();
        } else {
            dial_digits_store.clear();
            gs_dial_digits = nullptr;
        }
    } catch (...) {
        LOG("malloc error!");
        gs_dial_digits = nullptr;
    }
    return 0;
}

int cmd_hw(line *l, const char *text) noexcept {
    line_post(l, strnlen(text, 3) == 3 && text[2] == 'F' ? LUE_HW_FAIL : LUE_HW_OK);
    return 0;
}

int cmd_mdebug(line *, const char *) noexcept {
    gi_mdebug_p = 1;
    return 0;
}

int cmd_dtmf(line *l, const char *text) noexcept {
    if (!l->call) return -1;
    const char *value = strncmp(tail(text, 4), "mute", 4) == 0 ? "1" : "0";
    if (mgcli_set_session_attr(l->mgcli.get(), l->call->session_id, "dtmfstart", value) != 0)
        LOG("line %d: dtmfstart %s not set", l->id, value);
    return 0;
}

struct ui_command {
    const char *prefix;  // compared over its own length
    int (*action)(line *l, const char *text) noexcept;
};

// Matched in this order; the first prefix that begins the text wins.
constexpr ui_command ui_command_table[] = {
    {"hd", cmd_hook_on},
    {"hu", post_event<LUE_HOOK_OFF>},
    {"hf", cmd_flash},
    {"ssack", ignore},
    {":hold", post_event<LUE_HOLD>},
    {":transfer", post_event<LUE_TRANSFER>},
    {":conf", post_event<LUE_LOCAL_CONF>},
    {":logout", post_event<LUE_LOGOUT>},
    {":login", post_event<LUE_LOGIN>},
    {":btransfer", post_event<LUE_BLIND_TRANSFER>},
    {":retrieve", cmd_retrieve},
    {"ced", cmd_fax},
    {"DISPATCH", cmd_dispatch},
    {"MSG", cmd_message},
    {"NTF", cmd_notify},
    {"DND", post_event<LUE_DND>},
    {"RPID", cmd_rpid},
    {"HW", cmd_hw},
    {"mdebug", cmd_mdebug},
    {"dtmf", cmd_dtmf},
    {"PNUM", cmd_pnum},
};

const ui_command *command_of(const char *text) noexcept {
    for (const ui_command &c : ui_command_table)
        if (strncmp(text, c.prefix, strlen(c.prefix)) == 0) return &c;
    return nullptr;
}

// What the log may show of a received text.
const char *loggable(const line *l, const char *text) noexcept {
    if (*text && !command_of(text) && call_is_up(l)) return "(digits hidden during a call)";
    return text;
}

// ---- console ----------------------------------------------------------------------------

// Input ended (end of file, hang-up or a read error): the descriptor is no longer
// polled, so the loop does not spin on it; output goes on.
void console_input_ended(line *l, ksock *s, const char *why) noexcept {
    LOG("console input %s: no more commands are read", why);
    if (!l->console_partial.empty()) {
        std::string last;
        try {
            last.swap(l->console_partial);
        } catch (...) {
        }
        size_t n = last.size() > GS_BUFFER_SIZE ? GS_BUFFER_SIZE : last.size();
        memcpy(gs_buffer, last.data(), n);
        gs_buffer[n] = '\0';
        ui_process_text(l, gs_buffer);
    }
    s->fd = -1;
    l->console_in = -1;
}

// Splits what has arrived into lines; the newline ends a command and is not part of it.
void console_dispatch_lines(line *l) noexcept {
    for (;;) {
        size_t nl = l->console_partial.find('\n');
        if (nl == std::string::npos) {
            // A line longer than a datagram is taken as it stands.
            if (l->console_partial.size() < GS_BUFFER_SIZE) return;
            nl = GS_BUFFER_SIZE;
        }
        size_t n = nl;
        if (n > 0 && l->console_partial[n - 1] == '\r') --n;
        memcpy(gs_buffer, l->console_partial.data(), n);
        gs_buffer[n] = '\0';
        l->console_partial.erase(0, nl < l->console_partial.size() ? nl + 1 : nl);
        ui_process_text(l, gs_buffer);
    }
}

// One read of standard input: 1 data, 0 nothing now, -1 input ended.
int console_read(line *l, ksock *s) noexcept {
    char buf[4096];
    ssize_t n = read(s->fd, buf, sizeof buf);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return 0;
        console_input_ended(l, s, "failed");
        return -1;
    }
    if (n == 0) {
        console_input_ended(l, s, "ended");
        return -1;
    }
    try {
        l->console_partial.append(buf, static_cast<size_t>(n));
    } catch (...) {
        LOG("malloc error!");
        l->console_partial.clear();
        return 0;
    }
    console_dispatch_lines(l);
    return 1;
}

std::string peer_text(const line *l) {
    return l->ui_peer_path ? *l->ui_peer_path : std::string();
}

bool is_connected(int fd) noexcept {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
}

// Connects a Unix datagram socket to the UI's path. Connected, the socket polls
// writable only while the UI's receive queue has room, so a slow UI makes the
// queue wait instead of the kernel refusing texts; and only the UI may send to it.
bool connect_peer(int fd, const char *peer_path) noexcept {
    sockaddr_un peer{};
    socklen_t len = 0;
    if (!unix_address(peer_path, &peer, &len)) return false;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&peer), len);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// One write of the oldest queued text; -1 with errno on failure.
ssize_t write_text(int fd, const line *l, const send_buf *b) noexcept {
    const auto *to = b->addr.empty() ? nullptr : reinterpret_cast<const sockaddr *>(b->addr.data());
    const auto to_len = static_cast<socklen_t>(b->addr.size());
    ssize_t n;
    if (l && kind_of(l) == ui_kind::unix_path && (is_connected(fd) || connect_peer(fd, l->ui_peer_path->c_str()))) {
        do {
            n = send(fd, b->data.data(), b->data.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // The UI process went away and the kernel dropped the connection; a UI
        // started again binds the same path.
        if (n < 0 && errno == ECONNREFUSED && connect_peer(fd, l->ui_peer_path->c_str())) {
            do {
                n = send(fd, b->data.data(), b->data.size(), MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
        }
        return n;
    }
    do {
        n = to ? sendto(fd, b->data.data(), b->data.size(), MSG_NOSIGNAL, to, to_len)
               : send(fd, b->data.data(), b->data.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

// ---- sockets ----------------------------------------------------------------------------------

int create_ui_socket(const char *peer_path, int type, const char *local_path) noexcept {
    sockaddr_in inet{};
    if (peer_path && parse_sockaddr_in(peer_path, &inet) == 0) {
        // A UI on another host: a UDP socket connected to it, so that only its
        // datagrams are received and ours go to it without an address.
        int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LOG("socket create error:%s", strerror(errno));
            return -1;
        }
        LOG("create socket %d with %s", fd, peer_path);
        if (connect(fd, reinterpret_cast<sockaddr *>(&inet), sizeof inet) != 0) {
            LOG("connect error:%s", strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }

    sockaddr_un own{}, peer{};
    socklen_t own_len = 0, peer_len = 0;
    if (!unix_address(local_path, &own, &own_len)) {
        LOG("ui socket path \"%s\" refused: empty or longer than the %zu bytes a socket path may have",
            local_path ? local_path : "", MAX_UNIX_PATH);
        return -1;
    }
    if (peer_path && !unix_address(peer_path, &peer, &peer_len)) {
        LOG("ui peer path \"%s\" refused: empty or longer than the %zu bytes a socket path may have", peer_path,
            MAX_UNIX_PATH);
        return -1;
    }
    int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG("socket create error:%s", strerror(errno));
        return -1;
    }
    LOG("create socket %d with %s", fd, local_path);
    unlink(local_path);
    // The socket file is made with the mask's mode: never wider than 0600.
    mode_t old_mask = umask(static_cast<mode_t>(~UI_SOCKET_MODE & 0777));
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&own), own_len);
    int err = errno;
    umask(old_mask);
    if (rc != 0) {
        LOG("socket bind error:%s", strerror(err));
        close(fd);
        return -1;
    }
    if (chmod(local_path, UI_SOCKET_MODE) != 0) LOG("chmod %s error:%s", local_path, strerror(errno));
    // A UI that is not there yet is connected to by the first text sent after it came.
    if (peer_path && !connect_peer(fd, peer_path))
        LOG("ui peer %s not reachable yet:%s", peer_path, strerror(errno));
    return fd;
}

int line_connect_ui(line *l, klist *registry) noexcept {
    if (!l || !registry) {
        LOG("critical:parameter is null!");
        return -1;
    }
    CHECKPOINT();
    if (l->ui_peer_path) {
        int fd = create_ui_socket(l->ui_peer_path->c_str(), SOCK_DGRAM, l->ui_local_path.c_str());
        if (fd < 0) {
            LOG("socket create error!");
            return -1;
        }
        const char *greeting = gi_old_ui == 0 ? GREETING_STANDARD : gi_old_ui == 2 ? GREETING_CCP : nullptr;
        if (greeting) {
            ssize_t n;
            if (kind_of(l) == ui_kind::inet) {
                n = send(fd, greeting, strlen(greeting), MSG_NOSIGNAL);
            } else {
                sockaddr_un peer{};
                socklen_t len = 0;
                unix_address(l->ui_peer_path->c_str(), &peer, &len);
                n = sendto(fd, greeting, strlen(greeting), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&peer), len);
            }
            if (n < 0) LOG("send error:%s", strerror(errno));
        }
        if (ksock_register(registry, fd, ui_trans_send, ui_trans_recv, ui_trans_error, l) != 0) {
            close(fd);
            return -1;
        }
        l->ui_sock = fd;
        return 0;
    }

    // The console: commands from standard input. The texts for it queue on a
    // descriptor of their own that poll always finds writable, since standard
    // input may be a pipe, which is never writable.
    int out = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (out < 0) {
        LOG("socket create error:%s", strerror(errno));
        return -1;
    }
    if (ksock_register(registry, out, ui_trans_send, nullptr, ui_trans_error, l) != 0) {
        close(out);
        return -1;
    }
    l->ui_sock = out;
    // A process started with standard input closed may have given descriptor 0
    // to one of its own sockets: that one is not read as the console.
    struct stat in_stat {};
    if (fstat(STDIN_FILENO, &in_stat) != 0 || S_ISSOCK(in_stat.st_mode) || ksock_find(registry, STDIN_FILENO)) {
        LOG("no standard input: the console line reads no commands");
        return 0;
    }
    if (ksock_register(registry, STDIN_FILENO, nullptr, ui_trans_recv, ui_trans_error, l) != 0) {
        LOG("console input register error!");
        return 0;
    }
    l->console_in = STDIN_FILENO;
    return 0;
}

int line_ui_cmdf(line *l, const char *fmt, ...) noexcept {
    if (!fmt) return -1;
    char text[CCP_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return line_ui_cmd(l, text);
}

int line_ui_cmd(line *l, const char *text) noexcept {
    if (!l || !text) return -1;
    app *a = app_of(l);
    if (!a || l->ui_sock < 0) {
        LOG("line %d has no UI: \"%s\" not sent", l->id, text);
        return -1;
    }
    const size_t len = strlen(text) + 1;
    if (ksock *s = ksock_find(&a->sockets, l->ui_sock); s && s->send_queue.count >= UI_QUEUE_LIMIT) {
        auto *oldest = static_cast<send_buf *>(klist_pop(&s->send_queue));
        if (oldest) {
            const int n = oldest->data.empty() ? 0 : static_cast<int>(oldest->data.size() - 1);
            LOG("line %d: %d texts wait for the UI: oldest \"%.*s\" dropped", l->id, UI_QUEUE_LIMIT, n,
                reinterpret_cast<const char *>(oldest->data.data()));
            send_buf_destroy(oldest);
        }
    }
    if (kind_of(l) == ui_kind::unix_path) {
        sockaddr_un peer{};
        socklen_t alen = 0;
        if (!unix_address(l->ui_peer_path->c_str(), &peer, &alen)) return -1;
        return ksock_sendto(&a->sockets, l->ui_sock, text, len, reinterpret_cast<sockaddr *>(&peer), alen);
    }
    return ksock_send(&a->sockets, l->ui_sock, text, len);
}

int ui_trans_send(ksock *s) noexcept {
    if (!s) return -1;
    auto *l = static_cast<line *>(s->context);
    auto *b = static_cast<send_buf *>(klist_first(&s->send_queue));
    if (!b) return 0;
    if (l && !l->ui_peer_path) {
        klist_pop(&s->send_queue);
        // The text ends in its NUL, which becomes the newline of the printed line.
        const size_t n = b->data.empty() ? 0 : b->data.size() - 1;
        fputs("\033[1;36m", stdout);
        fwrite(b->data.data(), 1, n, stdout);
        fputs("\n\033[m", stdout);
        fflush(stdout);
        send_buf_destroy(b);
        return 0;
    }
    const char *text = reinterpret_cast<const char *>(b->data.data());
    const int text_len = b->data.empty() ? 0 : static_cast<int>(b->data.size() - 1);
    std::string addr;
    try {
        addr = l ? peer_text(l) : std::string();
    } catch (...) {
    }
    const ssize_t n = write_text(s->fd, l, b);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The UI is slow to read: the text stays first in the queue and goes
        // on the next writable event; the order of the texts is what the UI
        // follows the phone by.
        LOG("ui socket=%d busy: \"%.*s\" and %d more wait", s->fd, text_len, text, s->send_queue.count - 1);
        return 0;
    }
    const int err = errno;
    if (gi_old_ui == 2)
        LOG("send msg to ui socket=%d addr:%s\n%.*s\n", s->fd, addr.c_str(), text_len, text);
    else
        LOG("send msg:%.*s to ui socket=%d addr:%s", text_len, text, s->fd, addr.c_str());
    if (n < 0) LOG("send error:%s", strerror(err));
    send_buf_destroy(static_cast<send_buf *>(klist_pop(&s->send_queue)));
    return n < 0 ? -1 : 0;
}

int ui_trans_recv(ksock *s) noexcept {
    if (!s || !gs_buffer) return -1;
    auto *l = static_cast<line *>(s->context);
    if (!l) return -1;
    if (s->fd == l->console_in) return console_read(l, s) < 0 ? -1 : 0;

    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // One byte of the buffer stays free for the NUL behind a full-size datagram;
    // the text ends there, so the rest of the buffer needs no clearing.
    ssize_t n = recvfrom(s->fd, gs_buffer, GS_BUFFER_SIZE, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return 0;
        LOG("receive error:%s", strerror(errno));
        return -1;
    }
    gs_buffer[n] = '\0';

    std::string sender;
    try {
        if (from.ss_family == AF_UNIX) {
            auto *u = reinterpret_cast<sockaddr_un *>(&from);
            size_t max = from_len > offsetof(sockaddr_un, sun_path) ? from_len - offsetof(sockaddr_un, sun_path) : 0;
            sender.assign(u->sun_path, strnlen(u->sun_path, max));
        } else if (from.ss_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&from);
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
            sender = std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
        }
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
    // Only the line's own UI process drives the line. (A connected UDP socket
    // receives from its peer only; the kernel has checked that.)
    if (kind_of(l) == ui_kind::unix_path && (from.ss_family != AF_UNIX || sender != *l->ui_peer_path)) {
        LOG("datagram of %d bytes from \"%s\" dropped: line %d takes commands from %s only", static_cast<int>(n),
            sender.c_str(), l->id, l->ui_peer_path->c_str());
        return 0;
    }
    LOG("receive %d bytes from UI socket=%d addr=%s: %s", static_cast<int>(n), s->fd, sender.c_str(),
        loggable(l, gs_buffer));
    return ui_process_text(l, gs_buffer);
}

int ui_trans_error(ksock *s) noexcept {
    if (!s) return -1;
    auto *l = static_cast<line *>(s->context);
    // A console whose input hung up: read what is left, then stop polling it.
    // A failing UI socket stays as it is.
    if (l && s->fd >= 0 && s->fd == l->console_in) {
        for (int i = 0; i < 64 && s->fd >= 0; ++i)
            if (console_read(l, s) == 0) break;
        if (s->fd >= 0) console_input_ended(l, s, "hung up");
    }
    return 0;
}

int ui_process_text(line *l, char *text) noexcept {
    if (!l || !text) return -1;
    if (strncmp(text, "MSG", 3) != 0) {
        for (char *c = text; *c; ++c) {
            if (*c != '\n') continue;
            LOG("remove \\n");
            *c = ' ';
        }
    }
    LOG("receive ui: %s", loggable(l, text));
    if (const ui_command *c = command_of(text)) return c->action(l, text);
    if (!*text) return 0;
    try {
        l->input = text;
    } catch (...) {
        LOG("malloc error!");
        return 0;
    }
    line_post(l, LUE_INPUT);
    return 0;
}

int process_dispatch(line *l, const char *arg) noexcept {
    if (!l || !arg || !gi_dispatch) return 0;
    long v = strtol(arg, nullptr, 10);
    static constexpr int events[] = {LUE_KEEP_HOLD, LUE_KEEP_REJECT, LUE_KEEP_WAIT, LUE_DROP_ANSWER, LUE_HOLD_ANSWER};
    if (v >= 1 && v <= 5) line_post(l, events[v - 1]);
    return 0;
}

// ---- CCP/1.0 ----------------------------------------------------------------------------------

int build_ccp_message(char *buf, const char *type, const char *body) noexcept {
    if (!buf) return -1;
    int n = snprintf(buf, CCP_MESSAGE_SIZE, "%s CCP/1.0\n%s\n", type ? type : "", body ? body : "");
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return n >= static_cast<int>(CCP_MESSAGE_SIZE) ? static_cast<int>(CCP_MESSAGE_SIZE) - 1 : n;
}

int build_state_message(char *buf, const char *state_name, const char *text) noexcept {
    char body[CCP_MESSAGE_SIZE + LINE_STATE_TEXT_SIZE + 32];
    snprintf(body, sizeof body, "phone-state: %s\n%s\n", state_name ? state_name : "", text ? text : "");
    return build_ccp_message(buf, "STATE", body);
}

int build_cdr(char *buf, const char *direction, const char *number, const char *name, long long start,
              long long duration) noexcept {
    char body[256];
    snprintf(body, sizeof body, "info-type: CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %lld\nduration: %lld\n",
             direction ? direction : "", number ? number : "", name ? name : "", start, duration);
    return build_ccp_message(buf, "INFO", body);
}

int build_register_state(char *buf, const char *state) noexcept {
    char body[CCP_MESSAGE_SIZE];
    snprintf(body, sizeof body, "info-type: REGISTER\nstate: %s\n", state ? state : "");
    return build_ccp_message(buf, "INFO", body);
}
