// The phone's object tree from its configuration: one group, its lines and one
// account with its numbers from the command line; several groups, explicit lines
// and up to twenty accounts from named keys (the environment or the
// configuration store); the start-up summary.
#include "phone/phone.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/log.h"
#include "line/line.h"
#include "media/sdp.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone_text.h"
#include "phone/syscfg.h"

// Turns configuration into the tree of groups, lines, accounts and numbers below a phone, from
// command-line options or from named keys. Both ways settle the phone-wide server, proxy, domain
// and port first, because accounts draw on them, then make the lines, then the accounts. A new
// record stays in an owning pointer until its parent's list has accepted it, so an early return or
// an exception releases whatever is not yet attached. The gi_ settings are process-wide and are
// written here as well as read. The public entry points turn exceptions into -1, or into "no
// value" for a single key.
#define CHECKPOINT() LOG(LOG_YELLOW "CHECKPOINT" LOG_END)

namespace {

using phone_text::host_part;
using phone_text::nothing;
using phone_text::parse_port;
using phone_text::show;

constexpr const char *DEFAULT_MG_PATTERN = "/tmp/mg%d";
constexpr const char *DEFAULT_UI_PATTERN = "/tmp/.ippui%d";
constexpr const char *UI_LOCAL_PATTERN = "/tmp/.ippui_cli%d";
constexpr const char *NO_UI_LOCAL_PATH = "/tmp/.ippui_cli0";
constexpr const char *DEVICE_ADDRESS_KEY = "@eth0_ip";
constexpr const char *DEVICE_ADDRESS_DEFAULT = "127.0.0.1";
constexpr const char *P2P_DISPLAY_NAME = "P2P";
// One byte of sun_path is kept for the terminating zero; with Linux's 108-byte field the longest
// path accepted has 107 characters.
constexpr size_t MAX_UNIX_PATH = sizeof(sockaddr_un::sun_path) - 1;

// One owner per kind of record while it is not yet in its parent's list.
struct group_release {
    void operator()(group *g) const noexcept { group_destroy(g); }
};
struct alias_release {
    void operator()(alias *a) const noexcept { alias_destroy(a); }
};
struct contact_release {
    void operator()(contact *c) const noexcept { contact_destroy(c); }
};
struct line_release {
    void operator()(line *l) const noexcept { line_destroy(l); }
};
using group_ptr = std::unique_ptr<group, group_release>;
using alias_ptr = std::unique_ptr<alias, alias_release>;
using contact_ptr = std::unique_ptr<contact, contact_release>;
using line_ptr = std::unique_ptr<line, line_release>;

// A group index from the configuration: decimal, not negative, the whole text.
// -1 when it is not one; values beyond INT_MAX read as INT_MAX.
int parse_index(const std::string &text) noexcept {
    if (text.empty()) return -1;
    long long v = 0;
    for (char c : text) {
        // Signs, blanks and trailing text all end here, so "-1", " 2" and "2x" are refused. The
        // test runs for each character, even once the value is already too large.
        if (c < '0' || c > '9') return -1;
        // Growth stops as soon as the value reaches INT_MAX, which keeps the sum far inside a long
        // long however many digits follow. "4294967296" goes from 429496729 to 4294967296, and the
        // return below turns that into INT_MAX.
        if (v < INT_MAX) v = v * 10 + (c - '0');
    }
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// A socket path pattern may hold one "%d" (the port index) and no other '%'. The
// pattern comes from the command line, so it is expanded here as plain text and
// never handed to printf as a format.
bool path_pattern_ok(const char *pattern) noexcept {
    int conversions = 0;
    for (const char *c = pattern; *c; ++c) {
        if (*c != '%') continue;
        // A '%' at the very end fails as well, because the next character is then the terminator.
        // "/tmp/mg%d" passes; "%s", "%%", "%02d" and a second "%d" do not.
        if (c[1] != 'd' || ++conversions > 1) return false;
        ++c;
    }
    return true;
}

bool has_index(const char *pattern) noexcept { return strstr(pattern, "%d") != nullptr; }

// 0, or -1 when the result would not fit a Unix socket address.
int expand_path(const char *pattern, int n, std::string *out) noexcept {
    // The result is built in a local string and moved out last, so *out keeps its old value on
    // failure. Pattern "/tmp/mg%d" with n 3 gives "/tmp/mg3"; a pattern without "%d" comes out
    // unchanged.
    try {
        std::string s(pattern);
        size_t at = s.find("%d");
        if (at != std::string::npos) s.replace(at, 2, std::to_string(n));
        if (s.size() > MAX_UNIX_PATH) return -1;
        *out = std::move(s);
        return 0;
    } catch (...) {
        return -1;
    }
}

// A count from the configuration (an expiry, a type, a switch): decimal, a
// number beyond an int saturating as the settings' numbers do. A negative count
// means nothing here: it is refused with a log line and `fallback` taken.
int config_count(const char *what, const char *text, int fallback) noexcept {
    const int v = atoi_safe(text);
    // Zero is a valid count and is returned as such; callers for whom it means "use the default"
    // test for it themselves. An expiry of "-5" is logged and replaced by the caller's fallback.
    if (v >= 0) return v;
    LOG("%s %s refused: it cannot be negative, %d taken", what, text, fallback);
    return fallback;
}

bool is_socket(const std::string &path) noexcept {
    struct stat st {};
    // Tells only that a socket file exists at the path (a symbolic link is followed), not that a
    // process is listening on it.
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The device's own address for server-less operation.
std::string device_address() {
    auto v = getsyscfg(DEVICE_ADDRESS_KEY);
    // An empty stored value counts as missing, so the result is never an empty string.
    return v && !v->empty() ? *v : std::string(DEVICE_ADDRESS_DEFAULT);
}

// A name resolved once at start and used by address from then on; a name that
// does not resolve is kept as it was given.
std::string resolved_or_given(phone *p, const char *name) {
    std::string host = host_part(name);
    sockaddr_in a{};
    // No account is passed, so the look-up has no account proxy to fall back on. Any failure
    // returns the text exactly as configured.
    if (sdp_c_addr_resolver(p, host.c_str(), &a, nullptr) != 0) return name;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

bool add_line_head(group *g, line_ptr &l) noexcept {
    // Lines go in at the head, so ports 0, 1, 2 end up listed as 2, 1, 0. Ownership is given up
    // only after the list has accepted the line; on failure the caller's pointer still frees it.
    if (klist_push(&g->lines, l.get()) != 0) return false;
    l.release();
    return true;
}

// Appends a filled contact to its account; the first one becomes the account's
// current contact.
bool add_contact(alias *a, contact_ptr &c) noexcept {
    if (klist_push_back(&a->contacts, c.get()) != 0) return false;
    // current_contact only borrows the record, which belongs to the contacts list. Later contacts
    // leave it alone, so it stays on the first number added.
    if (!a->current_contact) a->current_contact = c.get();
    // Leaves the caller's pointer empty; the loops that add numbers refill it with a new spare
    // contact before the next round.
    c.release();
    return true;
}

// ---- command line -------------------------------------------------------------

int set_phone_from_cmd(phone *p, const cmd_config *cfg) {
    if (cfg->user_agent) {
        p->user_agent = cfg->user_agent;
        agent_toupper(&*p->user_agent);
    }
    // With gi_non_domain set, the name is looked up now and its address is used from here on;
    // otherwise the text is kept as given.
    if (cfg->server) p->server = gi_non_domain ? resolved_or_given(p, cfg->server) : std::string(cfg->server);
    if (cfg->proxy) p->proxy = gi_non_domain ? resolved_or_given(p, cfg->proxy) : std::string(cfg->proxy);
    if (cfg->domain) p->domain = cfg->domain;
    if (cfg->stun_server) {
        p->stun_server = cfg->stun_server;
        gi_is_stun = 1;
    } else {
        p->stun_server.reset();
    }
    if (cfg->portfwd) {
        p->client_addr = cfg->portfwd;
        p->port_forwarding = 1;
    } else {
        p->client_addr.reset();
        p->port_forwarding = 0;
    }
    p->sip_port = PHONE_DEFAULT_SIP_PORT;
    if (cfg->lport) {
        int port = parse_port(cfg->lport);
        // An unusable port ends the configuration instead of falling back to the default: "0",
        // "70000" or a word are refused.
        if (port < 0) {
            LOG("local port %s is not a port (1..65535)!", cfg->lport);
            return -1;
        }
        p->sip_port = port;
    }
    // Neither server nor proxy was given, which is an error unless gi_p2p allows server-less
    // operation. This test must precede the mutual filling below, which dereferences nothing but
    // relies on one of the two being present.
    if (!p->server && !p->proxy) {
        if (!gi_p2p) {
            LOG("server not set!");
            return -1;
        }
        // Server-less operation: calls go straight to the far end's address.
        p->server = device_address();
        // From 2 on, server-less operation is in use rather than merely allowed;
        // get_registered_alias tests for exactly this value.
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    // Each of the two stands in for the other: with only a proxy given, the server becomes the
    // same text, and the reverse.
    if (!p->server) p->server = p->proxy;
    if (!p->proxy) p->proxy = p->server;
    if (cfg->outbound_proxy) {
        // Under gi_non_domain the account takes this resolved form too.
        p->outbound_proxy =
            gi_non_domain ? resolved_or_given(p, cfg->outbound_proxy) : std::string(cfg->outbound_proxy);
    }
    // Comes after the server has been filled in, so the dereference always finds a value, be it
    // the given server, the proxy or the device's own address.
    if (!p->domain) p->domain = host_part(*p->server);
    if (cfg->mwi) p->mwi = config_count("message waiting (--mwi)", cfg->mwi, 0);
    return 0;
}

int add_lines_from_cmd(phone *p, group *g, const cmd_config *cfg) {
    // Without a phone UI there is exactly one line. Its paths are taken as given, with no "%d"
    // expansion and no check that the socket exists, and the media path has no default.
    if (gi_no_ui) {
        CHECKPOINT();
        line_ptr l(line_create(g));
        if (!l) {
            LOG(LOG_YELLOW "CHECKPOINT" LOG_END " %s %s(): %d", __FILE__, __func__, __LINE__);
            LOG("line create error!");
            return -1;
        }
        if (cfg->ui_path) l->ui_peer_path = cfg->ui_path;
        l->ui_local_path = NO_UI_LOCAL_PATH;
        if (!cfg->mg_path) {
            LOG("no mg error!");
            return -1;
        }
        l->mg_path = cfg->mg_path;
        if (!add_line_head(g, l)) {
            LOG("insert line error");
            return -1;
        }
        p->line_count = 1;
        return 0;
    }

    // The defaults apply only when an option is absent; each holds one "%d", so a default always
    // passes the checks below.
    const char *mg_pattern = cfg->mg_path ? cfg->mg_path : DEFAULT_MG_PATTERN;
    const char *ui_pattern = cfg->ui_path ? cfg->ui_path : DEFAULT_UI_PATTERN;
    if (!path_pattern_ok(mg_pattern)) {
        LOG("mg path %s refused: only one %%d (the port index) may appear in it", mg_pattern);
        return -1;
    }
    if (!path_pattern_ok(ui_pattern)) {
        LOG("ui path %s refused: only one %%d (the port index) may appear in it", ui_pattern);
        return -1;
    }
    // line_count is both the port index and the running total. The for statement raises it only
    // after a line has been added, so a break leaves the number of lines made. With sockets for
    // ports 0 and 1 but not 2, the loop ends with line_count 2.
    for (p->line_count = 0;; ++p->line_count) {
        const int n = p->line_count;
        std::string mg, ui;
        if (expand_path(mg_pattern, n, &mg) != 0) {
            LOG("mg path of port %d longer than a socket path may be", n);
            CHECKPOINT();
            break;
        }
        // The first port without a media socket ends the search quietly: the number of ports is
        // found by probing, and ports after a gap are not looked for.
        if (!is_socket(mg)) {
            CHECKPOINT();
            break;
        }
        if (expand_path(ui_pattern, n, &ui) != 0) {
            LOG("ui path of port %d longer than a socket path may be", n);
            CHECKPOINT();
            break;
        }
        // A port needs its UI socket too; a media socket alone makes no line and ends the search.
        if (!is_socket(ui)) {
            CHECKPOINT();
            break;
        }
        line_ptr l(line_create(g));
        if (!l) {
            LOG("line create error!");
            return -1;
        }
        l->id = n + 1;
        l->ui_peer_path = std::move(ui);
        // T.38 follows the global switch on the first two ports only; later ports have it off.
        l->t38 = n < 2 ? gi_t38 : 0;
        expand_path(UI_LOCAL_PATTERN, n, &l->ui_local_path);
        l->mg_path = std::move(mg);
        if (!add_line_head(g, l)) {
            LOG("insert line error");
            return -1;
        }
        // A pattern without the index names the same socket for every port.
        if ((cfg->mg_path && !has_index(cfg->mg_path)) || (cfg->ui_path && !has_index(cfg->ui_path))) {
            // The break skips the for statement's own increment, so the line just added is counted
            // here. Without the break the loop would keep making lines on the same socket. Only
            // given patterns need testing, since the defaults carry the index.
            ++p->line_count;
            break;
        }
    }
    // A phone without ports cannot serve anything, so this ends the process; the other failures in
    // this function return -1.
    if (p->line_count == 0) {
        LOG("line create error, no line created!");
        CHECKPOINT();
        exit(-1);
    }
    return 0;
}

int add_alias_from_cmd(phone *p, group *g, const cmd_config *cfg) {
    alias_ptr a(alias_create(g));
    if (!a) {
        LOG("alias create error");
        return -1;
    }
    a->i_id = 0;
    if (gi_alias_codec) alias_media_init(a.get());
    // Declared after the account, so on an early return the spare contact is destroyed first,
    // while the account that owns it still exists.
    contact_ptr free_contact(contact_create(a.get()));
    if (!free_contact) {
        LOG("contact create error");
        return -1;
    }
    int numbers = 0;
    // One spare contact is always kept ready and is filled only when a slot has a number. If no
    // new spare can be made, the loop ends and the account keeps the numbers it already has.
    for (int k = 0; k < ALIAS_MAX_CONTACTS && free_contact; ++k) {
        if (!cfg->dial_digits[k]) continue;
        contact *c = free_contact.get();
        c->s_dial_digits = cfg->dial_digits[k];
        c->s_display_name = cfg->display_name[k] ? cfg->display_name[k] : "";
        c->s_login = cfg->login[k] ? cfg->login[k] : "";
        c->s_passwd = cfg->password[k] ? cfg->password[k] : "";
        if (cfg->gw_prefix[k]) c->s_gw_prefix = cfg->gw_prefix[k];
        // The slot is stored, not the position in the list, so empty slots leave gaps: numbers in
        // slots 0 and 2 get i_index 0 and 2.
        c->i_index = k;
        if (!add_contact(a.get(), free_contact)) {
            LOG("insert alias error");
            return -1;
        }
        ++numbers;
        free_contact.reset(contact_create(a.get()));
    }
    // No slot had a number. In server-less operation the spare contact, untouched so far, becomes
    // the account's single number and takes the device's address.
    if (numbers == 0) {
        if (!gi_p2p) {
            LOG("no dial digits!");
            return -1;
        }
        if (!free_contact) {
            LOG("contact create error");
            return -1;
        }
        contact *c = free_contact.get();
        c->s_dial_digits = device_address();
        c->s_login.clear();
        c->s_passwd.clear();
        c->s_display_name = P2P_DISPLAY_NAME;
        c->i_index = 0;
        a->current_contact = nullptr;
        if (!add_contact(a.get(), free_contact)) {
            LOG("insert alias error");
            return -1;
        }
    }
    a->i_call_wait = gi_is_waiting;
    a->s_forward_number = cfg->forward_number ? cfg->forward_number : "";
    a->i_forward_type = cfg->forward_type ? config_count("call-forward type (-t)", cfg->forward_type, 0) : 0;
    // An absent or negative expiry takes the default, but an explicit 0 is kept. The subscription
    // expiry below differs: there 0 also means the default.
    a->i_expires = cfg->expires ? config_count("registration expiry (-e)", cfg->expires, ALIAS_DEFAULT_EXPIRES)
                                : ALIAS_DEFAULT_EXPIRES;
    a->i_sub_expires =
        cfg->subscribe_expires ? config_count("subscription expiry (--subscribe-expiry)", cfg->subscribe_expires, 0)
                               : 0;
    if (a->i_sub_expires == 0) a->i_sub_expires = ALIAS_DEFAULT_SUB_EXPIRES;
    if (cfg->outbound_proxy)
        a->s_outbound_proxy = gi_non_domain ? p->outbound_proxy : std::string(cfg->outbound_proxy);
    else
        a->s_outbound_proxy.reset();
    // The account gets its own copies of the phone's settled values, which is why
    // set_phone_from_cmd has to run first.
    if (p->server) a->s_server = p->server;
    if (p->proxy) a->s_proxy = p->proxy;
    if (p->domain) a->s_domain = p->domain;
    // Last step on purpose: until the list accepts the account, each return above frees it
    // together with the numbers it holds.
    if (klist_push_back(&g->aliases, a.get()) != 0) {
        LOG("insert alias error");
        return -1;
    }
    a.release();
    return 0;
}

// ---- named keys -----------------------------------------------------------------

// A key that counts as set: present and not empty.
std::optional<std::string> cfg_set(const char *key) {
    auto v = getcfg(key);
    // An empty value is treated like a missing key, so "KEY=" selects the default. Callers that
    // must tell the two apart use getcfg directly.
    if (v && v->empty()) v.reset();
    return v;
}

// Key name with an index, e.g. SIP_LINE%d_GROUP; `suffix` names numbers 2..4.
std::string indexed_key(const char *pattern, int index, const char *suffix = "") {
    char key[96];
    // The pattern is used as a printf format, so it must be one of the constants here with a
    // single "%d", never text from the configuration. Pattern "SIP_CONTACT%d_LOGIN" with index 3
    // and suffix "_2" gives "SIP_CONTACT3_LOGIN_2".
    snprintf(key, sizeof(key), pattern, index);
    return std::string(key) + suffix;
}

void set_phone_from_keys(phone *p) {
    // A key that is missing or empty leaves the phone's present value alone; here and in the next
    // two lines nothing is cleared.
    if (auto v = cfg_set("SIP_REGISTRAR")) p->server = *v;
    if (auto v = cfg_set("SIP_PROXY")) p->proxy = *v;
    if (auto v = cfg_set("SIP_HOME_DOMAIN")) p->domain = *v;

    // In-band tones take precedence: with INBAND_DTMF at "1" the out-of-band type is not read and
    // the global keeps its value.
    if (getcfg("INBAND_DTMF").value_or("") != "1")
        if (auto v = cfg_set("SIP_OUTBAND_DTMF_TYPE"))
            gi_outband_dtmf_type = config_count("SIP_OUTBAND_DTMF_TYPE", v->c_str(), gi_outband_dtmf_type);
    if (auto v = cfg_set("DTMF_PAYLOAD_TYPE")) {
        // The global takes the number first and is corrected in place: "101" stays 101, while "8"
        // and "200" both become 96.
        gi_dtmf_pt = atoi_safe(v->c_str());
        // Telephone events take a dynamic RTP payload type, 96..127.
        if (gi_dtmf_pt < 96 || gi_dtmf_pt > 127) gi_dtmf_pt = 96;
    }
    if (auto v = getcfg("SIP_MWI")) p->mwi = config_count("SIP_MWI", v->c_str(), 0);
    if (getcfg("SIP_MWI_ANY").value_or("") == "1") gi_mwi_any = 1;
    if (auto v = getcfg("POUND_KEY_AS_DIGIT")) gi_pound_key_as_digit = config_count("POUND_KEY_AS_DIGIT", v->c_str(), 0);
    // These switches can only be turned on by "1"; any other value, "0" included, leaves what was
    // set before.
    if (getcfg("SIP_P2P_ENABLE").value_or("") == "1") gi_p2p = 1;
    if (getcfg("SIP_VIRTUAL_RB_TONE").value_or("") == "1") gi_virtual_rb_tone = 1;
    if (gi_user_agent) {
        if (auto v = cfg_set("VENID")) {
            p->user_agent = *v;
            agent_toupper(&*p->user_agent);
            LOG("user agent: %s", p->user_agent->c_str());
        }
    }

    if (auto v = cfg_set("SIP_STUN_SERVER")) {
        p->stun_server = *v;
        gi_is_stun = 1;
    }
    // Must come after the STUN server is read, because it can cancel it. A value other than "STUN"
    // switches STUN off and drops the server; a missing or empty key leaves the choice made above.
    if (auto v = cfg_set("SIP_NAT_TRAVERSAL"); v && *v != "STUN") {
        gi_is_stun = 0;
        p->stun_server.reset();
    }

    // Server and proxy fill each other before the domain is derived, so a set-up with only a proxy
    // still gets a domain. All three may stay unset here: accounts can name their own servers, and
    // server-less operation needs none.
    if (!p->server && p->proxy) p->server = p->proxy;
    if (!p->proxy && p->server) p->proxy = p->server;
    if (!p->domain && p->server) p->domain = host_part(*p->server);
}

int set_port_from_keys(phone *p) {
    if (auto v = cfg_set("SIP_PORTFWD_GW")) {
        p->client_addr = *v;
        p->port_forwarding = 1;
    } else {
        p->client_addr.reset();
        p->port_forwarding = 0;
    }
    p->sip_port = PHONE_DEFAULT_SIP_PORT;
    // As on the command line, a port that is present but unusable fails the configuration; only an
    // absent or empty key takes the default.
    if (auto v = cfg_set("SIP_LOCAL_PORT")) {
        int port = parse_port(v->c_str());
        if (port < 0) {
            LOG("SIP_LOCAL_PORT %s is not a port (1..65535)!", v->c_str());
            return -1;
        }
        p->sip_port = port;
    }
    LOG("SIP_LOCAL_IP:%s SIP_LOCAL_PORT:%d", show(p->client_addr), p->sip_port);
    return 0;
}

void add_lines_from_keys(std::vector<group_ptr> &groups) {
    const int n = static_cast<int>(groups.size());
    // There is no line count in the configuration. The loop ends by itself, because a line without
    // a key takes its own index as its group and sooner or later that reaches n.
    for (int i = 0;; ++i) {
        const std::string key = indexed_key("SIP_LINE%d_GROUP", i);
        int g = i;
        if (auto v = cfg_set(key.c_str())) {
            LOG("%s=%s", key.c_str(), v->c_str());
            g = parse_index(*v);
            if (g < 0) {
                LOG("%s is not a group index, line %d skipped", key.c_str(), i);
                // A malformed index drops this line only; the line after it is still read and
                // keeps its own number.
                continue;
            }
        }
        if (g >= n) break;
        line_ptr l(line_create(groups[g].get()));
        if (!l) {
            CHECKPOINT();
            LOG("line create error!");
            break;
        }
        l->id = i + 1;
        l->t38 = i < 2 ? gi_t38 : 0;
        auto mg = cfg_set(indexed_key("SIP_LINE%d_MG", i).c_str());
        auto ui = cfg_set(indexed_key("SIP_LINE%d_UI", i).c_str());
        auto cli = cfg_set(indexed_key("SIP_LINE%d_UI_CLI", i).c_str());
        // Each path has its own key, and the default is built from the line's index, not the
        // group's. Unlike the command line, nothing here checks that the sockets exist.
        l->mg_path = mg ? *mg : indexed_key(DEFAULT_MG_PATTERN, i);
        l->ui_peer_path = ui ? *ui : indexed_key(DEFAULT_UI_PATTERN, i);
        l->ui_local_path = cli ? *cli : indexed_key(UI_LOCAL_PATTERN, i);
        LOG("line ui cli%d:%s", i, l->ui_local_path.c_str());
        // Appended at the tail, so a group lists its lines by rising index.
        if (klist_push_back(&groups[g]->lines, l.get()) != 0) {
            CHECKPOINT();
            LOG("line create error!");
            break;
        }
        l.release();
    }
}

// The numbers of account slot j: for each number k its digits, display name,
// login, password and gateway prefix. 0 with the count of numbers, 1 when the
// slot is to be skipped, -1 when a number cannot be appended.
int add_numbers_from_keys(alias *a, int j, int *numbers) {
    // The first number has no suffix and the others count from 2, so k = 1 reads keys ending in
    // "_2". The table has one entry for each number an account may hold.
    static const char *const suffix[ALIAS_MAX_CONTACTS] = {"", "_2", "_3", "_4"};
    contact_ptr free_contact(contact_create(a));
    if (!free_contact) {
        LOG("contact create error");
        return 1;
    }
    for (int k = 0; k < ALIAS_MAX_CONTACTS && free_contact; ++k) {
        auto digits = cfg_set(indexed_key("SIP_CONTACT%d_DIAL_DIGITS", j, suffix[k]).c_str());
        // A slot without digits is passed over with its other keys unread, and the spare contact
        // stays ready for the next slot.
        if (!digits) continue;
        contact *c = free_contact.get();
        c->s_dial_digits = *digits;
        c->s_display_name = cfg_set(indexed_key("SIP_CONTACT%d_DISPLAY_NAME", j, suffix[k]).c_str()).value_or("");
        c->s_login = cfg_set(indexed_key("SIP_CONTACT%d_LOGIN", j, suffix[k]).c_str()).value_or("");
        c->s_passwd = cfg_set(indexed_key("SIP_CONTACT%d_PASSWD", j, suffix[k]).c_str()).value_or("");
        if (auto gw = cfg_set(indexed_key("SIP_CONTACT%d_GW_PREFIX", j, suffix[k]).c_str())) c->s_gw_prefix = *gw;
        // Records the key slot, so with only the plain and "_3" digits set the contacts carry
        // i_index 0 and 2.
        c->i_index = k;
        if (!add_contact(a, free_contact)) {
            LOG("insert alias error");
            return -1;
        }
        ++*numbers;
        free_contact.reset(contact_create(a));
    }
    return 0;
}

// The account of slot j, or nothing when the slot is skipped. -1 ends the whole
// configuration.
int add_alias_from_keys(phone *p, std::vector<group_ptr> &groups, int j) {
    const std::string key = indexed_key("SIP_CONTACT%d_GROUP", j);
    auto gv = cfg_set(key.c_str());
    // The group key decides whether a slot is in use at all; without it none of the slot's other
    // keys matter.
    if (!gv) return 0;
    LOG("%s=%s", key.c_str(), gv->c_str());
    const int g = parse_index(*gv);
    if (g < 0) {
        LOG("%s is not a group index, account %d skipped", key.c_str(), j);
        return 0;
    }
    // A group beyond those created skips this slot silently and the later slots are still read,
    // whereas for lines it ends the loop.
    if (g >= static_cast<int>(groups.size())) return 0;
    if (getcfg(indexed_key("SIP_CONTACT%d_DISABLE", j).c_str()).value_or("") == "1") return 0;

    alias_ptr a(alias_create(groups[g].get()));
    if (!a) {
        LOG("alias create error");
        return 0;
    }
    int numbers = 0;
    const int r = add_numbers_from_keys(a.get(), j, &numbers);
    // Only a number that cannot be appended stops the whole configuration; a slot to be skipped
    // returns 0 and the account made so far is freed.
    if (r < 0) return -1;
    if (r > 0) return 0;
    if (numbers == 0) {
        LOG("no dial digit error!");
        return 0;
    }

    std::string server = cfg_set(indexed_key("SIP_CONTACT%d_SERVER", j).c_str()).value_or("");
    std::string proxy = cfg_set(indexed_key("SIP_CONTACT%d_PROXY", j).c_str()).value_or("");
    // The account's own server and proxy fill each other before the phone's are considered. With
    // only the proxy key set to "h1", both become "h1" and the phone-wide values are not used.
    if (server.empty()) server = proxy;
    if (proxy.empty()) proxy = server;
    if (server.empty()) {
        // Reached only when the account names neither. Both phone values are required, as both are
        // copied below.
        if (!p->proxy || !p->server) {
            LOG("alias proxy or server not  set ");
            return 0;
        }
        server = *p->server;
        proxy = *p->proxy;
    }
    a->s_server = server;
    a->s_proxy = proxy;
    a->s_outbound_proxy = cfg_set(indexed_key("SIP_CONTACT%d_OUTBOUND_PROXY", j).c_str()).value_or("");
    // The default comes from the server chosen for this account, not from the phone's domain, so
    // an account on another server gets that server's host.
    a->s_domain = cfg_set(indexed_key("SIP_CONTACT%d_HOME_DOMAIN", j).c_str()).value_or(host_part(server));
    const std::string forward_key = indexed_key("SIP_CONTACT%d_FORWARD_TYPE", j);
    a->i_forward_type = config_count(forward_key.c_str(), cfg_set(forward_key.c_str()).value_or("0").c_str(), 0);
    a->s_forward_number = cfg_set(indexed_key("SIP_CONTACT%d_FORWARD_NUMBER", j).c_str()).value_or("");
    const std::string expires_key = indexed_key("SIP_CONTACT%d_EXPIRED", j);
    auto expires = getcfg(expires_key.c_str());
    a->i_expires = expires && !expires->empty()
                       ? config_count(expires_key.c_str(), expires->c_str(), ALIAS_DEFAULT_EXPIRES)
                       : ALIAS_DEFAULT_EXPIRES;
    const std::string sub_key = indexed_key("SIP_CONTACT%d_SUBSCRIBE_EXPIRED", j);
    a->i_sub_expires = config_count(sub_key.c_str(), cfg_set(sub_key.c_str()).value_or("0").c_str(), 0);
    // The "0" that stands in for a missing key, an explicit 0 and a refused negative number all
    // end up as the default here.
    if (a->i_sub_expires == 0) a->i_sub_expires = ALIAS_DEFAULT_SUB_EXPIRES;
    auto call_wait = getcfg(indexed_key("SIP_CONTACT%d_CALL_WAIT", j).c_str());
    a->i_call_wait = call_wait ? atoi_safe(call_wait->c_str()) : gi_is_waiting;
    LOG("server:%s domain:%s proxy:%s", show(a->s_server), show(a->s_domain), show(a->s_proxy));
    // The id is the slot number, so skipped slots leave gaps: accounts in slots 0 and 2 have ids 0
    // and 2.
    a->i_id = j;
    if (gi_alias_codec) alias_media_init(a.get());
    if (klist_push_back(&groups[g]->aliases, a.get()) != 0) {
        LOG("insert alias error");
        return -1;
    }
    // The list owns the account from here on; letting the pointer free it as well would leave a
    // dangling entry.
    a.release();
    return 0;
}

// The account of server-less operation, in group 0: the device's own address is
// its number, server and proxy.
int add_p2p_alias(group *g) {
    alias_ptr a(alias_create(g));
    if (!a) {
        LOG("alias create error");
        return -1;
    }
    contact_ptr c(contact_create(a.get()));
    if (!c) {
        LOG("contact create error");
        return -1;
    }
    const std::string address = device_address();
    c->s_dial_digits = address;
    c->s_display_name = P2P_DISPLAY_NAME;
    c->i_index = 0;
    if (!add_contact(a.get(), c)) {
        LOG("insert alias error");
        return -1;
    }
    a->s_server = address;
    a->s_proxy = address;
    a->s_domain = address;
    a->s_forward_number.clear();
    if (klist_push_back(&g->aliases, a.get()) != 0) {
        LOG("insert alias error");
        return -1;
    }
    a.release();
    gi_no_keepalive = 0;
    // Set only once the account is in the group, so a failure above leaves the mode as it was. The
    // value 2 lets get_registered_alias offer this account without a registration.
    gi_p2p = 2;
    return 0;
}

int set_config_from_keys(phone *p) {
    // Must run before the accounts are read: they fall back to the phone's server and proxy, and
    // gi_p2p, which may be set here, decides on the server-less account below.
    set_phone_from_keys(p);
    if (set_port_from_keys(p) != 0) return -1;

    auto num = cfg_set("SIP_GROUP_NUM");
    if (!num) {
        LOG("group num not set!");
        return -1;
    }
    const int n = parse_index(*num);
    // Zero, text that is not a number (-1) and oversized values, which parse_index caps at
    // INT_MAX, all fail this one range test.
    if (n < 1 || n > PHONE_MAX_GROUPS) {
        LOG("group num %s is not a number of groups (1..%d)!", num->c_str(), PHONE_MAX_GROUPS);
        return -1;
    }
    // The groups stay here, outside the phone's list, until lines and accounts are in place. Any
    // return before that frees them all with their contents.
    std::vector<group_ptr> groups;
    // With the room reserved, emplace_back cannot reallocate; a failed reallocation would lose the
    // raw pointer just returned by group_create before an owner held it.
    groups.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        groups.emplace_back(group_create(p));
        if (!groups.back()) {
            LOG("group create error!");
            return -1;
        }
    }

    add_lines_from_keys(groups);

    int accounts = 0;
    for (int j = 0; j < PHONE_MAX_ACCOUNTS; ++j)
        if (add_alias_from_keys(p, groups, j) != 0) return -1;
    // Counts what really landed in the groups, since the slot function returns 0 for a skipped
    // slot as well as for an added account.
    for (auto &g : groups) accounts += g->aliases.count;
    // The server-less account is made only when no group has an account. It always goes to group
    // 0, which must also have a line to survive the next step.
    if (gi_p2p && accounts == 0 && add_p2p_alias(groups[0].get()) != 0) return -1;

    // Highest index first: each usable group goes to the head of the list.
    int usable = 0;
    for (auto &g : groups) {
        // Lines and accounts serve each other inside a group only, so a group lacking either is
        // left in the vector and freed with its contents on return.
        if (g->lines.count == 0 || g->aliases.count == 0) continue;
        if (klist_push(&p->groups, g.get()) != 0) {
            LOG("push group error");
            return -1;
        }
        // The phone's list owns the group now. The vector keeps an empty pointer in its place, so
        // its clean-up passes over this group.
        g.release();
        ++usable;
    }
    if (usable == 0) {
        LOG("no group has both a line and an account: nothing to serve!");
        return -1;
    }
    return 0;
}

}  // namespace

int phone_set_config(phone *p, cmd_config *cfg) noexcept {
    if (!p || !cfg) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // The helpers build strings and may throw, and an exception leaving a noexcept function would
    // end the process. On the way out the owning pointers free the unattached group; settings
    // already written to the phone remain.
    try {
        // Comes first because the account copies the server, proxy and domain settled here.
        if (set_phone_from_cmd(p, cfg) != 0) return -1;
        group_ptr g(group_create(p));
        if (!g) {
            LOG("group create error!");
            return -1;
        }
        if (add_lines_from_cmd(p, g.get(), cfg) != 0) return -1;
        if (add_alias_from_cmd(p, g.get(), cfg) != 0) return -1;
        if (klist_push(&p->groups, g.get()) != 0) {
            LOG("push group error");
            return -1;
        }
        g.release();
        return 0;
    } catch (...) {
        LOG("malloc fail: out of memory while configuring");
        return -1;
    }
}

std::optional<std::string> getcfg(const char *key) noexcept {
    if (!key) return std::nullopt;
    try {
        // Only the sources 1 and 2 are consulted; with any other type each key reads as missing.
        if (gi_syscfg_type == 1) {
            const char *v = getenv(key);
            if (!v) return std::nullopt;
            return std::string(v);
        }
        if (gi_syscfg_type == 2) return getsyscfg(key);
    } catch (...) {
        LOG("malloc fail: out of memory reading %s", key);
    }
    return std::nullopt;
}

int phone_set_config_from_syscfg(phone *p) noexcept {
    if (!p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        // On -1 the phone's own settings may already have changed.
        return set_config_from_keys(p);
    } catch (...) {
        LOG("malloc fail: out of memory while configuring");
        return -1;
    }
}

void phone_log_summary(phone *p) noexcept {
    if (!p) return;
    // Shows the first group only, with its first account and first line. Command-line lines are
    // added at the head, so there the line shown is the one with the highest port.
    auto *g = static_cast<group *>(klist_first(&p->groups));
    auto *a = g ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
    auto *l = g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
    contact *c = a ? a->current_contact : nullptr;
    LOG("\tServer = %s", show(p->server));
    LOG("\tDomain = %s", show(p->domain));
    LOG("\tProxy Server = %s", show(p->proxy));
    LOG("\tStun Server = %s", show(p->stun_server));
    // Each level may be missing, so a null account or line prints as an empty text instead of
    // being followed.
    LOG("\tDial Digits = %s", c ? show(c->s_dial_digits) : "");
    LOG("\tUI = %s", l ? show(l->ui_peer_path) : "");
    LOG("\tMG = %s", l ? l->mg_path.c_str() : "");
    LOG("\tClient = %s", show(p->client_addr));
    LOG("\tUser Name = %s", c ? c->s_login.c_str() : "");
    LOG("\tDisplay = %s", c ? c->s_display_name.c_str() : "");
}
