// The phone: the SIP user agent at the top of the object tree. It owns the SIP
// stack context, its groups (each holding lines and accounts), the transport's
// retransmission and duplicate lists and the addresses the SIP socket uses.
// phone.cpp holds the record and its searches; phone_config.cpp builds the tree
// from one of the three configuration sources (command line, environment,
// configuration store); phone_net.cpp finds the server and local addresses and
// opens the SIP socket.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <osip2/osip.h>

#include <ctime>
#include <optional>
#include <string>

#include "core/klist.h"
#include "core/kobj.h"

struct cmd_config;
struct relay;
struct resolver;
struct ktimer;
struct alias;

constexpr int PHONE_DEFAULT_SIP_PORT = 5060;
constexpr int PHONE_MAX_FORWARDS = 30;
// Most groups the configuration store may ask for (SIP_GROUP_NUM).
constexpr int PHONE_MAX_GROUPS = 64;
// Account slots read from the configuration store (SIP_CONTACT0_* .. SIP_CONTACT19_*).
constexpr int PHONE_MAX_ACCOUNTS = 20;

struct phone : kobj {
    osip_t *osip = nullptr;
    klist finished_transactions;  // osip_transaction_t, released one per loop pass
    klist groups;                 // group
    int line_count = 0;           // lines made by the command-line configuration
    sockaddr_in server_addr{};    // the first server, found at start
    sockaddr_in local_addr{};     // this host towards that server, with the SIP port
    int sip_socket = -1;
    relay *relay_handle = nullptr;
    std::optional<std::string> server;  // host[:port]
    std::optional<std::string> domain;
    std::optional<std::string> proxy;
    std::optional<std::string> client_addr;  // advertised address "host:port"
    std::optional<std::string> stun_server;
    std::optional<std::string> outbound_proxy;
    int sip_port = PHONE_DEFAULT_SIP_PORT;
    int port_forwarding = 0;  // 1: client_addr came from configuration and is kept
    int max_forwards = PHONE_MAX_FORWARDS;
    int mwi = 0;
    long long last_activity = 0;  // monotonic seconds (ktimer_now) of the last traffic
    std::optional<std::string> user_agent;  // upper case
    klist resend_list;
    klist rerecv_list;
};

int phone_init(phone *p, kobj *app) noexcept;
// Ends the process when memory is short.
phone *phone_create(kobj *app) noexcept;
int phone_destroy(void *p) noexcept;
// Removes and frees one finished SIP transaction, if any is queued.
int phone_trans_remove(phone *p) noexcept;
// Upper-cases the text in place.
int agent_toupper(std::string *text) noexcept;

// Account searches over every group (groups, then accounts, in list order).
// Each logs "alias not found!" when nothing matches.
alias *phone_search_alias_by_transaction(phone *p, osip_transaction_t *tr) noexcept;      // REGISTER of a contact
alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction_t *tr) noexcept;  // last INVITE
alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction_t *tr) noexcept;        // SUBSCRIBE
alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction_t *tr) noexcept;  // last BYE

// The first line of the phone's first group, or null.
struct line;
line *phone_first_line(phone *p) noexcept;

// Call searches over every line (groups, then lines, in list order); on each
// line the current call first, then its pending calls. Null when none matches.
struct call;
call *phone_search_call_by_inv_trans(phone *p, osip_transaction_t *tr) noexcept;
call *phone_search_call_by_reinv_trans(phone *p, osip_transaction_t *tr) noexcept;
call *phone_search_call_by_dialog_uas(phone *p, osip_message_t *request) noexcept;   // dialog matches as UAS
call *phone_search_call_by_dialog_uac(phone *p, osip_message_t *response) noexcept;  // dialog matches as UAC

// "a.b.c.d" or "a.b.c.d:port" (port decimal 1..65535, default 5060) into an IPv4
// socket address. 0, or -1 with the address untouched.
int parse_sockaddr_in(const char *text, sockaddr_in *addr) noexcept;

// Configuration (called once by app_init).
int phone_set_config(phone *p, cmd_config *cfg) noexcept;  // from the command line
int phone_set_config_from_syscfg(phone *p) noexcept;       // from the environment or the store
// A configuration key from the environment (gi_syscfg_type 1) or the store (2);
// nothing otherwise. The value is returned as found, empty included.
std::optional<std::string> getcfg(const char *key) noexcept;
// Start-up summary ("Server =", "Domain =", ...); never the password.
void phone_log_summary(phone *p) noexcept;
// 0; -2 when no server is configured anywhere; -1 on any other failure.
int phone_set_addr(phone *p, resolver *r) noexcept;
// 1 when the host phone_set_addr would address is a name the resolver does not
// know yet, with that name in *name: phone_set_addr would wait for a name server.
// 0 otherwise (dotted, known, or no server at all).
int phone_server_name_unknown(phone *p, resolver *r, std::string *name) noexcept;
// Opens the SIP UDP socket bound to the local address, or adopts the relay's
// socket when start-up attached to a relay, and registers it. 0, or -1 with
// sip_socket left at -1 (a socket that could not be registered is closed, so
// the next attempt can bind the port again).
int phone_open_sip_socket(phone *p, klist *registry) noexcept;
// phone_open_sip_socket, then every line connects to its phone UI, whether the
// SIP socket opened or not. The result is that of the SIP socket.
int phone_create_socket(phone *p, klist *registry) noexcept;
int phone_set_timer(phone *p, ktimer *timers) noexcept;

// The IPv4 address of a host into addr->sin_addr: a dotted address as it stands,
// else the resolver's cache, else a blocking look-up of at most 5 s; when all of
// that fails, the account's proxy if it is dotted or cached. 0, or -1 with the
// address left as it was.
int sdp_c_addr_resolver(phone *p, const char *host, sockaddr_in *addr, alias *a) noexcept;
