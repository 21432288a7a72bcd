// The app: process-wide settings, the tuning keys read from the configuration
// store, the command-line parser, start-up of the object tree and the main loop
// that drives the SIP stack, the application timers, the resolver and every
// registered socket through one poll.
#include "core/app.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/ksock.h"
#include "core/log.h"
#include "net/relay.h"
#include "phone/group.h"
#include "sip/sipstack.h"
#include "phone/syscfg.h"
#include "ui/uitrans.h"

// Integer settings with their initial values; one list serves the definitions
// and settings_reset, so the two cannot drift apart.
#define ORV_INT_SETTINGS(X)          \
    X(gi_old_ui, 0)                  \
    X(gi_is_waiting, 1)              \
    X(gi_invite_non_sdp, 1)          \
    X(gi_dtmf_pt, 101)               \
    X(gi_spam_filter, 0)             \
    X(gi_is_stun, 0)                 \
    X(gi_max_pending_call, 2)        \
    X(gi_outband_dtmf_type, 0)       \
    X(gi_pound_key_as_digit, 0)      \
    X(gi_no_keepalive, 0)            \
    X(gi_ptime, -1)                  \
    X(gi_set_ptime, -1)              \
    X(gi_pmode, 0)                   \
    X(gi_backup_svr, 0)              \
    X(gi_omode, 0)                   \
    X(gi_tos, 0)                     \
    X(gi_reg_send_star, 0)           \
    X(gi_disable_route_field, 0)     \
    X(gi_update_system_time, 0)      \
    X(gi_register_retry_interval, 10) \
    X(gi_p2p, 0)                     \
    X(gi_virtual_rb_tone, 0)         \
    X(gi_user_agent, 0)              \
    X(gi_no_ui, 0)                   \
    X(gi_ignore_contact, 0)          \
    X(gi_mul_svr, 0)                 \
    X(gi_mul_num, 0)                 \
    X(gi_t38, 0)                     \
    X(gi_srv, 0)                     \
    X(gi_lc_music_on_hold, 1)        \
    X(gi_dispatch, 0)                \
    X(gi_ignore_reg_409, 0)          \
    X(gi_alias_codec, 0)             \
    X(gi_pending_lbc, 0)             \
    X(gi_default_line, 0)            \
    X(gi_user_type, 0)               \
    X(gi_login_logout, 0)            \
    X(gi_reg_mode, 0)                \
    X(gi_auth_mode, 1)               \
    X(gi_mdebug_p, 0)                \
    X(gi_exp_mode, 0)                \
    X(gi_link_test, 0)               \
    X(gi_mwi_any, 0)                 \
    X(gi_dial_on_hold, 1)            \
    X(gi_early_media, 0)             \
    X(gi_auto_idle, 0)               \
    X(gi_cid_fw_mode, 0)             \
    X(gi_gateway, 0)                 \
    X(gi_non_domain, 0)              \
    X(gi_cs_phone, 0)                \
    X(gi_syscfg_type, 0)             \
    X(gi_et263_crypt, 0)             \
    X(gi_et263_crypt_t, 1)           \
    X(gi_et263_crypt_l, 40)          \
    X(gi_rc4_crypt, 0)               \
    X(gi_fast_crypt, 0)              \
    X(gi_avs_crypt, 0)               \
    X(gi_n2c_crypt, 0)               \
    X(gi_ecm_crypt, 0)               \
    X(gi_vos_crypt, 0)               \
    X(gi_caller_drop_call_exp, 0)    \
    X(unanswer_exp, 180000)          \
    X(unanswer_fw_exp, 30000)        \
    X(keepalive_exp, 10)             \
    X(gi_osip_t1, -1)                \
    X(gi_osip_t2, -1)                \
    X(gi_osip_non_invite_exp, -1)    \
    X(gi_osip_invite_exp, -1)        \
    X(gi_pound_as_pound, 0)

#define ORV_DEFINE_SETTING(name, value) int name = value;
ORV_INT_SETTINGS(ORV_DEFINE_SETTING)
#undef ORV_DEFINE_SETTING

namespace {

constexpr const char *DEFAULT_SPAM_PATTERN =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*"
    "[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt]"
    ".*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt]"
    ".*RTC/1.2";

char empty_text[1] = "";
// Backing store of gs_rc4_key, a copy of the option's argument.
std::string rc4_key_store;
bool spam_regex_compiled = false;
// Backing store of gs_trusted_servers.
std::string trusted_servers_store;

}  // namespace

app g_app;
char *gs_buffer = nullptr;
char *gs_dial_digits = nullptr;
const line_state_handle_t *line_state_handle = &default_line_state_handle;
char *gs_rc4_key = empty_text;
const char *gs_spam_pattern = DEFAULT_SPAM_PATTERN;
const char *gs_trusted_servers = empty_text;
regex_t gs_spam_regex;

void settings_reset() noexcept {
#define ORV_RESET_SETTING(name, value) name = value;
    ORV_INT_SETTINGS(ORV_RESET_SETTING)
#undef ORV_RESET_SETTING
    gs_dial_digits = nullptr;
    line_state_handle = &default_line_state_handle;
    rc4_key_store.clear();
    gs_rc4_key = empty_text;
    gs_spam_pattern = DEFAULT_SPAM_PATTERN;
    trusted_servers_store.clear();
    gs_trusted_servers = empty_text;
    // The stack layer keeps its own copy of the '#' switch; once on it stays on,
    // so put it back by hand.
    osip_pound_as_alphanum = 0;
    set_osip_pound_as_alphanum(0);
}

