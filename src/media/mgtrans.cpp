// The media-gateway link of each line and the codec map (see mgtrans.h).
#include "media/mgtrans.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "core/app.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgcli.h"
#include "media/sdp.h"
#include "phone/group.h"
#include "phone/phone.h"

#define CHECKPOINT() LOG(LOG_YELLOW "CHECKPOINT" LOG_END)

mg_item mg_map[MG_MAP_SIZE + 1] = {
    {"PCMU/8000", "ulaw", 0, 8, 0, 1, {}, 0},
    {"GSM/8000", "gsm", 3, 33, 0, 20, {}, 0},
    {"G723/8000", "g723", 4, 24, 0, 30, {}, 0},
    {"PCMA/8000", "alaw", 8, 8, 0, 1, {}, 0},
    {"G729/8000", "g729", 18, 10, 0, 10, {}, 0},
    {nullptr, nullptr, 0, 0, 0, 0, {}, 0},
};

// Only the names of this table are used; "alaw" carries payload type 0 here as
// the gateway's own table has it.
const media_fmt mg_fmt_table[MG_FMT_TABLE_SIZE + 1] = {
    {"ulaw", 0, 65536, 8000, 8, 8, 20, 1},
    {"alaw", 0, 65536, 8000, 8, 8, 20, 1},
    {"g7231", 4, 6554, 8000, 24, 240, 1, 30},
    {"g729", 18, 8192, 8000, 10, 80, 2, 10},
    {"g729a", 18, 8192, 8000, 10, 80, 2, 10},
    {"g729ab", 18, 8192, 8000, 10, 80, 2, 10},
    {"gsm", 3, 13200, 8000, 33, 160, 1, 20},
    {std::nullopt, 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr size_t MAX_TOKEN = 63;  // longer preference tokens name nothing

std::string g_client_path = MG_CLIENT_PATH;

app *app_of(line *l) noexcept { return static_cast<app *>(obj_find_parent(l, "app")); }

klist *registry_of(line *l) noexcept {
    app *a = app_of(l);
    return a ? &a->sockets : nullptr;
}

// Waits, bounded, for a non-blocking connect to finish. 0, or -1 with errno set.
int finish_connect(int fd, int rc) noexcept {
    if (rc == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = poll(&p, 1, MGCLI_TIMEOUT_MS); while (n < 0 && errno == EINTR);
    int err = ETIMEDOUT;
    socklen_t el = sizeof(err);
    if (n > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    errno = err;
    return err ? -1 : 0;
}

// The calls of the line still name sessions of the client being released; a
// newer client may hand out the same numbers, so they forget them.
void forget_sessions(line *l) noexcept {
    auto forget = [](call *c) {
        if (!c || c->session_id < 0) return;
        LOG("call session %d went with the old gateway client", c->session_id);
        c->session_id = -1;
        c->channel_id = 0;
    };
    forget(l->call);
    for (klist_item *it = l->calls.head; it; it = it->next) forget(static_cast<call *>(it->obj));
}

// A failed attempt after the liveness connection was registered: it goes again.
int drop_liveness(line *l) noexcept {
    if (l->mg_sock >= 0) {
        ksock_unregister(registry_of(l), l->mg_sock);
        close(l->mg_sock);
    }
    l->mg_sock = -1;
    return 1;
}

// The gateway closed the liveness connection or it failed: it restarted.
int link_lost(ksock *s) noexcept {
    LOG("restart mg....");
    auto *l = static_cast<line *>(s->context);
    int fd = std::exchange(s->fd, -1);  // the registry drops the socket after this pass
    if (fd >= 0) close(fd);
    if (!l) return 0;
    if (l->mg_sock == fd) l->mg_sock = -1;
    line_reset_timer(l, line_connect_mg_timer);
    if (line_set_timer(l, MG_RECONNECT_MS, line_connect_mg_timer) != 0) LOG("set timer error!");
    return 0;
}

bool token_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '!';
}

bool space_char(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

const media_fmt *fmt_by_name(std::string_view name) noexcept {
    for (const media_fmt *f = mg_fmt_table; f->name; ++f)
        if (*f->name == name) return f;
    return nullptr;
}

}  // namespace

// ---- the link ----------------------------------------------------------------------

int group_connect_mg(group *g, ktimer *timers) noexcept {
    if (!g) {
        LOG("critical:parameter is null!");
        return -1;
    }
    CHECKPOINT();
    for (klist_item *it = g->lines.head; it; it = it->next) line_connect_mg(static_cast<line *>(it->obj), timers);
    return 0;
}

int line_connect_mg(line *l, ktimer *timers) noexcept {
    if (!l || !timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    ktimer_reset(timers, line_connect_mg_timer, l);
    if (ktimer_set(timers, MG_RECONNECT_MS, line_connect_mg_timer, l) != 0) {
        LOG("set timer error!");
        return -1;
    }
    return 0;
}

int line_connect_mg_timer(void *arg) noexcept {
    auto *l = static_cast<line *>(arg);
    if (!l) return 0;
    // Armed twice for a line already up: nothing to redo.
    if (l->mg_sock >= 0) return 0;
    klist *registry = registry_of(l);
    if (!registry) {
        LOG("line has no socket registry");
        return 1;
    }
    int fd = create_mg_socket(l->mg_path.c_str(), SOCK_STREAM);
    if (fd < 0) {
        LOG("mg connect error!");
        return 1;
    }
    if (ksock_register(registry, fd, mg_trans_send, mg_trans_recv, mg_trans_error, l) != 0) {
        close(fd);
        LOG("mg connect error!");
        return 1;
    }
    l->mg_sock = fd;

    if (l->mgcli) {
        forget_sessions(l);
        l->mg_info = nullptr;
        l->mgcli.reset();
    }
    l->mgcli.reset(create_mgcli(l->mg_path.c_str()));
    if (!l->mgcli) {
        LOG("mg client create error!");
        return drop_liveness(l);
    }
    // The record belongs to the client; the line reads it until the client goes.
    l->mg_info = const_cast<media_gateway_info *>(mgcli_getinfo(l->mgcli.get()));
    if (!l->mg_info) {
        LOG("get mg info error!");
        return drop_liveness(l);
    }
    if (line_media_init(l) < 0) {
        LOG("init error!");
        return drop_liveness(l);
    }
    LOG("mg %s connected (sock %d)", l->mg_path.c_str(), l->mg_sock);
    return 0;
}

int line_disconnect_mg(line *l) noexcept {
    if (!l) return 0;
    line_reset_timer(l, line_connect_mg_timer);
    drop_liveness(l);
    return 0;
}

int create_mg_socket(const char *addr, int type) noexcept {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!addr || mgcli_parse_address(addr, &ss, &len) < 0) {
        LOG("connect error:%s", strerror(EINVAL));
        return -1;
    }
    const int family = ss.ss_family;
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG("socket create error:%s", strerror(errno));
        return -1;
    }
    if (family == AF_UNIX) {
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        snprintf(me.sun_path, sizeof(me.sun_path), "%s", g_client_path.c_str());
        unlink(me.sun_path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)) < 0) {
            LOG("socket bind error:%s", strerror(errno));
            close(fd);
            return -1;
        }
    }
    if (finish_connect(fd, connect(fd, reinterpret_cast<sockaddr *>(&ss), len)) < 0) {
        LOG("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void mg_set_client_path(const char *path) noexcept {
    try {
        g_client_path = path ? path : MG_CLIENT_PATH;
    } catch (...) {
        LOG("malloc error!");
    }
}

int mg_trans_send(ksock *) noexcept { return 0; }

int mg_trans_recv(ksock *s) noexcept {
    CHECKPOINT();
    if (!s || s->fd < 0) return 0;
    char spare[512];
    char *buf = gs_buffer ? gs_buffer : spare;
    size_t room = gs_buffer ? static_cast<size_t>(GS_BUFFER_SIZE) : sizeof(spare);
    ssize_t n;
    do n = read(s->fd, buf, room); while (n < 0 && errno == EINTR);
    if (n > 0) return 0;  // the gateway's chatter is of no interest
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return link_lost(s);
}

int mg_trans_error(ksock *s) noexcept {
    CHECKPOINT();
    if (!s || s->fd == -1) return 0;
    return link_lost(s);
}

// ---- the codec map -------------------------------------------------------------------

mg_item *find_mg_item_by_sdp(const char *text) noexcept {
    if (!text) return nullptr;
    for (mg_item *m = mg_map; m->sdp_name; ++m)
        if (strncasecmp(text, m->sdp_name, strlen(m->sdp_name)) == 0) return m;
    return nullptr;
}

mg_item *find_mg_item_by_mg(const char *text) noexcept {
    if (!text) return nullptr;
    for (mg_item *m = mg_map; m->sdp_name; ++m)
        if (strncmp(text, m->mg_name, strlen(m->mg_name)) == 0) return m;
    return nullptr;
}

mg_item *find_mg_item_by_pt(int pt) noexcept {
    for (mg_item *m = mg_map; m->sdp_name; ++m)
        if (m->pt == pt) return m;
    return nullptr;
}

int mg_map_reset(int value) noexcept {
    for (mg_item *m = mg_map; m->sdp_name; ++m) m->added = 0;
    return value;
}

void mg_map_print(int) noexcept {
    for (const mg_item *m = mg_map; m->sdp_name; ++m)
        LOG("%s\t%s\t%s\t%d", m->sdp_name, m->mg_name, m->reported_name.c_str(), m->added);
}

// ---- the codec preference --------------------------------------------------------------

std::unique_ptr<mg_codec_list> build_mg_info(int n, const char *device) noexcept {
    try {
        auto list = std::unique_ptr<mg_codec_list>(new (std::nothrow) mg_codec_list);
        if (!list) {
            LOG("malloc error!");
            return nullptr;
        }
        list->type = "audio";
        list->name = device ? device : "";
        list->fmts.reserve(MG_FMT_TABLE_SIZE);

        char key[48];
        snprintf(key, sizeof(key), "P%d_AUDIO_CODEC_PREFERENCE", n);
        std::optional<std::string> pref = getcfg(key);
        if (!pref) {
            for (const media_fmt *f = mg_fmt_table; f->name; ++f) list->fmts.push_back(f);
            list->count = static_cast<int>(list->fmts.size());
            return list;
        }
        const char *p = pref->c_str();
        for (;;) {
            while (space_char(*p)) ++p;
            const char *start = p;
            while (token_char(*p)) ++p;
            if (p == start) break;  // no token starts here: the rest is not read
            std::string_view token(start, static_cast<size_t>(p - start));
            while (space_char(*p)) ++p;
            if (*p == ',' || *p == ':') ++p;
            if (token.size() > MAX_TOKEN) continue;
            const media_fmt *f = fmt_by_name(token);
            if (!f) continue;
            bool have = false;
            for (const media_fmt *g : list->fmts) have = have || g == f;
            if (!have) list->fmts.push_back(f);
        }
        list->count = static_cast<int>(list->fmts.size());
        return list;
    } catch (...) {
        LOG("malloc error!");
        return nullptr;
    }
}
