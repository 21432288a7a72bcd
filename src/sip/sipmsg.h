// Construction of every SIP request and response the device originates, and the
// operations the builders share: reason phrases, random tags and Call-IDs, Via
// and Record-Route copying, Contact and outbound-proxy Route setting, the
// Request-URI and Route set of requests inside a dialog, the next hop of a
// message and the remote tag of a dialog.
//
// A builder makes a fresh libosip2 message, fills it and hands it back through
// its first argument (0), or returns -1 with nothing handed back. Headers are
// added in a fixed order; the stack's renderer decides the order on the wire.
// Everything runs on the main thread; the builders share the static buffer of
// get_client_ip and the one-shot gs_dial_digits, so none is entered while
// another runs.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

#include <string>

// Every method the device speaks, its own requests included: the Allow of an
// INVITE and of the answer to OPTIONS.
extern const char *const SIP_ALLOW_LIST;

struct alias;
struct call;
struct contact;
struct group;
struct line;
struct phone;

// ---- shared operations ------------------------------------------------------

// The reason phrase of a status code, "Unknown" for a code not in the table.
const char *get_reason(int status_code) noexcept;
// A new random number as decimal text in a 33-byte block from osip_malloc; the
// caller owns it (a libosip2 setter may adopt it).
char *osip_call_id_new_random() noexcept;
// The text up to its first ':' (the whole text without one; at most 63
// characters), in one static buffer the next call overwrites. "" for null.
const char *get_client_ip(const char *address) noexcept;
// Sets the Call-ID's host to the phone's client address without its port.
int call_id_set_host(osip_call_id_t *callid, phone *p) noexcept;
// Appends every Via of src to dst, in order.
int vias_copy(osip_message_t *src, osip_message_t *dst) noexcept;
// Appends a copy of every Record-Route of src to dst, in order.
int record_routes_copy(osip_message_t *src, osip_message_t *dst) noexcept;
// Hours east of UTC from the configuration key "TZ" ("+8", "-5", "GMT+8"), -24..24;
// 0 when absent, malformed or out of range.
int get_timezone() noexcept;
// 0 when the text holds exactly three characters that are '.' or '*' (a dotted
// address typed on a keypad may use '*'), else -1.
int is_ipaddr(const char *text) noexcept;
// The number of the account's first contact, or null.
const char *get_dial_digits(alias *a) noexcept;
// The contact with exactly that number, else the first whose gateway prefix
// begins it, else the first contact; null only for an account without contacts.
contact *get_contact_by_dial_digits(alias *a, const char *digits) noexcept;

// Contact "<sip:NUMBER@CLIENT-ADDRESS>" for the current contact of the group's
// first account (set_contact) or of the given account.
int set_contact(osip_message_t *msg, group *g) noexcept;
int set_contact_by_alias(osip_message_t *msg, alias *a) noexcept;

// Outbound-proxy Route "<sip:PROXY;lr>", always put before every other Route.
// 0 when a Route was added.
int set_route_by_alias(osip_message_t *msg, alias *a) noexcept;
// The account is found by the From user of msg, else (no account with an
// outbound proxy) by the Request-URI user of req when one is given.
int set_route(osip_message_t *msg, phone *p, osip_message_t *req) noexcept;
// The account is found by the Request-URI user of req; the Route goes into the
// response, where the next-hop choice finds it.
int set_route2(osip_message_t *response, phone *p, osip_message_t *req) noexcept;

// Request-URI of a request inside a dialog: the remote Contact (else the remote
// URI); with gi_ignore_contact and an account, that URI's user at the account's
// proxy.
int request_fill_request_uri_from_dialog(alias *a, osip_message_t *req, osip_dialog_t *d) noexcept;
// Route headers from the dialog's route set. The stack keeps a caller dialog's
// set already reversed from the Record-Route, so both kinds are copied in the
// order the set holds: the first Route is always the next hop.
int request_fill_route_from_dialog(osip_message_t *req, osip_dialog_t *d) noexcept;

