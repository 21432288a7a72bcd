// The media-gateway client: one handle per line, holding the control
// connection to the line's gateway, what the gateway said about itself, and up
// to 16 media sessions, each with its own connection and up to 16 channels.
// Callers reach it through its operations table and hold only the handle.
//
// Every request blocks until its reply arrives on the same connection, but
// never longer than the handle's time-out: a gateway that stays silent fails
// the request instead of freezing the daemon, and the connection it stayed
// silent on is dropped, since a late reply would answer the wrong request.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "media/mgproto.h"

constexpr int MGCLI_DEFAULT_TCP_PORT = 6221;
constexpr int MGCLI_TIMEOUT_MS = 3000;  // per connection attempt and per request

struct mgcli;

// A session's channels, in the order they were opened.
struct mgcli_channel_table {
    int session_id = -1;
    int channel_count = 0;
    std::unique_ptr<channel_info> channels[MG_MAX_CHANNELS];
};

struct mgcli_session {
    mgcli *owner = nullptr;
    int fd = -1;  // the session's own connection; the gateway knows the session by it
    int flags = 0;
    mgcli_channel_table table;
    ~mgcli_session();
};

// An event for a channel; `data` is borrowed for the call.
struct mgcli_event {
    uint8_t type = 0;
    int session_id = -1;
    int32_t channel_id = 0;
    uint16_t len = 0;
    const uint8_t *data = nullptr;
};

struct mgcli_ops {
    int (*release)(mgcli *h);
    int (*getopt)(mgcli *h, int name, void *value, int *len);
    int (*setopt)(mgcli *h, int name, const void *value, int len);
    int (*query)(mgcli *h);
    const media_gateway_info *(*getinfo)(mgcli *h);
    int (*create_session)(mgcli *h, int flags);
    int (*close_session)(mgcli *h, int session_id);
    const mgcli_channel_table *(*get_session_info)(mgcli *h, int session_id);
    int (*open_channel)(mgcli *h, int session_id, const channel_info *info, int flags);
    int (*close_channel)(mgcli *h, int session_id, int channel_id);
    const channel_info *(*get_channel_info)(mgcli *h, int session_id, int channel_id);
    int (*set_channel_info)(mgcli *h, int session_id, int channel_id, const channel_info *info);
    int (*set_channel_enable)(mgcli *h, int session_id, int channel_id, int enable);
    int (*send_event)(mgcli *h, const mgcli_event *event);
    int (*set_session_attr)(mgcli *h, int session_id, const char *name, const char *value);
};

struct mgcli {
    const mgcli_ops *ops = nullptr;
    int fd = -1;  // control connection
    std::string addr;
    std::unique_ptr<media_gateway_info> info;
    std::unique_ptr<mgcli_session> sessions[MG_MAX_SESSIONS];
    int timeout_ms = MGCLI_TIMEOUT_MS;
};

mgcli *create_mgcli(const char *addr) noexcept;
int mgcli_init(mgcli *h, const char *addr) noexcept;

int mgcli_release(mgcli *h) noexcept;
int mgcli_getopt(mgcli *h, int name, void *value, int *len) noexcept;
int mgcli_setopt(mgcli *h, int name, const void *value, int len) noexcept;
int mgcli_query(mgcli *h) noexcept;
const media_gateway_info *mgcli_getinfo(mgcli *h) noexcept;
int mgcli_create_session(mgcli *h, int flags) noexcept;
int mgcli_close_session(mgcli *h, int session_id) noexcept;
const mgcli_channel_table *mgcli_get_session_info(mgcli *h, int session_id) noexcept;
int mgcli_open_channel(mgcli *h, int session_id, const channel_info *info, int flags) noexcept;
int mgcli_close_channel(mgcli *h, int session_id, int channel_id) noexcept;
const channel_info *mgcli_get_channel_info(mgcli *h, int session_id, int channel_id) noexcept;
int mgcli_set_channel_info(mgcli *h, int session_id, int channel_id, const channel_info *info) noexcept;
int mgcli_set_channel_enable(mgcli *h, int session_id, int channel_id, int enable) noexcept;
int mgcli_send_event(mgcli *h, const mgcli_event *event) noexcept;
int mgcli_set_session_attr(mgcli *h, int session_id, const char *name, const char *value) noexcept;

// Where a gateway address text leads: "unix:PATH", "tcp:A.B.C.D[:PORT]", or a
// bare form: a dotted IPv4 address with an optional port is TCP, anything else a
// local socket path. The TCP port is 6221 unless given.
int mgcli_parse_address(const char *addr, sockaddr_storage *ss, socklen_t *len) noexcept;
// Opens a stream connection to a gateway address within `timeout_ms`; the
// descriptor is non-blocking. -1 on failure.
int mgcli_connect(const char *addr, int timeout_ms) noexcept;
