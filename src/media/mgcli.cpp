// The media-gateway client handle and its operations (see mgcli.h).
#include "media/mgcli.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"

namespace {

// Turns calls on a gateway handle into framed requests and keeps local copies of the answers.
// create_mgcli connects, asks the gateway to describe itself and stores the reply; a session then
// takes a free slot and opens its own connection to the same address. Channel, event and attribute
// calls run through exchange on the session's descriptor, and a request changes the channel table
// only after its success reply. When exchange drops a connection the descriptor becomes -1, and
// that session's requests fail until it is closed and created anew. The entries below are
// positional and must follow the member order of mgcli_ops.
const mgcli_ops mgcli_ops_table = {
    mgcli_release,        mgcli_getopt,           mgcli_setopt,          mgcli_query,
    mgcli_getinfo,        mgcli_create_session,   mgcli_close_session,   mgcli_get_session_info,
    mgcli_open_channel,   mgcli_close_channel,    mgcli_get_channel_info, mgcli_set_channel_info,
    mgcli_set_channel_enable, mgcli_send_event,   mgcli_set_session_attr,
};

// One decimal part of a dotted address, 0 to 255; advances `p`.
bool parse_octet(const char *&p, unsigned *out) noexcept {
    // At least one digit is required, so an empty part, as between two dots in a row, fails here.
    if (*p < '0' || *p > '9') return false;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        // The limits are checked as each digit arrives: 256 stops at its third digit and 0010 at
        // its fourth, while 010 passes as decimal 10. On failure `p` may already have moved, so
        // the caller has to give up rather than go on from it.
        if (++digits > 3 || v > 255) return false;
        ++p;
    }
    *out = v;
    return true;
}

int parse_tcp(const char *text, sockaddr_in *sin) noexcept {
    const char *p = text;
    unsigned parts[4];
    for (int i = 0; i < 4; ++i) {
        if (!parse_octet(p, &parts[i])) return -1;
        if (i < 3) {
            if (*p != '.') return -1;
            ++p;
        }
    }
    // The default stands only when no colon follows the fourth part; a colon with no digits after
    // it is a failure.
    unsigned port = MGCLI_DEFAULT_TCP_PORT;
    if (*p == ':') {
        ++p;
        if (*p < '0' || *p > '9') return -1;
        port = 0;
        while (*p >= '0' && *p <= '9') {
            port = port * 10 + static_cast<unsigned>(*p - '0');
            // Checking after every digit keeps the number small however long the text is: 65535
            // passes, 65536 is refused at its fifth digit, and a longer run cannot wrap around.
            if (port > 65535) return -1;
            ++p;
        }
        if (port == 0) return -1;
    }
    // Trailing text refuses the whole address. `sin` is written only below this point, so a failed
    // parse leaves the caller's storage as it was.
    if (*p != '\0') return -1;
    *sin = sockaddr_in{};
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    // The first part goes to the top byte of a host-order number, which htonl then puts in network
    // order.
    sin->sin_addr.s_addr = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
    return 0;
}

