// The app: the root of the object tree, and the process-wide settings that the
// command line and the configuration store fill at start.
#pragma once

#include <netinet/in.h>
#include <regex.h>
#include <sys/time.h>

#include <memory>

#include "core/klist.h"
#include "core/kobj.h"
#include "core/ktimer.h"
#include "line/line.h"
#include "phone/phone.h"
#include "net/resolv.h"

constexpr int GS_BUFFER_SIZE = 65535;

// The command-line configuration, filled once by parse_cmd and read by the phone
// configuration and the relay attachment. Texts point into the argument vector,
// except the secrets, which are copied and wiped from the vector.
struct cmd_config {
    const char *server = nullptr;
    const char *domain = nullptr;
    const char *proxy = nullptr;
    const char *stun_server = nullptr;
    const char *dial_digits[4] = {};
    const char *display_name[4] = {};
    const char *login[4] = {};
    const char *password[4] = {};
    const char *gw_prefix[4] = {};
    const char *ui_path = nullptr;
    const char *mg_path = nullptr;
    const char *portfwd = nullptr;
    const char *lport = nullptr;
    const char *forward_number = nullptr;
    const char *forward_type = nullptr;
    const char *expires = nullptr;
    const char *subscribe_expires = nullptr;
    const char *outbound_proxy = nullptr;
    const char *mwi = nullptr;
    const char *user_agent = nullptr;
    const char *relay_server = nullptr;
    int relay_port = 0;
    const char *relay_user = nullptr;
    const char *relay_passwd = nullptr;
    int relay_encrypt = 0;
    int relay_udp_ext1 = 0;
    int relay_bind_ext1 = 0;

    // Owned copies of the secrets given on the command line: password[0..3] and
    // relay_passwd point into these once parse_cmd has wiped the argument bytes.
    // Heap blocks, so a moved record keeps its pointers valid.
    std::unique_ptr<char[]> password_copy[4];
    std::unique_ptr<char[]> relay_passwd_copy;
};

// parse_cmd results besides 0 and -1: the caller prints the usage or the version
// and exits.
constexpr int PARSE_CMD_HELP = 1;
constexpr int PARSE_CMD_VERSION = 2;

// How far start-up got with the network: the server's address and the SIP
// socket may come later than the rest, from a timer of the running loop.
struct app_startup {
    bool addr_known = false;      // phone_set_addr succeeded
    bool socket_open = false;     // the SIP socket is bound and registered
    bool lookup_pending = false;  // the server's name is being asked in the background
    long long lookup_since_ms = 0;  // when it was asked (timer clock)
};

struct app : kobj {
    struct phone phone;
    ktimer timers;
    klist sockets;  // ksock, ascending by descriptor
    struct resolver resolver;
    app_startup startup;
};

// Milliseconds between attempts at the server's address and the SIP socket.
constexpr int APP_STARTUP_RETRY_MS = 2000;

// The one app of the process.
extern app g_app;

// Shared scratch buffer of builders and receivers: valid until the next one runs.
// One byte more than a datagram can hold, so a full datagram still gets its NUL.
extern char *gs_buffer;

// Process-wide settings (initial values in app.cpp).
extern int gi_old_ui;
extern int gi_is_waiting;
extern int gi_invite_non_sdp;
extern int gi_dtmf_pt;
extern int gi_spam_filter;
extern int gi_is_stun;
extern int gi_max_pending_call;
extern int gi_outband_dtmf_type;
extern int gi_pound_key_as_digit;
extern int gi_no_keepalive;
extern int gi_ptime;
extern int gi_set_ptime;
extern int gi_pmode;
extern int gi_backup_svr;
extern int gi_omode;
extern int gi_tos;
extern int gi_reg_send_star;
extern int gi_disable_route_field;
extern int gi_update_system_time;
extern int gi_register_retry_interval;
extern int gi_p2p;
extern int gi_virtual_rb_tone;
extern int gi_user_agent;
extern int gi_no_ui;
extern int gi_ignore_contact;
extern int gi_mul_svr;
extern int gi_mul_num;
extern int gi_t38;
extern int gi_srv;
extern int gi_lc_music_on_hold;
extern int gi_dispatch;
extern int gi_ignore_reg_409;
extern int gi_alias_codec;
extern int gi_pending_lbc;
extern int gi_default_line;
extern int gi_user_type;
extern int gi_login_logout;
extern int gi_reg_mode;
extern int gi_auth_mode;
extern int gi_mdebug_p;
extern int gi_exp_mode;
extern int gi_link_test;
extern int gi_mwi_any;  // message-summary NOTIFYs accepted from anywhere
extern int gi_dial_on_hold;
extern int gi_early_media;
extern int gi_auto_idle;
extern int gi_cid_fw_mode;
extern int gi_gateway;
extern int gi_non_domain;
extern int gi_cs_phone;
extern char *gs_dial_digits;
// The line state table in force: the default table, or the table of the
// operation mode chosen by option `mode` 1..5 (line_mode_state_handles).
extern const line_state_handle_t *line_state_handle;
extern int gi_syscfg_type;
extern int gi_et263_crypt;
extern int gi_et263_crypt_t;
extern int gi_et263_crypt_l;
extern int gi_rc4_crypt;
extern int gi_fast_crypt;
extern int gi_avs_crypt;
extern int gi_n2c_crypt;
extern int gi_ecm_crypt;
extern int gi_vos_crypt;
extern char *gs_rc4_key;
extern const char *gs_spam_pattern;
// Addresses besides the configured servers whose INVITEs may be dialled onwards
// in gateway mode and whose identity headers are believed: dotted, separated
// by commas or spaces. "" when none.
extern const char *gs_trusted_servers;
extern regex_t gs_spam_regex;  // compiled by app_init when the pattern compiles
extern int gi_caller_drop_call_exp;
extern int unanswer_exp;
extern int unanswer_fw_exp;
extern int keepalive_exp;