int atoi_safe(const char *s) noexcept {
    if (!s) return 0;
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

namespace {

// strtoul with base 0 (decimal, 0x-hex, 0-octal), always 64 bits wide so a
// 32-bit build reads the same number as a 64-bit one.
unsigned long long strtoul0(const char *s) noexcept { return s ? strtoull(s, nullptr, 0) : 0; }

// ---- tuning keys ---------------------------------------------------------------

// A numeric tuning key: false when absent or empty.
bool read_key(const char *key, unsigned long long *out) noexcept {
    std::optional<std::string> v = getsyscfg(key);
    if (!v || v->empty()) return false;
    *out = strtoul0(v->c_str());
    return true;
}

// A key in milliseconds: the value when it lies in [lo, hi], else the fallback.
int ms_key(unsigned long long v, int lo, int hi, int fallback) noexcept {
    return v >= static_cast<unsigned long long>(lo) && v <= static_cast<unsigned long long>(hi) ? static_cast<int>(v)
                                                                                               : fallback;
}

// A key in seconds with its range in milliseconds: the range is checked on the
// seconds, before scaling, so no number can wrap on its way to milliseconds.
int sec_key(unsigned long long v, int lo_ms, int hi_ms, int fallback_ms) noexcept {
    if (v < static_cast<unsigned long long>(lo_ms / 1000) || v > static_cast<unsigned long long>(hi_ms / 1000))
        return fallback_ms;
    return static_cast<int>(v * 1000);
}

}  // namespace

void set_osip_default_value() noexcept {
    int t1 = -1, t2 = -1, invite_exp = -1, non_invite_exp = -1, unanswer = -1, unanswer_fw = -1, caller_drop = -1;
    unsigned long long v = 0;

    if (read_key("RETRANSMIT_T1", &v)) t1 = ms_key(v, 200, 2000, 500);
    if (read_key("RETRANSMIT_T2", &v)) t2 = ms_key(v, 2000, 8000, 4000);
    if (read_key("NON_INVITE_TS_EXP", &v)) non_invite_exp = sec_key(v, 2000, 180000, 32000);
    if (read_key("INVITE_TS_EXP", &v)) invite_exp = sec_key(v, 5000, 360000, 180000);
    if (read_key("UNANSWER_EXP", &v)) unanswer = sec_key(v, 32000, 600000, 32000);
    if (read_key("UNANSWER_FW_EXP", &v)) unanswer_fw = sec_key(v, 5000, 600000, 30000);
    // No upper limit but what a millisecond timer can hold.
    if (read_key("CALLEE_UNANSWER_EXP", &v)) caller_drop = sec_key(v, 16000, INT_MAX / 1000 * 1000, 0);

    LOG("t1=%d t2=%d iv_ts=%d non_iv_ts=%d unanswer_exp=%d", t1, t2, invite_exp, non_invite_exp, unanswer);

    // The SIP-stack layer applies these to every transaction; -1 keeps its default.
    gi_osip_t1 = t1;
    gi_osip_t2 = t2;
    gi_osip_invite_exp = invite_exp;
    gi_osip_non_invite_exp = non_invite_exp;
    if (unanswer > 0) unanswer_exp = unanswer;
    if (unanswer_fw > 0) unanswer_fw_exp = unanswer_fw;
    if (caller_drop >= 0) gi_caller_drop_call_exp = caller_drop;

    std::optional<std::string> pound = getsyscfg("SIP_MSG_POUND_AS_POUND");
    if (pound && *pound == "1") gi_pound_as_pound = 1;
    set_osip_timer_value(t1, t2, non_invite_exp, invite_exp);
    set_osip_pound_as_alphanum(gi_pound_as_pound);

    if (read_key("SIP_KEEPALIVE_INTERVAL", &v)) keepalive_exp = ms_key(v, 1, 600, 10);
}

// ---- command line --------------------------------------------------------------

namespace {

// The long options, dispatched on their index in this table.
enum long_index {
    OPT_UI, OPT_MG, OPT_OLDUI, OPT_LPORT, OPT_ENVCFG, OPT_SYSCFG, OPT_PROXY, OPT_DOMAIN, OPT_NEWUI, OPT_DTMF,
    OPT_NOWAIT, OPT_OBDPROXY, OPT_SPAM, OPT_MWI, OPT_MODE, OPT_OBDDTMF, OPT_PORTFWD, OPT_PKEY, OPT_NOALIVE,
    OPT_PTIME, OPT_PMODE, OPT_AGENT, OPT_TOS, OPT_RELAY_SERVER, OPT_RELAY_PORT, OPT_RELAY_USER,
    OPT_RELAY_PASSWD, OPT_RELAY_ENCRYPT, OPT_RETRIEVE_DISABLE, OPT_UPDATE_SYSTIME, OPT_REREG_INVAL, OPT_P2P,
    OPT_VRB, OPT_RC4_CRYPT, OPT_RC4_KEY, OPT_NO_UI, OPT_BACKUP_SVR, OPT_IGNORE_CONTACT, OPT_FAST_CRYPT,
    OPT_MUL_SVR, OPT_T38, OPT_SUBSCRIBE_EXPIRY, OPT_DNSSRV_ENABLE, OPT_MUSIC_ON_HOLD, OPT_DISPATCH,
    OPT_REG_409_IGNORE, OPT_U1, OPT_U2, OPT_U3, OPT_U4, OPT_L1, OPT_L2, OPT_L3, OPT_L4, OPT_P1, OPT_P2,
    OPT_P3, OPT_P4, OPT_N1, OPT_N2, OPT_N3, OPT_N4, OPT_MUL_NUM, OPT_ALIAS_CODEC, OPT_PENDING_LBC,
    OPT_DF_LINE, OPT_USER_TYPE, OPT_LOGIN_LOGOUT, OPT_REG_MODE, OPT_EXP_MODE, OPT_LINK_TEST,
    OPT_ET263_CRYPT, OPT_ET263_CRYPT_TYPE, OPT_ET263_CRYPT_DEP, OPT_VOS_CRYPT, OPT_AVS_CRYPT,
    OPT_DIAL_ON_HOLD, OPT_EARLY_MEDIA, OPT_N2C_CRYPT, OPT_AUTO_IDLE, OPT_CID_FW_MODE, OPT_GATEWAY,
    OPT_AUTH_MODE, OPT_ECM_CRYPT, OPT_NON_DOMAIN, OPT_RELAY_BIND_EXT1, OPT_RELAY_UDP_EXT1,
    OPT_MAX_PENDING_CALL, OPT_CONSOLE_PHONE, OPT_GW_PREFIX, OPT_GW_PREFIX2, OPT_GW_PREFIX3, OPT_GW_PREFIX4,
    // Kept after the device's own options so their indexes stay as they are.
    OPT_HELP, OPT_VERSION,
    OPT_MWI_ANY,
    OPT_TRUSTED_SERVERS,
    OPT_COUNT
};

constexpr option long_options[] = {
    {"ui", required_argument, nullptr, 0},
    {"mg", required_argument, nullptr, 0},
    {"oldui", no_argument, nullptr, 0},
    {"lport", required_argument, nullptr, 0},
    {"envcfg", no_argument, nullptr, 0},
    {"syscfg", no_argument, nullptr, 0},
    {"proxy", required_argument, nullptr, 0},
    {"domain", required_argument, nullptr, 0},
    {"newui", no_argument, nullptr, 0},
    {"dtmf", required_argument, nullptr, 0},
    {"nowait", no_argument, nullptr, 0},
    {"obdproxy", required_argument, nullptr, 0},
    {"spam", no_argument, nullptr, 0},
    {"mwi", required_argument, nullptr, 0},
    {"mode", required_argument, nullptr, 0},
    {"obddtmf", required_argument, nullptr, 0},
    {"portfwd", required_argument, nullptr, 0},
    {"pkey", no_argument, nullptr, 0},
    {"noalive", no_argument, nullptr, 0},
    {"ptime", required_argument, nullptr, 0},
    {"pmode", required_argument, nullptr, 0},
    {"agent", required_argument, nullptr, 0},
    {"tos", required_argument, nullptr, 0},
    {"relay-server", required_argument, nullptr, 0},
    {"relay-port", required_argument, nullptr, 0},
    {"relay-user", required_argument, nullptr, 0},
    {"relay-passwd", required_argument, nullptr, 0},
    {"relay-encrypt", no_argument, nullptr, 0},
    {"retrieve-disable", no_argument, nullptr, 0},
    {"update-systime", no_argument, nullptr, 0},
    {"rereg-inval", required_argument, nullptr, 0},
    {"p2p", no_argument, nullptr, 0},
    {"vrb", no_argument, nullptr, 0},
    {"rc4-crypt", no_argument, nullptr, 0},
    {"rc4-key", required_argument, nullptr, 0},
    {"no-ui", no_argument, nullptr, 0},
    {"backup_svr", no_argument, nullptr, 0},
    {"ignore_contact", no_argument, nullptr, 0},
    {"fast-crypt", no_argument, nullptr, 0},
    {"mul-svr", no_argument, nullptr, 0},
    {"t38", no_argument, nullptr, 0},
    {"subscribe-expiry", required_argument, nullptr, 0},
    {"dnssrv-enable", no_argument, nullptr, 0},
    {"music-on-hold", required_argument, nullptr, 0},
    {"dispatch", no_argument, nullptr, 0},
    {"reg_409_ignore", no_argument, nullptr, 0},
    {"u1", required_argument, nullptr, 0},
    {"u2", required_argument, nullptr, 0},
    {"u3", required_argument, nullptr, 0},
    {"u4", required_argument, nullptr, 0},
    {"l1", required_argument, nullptr, 0},
    {"l2", required_argument, nullptr, 0},
    {"l3", required_argument, nullptr, 0},
    {"l4", required_argument, nullptr, 0},
    {"p1", required_argument, nullptr, 0},
    {"p2", required_argument, nullptr, 0},
    {"p3", required_argument, nullptr, 0},
    {"p4", required_argument, nullptr, 0},
    {"n1", required_argument, nullptr, 0},
    {"n2", required_argument, nullptr, 0},
    {"n3", required_argument, nullptr, 0},
    {"n4", required_argument, nullptr, 0},
    {"mul-num", no_argument, nullptr, 0},
    {"alias-codec", no_argument, nullptr, 0},
    {"pending-lbc", no_argument, nullptr, 0},
    {"df-line", required_argument, nullptr, 0},
    {"user-type", required_argument, nullptr, 0},
    {"login-logout", no_argument, nullptr, 0},
    {"reg-mode", required_argument, nullptr, 0},
    {"exp-mode", required_argument, nullptr, 0},
    {"link-test", no_argument, nullptr, 0},
    {"et263-crypt", no_argument, nullptr, 0},
    {"et263-crypt-type", required_argument, nullptr, 0},
    {"et263-crypt-dep", required_argument, nullptr, 0},
    {"vos-crypt", no_argument, nullptr, 0},
    {"avs-crypt", no_argument, nullptr, 0},
    {"dial-on-hold", required_argument, nullptr, 0},
    {"early-media", no_argument, nullptr, 0},
    {"n2c-crypt", no_argument, nullptr, 0},
    {"auto-idle", required_argument, nullptr, 0},
    {"cid-fw-mode", required_argument, nullptr, 0},
    {"gateway", required_argument, nullptr, 0},
    {"auth-mode", required_argument, nullptr, 0},
    {"ecm-crypt", no_argument, nullptr, 0},
    {"non-domain", no_argument, nullptr, 0},
    {"relay-bind-ext1", no_argument, nullptr, 0},
    {"relay-udp-ext1", no_argument, nullptr, 0},
    {"max-pending-call", required_argument, nullptr, 0},
    {"console-phone", no_argument, nullptr, 0},
    {"gw-prefix", required_argument, nullptr, 0},
    {"gw-prefix2", required_argument, nullptr, 0},
    {"gw-prefix3", required_argument, nullptr, 0},
    {"gw-prefix4", required_argument, nullptr, 0},
    {"help", no_argument, nullptr, 0},
    {"version", no_argument, nullptr, 0},
    {"mwi-any", no_argument, nullptr, 0},
    {"trusted-servers", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof long_options / sizeof long_options[0] == OPT_COUNT + 1, "one table row per index, then the end row");
static_assert(OPT_HELP == 93, "the device's options keep indexes 0..92");
static_assert(long_options[OPT_COUNT].name == nullptr, "the table ends with an empty row");

// The letters of the single-letter options. The leading ':' makes getopt report a
// missing argument as ':' and stay quiet about options it does not know.
constexpr const char *SHORT_OPTIONS = ":s:x:u:n:l:p:f:t:e:r:";

// Copies a secret into owned storage and overwrites the argument bytes, so the
// process's command line no longer shows it. Null when memory is short.
char *take_secret(char *arg, std::unique_ptr<char[]> *store) noexcept {
    size_t n = strlen(arg);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[n + 1]);
    if (!copy) return nullptr;
    memcpy(copy.get(), arg, n + 1);
    memset(arg, 0, n);
    *store = std::move(copy);
    return store->get();
}

struct parse_state {
    cmd_config *cfg;
    bool failed = false;
    bool help = false;
    bool version = false;
};

void set_password(parse_state *st, int slot, char *arg) noexcept {
    char *copy = take_secret(arg, &st->cfg->password_copy[slot]);
    if (!copy) {
        LOG("malloc error!");
        st->failed = true;
        return;
    }
    st->cfg->password[slot] = copy;
}

void apply_long(parse_state *st, int index, char *arg) noexcept {
    cmd_config *cfg = st->cfg;
    switch (index) {
        case OPT_UI: cfg->ui_path = arg; break;
        case OPT_MG: cfg->mg_path = arg; break;
        case OPT_OLDUI: gi_old_ui = 1; break;
        case OPT_LPORT: cfg->lport = arg; break;
        case OPT_ENVCFG: gi_syscfg_type = 1; break;
        case OPT_SYSCFG: gi_syscfg_type = 2; break;
        case OPT_PROXY: cfg->proxy = arg; break;
        case OPT_DOMAIN: cfg->domain = arg; break;
        case OPT_NEWUI:
            gi_old_ui = 2;
            LOG("New UI");
            break;
        case OPT_DTMF:
            // 96..127 are the dynamic RTP payload types; anything else is no
            // telephone-event type and the usual 101 is taken.
            gi_dtmf_pt = atoi_safe(arg);
            if (gi_dtmf_pt < 96 || gi_dtmf_pt > 127) gi_dtmf_pt = 101;
            break;
        case OPT_NOWAIT: gi_is_waiting = 0; break;
        case OPT_OBDPROXY: cfg->outbound_proxy = arg; break;
        case OPT_SPAM: gi_spam_filter = 1; break;
        case OPT_MWI: cfg->mwi = arg; break;
        case OPT_MODE:
            gi_omode = atoi_safe(arg);
            if (gi_omode >= 1 && gi_omode <= 5) {
                if (line_mode_state_handles[gi_omode])
                    line_state_handle = line_mode_state_handles[gi_omode];
                else
                    LOG("option --mode %d: this operation mode is not available yet, the lines work as without it",
                        gi_omode);
            }
            break;
        case OPT_OBDDTMF: gi_outband_dtmf_type = atoi_safe(arg); break;
        case OPT_PORTFWD: cfg->portfwd = arg; break;
        case OPT_PKEY: gi_pound_key_as_digit = 1; break;
        case OPT_NOALIVE: gi_no_keepalive = 1; break;
        case OPT_PTIME: gi_ptime = atoi_safe(arg); break;
        case OPT_PMODE:
            gi_pmode = atoi_safe(arg);
            if (gi_pmode == 1) gi_reg_send_star = 1;
            break;
        case OPT_AGENT:
            cfg->user_agent = arg;
            if (arg[0] != '\0') gi_user_agent = 1;
            break;
        case OPT_TOS: gi_tos = static_cast<int>(strtoul0(arg)); break;
        case OPT_RELAY_SERVER: cfg->relay_server = arg; break;
        case OPT_RELAY_PORT: cfg->relay_port = atoi_safe(arg); break;
        case OPT_RELAY_USER: cfg->relay_user = arg; break;
        case OPT_RELAY_PASSWD: {
            char *copy = take_secret(arg, &cfg->relay_passwd_copy);
            if (!copy) {
                LOG("malloc error!");
                st->failed = true;
                break;
            }
            cfg->relay_passwd = copy;
            break;
        }
        case OPT_RELAY_ENCRYPT: cfg->relay_encrypt = 1; break;
        case OPT_RETRIEVE_DISABLE: break;
        case OPT_UPDATE_SYSTIME: gi_update_system_time = 1; break;
        case OPT_REREG_INVAL:
            gi_register_retry_interval = atoi_safe(arg);
            if (gi_register_retry_interval < 1) gi_register_retry_interval = 10;
            break;
        case OPT_P2P: gi_p2p = 1; break;
        case OPT_VRB: gi_virtual_rb_tone = 1; break;
        case OPT_RC4_CRYPT: gi_rc4_crypt = 1; break;
        case OPT_RC4_KEY:
            try {
                rc4_key_store = arg;
            } catch (...) {
                LOG("malloc error!");
                st->failed = true;
                break;
            }
            memset(arg, 0, strlen(arg));
            gs_rc4_key = rc4_key_store.data();
            break;
        case OPT_NO_UI: gi_no_ui = 1; break;
        case OPT_BACKUP_SVR: gi_backup_svr = 1; break;
        case OPT_IGNORE_CONTACT: gi_ignore_contact = 1; break;
        case OPT_FAST_CRYPT: gi_fast_crypt = 1; break;
        case OPT_MUL_SVR: gi_mul_svr = 1; break;
        case OPT_T38: gi_t38 = 1; break;
        case OPT_SUBSCRIBE_EXPIRY: cfg->subscribe_expires = arg; break;
        case OPT_DNSSRV_ENABLE: gi_srv = 1; break;
        case OPT_MUSIC_ON_HOLD: gi_lc_music_on_hold = atoi_safe(arg); break;
        case OPT_DISPATCH: gi_dispatch = 1; break;
        case OPT_REG_409_IGNORE: gi_ignore_reg_409 = 1; break;
        case OPT_U1: case OPT_U2: case OPT_U3: case OPT_U4: cfg->dial_digits[index - OPT_U1] = arg; break;
        case OPT_L1: case OPT_L2: case OPT_L3: case OPT_L4: cfg->login[index - OPT_L1] = arg; break;
        case OPT_P1: case OPT_P2: case OPT_P3: case OPT_P4: set_password(st, index - OPT_P1, arg); break;
        case OPT_N1: case OPT_N2: case OPT_N3: case OPT_N4: cfg->display_name[index - OPT_N1] = arg; break;
        case OPT_MUL_NUM: gi_mul_num = 1; break;
        case OPT_ALIAS_CODEC:
            gi_alias_codec = 1;
            break;
        case OPT_PENDING_LBC: gi_pending_lbc = 1; break;
        case OPT_DF_LINE: gi_default_line = atoi_safe(arg); break;
        case OPT_USER_TYPE: gi_user_type = atoi_safe(arg); break;
        case OPT_LOGIN_LOGOUT: gi_login_logout = 1; break;
        case OPT_REG_MODE: gi_reg_mode = atoi_safe(arg); break;
        case OPT_EXP_MODE: gi_exp_mode = atoi_safe(arg); break;
        case OPT_LINK_TEST: gi_link_test = 1; break;
        case OPT_ET263_CRYPT: gi_et263_crypt = 1; break;
        case OPT_ET263_CRYPT_TYPE: gi_et263_crypt_t = atoi_safe(arg); break;
        case OPT_ET263_CRYPT_DEP: gi_et263_crypt_l = atoi_safe(arg); break;
        case OPT_VOS_CRYPT: gi_vos_crypt = 1; break;
        case OPT_AVS_CRYPT: gi_avs_crypt = 1; break;
        case OPT_DIAL_ON_HOLD: gi_dial_on_hold = atoi_safe(arg); break;
        case OPT_EARLY_MEDIA: gi_early_media = 1; break;
        case OPT_N2C_CRYPT: gi_n2c_crypt = 1; break;
        case OPT_AUTO_IDLE: gi_auto_idle = atoi_safe(arg); break;
        case OPT_CID_FW_MODE: gi_cid_fw_mode = atoi_safe(arg); break;
        case OPT_GATEWAY:
            gi_gateway = atoi_safe(arg);
            if (gi_gateway == 1) gi_p2p = 1;
            break;
        case OPT_AUTH_MODE: gi_auth_mode = atoi_safe(arg); break;
        case OPT_ECM_CRYPT: gi_ecm_crypt = 1; break;
        case OPT_NON_DOMAIN: gi_non_domain = 1; break;
        case OPT_RELAY_BIND_EXT1: cfg->relay_bind_ext1 = 1; break;
        case OPT_RELAY_UDP_EXT1: cfg->relay_udp_ext1 = 1; break;
        case OPT_MAX_PENDING_CALL: gi_max_pending_call = atoi_safe(arg); break;
        case OPT_CONSOLE_PHONE: gi_cs_phone = 1; break;
        case OPT_GW_PREFIX: case OPT_GW_PREFIX2: case OPT_GW_PREFIX3: case OPT_GW_PREFIX4:
            cfg->gw_prefix[index - OPT_GW_PREFIX] = arg;
            break;
        case OPT_MWI_ANY: gi_mwi_any = 1; break;
        case OPT_TRUSTED_SERVERS:
            try {
                trusted_servers_store = arg;
                gs_trusted_servers = trusted_servers_store.c_str();
            } catch (...) {
                st->failed = true;
            }
            break;
        case OPT_HELP: st->help = true; break;
        case OPT_VERSION: st->version = true; break;
        default: break;
    }
}

}  // namespace

int parse_cmd(int argc, char **argv, cmd_config *cfg) noexcept {
    if (!cfg || !argv || argc < 1) return -1;
    *cfg = cmd_config{};
    parse_state st{cfg};

    // 0 makes GNU getopt start afresh, so the parser can run more than once.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, SHORT_OPTIONS, long_options, &index);
        if (c == -1) break;
        // A missing argument fails the parse, but parsing goes on so that every
        // secret given later on the line is still wiped.
        switch (c) {
            case 's': cfg->server = optarg; break;
            case 'x': cfg->stun_server = optarg; break;
            case 'u': cfg->dial_digits[0] = optarg; break;
            case 'n': cfg->display_name[0] = optarg; break;
            case 'l': cfg->login[0] = optarg; break;
            case 'p': set_password(&st, 0, optarg); break;
            case 'f': cfg->forward_number = optarg; break;
            case 't': cfg->forward_type = optarg; break;
            case 'e': cfg->expires = optarg; break;
            case 'r': gi_disable_route_field = static_cast<int>(strtoul0(optarg)); break;
            case 0:
                if (index >= 0 && index < OPT_COUNT) apply_long(&st, index, optarg);
                break;
            case ':': st.failed = true; break;
            default: break;  // not ours: skipped
        }
    }
    optind = 0;

    for (int i = 0; i < 4; i++) {
        if (!cfg->display_name[i]) cfg->display_name[i] = "";
        if (!cfg->login[i]) cfg->login[i] = "";
        if (!cfg->password[i]) cfg->password[i] = "";
    }
    if (st.help) return PARSE_CMD_HELP;
    if (st.version) return PARSE_CMD_VERSION;
    return st.failed ? -1 : 0;
}

