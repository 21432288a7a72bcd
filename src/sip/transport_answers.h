// Requests answered beside the SIP stack, and the recent answers that absorb
// their retransmissions.
//
//  - OPTIONS needs no dialog and no call state: it is answered at once from the
//    transport, without a server transaction, so a flood of them costs the
//    stack nothing and leaves no transaction behind for 32 s.
//  - A final answer a non-INVITE server transaction sends is kept here as well,
//    and that transaction ends right after it instead of living 64 T1 in
//    Completed: the number of live transactions, which the stack visits on every
//    pass, then follows the requests still being worked on, not the requests of
//    the last 32 s.
//  - A retransmitted request (same top Via branch, sent-by and method) gets the
//    kept answer again, byte for byte, sent where the first one went.
//  - A request lacking To, From, Call-ID or CSeq gets 400 when it has a Via to
//    answer along; otherwise (and an ACK always) it is dropped.
//
// The answers are kept in a small ring of fixed size for 64 T1 each: under a
// flood the oldest go first, and a retransmission that finds none is answered
// afresh. Everything runs on the main thread.
#pragma once

#include <sys/time.h>

#include <ctime>

#include <osip2/osip.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

struct app;
struct phone;

// The key of a request for matching its retransmissions: with an RFC 3261
// branch the branch, the sent-by of the top Via and the method (an INVITE or
// ACK is never looked up); without one the Call-ID, the From tag, the CSeq
// number, whatever branch there is, the sent-by and the method. Empty when the request has no top Via.
std::string answer_key_of(const osip_message_t *request) noexcept;

// Where a response to this request goes: the top Via's maddr, received or
// sent-by host, and its rport value, port or 5060. 0 or -1 (no usable Via).
int answer_destination(const osip_message_t *request, std::string *host, int *port) noexcept;

struct kept_answer {
    std::string key;
    std::string text;  // the datagram as sent
    std::string host;
    int port = 0;
    long long expiry_ms = 0;  // on the monotonic clock of answer_now_ms
};

class answer_cache {
public:
    explicit answer_cache(std::size_t capacity = 1024) noexcept;
    // The kept answer for the key, unless it has expired at now_ms.
    const kept_answer *find(const std::string &key, long long now_ms) const noexcept;
    // Keeps an answer (replacing one with the same key), evicting the oldest when
    // full. 0 or -1 when memory is short (nothing kept then).
    int put(const std::string &key, const char *text, std::size_t length, const std::string &host, int port,
            long long expiry_ms) noexcept;
    std::size_t size() const noexcept { return index_.size(); }
    std::size_t capacity() const noexcept { return ring_.size(); }
    void clear() noexcept;

private:
    std::vector<kept_answer> ring_;
    std::size_t next_ = 0;  // the slot the next answer takes
    std::unordered_map<std::string, std::size_t> index_;
};

// The process's cache (one SIP socket).
answer_cache &transport_answers() noexcept;
// The monotonic clock of the cache, in milliseconds.
long long answer_now_ms() noexcept;

// Builds the answer to an OPTIONS: 200 with Allow and Contact when the
// Request-URI's user names an account with a line, 404 when none does, 400
// without a Request-URI user. 0 with *dest set, or -1.
int options_answer(phone *p, osip_message_t *request, osip_message_t **dest) noexcept;

// Builds 400 to a request that lacks To, From, Call-ID or CSeq, copying its Vias
// and whatever of those headers it has. 0 with *dest set, -1 when no response can
// be built (no Via).
int bad_request_answer(osip_message_t *request, osip_message_t **dest) noexcept;

// 1 when a request lacks To, From, Call-ID or CSeq (or the CSeq its number or method).
int request_incomplete(const osip_message_t *request) noexcept;

// Sends a rendered answer to a request and keeps it for the request's
// retransmissions. 0 or -1.
int transport_answer_send(app *a, osip_message_t *request, osip_message_t *response) noexcept;

// Keeps the final answer a non-INVITE server transaction just sent to host:port. 0 or -1.
int transport_answer_keep(osip_message_t *request, const char *text, std::size_t length, const std::string &host,
                          int port) noexcept;

// The answer to an OPTIONS as the datagram to send, its status in *status: the
// request's Via, From, To, Call-ID and CSeq lines copied from its datagram
// (text, length) into the parts an answer built the full way (at most a second
// before, for the same number and address) had; the full way when there is no
// such answer or the request is not in the plain form. 0 with *out set, 1 when
// the answer carries a Route (send it the full way), -1 on failure.
int options_answer_text(phone *p, osip_message_t *request, const char *text, std::size_t length, std::string *out,
                        int *status) noexcept;
// Forgets the parts kept from the last answer built the full way.
void options_template_reset() noexcept;

// The fast path, between the transport's filters and the SIP stack, for a
// received request: 1 when it was handled here (a kept answer sent again, an
// OPTIONS answered, a 400 sent, or an incomplete request dropped), 0 when it goes
// on to the stack.
int transport_answer_request(app *a, osip_message_t *request, const char *text, std::size_t length) noexcept;
