// The link of each line to its media-gateway process, and the codec map shared
// by the SDP code and the channel control.
//
// Every line keeps two connections to its gateway address: a liveness
// connection, registered on the socket registry and read only to notice that the
// gateway went away, and the control connection of its gateway client (mgcli).
// A line connects one second after start-up (or after the first STUN answer);
// when the gateway goes away it reconnects every second until the gateway is
// back. Each successful connection replaces the line's client, stores the
// gateway's description of itself on the line and rebuilds the line's codec list.
//
// Both connections read the gateway address with mgcli_parse_address:
// "unix:PATH", "tcp:A.B.C.D[:PORT]" (port 6221 by default), a bare dotted IPv4
// address with an optional port (TCP), and anything else a local socket path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media/mgproto.h"

struct group;
struct line;
struct ktimer;
struct ksock;

constexpr int MG_RECONNECT_MS = 1000;
// The local name of the liveness connection over a local socket, the same for
// every line.
constexpr const char *MG_CLIENT_PATH = "/tmp/.mg_cli0";

// Connects every line of the group one second from now. 0, -1 without a group.
int group_connect_mg(group *g, ktimer *timers) noexcept;
// Arms line_connect_mg_timer for the line on `timers` after one second (an attempt
// already armed is replaced). 0, or -1 when it cannot be armed.
int line_connect_mg(line *l, ktimer *timers) noexcept;
// One connection attempt (a timer callback, argument the line): 0 when the line is
// connected (the timer ends), 1 to try again one second later.
int line_connect_mg_timer(void *l) noexcept;
// Takes the liveness connection of a line that goes away off the registry, closes
// it and cancels its reconnection. Always 0.
int line_disconnect_mg(line *l) noexcept;

// Opens a connection of `type` (SOCK_STREAM for the liveness connection) to a
// gateway address. Over a local socket it is bound to the client path first, an
// old file there removed. The descriptor is non-blocking; -1 on failure.
int create_mg_socket(const char *addr, int type) noexcept;
// Where create_mg_socket binds local sockets; null restores MG_CLIENT_PATH.
// Tests that run beside a daemon point it into their own directory.
void mg_set_client_path(const char *path) noexcept;

// The socket registry handlers of the liveness connection (context: the line).
// Whatever the gateway writes there is read and dropped; the end of the
// connection, or an error on it, closes it and starts the reconnection.
int mg_trans_send(ksock *s) noexcept;
int mg_trans_recv(ksock *s) noexcept;
int mg_trans_error(ksock *s) noexcept;

// ---- the codec map ---------------------------------------------------------------

// One codec as SDP names it and as the gateway names it. The reported name and
// the added flag are filled while a codec list is built; they are shared by every
// line and alias.
struct mg_item {
    const char *sdp_name;  // "PCMU/8000": name and clock rate
    const char *mg_name;   // "ulaw"
    int pt;                // static payload type
    int bytes_per_frame;
    int frames_per_packet;  // default
    int frame_ms;
    std::string reported_name;  // the name under which the gateway reported it
    int added;                  // non-zero: already in the codec list being built
};

constexpr int MG_MAP_SIZE = 5;
// The map, ended by an entry whose names are null.
extern mg_item mg_map[MG_MAP_SIZE + 1];

// The first entry whose SDP name begins the text, case ignored ("pcmu/8000/1"
// finds "PCMU/8000"); null when none.
mg_item *find_mg_item_by_sdp(const char *text) noexcept;
// The first entry whose gateway name begins the text, case kept ("g7231" finds
// "g723", "g729ab" finds "g729"); null when none.
mg_item *find_mg_item_by_mg(const char *text) noexcept;
// The first entry with that payload type; null when none.
mg_item *find_mg_item_by_pt(int pt) noexcept;
// Clears every added flag; returns `value`.
int mg_map_reset(int value) noexcept;
// One log line per entry: SDP name, gateway name, reported name, added flag.
void mg_map_print(int value) noexcept;

// ---- the built-in media formats and the codec preference -------------------------

constexpr int MG_FMT_TABLE_SIZE = 7;
// ulaw, alaw, g7231, g729, g729a, g729ab, gsm, ended by a format without a name.
extern const media_fmt mg_fmt_table[MG_FMT_TABLE_SIZE + 1];

// The codecs an alias offers, shaped like the audio device of a gateway
// description. The entries point into mg_fmt_table and are not owned.
struct mg_codec_list {
    std::string type;  // "audio"
    std::string name;  // the device name given
    int count = 0;     // entries in fmts
    std::vector<const media_fmt *> fmts;
};

// The codecs of alias `n` in the order of its "P<n>_AUDIO_CODEC_PREFERENCE"
// setting, or every built-in format when the setting is absent. Tokens are runs of
// letters, digits, "_", "-" and "!", separated by white space and at most one ","
// or ":"; a token that names no built-in format (or is longer than 63 characters)
// is ignored, a repeated one taken once, and reading stops at anything else.
// Null when memory is short.
std::unique_ptr<mg_codec_list> build_mg_info(int n, const char *device) noexcept;