// ---- relay attachment ----------------------------------------------------------

int get_next_relay_server_addr(const char **cursor, struct sockaddr_in *addr) noexcept {
    if (!cursor || !*cursor || !**cursor || !addr) return 0;
    std::string host, port_text;
    bool has_port = false;
    try {
        const char *start = *cursor;
        const char *comma = strchr(start, ',');
        std::string entry = comma ? std::string(start, comma) : std::string(start);
        *cursor = comma ? comma + 1 : nullptr;
        size_t colon = entry.find(':');
        host = entry.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = entry.substr(colon + 1);
        }
        size_t b = host.find_first_not_of(" \t");
        size_t e = host.find_last_not_of(" \t");
        host = b == std::string::npos ? std::string() : host.substr(b, e - b + 1);
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }

    int port = 0;
    if (has_port) {
        char *end = nullptr;
        errno = 0;
        long p = strtol(port_text.c_str(), &end, 10);
        while (end && (*end == ' ' || *end == '\t')) end++;
        if (port_text.empty() || errno != 0 || !end || *end != '\0' || p < 1 || p > 65535) {
            LOG("bad relay server port \"%s\"", port_text.c_str());
            return -1;
        }
        port = static_cast<int>(p);
    }

    hostent *h = host.empty() ? nullptr : gethostbyname(host.c_str());
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0]) {
        LOG("cannot relove relay server name");
        return -1;
    }
    addr->sin_family = AF_INET;
    memcpy(&addr->sin_addr, h->h_addr_list[0], 4);
    if (has_port) addr->sin_port = htons(static_cast<uint16_t>(port));
    return 1;
}