// SIP stack timer values from the tuning keys (-1: not set, the stack default holds).
extern int gi_osip_t1;
extern int gi_osip_t2;
extern int gi_osip_non_invite_exp;
extern int gi_osip_invite_exp;
extern int gi_pound_as_pound;

// Restores every setting above to its initial value (tests parse and read the
// tuning keys more than once).
void settings_reset() noexcept;

// atoi without its undefined cases: decimal, and a number beyond an int
// saturates at INT_MAX or INT_MIN. Null reads as 0.
int atoi_safe(const char *s) noexcept;

void set_osip_default_value() noexcept;
int parse_cmd(int argc, char **argv, cmd_config *cfg) noexcept;
int app_init(app *a, cmd_config *cfg) noexcept;
[[noreturn]] void app_run(app *a) noexcept;
// One pass of the main loop; app_run repeats it. max_wait_ms >= 0 caps the poll
// time-out (tests), -1 leaves it to the SIP stack and the timer list.
int app_run_once(app *a, int max_wait_ms) noexcept;
// Poll time-out of one pass: the SIP stack's delay in milliseconds (computed in
// 64 bits and clamped to what poll takes), or the timer list's or the resolver's
// delay when that is not negative and smaller.
int app_loop_timeout(const struct timeval *stack_delay, int timer_ms, int resolver_ms = -1) noexcept;
// The poll time-out of a pass, asked after the resolver's pass and the release of
// a finished transaction: app_loop_timeout of the stack's delay, the timer list
// and the resolver; 0 while finished transactions still wait for their release.
int app_pass_timeout(app *a, const struct timeval *stack_delay) noexcept;
int osip_transaction_loop(osip_t *osip) noexcept;
int get_next_relay_server_addr(const char **cursor, struct sockaddr_in *addr) noexcept;
int p2p_send_dumy_login_state(app *a) noexcept;
// Makes the process non-dumpable (no core file, no reading of its memory by
// another user's debugger). 0, or -1 after a log line.
int app_harden_process() noexcept;
// The start-up retry timer, armed when start-up lacks the server's address or the
// SIP socket: one attempt at what is missing (a server name not known yet is
// asked in the background, never waited for), then the phone's timers once both
// are there. 1 (try again in APP_STARTUP_RETRY_MS) or 0 (done).
int app_startup_retry(void *a) noexcept;
[[noreturn]] void loop() noexcept;

// Relay attachment. One attempt creates a relay socket, sets the server, the
// account and the flags, and binds it: 0 with *out set; -1 when the bind failed
// (the relay is closed, *err holds its last error); -2 when no relay socket
// could be made.
struct relay;
using relay_attempt_fn = int (*)(const sockaddr_in *server, const cmd_config *cfg, relay **out, int *err);
int relay_attempt(const sockaddr_in *server, const cmd_config *cfg, relay **out, int *err) noexcept;
// Walks cfg->relay_server, up to 5 attempts per resolved entry (one when the
// bind timed out): 0 attached (*out set), -1 no relay socket could be made,
// -2 every entry failed.
int app_relay_attach(const cmd_config *cfg, relay_attempt_fn attempt, relay **out) noexcept;
