// The SIP transport: the receive, send and error handlers of the one UDP socket
// that carries all SIP traffic, and the two filters that sit between the wire and
// the SIP stack.
//
// Each receive pass reads every queued datagram up to a bound, handles the
// responses among them first and then the requests; each writable event sends
// up to the same bound.
// Received datagram: payload cipher off, spam filter, activity refresh, STUN
// filter, parse, then
//  - the resend filter: responses this user agent re-sends itself (a 180 and the
//    2xx to an INVITE) stop when their ACK or CANCEL arrives; an ACK that answers
//    a kept 200 may carry the SDP answer and is handled here;
//  - the duplicate filter: an INVITE answered a moment ago, or a 2xx we already
//    acknowledged, is dropped (the 2xx gets the same ACK again);
//  - OPTIONS, retransmissions of answered requests and requests lacking a
//    mandatory header are answered beside the stack (sip/transport_answers.h);
//  - and the rest goes to the SIP stack, which makes a server transaction for a
//    new request.
// Outgoing datagram: payload cipher on.
//
// Everything runs on the main thread, from the poll loop and from timers.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <osip2/osip.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/kobj.h"

struct app;
struct ksock;

// Owner of a libosip2 message.
struct transport_msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using transport_msg_ptr = std::unique_ptr<osip_message_t, transport_msg_free>;

// One response we re-send outside the SIP stack until its ACK (or a CANCEL)
// arrives: the 180 every 60 s, the 2xx every 500 ms.
struct resend_msg : kobj {
    transport_msg_ptr message;  // a clone of the response sent
    std::string host;           // where it was sent
    int port = 0;
    struct app *app = nullptr;  // whose SIP socket sends it
    timeval expiry{};           // on the application timers' clock
};

// One message kept to recognise a repeat: an INVITE we answered with 200 (only
// message and expiry are set), or the ACK we sent for a 2xx (all fields).
struct rerecv_msg : kobj {
    transport_msg_ptr message;
    std::string host;
    int port = 0;
    struct app *app = nullptr;
    timeval expiry{};
};

// Gives the SIP socket a receive buffer that holds a burst (about 1 MiB) and logs
// what the kernel granted when it clamps the request. 0, or -1 when the socket
// refuses the setting.
int transport_socket_setup(int fd) noexcept;

// Socket handlers (the socket's context is the app).
int transport_recv(ksock *sock) noexcept;   // 0 handled or dropped; -1 receive or fast-cipher error
int transport_send(ksock *sock) noexcept;   // 0 sent, nothing queued or would block; -1 send error
int transport_error(ksock *sock) noexcept;  // 0: nothing to do

// 1 when the text matches the spam pattern (filter on), else 0.
int transport_spam_filter(const char *text) noexcept;
// 1 once the first STUN Binding Response has arrived.
extern int g_stun_ok;
// 0 when the datagram was a STUN Binding Response to one of our requests, from
// the STUN server, and was consumed; -1 when it goes on as SIP (also when it does
// not parse whole, has no usable mapped address, answers nothing we asked, or a
// timer cannot be armed).
int transport_stun_filter(struct app *a, const char *data, int length, const sockaddr_in *from) noexcept;
// What a Binding Response teaches: the phone's client address and SIP port
// become the mapped ones; the first answer also moves the STUN requests to every
// 30 s and starts subscriptions, media-gateway links and registration. 0 or -1.
int transport_stun_apply(struct app *a, uint32_t mapped_addr, int mapped_port) noexcept;
// 1 drop the message, 0 pass it on.
int transport_resend_filter(struct app *a, osip_message_t *message) noexcept;
int transport_rerecv_filter(struct app *a, osip_message_t *message) noexcept;
// 1 drop the ACK, 0 pass it on. Only for an ACK that matched a kept 200.
int transport_process_ack(struct app *a, osip_message_t *ack) noexcept;
// Timer callback with a resend_msg: 1 keeps the timer, 0 ends it.
int transport_resend(void *record) noexcept;
// Sends the message of a rerecv_msg to its host and port. 0.
int rerecv_send(rerecv_msg *record) noexcept;

int resend_msg_init(resend_msg *r, kobj *parent) noexcept;
resend_msg *resend_msg_create(kobj *parent) noexcept;
int resend_msg_destroy(void *r) noexcept;
int rerecv_msg_init(rerecv_msg *r, kobj *parent) noexcept;
rerecv_msg *rerecv_msg_create(kobj *parent) noexcept;
int rerecv_msg_destroy(void *r) noexcept;

// List callbacks, (record, key); 0 is a match, 1 none.
int resend_msg_timeout_cmp(void *record, void *app) noexcept;      // expired; also stops its timer
int resend_msg_ack_cmp(void *record, void *ack) noexcept;          // To tag, From tag and CSeq number
int resend_msg_cancel_cmp(void *record, void *cancel) noexcept;    // From tag and CSeq number
int rerecv_msg_timeout_cmp(void *record, void *ignored) noexcept;  // expired
int rerecv_msg_inv_resp_cmp(void *record, void *response) noexcept;  // kept ACK of that 2xx
int rerecv_msg_inv_cmp(void *record, void *request) noexcept;         // the same INVITE again

// Keeps a resend_msg for a 180 or 2xx just sent through an INVITE server
// transaction and arms its re-send timer. 0 or -1.
int transport_keep_response(struct app *a, osip_message_t *response, const std::string &host, int port) noexcept;

// The fast cipher's framing: `pad` spaces (1..8), the datagram, one NUL, a
// multiple of 8 bytes in all. Writes it to `out` and returns its length, or -1
// when it does not fit in `capacity` bytes.
int transport_fast_frame(const unsigned char *data, int length, char *out, int capacity) noexcept;