int relay_attempt(const sockaddr_in *server, const cmd_config *cfg, relay **out, int *err) noexcept {
    if (!server || !cfg || !out || !err) return -2;
    relay *r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!r) {
        LOG("cannot create relay socket");
        return -2;
    }
    relay_setopt(r, RELAY_OPT_SERVER, server);
    relay_setopt(r, RELAY_OPT_USER, cfg->relay_user);
    relay_setopt(r, RELAY_OPT_PASSWD, cfg->relay_passwd);
    relay_setopt(r, RELAY_OPT_ENCRYPT, &cfg->relay_encrypt);
    relay_setopt(r, RELAY_OPT_UDP_EXT1, &cfg->relay_udp_ext1);
    relay_setopt(r, RELAY_OPT_BIND_EXT1, &cfg->relay_bind_ext1);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (relay_bind(r, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0) {
        *out = r;
        return 0;
    }
    *err = relay_get_last_error(r);
    relay_close(r);
    return -1;
}

int app_relay_attach(const cmd_config *cfg, relay_attempt_fn attempt, relay **out) noexcept {
    if (!cfg || !cfg->relay_server || !attempt || !out) return -2;
    LOG("use relay server");
    const uint16_t default_port = htons(static_cast<uint16_t>(cfg->relay_port));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = default_port;
    const char *cursor = cfg->relay_server;
    for (;;) {
        int rc = get_next_relay_server_addr(&cursor, &addr);
        if (rc == 0) break;
        if (rc < 0) continue;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        LOG("trying relay server: %s:%d", ip, ntohs(addr.sin_port));
        for (int i = 0; i < 5; i++) {
            relay *r = nullptr;
            int err = 0;
            int result = attempt(&addr, cfg, &r, &err);
            if (result == 0) {
                *out = r;
                return 0;
            }
            if (result == -2) return -1;
            // A server that does not answer in time will not answer the next
            // attempt either: move on to the next entry.
            if (err == ETIMEDOUT) break;
        }
        addr.sin_port = default_port;
    }
    LOG("cannot bind relay socket!");
    return -2;
}