// Next hop of a message: a loose first Route's host and port, else the
// Request-URI's. The in-dialog builders form a request for a strict router
// when they build it (the router becomes the Request-URI, the target the last
// Route), and such a request goes to its Request-URI; the builders keep that
// mark in the message's application_data, which nothing else may use. The
// message is only read, so every retransmission finds the same hop. For a
// response without a loose Route, host and port are left as given. In
// server-less operation (gi_p2p) a Request-URI user such as 192*168*1*20 is the
// host. 0, or -1 for a request without a Request-URI.
int sipmsg_get_destination(osip_message_t *msg, std::string *host, int *port) noexcept;
// The stack builds the ACK of a failed INVITE itself, from the INVITE's
// Request-URI and Routes: when the INVITE was formed for a strict router, the
// ACK is marked so as well and goes the INVITE's way.
void sipmsg_keep_route_form(const osip_message_t *orig, osip_message_t *msg) noexcept;
// Takes the remote tag from the response's To into the dialog. Always 0.
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *d, osip_message_t *response) noexcept;

// ---- builders -----------------------------------------------------------------

// INVITE of a new call to the target (a To record; a "replaces" URI header
// becomes a "replaces" header). callid and from, when given, are copied.
int build_invite_msg(osip_message_t **dest, phone *p, line *l, osip_to_t *target, osip_call_id_t *callid,
                     osip_from_t *from, int anonymous) noexcept;
// re-INVITE of the line's current call, or of any call of a line (no
// Remote-Party-ID). No body.
int build_reinvite_msg(osip_message_t **dest, phone *p, line *l, alias *a) noexcept;
int build_reinvite_msg2(osip_message_t **dest, phone *p, call *c, alias *a) noexcept;
// REFER in the call's dialog; `unused` is not read; host, when given, replaces
// the Request-URI and the To.
int build_refer_msg(osip_message_t **dest, phone *p, call *c, osip_to_t *refer_to, const char *unused,
                    const char *host) noexcept;
// Redirect to the account's forward number at its server.
int build_3xx_msg(osip_message_t **dest, osip_message_t *request, alias *a, int status_code) noexcept;
// Response without Contact, To tag or body.
int build_response_msg(osip_message_t **dest, osip_message_t *request, phone *p, int status_code) noexcept;
int build_bye_msg(osip_message_t **dest, phone *p, call *c) noexcept;
// ACK for a 2xx to the call's INVITE or re-INVITE; uses and clears c->ack_cseq.
int build_ack_msg(osip_message_t **dest, phone *p, call *c) noexcept;
int build_cancel_msg(osip_message_t **dest, phone *p, call *c) noexcept;
// NOTIFY in the call's dialog; body, when given, is a message/sipfrag.
int build_notify_msg(osip_message_t **dest, phone *p, call *c, const char *event, const char *state,
                     const char *body) noexcept;
// NOTIFY outside any dialog from an account to a user at its server.
int build_notify_msg2(osip_message_t **dest, alias *a, contact *c, const char *target_user, const char *event,
                      const char *content_type, const char *body) noexcept;
// INFO in the dialog of the line's current call, without body.
int build_info_msg(osip_message_t **dest, line *l, const char *content_type) noexcept;

// The credential step of the two re-send builders: adds an Authorization or
// Proxy-Authorization answering the challenge, keeping no copy. 0 or -1.
using sipmsg_add_auth_fn = int (*)(osip_message_t *req, alias *a, call *c, contact *ct,
                                   osip_www_authenticate_t *challenge);
struct sipmsg_auth_ops {
    sipmsg_add_auth_fn add_proxy_auth2;
    sipmsg_add_auth_fn add_www_auth2;
};

// Re-send a challenged BYE or REFER with credentials in a new non-INVITE client
// transaction on the phone's stack. The re-send keeps the challenged request's
// Request-URI and its Routes in order. 0 or -1.
int build_bye_msg_with_auth(osip_message_t *challenged, osip_message_t *challenge, osip_message_t *received, alias *a,
                            const sipmsg_auth_ops *auth) noexcept;
int build_refer_msg_with_auth(osip_message_t *challenged, osip_message_t *challenge, osip_message_t *received,
                              contact *ct, call *c, const sipmsg_auth_ops *auth) noexcept;