int parse_unix(const char *path, sockaddr_un *sun, socklen_t *len) noexcept {
    *sun = sockaddr_un{};
    sun->sun_family = AF_UNIX;
    // Stopping one byte short of the field's size leaves, with the zeroed structure, a terminator
    // behind the path. The length handed back does not count that terminator.
    size_t n = strnlen(path, sizeof(sun->sun_path) - 1);
    if (n == 0) return -1;
    memcpy(sun->sun_path, path, n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return 0;
}

// Setting -1 makes a second call harmless. Clean-up paths here often reach a descriptor that
// exchange has already closed, and its number may by then belong to another open file.
void close_fd(int *fd) noexcept {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The reply's failure text, bounded by what arrived, on standard error.
void print_error(const mg_reply &rep) noexcept {
    fprintf(stderr, "%.*s\n", static_cast<int>(rep.error.size()), rep.error.c_str());
}

// One request and its reply on `*fd`. 0: the success reply; 1: another code,
// kept in `rep`; -1: no usable reply came; -2: the request could not be sent.
// After -2 or a missing reply the connection, now out of step, is closed.
int exchange(mgcli *h, int *fd, const mg_request &req, mg_reply *rep, size_t room) noexcept {
    // A connection dropped by an earlier failure stays at -1, so later requests on it fail at once
    // instead of waiting for a time-out.
    if (*fd < 0) return -1;
    uint8_t out[MG_MAX_REQUEST];
    int n = mgproto_encode_request(&req, out, sizeof(out));
    // Nothing has been sent when encoding fails, so the connection is still in step and stays
    // open.
    if (n < 0) return -1;
    if (mgproto_write_frame(*fd, out, static_cast<size_t>(n), h->timeout_ms) < 0) {
        LOG("\tsend to media gateway failed (code %d)", req.code);
        close_fd(fd);
        return -2;
    }
    uint8_t in[MG_CONNECT_REPLY_ROOM];
    // The caller's limit is capped by the buffer. A longer body is cut to this size by
    // mgproto_read_frame, which still reads the rest off the socket.
    if (room > sizeof(in)) room = sizeof(in);
    int got = mgproto_read_frame(*fd, in, room, h->timeout_ms);
    if (got < 0) {
        LOG("\tno reply from media gateway (code %d)", req.code);
        close_fd(fd);
        return -1;
    }
    // The frame was read to its end even if its contents are unusable, so the next reply starts in
    // the right place and the connection is kept.
    if (mgproto_decode_reply(rep, req.code, in, static_cast<size_t>(got)) < 0) {
        LOG("\tbad reply from media gateway (code %d, %d bytes)", req.code, got);
        return -1;
    }
    return rep->code == mg_reply_code(req.code) ? 0 : 1;
}

// Session attributes whose value is a secret: the per-call cipher key never
// reaches the log, only its name does.
bool secret_attr(const char *name) noexcept { return strcmp(name, "callReferenceValue") == 0; }

// The id is the slot's index. A null handle, an id out of range and an empty slot all give null,
// so callers need a single test.
mgcli_session *find_session(mgcli *h, int session_id) noexcept {
    if (!h || session_id < 0 || session_id >= MG_MAX_SESSIONS) return nullptr;
    return h->sessions[session_id].get();
}

// Gives a position in the table, not an id: ids come from the gateway's replies, and positions
// shift when an earlier channel is closed.
int find_channel(const mgcli_channel_table &t, int channel_id) noexcept {
    for (int i = 0; i < t.channel_count; ++i)
        if (t.channels[i] && t.channels[i]->id == channel_id) return i;
    return -1;
}

}  // namespace

// Dropping the owning pointer is enough to close the connection; after mgcli_close_session has
// closed it, this does nothing.
mgcli_session::~mgcli_session() { close_fd(&fd); }

int mgcli_parse_address(const char *addr, sockaddr_storage *ss, socklen_t *len) noexcept {
    if (!addr || !ss || !len) return -1;
    *ss = sockaddr_storage{};
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    auto *sun = reinterpret_cast<sockaddr_un *>(ss);
    if (strncmp(addr, "unix:", 5) == 0) return parse_unix(addr + 5, sun, len);
    // Without a prefix TCP is tried first and a failed parse falls through to a path. A bare
    // dotted address with port 70000 is thus taken as a path, while the same text after "tcp:" is
    // an error.
    const bool prefixed = strncmp(addr, "tcp:", 4) == 0;
    if (parse_tcp(prefixed ? addr + 4 : addr, sin) == 0) {
        *len = sizeof(sockaddr_in);
        return 0;
    }
    if (prefixed) return -1;
    // Bare and not a dotted IPv4 address (with an optional port): a path.
    return parse_unix(addr, sun, len);
}

int mgcli_connect(const char *addr, int timeout_ms) noexcept {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (mgcli_parse_address(addr, &ss, &len) < 0) {
        LOG("Error:%s", strerror(EINVAL));
        return -1;
    }
    int family = ss.ss_family;
    // Non-blocking from the start, so connect returns at once and poll can bound the wait;
    // close-on-exec keeps the descriptor out of programs this process starts.
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, family == AF_INET ? IPPROTO_TCP : 0);
    if (fd < 0) {
        LOG("Error:%s", strerror(errno));
        return -1;
    }
    if (family == AF_INET) {
        // With lingering on, closing a TCP connection that still has unsent data may wait up to
        // five seconds for it to go out.
        linger lg{1, 5};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&ss), len);
    if (rc < 0 && errno == EINPROGRESS) {
        // Bounded: a gateway address that swallows the attempt must not stall the daemon.
        pollfd p{fd, POLLOUT, 0};
        int n;
        do n = poll(&p, 1, timeout_ms); while (n < 0 && errno == EINTR);
        // Stands as the result when poll reports nothing. Being writable only means the attempt
        // has ended, so SO_ERROR then replaces this with 0 for success or with the reason for the
        // failure.
        int err = ETIMEDOUT;
        socklen_t el = sizeof(err);
        if (n > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        rc = err ? -1 : 0;
        // The message below prints errno, and neither poll nor getsockopt leaves the outcome of
        // the connection there.
        errno = err;
    }
    if (rc < 0) {
        LOG("Error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

mgcli *create_mgcli(const char *addr) noexcept {
    mgcli *h = new (std::nothrow) mgcli;
    if (!h) {
        LOG("FUNCTION FAILED");
        return nullptr;
    }
    h->ops = &mgcli_ops_table;
    if (mgcli_init(h, addr) < 0) {
        // A failed mgcli_init leaves a new handle with no sessions and its descriptor at -1, so
        // the ordinary release copes with it.
        mgcli_release(h);
        LOG("FUNCTION FAILED");
        return nullptr;
    }
    return h;
}

// Works on local variables and changes the handle only once the gateway has answered. A failed
// call on a handle already in use therefore keeps its old connection, address and description.
int mgcli_init(mgcli *h, const char *addr) noexcept {
    if (!h || !addr) {
        LOG("critical:parameter is null!");
        return -1;
    }
    LOG("mg_addr: %s", addr);
    int fd = mgcli_connect(addr, h->timeout_ms);
    if (fd < 0) return -1;
    try {
        mg_request req;
        req.code = MG_CONNECT;
        mg_reply rep;
        int r = exchange(h, &fd, req, &rep, MG_CONNECT_REPLY_ROOM);
        if (r != 0) {
            // Only result 1 comes with the gateway's own text; the negative results have no reply
            // to quote.
            if (r == 1) print_error(rep);
            close_fd(&fd);
            return -1;
        }
        auto info = std::make_unique<media_gateway_info>(std::move(rep.gateway));
        LOG("type: %s", info->name.c_str());
        LOG("ndev: %d", static_cast<int>(info->devices.size()));
        for (const device_info &d : info->devices) {
            LOG("#1: %s", d.name.c_str());
            for (size_t i = 0; i < d.fmts.size(); ++i)
                LOG("%d.%s", static_cast<int>(i), d.fmts[i].name ? d.fmts[i].name->c_str() : "");
        }
        // Copying the address can throw, so it comes before the steps that cannot: if it fails,
        // the old description and connection are untouched and the new descriptor is closed below.
        // Later sessions connect to this saved text.
        h->addr = addr;
        h->info = std::move(info);
        close_fd(&h->fd);
        h->fd = fd;
        return 0;
    } catch (...) {
        close_fd(&fd);
        return -1;
    }
}

// Sessions go first, then the control connection and the handle itself. Pointers handed out by the
// get functions end with it.
int mgcli_release(mgcli *h) noexcept {
    if (!h) return -1;
    for (int i = 0; i < MG_MAX_SESSIONS; ++i)
        if (h->sessions[i]) mgcli_close_session(h, i);
    h->info.reset();
    close_fd(&h->fd);  // descriptor 0 is a connection like any other
    delete h;
    return 0;
}

int mgcli_getopt(mgcli *, int, void *, int *) noexcept { return -1; }

int mgcli_setopt(mgcli *, int, const void *, int) noexcept { return -1; }

int mgcli_query(mgcli *) noexcept { return 0; }

// The pointer is borrowed: it ends when a later successful mgcli_init replaces the description or
// the handle is released.
const media_gateway_info *mgcli_getinfo(mgcli *h) noexcept { return h ? h->info.get() : nullptr; }

// Takes the lowest free slot, so the id of a closed session is given out again. Only a connection
// is opened; no request is sent.
int mgcli_create_session(mgcli *h, int flags) noexcept {
    if (!h) return -1;
    int id = 0;
    while (id < MG_MAX_SESSIONS && h->sessions[id]) ++id;
    if (id == MG_MAX_SESSIONS) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    auto *s = new (std::nothrow) mgcli_session;
    if (!s) return -1;
    // Frees the session if connecting fails. The slot is filled only after that, so a failed
    // attempt leaves no half-made session behind.
    std::unique_ptr<mgcli_session> owner(s);
    s->fd = mgcli_connect(h->addr.c_str(), h->timeout_ms);
    if (s->fd < 0) return -1;
    s->owner = h;
    s->flags = flags;
    s->table.session_id = id;
    h->sessions[id] = std::move(owner);
    LOG("ses_id=%d", id);
    return id;
}

// Ends the session by closing its connection; no close request is sent for its channels. Table and
// channel pointers obtained earlier end here.
int mgcli_close_session(mgcli *h, int session_id) noexcept {
    mgcli_session *s = find_session(h, session_id);
    if (!s) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    close_fd(&s->fd);
    for (int i = 0; i < s->table.channel_count; ++i) {
        s->table.channels[i].reset();
        LOG("mgcli close session");
    }
    h->sessions[session_id].reset();
    return 0;
}

const mgcli_channel_table *mgcli_get_session_info(mgcli *h, int session_id) noexcept {
    mgcli_session *s = find_session(h, session_id);
    if (!s) return nullptr;
    LOG("session: %d channels: %d", session_id, s->table.channel_count);
    return &s->table;
}

// Returns the id from the gateway's reply, which need not be the one in `info`. The full-table
// test comes before the request, so the gateway is not asked for a channel that could not be
// recorded.
int mgcli_open_channel(mgcli *h, int session_id, const channel_info *info, int) noexcept {
    mgcli_session *s = find_session(h, session_id);
    if (!s || !info || s->table.channel_count >= MG_MAX_CHANNELS) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    LOG("channel id: %d", info->id);
    try {
        mg_request req;
        req.code = MG_OPEN_CHANNEL;
        req.info = *info;
        mg_reply rep;
        int r = exchange(h, &s->fd, req, &rep, MG_REPLY_ROOM);
        if (r < 0) return -1;
        if (r == 1) {
            LOG("%d", rep.code);
            print_error(rep);
            return -1;
        }
        auto ch = std::make_unique<channel_info>(std::move(rep.info));
        // Read before the pointer moves into the table, since `ch` is empty afterwards.
        int id = ch->id;
        s->table.channels[s->table.channel_count++] = std::move(ch);
        LOG("channels in session(%d): %d", session_id, s->table.channel_count);
        return id;
    } catch (...) {
        return -1;
    }
}

int mgcli_close_channel(mgcli *h, int session_id, int channel_id) noexcept {
    mgcli_session *s = find_session(h, session_id);
    if (!s) return -1;
    int idx = find_channel(s->table, channel_id);
    if (idx < 0) return -1;
    mg_request req;
    req.code = MG_CLOSE_CHANNEL;
    req.channel_id = channel_id;
    mg_reply rep;
    int r = exchange(h, &s->fd, req, &rep, MG_REPLY_ROOM);
    // Without the gateway's confirmation the channel stays in the table.
    if (r != 0) {
        if (r == 1) print_error(rep);
        return -1;
    }
    LOG("channel_id: %d", channel_id);
    mgcli_channel_table &t = s->table;
    // Closing the gap keeps the opening order: with ids 5, 7 and 9, closing 7 moves 9 to position
    // 1 and the count drops to 2. Only owning pointers move, so pointers held to the other
    // channels stay valid.
    for (int i = idx; i + 1 < t.channel_count; ++i) t.channels[i] = std::move(t.channels[i + 1]);
    t.channels[--t.channel_count].reset();
    return 0;
}

const channel_info *mgcli_get_channel_info(mgcli *h, int session_id, int channel_id) noexcept {
    mgcli_session *s = find_session(h, session_id);
    if (!s) return nullptr;
    int idx = find_channel(s->table, channel_id);
    return idx < 0 ? nullptr : s->table.channels[idx].get();
}

// Sends the caller's whole record, then overwrites the stored one with the gateway's answer. The
// assignment is made in place, so a pointer from mgcli_get_channel_info stays valid and shows the
// new content.
int mgcli_set_channel_info(mgcli *h, int session_id, int channel_id, const channel_info *info) noexcept {
    mgcli_session *s = find_session(h, session_id);
    if (!s || !info) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    int idx = find_channel(s->table, channel_id);
    if (idx < 0) return -1;
    try {
        mg_request req;
        req.code = MG_SET_CHANNEL_INFO;
        req.channel_id = channel_id;
        req.info = *info;
        mg_reply rep;
        int r = exchange(h, &s->fd, req, &rep, MG_REPLY_ROOM);
        if (r != 0) {
            if (r == 1) print_error(rep);
            return -1;
        }
        *s->table.channels[idx] = std::move(rep.info);
        return 0;
    } catch (...) {
        return -1;
    }
}

// The channel id goes to the gateway without a lookup in the table, and a success leaves the
// stored channel record as it was.
int mgcli_set_channel_enable(mgcli *h, int session_id, int channel_id, int enable) noexcept {
    mgcli_session *s = find_session(h, session_id);
    if (!s) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    mg_request req;
    req.code = MG_SET_CHANNEL_ENABLE;
    req.channel_id = channel_id;
    req.enable = static_cast<uint8_t>(enable);
    mg_reply rep;
    int r = exchange(h, &s->fd, req, &rep, MG_REPLY_ROOM);
    if (r == 1) print_error(rep);
    return r == 0 ? 0 : -1;
}

int mgcli_send_event(mgcli *h, const mgcli_event *event) noexcept {
    if (!event || (event->len && !event->data)) return -1;
    mgcli_session *s = find_session(h, event->session_id);
    if (!s) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    // Eight bytes precede the data in the encoded request: one for the code, one for the type,
    // four for the channel id and two for the length.
    if (8u + event->len > MG_MAX_REQUEST) return -1;
    try {
        mg_request req;
        req.code = MG_SEND_EVENT;
        req.event_type = event->type;
        req.channel_id = event->channel_id;
        req.event_data.assign(reinterpret_cast<const char *>(event->data), event->len);
        mg_reply rep;
        // Kept for the message below, because exchange sets the session's descriptor to -1 when
        // sending fails.
        int fd = s->fd;
        int r = exchange(h, &s->fd, req, &rep, MG_REPLY_ROOM);
        if (r == -2) LOG("sock=%d", fd);
        if (r == 1) print_error(rep);
        return r == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int mgcli_set_session_attr(mgcli *h, int session_id, const char *name, const char *value) noexcept {
    if (!name || !value) return -1;
    LOG("name=%s value=%s", name, secret_attr(name) ? "***" : value);
    mgcli_session *s = find_session(h, session_id);
    if (!s) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    size_t nl = strlen(name), vl = strlen(value);
    // Each length travels in one byte, hence 255; the 3 counts the code and the two length bytes.
    if (nl > 255 || vl > 255 || 3 + nl + vl > MG_MAX_REQUEST) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    try {
        mg_request req;
        req.code = MG_SET_SESSION_ATTR;
        req.attr_name = name;
        req.attr_value = value;
        mg_reply rep;
        int r = exchange(h, &s->fd, req, &rep, MG_REPLY_ROOM);
        if (r == 1) print_error(rep);
        return r == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}