// ---- start-up ------------------------------------------------------------------

int app_harden_process() noexcept {
    // No core file and no debugger of another user: the passwords read from the
    // command line, the environment or the store stay inside the process. A crash
    // still prints its backtrace from the signal handler, which needs no core.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        LOG("cannot make the process non-dumpable:%s", strerror(errno));
        return -1;
    }
    return 0;
}

int p2p_send_dumy_login_state(app *a) noexcept {
    if (!a) return -1;
    if (gi_p2p != 2 || gi_gateway != 0) return 0;
    line *l = phone_first_line(&a->phone);
    if (!l) return -1;
    return line_ui_cmd(l, "SVRD2");
}

namespace {

// A name server that has not answered the server's name within this time is
// asked again; the resolver itself would wait far longer for a lost query.
constexpr long long STARTUP_LOOKUP_MS = 10000;

int startup_lookup_done(int failed, uint32_t, void *data, wait_item *) noexcept;

long long startup_now_ms() noexcept {
    timeval now{};
    ktimer_now(&now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int is_startup_wait(void *item, void *app_ptr) noexcept {
    auto *w = static_cast<wait_item *>(item);
    return w && w->data == app_ptr && w->done == startup_lookup_done ? 0 : 1;
}

// Asks the name servers for the server's name, once at a time; a question left
// unanswered too long is withdrawn and asked afresh.
void startup_lookup(app *a, const std::string &name) noexcept {
    app_startup &st = a->startup;
    const long long now = startup_now_ms();
    if (st.lookup_pending && now - st.lookup_since_ms < STARTUP_LOOKUP_MS && now >= st.lookup_since_ms) return;
    if (st.lookup_pending) {
        if (auto *w = static_cast<wait_item *>(klist_remove_get(&a->resolver.waits, a, is_startup_wait)))
            wait_item_destroy(w);
        st.lookup_pending = false;
        LOG("set addr error!");
    }
    if (resolver_go(&a->resolver, name.c_str(), a, startup_lookup_done) != 0) {
        LOG("set addr error!");
        return;
    }
    st.lookup_pending = true;
    st.lookup_since_ms = now;
    LOG("server %s: waiting for its address", name.c_str());
}

// The part of the network start-up that may have to wait: the server's address
// (and the summary once it is known), then the SIP socket. 0 both done, 1 to be
// tried again, -2 no server anywhere.
int startup_addr_and_socket(app *a) noexcept {
    app_startup &st = a->startup;
    if (!st.addr_known) {
        // A name the resolver does not know is asked in the background; the
        // answer lands in its cache, where the next attempt finds it.
        std::string name;
        if (phone_server_name_unknown(&a->phone, &a->resolver, &name) == 1) {
            startup_lookup(a, name);
            return 1;
        }
        const int rc = phone_set_addr(&a->phone, &a->resolver);
        if (rc == -2) return -2;
        if (rc != 0) {
            LOG("set addr error!");
            return 1;
        }
        st.addr_known = true;
        phone_log_summary(&a->phone);
    }
    if (!st.socket_open) {
        if (phone_open_sip_socket(&a->phone, &a->sockets) != 0) {
            LOG("create socket error!");
            return 1;
        }
        st.socket_open = true;
    }
    return 0;
}

// Right after the server's name resolved: try at once rather than at the next tick.
int startup_kick(void *arg) noexcept {
    auto *a = static_cast<app *>(arg);
    if (app_startup_retry(a) == 0) ktimer_reset(&a->timers, app_startup_retry, a);
    return 0;
}

int startup_lookup_done(int failed, uint32_t, void *data, wait_item *) noexcept {
    auto *a = static_cast<app *>(data);
    if (!a) return 0;
    a->startup.lookup_pending = false;
    if (failed) {
        LOG("set addr error!");
        return 0;
    }
    // Not from inside the resolver's receive: the next steps may ask it again.
    if (ktimer_set(&a->timers, 0, startup_kick, a) != 0) LOG("set timer error!");
    return 0;
}

}  // namespace

int app_startup_retry(void *arg) noexcept {
    auto *a = static_cast<app *>(arg);
    if (!a) return 0;
    // A look-up answered as the tick came: whichever ran first did the work.
    if (a->startup.addr_known && a->startup.socket_open) return 0;
    const int rc = startup_addr_and_socket(a);
    if (rc == 1) return 1;
    // -2 cannot follow a first attempt that found a server: nothing to retry.
    if (rc == 0) phone_set_timer(&a->phone, &a->timers);
    return 0;
}

int app_init(app *a, cmd_config *cfg) noexcept {
    if (!a || !cfg) return -1;

    // One byte beyond the largest datagram keeps room for the terminating NUL.
    if (!gs_buffer) gs_buffer = new (std::nothrow) char[GS_BUFFER_SIZE + 1];
    if (!gs_buffer) {
        LOG("malloc error!");
        return -1;
    }
    memset(gs_buffer, 0, GS_BUFFER_SIZE + 1);

    kobj_set(a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
    a->timers = ktimer{};
    a->sockets = klist{};

    if (phone_init(&a->phone, a) != 0) {
        LOG("phone init error!");
        return -1;
    }
    if (resolver_init(&a->resolver, a) != 0) {
        LOG("resolver init error!");
        return -1;
    }
    if (ksock_registry_init(&a->sockets) != 0) {
        LOG("klist init error!");
        ktimer_destroy(&a->timers);
        phone_destroy(&a->phone);
        return -1;
    }
    if (resolver_start(&a->resolver, "/etc/resolv.conf", "/etc/hosts") != 0) {
        LOG("resolver start error!");
        return -1;
    }
    if (ktimer_init(&a->timers, a) != 0) {
        LOG("timer init error!");
        phone_destroy(&a->phone);
        return -1;
    }

    if (cfg->relay_server) {
        relay *r = nullptr;
        int rc = app_relay_attach(cfg, relay_attempt, &r);
        if (rc == -1) return -1;
        if (rc != 0) exit(-1);
        a->phone.relay_handle = r;
    }

    int rc = gi_syscfg_type == 0 ? phone_set_config(&a->phone, cfg) : phone_set_config_from_syscfg(&a->phone);
    if (rc != 0) {
        LOG("app init error!");
        return -1;
    }

    // The servers may be unreachable and the SIP port still held while the
    // network comes up. Neither holds up the rest: the lines greet their phone UI
    // and show as not registered, the loop runs, and a timer tries again.
    a->startup = app_startup{};
    rc = startup_addr_and_socket(a);
    if (rc == -2) {
        LOG("set addr error!");
        return -1;
    }
    klist_do(&a->phone.groups, &a->sockets, group_connect_ui);
    if (rc == 0) {
        phone_set_timer(&a->phone, &a->timers);
    } else if (ktimer_set(&a->timers, APP_STARTUP_RETRY_MS, app_startup_retry, a) != 0) {
        LOG("set timer error!");
        return -1;
    }
    p2p_send_dumy_login_state(a);

    if (ksock_register(&a->sockets, a->resolver.fd, resolv_send, resolv_recv, resolv_error, &a->resolver) != 0) {
        LOG("resolver socket register error!");
        return -1;
    }

    if (spam_regex_compiled) {
        regfree(&gs_spam_regex);
        spam_regex_compiled = false;
    }
    if (regcomp(&gs_spam_regex, gs_spam_pattern, REG_EXTENDED | REG_NEWLINE) != 0) {
        LOG("compile spam pattern error");
        gi_spam_filter = 0;
    } else {
        spam_regex_compiled = true;
    }
    return 0;
}

// ---- main loop -----------------------------------------------------------------

int osip_transaction_loop(osip_t *osip) noexcept {
    if (!osip) return -1;
    osip_ict_execute(osip);
    osip_nict_execute(osip);
    osip_ist_execute(osip);
    osip_nist_execute(osip);
    return 0;
}

int app_loop_timeout(const struct timeval *stack_delay, int timer_ms, int resolver_ms) noexcept {
    long long ms = -1;  // -1: wait without limit
    if (stack_delay) {
        // With nothing pending the stack answers about a year; in milliseconds that
        // is far beyond an int, so compute wide and clamp to what poll takes.
        long long sec = stack_delay->tv_sec;
        long long usec = stack_delay->tv_usec;
        if (sec < 0 || (sec == 0 && usec < 0))
            ms = 0;
        else if (sec > INT_MAX / 1000)
            ms = INT_MAX;
        else
            ms = sec * 1000 + usec / 1000;
        if (ms < 0) ms = 0;
        if (ms > INT_MAX) ms = INT_MAX;
    }
    if (timer_ms >= 0 && (ms < 0 || timer_ms < ms)) ms = timer_ms;
    if (resolver_ms >= 0 && (ms < 0 || resolver_ms < ms)) ms = resolver_ms;
    return static_cast<int>(ms);
}

int app_pass_timeout(app *a, const struct timeval *stack_delay) noexcept {
    if (!a) return -1;
    // One finished transaction is released a pass; while more wait, the next pass
    // comes at once rather than after the next unrelated wake-up.
    if (a->phone.finished_transactions.count > 0) return 0;
    return app_loop_timeout(stack_delay, ktimer_get_timeout(&a->timers), resolver_get_timeout(&a->resolver));
}

int app_run_once(app *a, int max_wait_ms) noexcept {
    if (!a) return -1;
    osip_t *osip = a->phone.osip;
    timeval delay{};
    if (osip) {
        osip_transaction_loop(osip);
        sipstack_timers_gettimeout(osip, &delay);
    }
    resolver_run(&a->resolver);
    phone_trans_remove(&a->phone);
    // After the resolver's pass and the release: what they still hold wakes the loop in time.
    int timeout = app_pass_timeout(a, osip ? &delay : nullptr);
    if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms)) timeout = max_wait_ms;
    ksock_run(&a->sockets, timeout);
    if (osip) {
        sipstack_timers_execute(osip);
    }
    ktimer_run(&a->timers);
    return 0;
}

void app_run(app *a) noexcept {
    for (;;) app_run_once(a, -1);
}

void loop() noexcept {
    // Idle for good: a supervisor must see a live process, not one to respawn.
    for (;;) {
        if (poll(nullptr, 0, -1) < 0 && errno == EINTR) continue;
    }
}
