// Incoming INVITEs: a new call (group, line and account chosen, forwarding,
// Replaces and call waiting applied, the call and its media session made, our
// SDP answer or offer, 100 and 180 or 183) or a re-INVITE of a call we hold
// (hold, retrieve, T.38, an offer asked for by an INVITE without SDP), and the
// far end's identity headers.
//
// invite_process and reinvite_process return a status with which the INVITE is
// still to be answered (positive), 0 when it has been answered or needs nothing
// more, or a negative value to leave it unanswered. INVITE_RING_THEN_BUSY, which
// is no status code, asks for a 180 followed by a 486.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>
#include <osipparser2/sdp_message.h>

#include <string>

struct alias;
struct call;
struct phone;

constexpr int INVITE_RING_THEN_BUSY = 1180;
// Identity headers longer than this are cut before they are read.
constexpr int INVITE_RPID_SIZE = 128;
constexpr int INVITE_PAI_SIZE = 128;

// The stack's callback for a new INVITE on a server transaction.
void ist_invite_received(int type, osip_transaction_t *tr, osip_message_t *invite) noexcept;

int invite_process(osip_transaction_t *tr, osip_message_t *invite) noexcept;
int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *invite) noexcept;
// Redirects the INVITE with 302 to the account's forward number. `to_tag`, when
// given, is the tag the INVITE's provisional answers already carried; otherwise
// a new one is made. 0 when the 302 went to the transaction, -1 otherwise.
int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *invite, const char *to_tag = nullptr) noexcept;

// 0 with the parsed SDP in *sdp (the caller owns it), 1 when the message has no
// SDP body, -1 when the body does not parse.
int get_sdp(osip_message_t *msg, sdp_message_t **sdp) noexcept;
// The caller's identity from Remote-Party-ID ("rpid_user", the quoted name) and
// P-Asserted-Identity ("pai_user", "pai_display"); only a message from one of
// the phone's servers is believed. 0, -1 on a null argument.
int get_remote_party_id(osip_message_t *invite, call *c) noexcept;
int get_p_asserted_identity(osip_message_t *request, call *c) noexcept;

// ---- pieces shared with the tests ----------------------------------------------------

// The "port" URI parameter as a line number 1..INVITE_MAX_PORT: decimal, 0x-hex
// or 0-octal, the whole text a number. 0 with *port set, -1 otherwise.
constexpr int INVITE_MAX_PORT = 64;
int invite_port_param(const char *text, int *port) noexcept;
// The address media go to: the session-level c= line, else that of the first
// audio m= line. "" when neither has one.
std::string sdp_connection_address(sdp_message_t *sdp) noexcept;
// The SDP puts the call on hold: connection 0.0.0.0, or a=sendonly or
// a=inactive at session level or on the first audio m= line.
bool sdp_is_hold(sdp_message_t *sdp) noexcept;
// The address the message came from: the top Via's "received" parameter (the
// transport adds it when the Via names another host), else the Via's host.
std::string invite_source_address(osip_message_t *msg) noexcept;
// 1 when that address is one of the phone's servers (the server found at
// start, the accounts' registrar, proxy and outbound proxy when dotted) or in
// the trusted-server setting; 0 otherwise.
int invite_from_trusted_server(phone *p, osip_message_t *msg) noexcept;
// 0 when the Replaces value names the call's confirmed dialog exactly (Call-ID
// up to the first ';', to-tag our tag, from-tag theirs), -1 otherwise.
int replaces_match(call *c, const char *value) noexcept;
