// The SIP transport: datagrams in and out of the SIP socket, the payload cipher
// steps, the spam filter, and the resend and duplicate filters with their
// records.
#include "net/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/app.h"
#include "sip/callback.h"
#include "sip/register.h"
#include "sip/response.h"
#include "line/call.h"
#include "sip/callback.h"
#include "core/klist.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "line/line.h"
#include "core/log.h"
#include "cipher/avscrypt.h"
#include "cipher/ecmcrypt.h"
#include "cipher/et263_encrypt.h"
#include "cipher/fastcrypt.h"
#include "cipher/n2c_crypt.h"
#include "cipher/rc4.h"
#include "cipher/voscrypt.h"
#include "media/channel.h"
#include "media/mgtrans.h"
#include "media/sdp.h"
#include "net/stun.h"
#include "sip/mwi.h"
#include "phone/phone.h"
#include "net/relay.h"
#include "sip/sipstack.h"
#include "sip/transport_answers.h"

// Stays 0 until transport_stun_apply has armed the request timer and walked the groups once. Later
// answers find it set and merely refresh the address, so groups are not connected and registered
// again on each answer.
int g_stun_ok = 0;

namespace {

// gs_buffer holds one byte more than the largest datagram, for its NUL.
constexpr int k_buffer_bytes = GS_BUFFER_SIZE + 1;
// One less than the buffer size, so the NUL written at gs_buffer[len] still fits after a datagram
// of full length.
constexpr int k_max_datagram = GS_BUFFER_SIZE;

// With k_keep_seconds at 10 this gives a 2xx about 20 sends (10000 / 500) before its record
// expires, unless the ACK stops it first.
constexpr int k_2xx_resend_ms = 500;
constexpr int k_180_resend_ms = 60000;
constexpr int k_keep_seconds = 10;  // 2xx re-sent, INVITE and ACK remembered this long

// Text rendered by the osip library is released with osip_free, not with the delete that
// unique_ptr would use by default.
struct osip_text_free {
    void operator()(char *p) const noexcept { osip_free(p); }
};
using osip_text = std::unique_ptr<char, osip_text_free>;

// Lets transport_send leave at any point after the pop without leaking the queued buffer.
struct send_buf_free {
    void operator()(send_buf *b) const noexcept { send_buf_destroy(b); }
};

// Frees an event that was filtered out or that no transaction took. Once a transaction has
// accepted the event, the owner must release it first.
struct event_free {
    void operator()(osip_event_t *e) const noexcept { osip_event_free(e); }
};
using event_ptr = std::unique_ptr<osip_event_t, event_free>;

// The socket's context must hold the app pointer, since the cast cannot check it.
app *app_of(ksock *s) noexcept { return s ? static_cast<app *>(s->context) : nullptr; }

// expiry lies before now (seconds greater, or equal with microseconds greater).
bool expired(const timeval &expiry) noexcept {
    timeval now{};
    ktimer_now(&now);
    // Equality does not count as expired: with an expiry of 100 s 500 us, a clock of 100 s 500 us
    // gives false and 100 s 501 us gives true.
    return now.tv_sec > expiry.tv_sec || (now.tv_sec == expiry.tv_sec && now.tv_usec > expiry.tv_usec);
}

// Whole seconds are added and the microseconds are kept, so no carry is needed. A value of 0 gives
// a moment that expires as soon as the clock moves on.
timeval from_now(int seconds) noexcept {
    timeval t{};
    ktimer_now(&t);
    t.tv_sec += seconds;
    return t;
}

// A null message, a response or a missing method gives false, so callers may pass a record's
// message without testing it.
bool is_request_named(const osip_message_t *m, const char *method) noexcept {
    return m && MSG_IS_REQUEST(m) && m->sip_method &&
           strncmp(m->sip_method, method, strlen(method)) == 0;
}

// The value of a tag parameter, or null when absent or empty.
const char *tag_value(osip_from_t *f) noexcept {
    if (!f) return nullptr;
    osip_generic_param_t *tag = nullptr;
    if (osip_from_get_tag(f, &tag) != 0 || !tag || !tag->gvalue || !*tag->gvalue) return nullptr;
    return tag->gvalue;
}

// The number stays text and is compared as text, so no conversion can overflow.
const char *cseq_number(const osip_message_t *m) noexcept {
    return m && m->cseq && m->cseq->number ? m->cseq->number : nullptr;
}

// Two missing values do not match, so messages that both lack a CSeq number are not taken for the
// same one.
bool same(const char *a, const char *b) noexcept { return a && b && strcmp(a, b) == 0; }

// To tag, From tag and CSeq number of two messages all present and equal.
bool dialog_and_cseq_match(osip_message_t *kept, osip_message_t *other, bool log) noexcept {
    const char *kt = tag_value(kept ? kept->to : nullptr), *ot = tag_value(other ? other->to : nullptr);
    const char *kf = tag_value(kept ? kept->from : nullptr), *of = tag_value(other ? other->from : nullptr);
    if (log)
        LOG("\tto tag = %s, ack to tag = %s, from tag = %s, ack from tag = %s", kt ? kt : "(null)",
            ot ? ot : "(null)", kf ? kf : "(null)", of ? of : "(null)");
    if (!kt || !ot || !kf || !of) return false;
    return same(kt, ot) && same(kf, of) && same(cseq_number(kept), cseq_number(other));
}

// The send step of both re-send paths.
int send_kept(app *a, osip_message_t *msg, const std::string &host, int port) noexcept {
    // The message is rendered again on each send, with gi_disable_route_field passed to the
    // renderer, and msg_send gets the finished text. The result is -1 when rendering fails, else
    // whatever msg_send returns.
    if (!a || !msg) return -1;
    char *raw = nullptr;
    if (osip_message_to_str_route(msg, &raw, gi_disable_route_field) != 0 || !raw) return -1;
    osip_text text(raw);
    LOG("Sending Message to %s:%d:\n%s", host.c_str(), port, text.get());
    return msg_send(a, text.get(), strlen(text.get()), host.c_str(), port);
}

// Removes the re-send timer of a record.
void stop_resend(resend_msg *r) noexcept {
    // A timer is named by its callback and its record together, so other records' timers keep
    // running. A null app means none was armed, because transport_keep_response sets app before it
    // sets the timer.
    if (r && r->app) ktimer_reset(&r->app->timers, transport_resend, r);
}

// ---- receive ------------------------------------------------------------------------

// Removes the payload cipher of a received datagram in gs_buffer, with the first
// cipher switched on. 0 with *len updated, -1 to drop the datagram.
int decode(char *buf, int *len) noexcept {
    // The length is worked on in a local copy and written back at the end, so a dropped datagram
    // leaves *len unchanged.
    int n = *len;
    if (gi_et263_crypt) {
        et263_crypt(buf, n);
    } else if (gi_vos_crypt) {
        char *p = buf;
        vos_decrypt(&p, n);
    } else if (gi_avs_crypt) {
        // A nonzero result takes four bytes off the length: 100 becomes 96, and anything under 4
        // becomes 0 instead of negative.
        if (avs_decrypt(buf, n) != 0) n = n >= 4 ? n - 4 : 0;
    } else if (gi_n2c_crypt) {
        char *p = buf;
        int r = n2c_decrypt(&p, n);
        // A length is believed only when it is positive and no longer than the input; otherwise
        // the received length stands.
        if (r > 0 && r <= n) {
            n = r;
            buf[n] = '\0';
        }
    } else if (gi_ecm_crypt) {
        ecm_decrypt(buf, n);
    } else if (gi_rc4_crypt) {
        LOG("rc4 decrypt the message");
        // The cipher state is built anew for each datagram, so a lost or reordered datagram does
        // not disturb the next one.
        rc4_state st{};
        const char *key = gs_rc4_key ? gs_rc4_key : "";
        rc4_setup(&st, reinterpret_cast<const unsigned char *>(key), static_cast<int>(strlen(key)));
        rc4_crypt(&st, reinterpret_cast<unsigned char *>(buf), n);
    } else if (gi_fast_crypt && n > 7) {  // shorter ones (keepalives) come plain
        // Input and output are the same buffer, so after a failure the received bytes can no
        // longer be relied on and the datagram is dropped.
        if (fast_decrypt(buf, n, buf) < 0) {
            LOG("fast_decrypt() error: len=%d", n);
            return -1;
        }
        // Undoes transport_fast_frame, which puts spaces before the payload and one NUL after it.
        // A 4-byte payload arrives as 8 bytes: three spaces go, leaving 5, then the NUL goes,
        // leaving 4.
        int lead = 0;
        while (lead < n && buf[lead] == ' ') lead++;
        if (lead > 0) {
            // The source and target ranges overlap, which memcpy does not allow.
            memmove(buf, buf + lead, static_cast<size_t>(n - lead));
            n -= lead;
        }
        if (n > 0 && buf[n - 1] == '\0') n--;
    }
    // The ciphers may have shortened the text or overwritten the earlier terminator, and both the
    // spam filter and the SIP parser read the buffer as a C string. No branch makes n larger than
    // it was, so the byte is inside the buffer.
    buf[n] = '\0';
    *len = n;
    return 0;
}

// Reads one datagram into gs_buffer. Its length, 0 when nothing was waiting (or
// the read would block), -1 on an error.
int read_datagram(app *a, ksock *s, sockaddr_in *from) noexcept {
    phone *p = &a->phone;
    for (;;) {
        socklen_t fromlen = sizeof(*from);
        ssize_t n;
        if (p->relay_handle && s->fd == p->sip_socket) {
            // Never blocking: a pass reads until nothing is waiting.
            n = relay_recvfrom(p->relay_handle, gs_buffer, k_max_datagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(from), &fromlen);
            if (n < 0) errno = relay_get_last_error(p->relay_handle);
        } else {
            // MSG_TRUNC: the true length of a datagram too long for the buffer.
            n = recvfrom(s->fd, gs_buffer, k_max_datagram, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(from), &fromlen);
        }
        if (n >= 0) {
            if (n > k_max_datagram) {
                LOG("datagram of %zd bytes does not fit the receive buffer, dropped", n);
                return 0;
            }
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        LOG("recv error:%s", strerror(errno));
        return -1;
    }
}

// Gives a parsed event to the SIP stack; a request no transaction takes gets a
// new server transaction.
void hand_to_stack(app *a, event_ptr evt) noexcept {
    osip_t *osip = a->phone.osip;
    if (!osip) return;
    int type = evt->type;
    if (osip_find_transaction_and_add_event(osip, evt.get()) == 0) {
        evt.release();  // the transaction has it
        return;
    }
    LOG("no transaction found! type = %d", type);
    // Another fork's answer to an INVITE whose transaction the first answer ended.
    if (type == RCV_STATUS_2XX) {
        call_stray_2xx_received(&a->phone, evt->sip);
        return;
    }
    if (type != RCV_REQINVITE && type != RCV_REQACK && type != RCV_REQUEST) return;
    LOG("new transaction!");
    osip_transaction_t *tr = osip_create_transaction(osip, evt.get());
    if (!tr) return;  // none is made for an ACK
    sipstack_apply_timers(tr);
    osip_transaction_set_your_instance(tr, a);
    osip_transaction_add_event(tr, evt.release());
}

// One datagram read in a pass, after the payload cipher.
struct received {
    std::string data;
    sockaddr_in from{};
};

// The datagrams of one receive pass; their buffers are kept for the next.
constexpr int k_batch = 64;
struct received_batch {
    received items[k_batch];
    int count = 0;
};

// Dotted text of an IPv4 address, as inet_ntop writes it, without its
// general machinery (this runs for every datagram).
void ipv4_text(const in_addr &in, char (&out)[INET_ADDRSTRLEN]) noexcept {
    const auto *b = reinterpret_cast<const unsigned char *>(&in.s_addr);
    char *p = out;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
}

// A received datagram, its payload cipher already off: spam filter, activity
// refresh, STUN filter, parse, the resend and duplicate filters, the answers
// given beside the stack, and the stack.
void handle_datagram(app *a, received &r) noexcept {
    char ip[INET_ADDRSTRLEN];
    ipv4_text(r.from.sin_addr, ip);
    int len = static_cast<int>(r.data.size());
    LOG("recv %d bytes from:%s:%d", len, ip, ntohs(r.from.sin_port));
    char *text = r.data.data();  // NUL-terminated by std::string

    if (transport_spam_filter(text) == 1) {
        LOG("message filtered by spam filter!");
        return;
    }
    phone_keepalive(&a->phone);
    if (transport_stun_filter(a, text, len, &r.from) == 0) {
        LOG("recv stun msg filtered!");
        return;
    }

    // From here the datagram is text: it ends at its first NUL.
    event_ptr evt(osip_parse(text, strlen(text)));
    if (!evt || !evt->sip) return;
    LOG("Receive a Message:\n%s", text);

    // Where an INVITE really came from decides whether it may be dialled onwards
    // and whether its caller identity is believed: a Via naming another host
    // gets the address it came from as "received".
    if (MSG_IS_INVITE(evt->sip)) osip_message_fix_last_via_header(evt->sip, ip, ntohs(r.from.sin_port));
    if (transport_resend_filter(a, evt->sip) == 1) {
        LOG("resend message filtered!");
        return;
    }
    if (transport_rerecv_filter(a, evt->sip) == 1) {
        LOG("rerecv message filtered!");
        return;
    }
    if (transport_answer_request(a, evt->sip, text, strlen(text)) == 1) return;
    hand_to_stack(a, std::move(evt));
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

int resend_msg_init(resend_msg *r, kobj *parent) noexcept {
    // Meant for fresh storage: the record is overwritten with defaults without stopping a timer.
    // The in-place mark tells resend_msg_destroy to empty the record but not to delete it.
    if (!r) return -1;
    *r = resend_msg{};
    kobj_set(r, "resend_msg", parent, KOBJ_MAGIC_INPLACE, resend_msg_destroy);
    return 0;
}

resend_msg *resend_msg_create(kobj *parent) noexcept {
    auto *r = new (std::nothrow) resend_msg;
    if (!r) return nullptr;
    resend_msg_init(r, parent);
    // This must follow the init call, which marks the record as in place; with that mark left,
    // destroy would never free the memory.
    r->magic = KOBJ_MAGIC_HEAP;
    return r;
}

int resend_msg_destroy(void *p) noexcept {
    auto *r = static_cast<resend_msg *>(p);
    if (!r) return -1;
    // A timer left armed would fire on a freed record.
    stop_resend(r);
    // Emptied explicitly because an in-place record is not deleted below and would otherwise hold
    // on to its message.
    r->message.reset();
    r->host.clear();
    if (r->magic == KOBJ_MAGIC_HEAP) delete r;
    return 0;
}

int rerecv_msg_init(rerecv_msg *r, kobj *parent) noexcept {
    if (!r) return -1;
    *r = rerecv_msg{};
    // Uses the same ownership marks as resend_msg_init: in place here, changed to heap by
    // rerecv_msg_create.
    kobj_set(r, "rerecv_msg", parent, KOBJ_MAGIC_INPLACE, rerecv_msg_destroy);
    return 0;
}

rerecv_msg *rerecv_msg_create(kobj *parent) noexcept {
    auto *r = new (std::nothrow) rerecv_msg;
    if (!r) return nullptr;
    rerecv_msg_init(r, parent);
    r->magic = KOBJ_MAGIC_HEAP;
    return r;
}

// These records have no timer to stop, because they are sent only in answer to a repeated
// response.
int rerecv_msg_destroy(void *p) noexcept {
    auto *r = static_cast<rerecv_msg *>(p);
    if (!r) return -1;
    r->message.reset();
    r->host.clear();
    if (r->magic == KOBJ_MAGIC_HEAP) delete r;
    return 0;
}

// ---- list callbacks -----------------------------------------------------------------------

int resend_msg_timeout_cmp(void *record, void *) noexcept {
    // Like strcmp, these list callbacks return 0 for a match and nonzero for none. A null record
    // does not match.
    auto *r = static_cast<resend_msg *>(record);
    if (!r || !expired(r->expiry)) return 1;
    LOG("transport resend timeout!");
    stop_resend(r);
    return 0;
}

int resend_msg_ack_cmp(void *record, void *ack) noexcept {
    auto *r = static_cast<resend_msg *>(record);
    if (!r || !ack) return 1;
    // The CSeq number is compared but not the method, because an ACK repeats the number of its
    // INVITE under its own method name.
    if (!dialog_and_cseq_match(r->message.get(), static_cast<osip_message_t *>(ack), true)) return 1;
    LOG("tag & cseq matched!");
    return 0;
}

int resend_msg_cancel_cmp(void *record, void *cancel) noexcept {
    auto *r = static_cast<resend_msg *>(record);
    auto *c = static_cast<osip_message_t *>(cancel);
    if (!r || !r->message || !c) return 1;
    // The To tag is left out of this comparison: a CANCEL copies the To header of the INVITE,
    // which has no tag for a new call, while the kept response may already carry ours.
    const char *kf = tag_value(r->message->from), *cf = tag_value(c->from);
    if (!kf || !cf) return 1;
    return same(kf, cf) && same(cseq_number(r->message.get()), cseq_number(c)) ? 0 : 1;
}

// No timer drives this check; old records go when the next message passes through
// transport_rerecv_filter.
int rerecv_msg_timeout_cmp(void *record, void *) noexcept {
    auto *r = static_cast<rerecv_msg *>(record);
    if (!r || !expired(r->expiry)) return 1;
    LOG("find rerecv timeout item!");
    return 0;
}

int rerecv_msg_inv_resp_cmp(void *record, void *response) noexcept {
    auto *r = static_cast<rerecv_msg *>(record);
    // The list holds both INVITEs and ACKs, so the method is tested first. Only a kept ACK can
    // answer a repeated response.
    if (!r || !response || !is_request_named(r->message.get(), "ACK")) return 1;
    return dialog_and_cseq_match(r->message.get(), static_cast<osip_message_t *>(response), false) ? 0 : 1;
}

int rerecv_msg_inv_cmp(void *record, void *request) noexcept {
    auto *r = static_cast<rerecv_msg *>(record);
    auto *req = static_cast<osip_message_t *>(request);
    if (!r || !req || !is_request_named(r->message.get(), "INVITE")) return 1;
    // Two INVITEs that render alike have the same Call-ID and CSeq: those are
    // compared first, so only a likely repeat costs the two renderings.
    const osip_message_t *k = r->message.get();
    auto text_eq = [](const char *x, const char *y) { return (!x && !y) || (x && y && strcmp(x, y) == 0); };
    if (!k->call_id || !req->call_id || !text_eq(k->call_id->number, req->call_id->number) ||
        !text_eq(k->call_id->host, req->call_id->host) || !text_eq(cseq_number(k), cseq_number(req)))
        return 1;
    // Both are rendered afresh: the kept one is a clone, whose cached text the
    // library copies wrongly when the body holds a NUL byte.
    char *a = nullptr, *b = nullptr;
    if (osip_message_to_str(r->message.get(), &a) != 0) return 1;
    osip_text kept(a);
    if (osip_message_to_str(req, &b) != 0) return 1;
    osip_text got(b);
    return strcmp(kept.get(), got.get()) == 0 ? 0 : 1;
}

// ---- filters ------------------------------------------------------------------------------

int transport_spam_filter(const char *text) noexcept {
    if (!gi_spam_filter) {
        LOG("no need to check spam!");
        return 0;
    }
    if (!text) return 0;
    // regexec returns 0 on a match. The pattern must have been compiled before gi_spam_filter is
    // switched on.
    if (regexec(&gs_spam_regex, text, 0, nullptr, 0) == 0) {
        LOG("msg match spam pattern!");
        return 1;
    }
    return 0;
}

// Returns 0 when the datagram was a STUN answer and has been used. With -1 transport_recv goes on
// and tries it as SIP, so ordinary SIP text takes that way out.
int transport_stun_filter(app *a, const char *data, int length, const sockaddr_in *from) noexcept {
    if (!a || !data || !from || length < STUN_HEADER_BYTES) return -1;
    StunMessage msg;
    if (stunParseMessage(data, static_cast<unsigned int>(length), &msg, false) != 1) return -1;
    if (msg.msg_type != STUN_BINDING_RESPONSE) return -1;
    // A Binding Response without a usable mapped address teaches nothing.
    if (!msg.has_mapped_address || msg.mapped_address.family != 1 || msg.mapped_address.port == 0) {
        LOG("stun answer without a usable mapped address: ignored");
        return -1;
    }
    // Only the server we asked, answering one of our last requests, moves the
    // address this device advertises.
    if (stun_take_answer(a, &msg, from) != 1) {
        LOG("stun answer not for a request of ours: ignored");
        return -1;
    }
    return transport_stun_apply(a, msg.mapped_address.addr, msg.mapped_address.port);
}

int transport_stun_apply(app *a, uint32_t mapped_addr, int mapped_port) noexcept {
    if (!a) return -1;
    phone *p = &a->phone;
    in_addr in{};
    // The parser delivers the address in host order, while inet_ntop expects network order.
    in.s_addr = htonl(mapped_addr);
    char ip[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &in, ip, sizeof(ip))) return -1;
    LOG("client addr:%p", static_cast<void *>(p->client_addr ? p->client_addr->data() : nullptr));
    try {
        p->sip_port = mapped_port;
        // 5060 is the default SIP port and is left out of the text. A mapped port of 40000 is
        // appended as ":40000".
        if (mapped_port == 5060) {
            p->client_addr = ip;
        } else {
            // INET_ADDRSTRLEN already counts the NUL, so eight more bytes leave room for the colon
            // and a five-digit port.
            char text[INET_ADDRSTRLEN + 8];
            snprintf(text, sizeof(text), "%s:%d", ip, mapped_port);
            p->client_addr = text;
        }
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
    LOG("NAT IP:%s:%d", ip, mapped_port);
    if (g_stun_ok) return 0;

    // The first answer: from now on a Binding Request every 30 s, and what
    // waited for the public address starts.
    ktimer_reset(&a->timers, phone_stun, p);
    if (ktimer_set(&a->timers, 30000, phone_stun, p) != 0) {
        LOG("set timer error!");
        return -1;
    }
    for (klist_item *it = p->groups.head; it; it = it->next) {
        auto *g = static_cast<group *>(it->obj);
        if (p->mwi) group_subscriber(g);
        group_connect_mg(g, &a->timers);
        group_register(g, &a->timers);
    }
    // Set last, so that after a failed timer setup the next answer goes through the start again.
    g_stun_ok = 1;
    return 0;
}

// Returns 1 when the message is used up and must not reach the SIP stack, 0 when it should go on.
// Of the requests, only an ACK can give 1, and then by the verdict of transport_process_ack.
int transport_resend_filter(app *a, osip_message_t *message) noexcept {
    if (!a || !message) return 0;
    klist *list = &a->phone.resend_list;
    // Expired records are purged before any matching, so a late ACK or CANCEL cannot hit one.
    while (void *old = klist_remove_get(list, a, resend_msg_timeout_cmp)) {
        resend_msg_destroy(old);
        LOG("Delete 1 resend message!");
    }

    if (is_request_named(message, "ACK")) {
        LOG("is ack!");
        int result = 0;
        // A 180 and a 200 to the same INVITE can both be kept with equal tags and CSeq number, so
        // the search repeats until no record matches.
        while (auto *r = static_cast<resend_msg *>(klist_remove_get(list, message, resend_msg_ack_cmp))) {
            stop_resend(r);
            // Read the status before the record goes.
            bool was_200 = r->message && r->message->status_code == 200;
            resend_msg_destroy(r);
            // Only the ACK to a 200 can carry or confirm session data; a match on a kept 180 just
            // ends its re-sending.
            if (was_200) result = transport_process_ack(a, message);
        }
        return result;
    }
    if (is_request_named(message, "CANCEL")) {
        LOG("is Cancel!");
        if (auto *r = static_cast<resend_msg *>(klist_remove_get(list, message, resend_msg_cancel_cmp))) {
            stop_resend(r);
            resend_msg_destroy(r);
        }
        return 0;  // the CANCEL still goes to the SIP stack
    }
    return 0;
}

// Returns 1 when the message is a repeat and needs no more handling. Records are searched, not
// removed, so further repeats are caught as well until the record expires.
int transport_rerecv_filter(app *a, osip_message_t *message) noexcept {
    if (!a || !message) return 0;
    klist *list = &a->phone.rerecv_list;
    while (void *old = klist_remove_get(list, nullptr, rerecv_msg_timeout_cmp)) {
        rerecv_msg_destroy(old);
        LOG("Delete 1 message!");
    }

    if (MSG_IS_RESPONSE(message) && message->cseq && message->cseq->method &&
        strcmp(message->cseq->method, "INVITE") == 0) {
        LOG("is invite response");
        LOG("rerecv_list size = %d", list->count);
        // A final response that comes again means the peer may have missed our ACK, so the kept
        // ACK is sent once more and the response stops here.
        if (auto *r = static_cast<rerecv_msg *>(klist_search_ex(list, message, rerecv_msg_inv_resp_cmp))) {
            rerecv_send(r);
            return 1;
        }
        return 0;
    }
    if (is_request_named(message, "INVITE")) {
        LOG("is invite msg!");
        return klist_search_ex(list, message, rerecv_msg_inv_cmp) ? 1 : 0;
    }
    return 0;
}

// Called for an ACK that matched a kept 200. A result of 1 keeps the ACK from the SIP stack and 0
// lets it through, which is also the outcome for a body that cannot be parsed or a call that is
// not found.
int transport_process_ack(app *a, osip_message_t *ack) noexcept {
    if (!a || !ack) return 0;
    phone *p = &a->phone;
    LOG("transport process ack");
    call *c = phone_search_call_by_dialog_uas(p, ack);
    line *l = c ? static_cast<line *>(obj_find_parent(c->parent, "line")) : nullptr;
    // A call counts as current only while its line still points back to it; media is not started
    // for one the line has left.
    const bool current = c && l && l->call == c;
    // With STUN the media of an answered offer opens at the ACK, not at the 200.
    if (current && c->offer_received && gi_is_stun && l->state != LS_HELD) {
        phone_init_media(p, c, 1, 0);
        return 1;
    }

    osip_body_t *body = nullptr;
    if (osip_message_get_body(ack, 0, &body) != 0 || !body) return 0;
    osip_content_type_t *ct = osip_message_get_content_type(ack);
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0) {
        LOG("no sdp in message for ack!");
        return 1;
    }
    sdp_message_t *raw = nullptr;
    if (sdp_message_init(&raw) != 0 || !raw) {
        LOG("sdp message init error!");
        return 0;
    }
    // Owns the parsed description from here on, so each early return below frees it.
    std::unique_ptr<sdp_message_t, call_sdp_free> sdp(raw);
    if (!body->body || sdp_parse_received(sdp.get(), body->body) != 0) {
        LOG("sdp errror!");
        return 0;
    }
    LOG("%s", body->body);
    if (!c) {
        LOG("can't find call!");
        return 0;
    }
    if (!current) {
        LOG("call is not current call");
        return 0;
    }
    LOG("line = %p, current call = %p, line state = %d", static_cast<void *>(l), static_cast<void *>(l->call),
        l->state);
    // The answer was already in our 200.
    if (c->offer_received) return 1;
    // The ACK answers the offer our 200 carried.
    c->remote_sdp = std::move(sdp);
    // The remote description is stored first, so that it is in the call when media is set up from
    // it.
    phone_init_media(p, c, 0, 0);
    return 0;
}

// ---- re-sending ---------------------------------------------------------------------------

int transport_resend(void *record) noexcept {
    // Timer callback: 1 keeps the timer running and 0 ends it. An expired record is left in the
    // list for transport_resend_filter to remove, since freeing it here would leave the list
    // pointing at it.
    auto *r = static_cast<resend_msg *>(record);
    if (!r || !r->app || !r->message) return 0;
    if (expired(r->expiry)) {
        LOG("timeout!");
        return 0;
    }
    // The send result is ignored, so one failed attempt does not stop the following ones.
    send_kept(r->app, r->message.get(), r->host, r->port);
    return 1;
}

int rerecv_send(rerecv_msg *r) noexcept {
    if (!r || !r->app || !r->message) return 0;
    // Sent once with no timer behind it; if this copy is lost too, the peer's next repeat of the
    // response brings another.
    send_kept(r->app, r->message.get(), r->host, r->port);
    return 0;
}

// Keeps a clone, so the caller still owns its response. Codes other than 180 and 200 to 299 are
// refused with -1 and leave no record.
int transport_keep_response(app *a, osip_message_t *response, const std::string &host, int port) noexcept {
    if (!a || !response || !MSG_IS_RESPONSE(response)) return -1;
    int code = response->status_code;
    bool ok_2xx = code >= 200 && code <= 299;
    if (!ok_2xx && code != 180) return -1;
    resend_msg *r = resend_msg_create(&a->phone);
    if (!r) {
        LOG("malloc error!");
        return -1;
    }
    osip_message_t *clone = nullptr;
    if (osip_message_clone(response, &clone) != 0 || !clone) {
        resend_msg_destroy(r);
        return -1;
    }
    r->message.reset(clone);
    try {
        r->host = host;
    } catch (...) {
        resend_msg_destroy(r);
        return -1;
    }
    r->port = port;
    // Set only now, so that destroying the record on the earlier failures sees no app and touches
    // no timer.
    r->app = a;
    if (ok_2xx) {
        r->expiry = from_now(k_keep_seconds);
    } else {
        // unanswer_exp is in milliseconds. A value of 90000 gives 90 - 10 = 80 s, and 5000 gives
        // -5, which is raised to 0.
        int secs = unanswer_exp / 1000 - k_keep_seconds;
        r->expiry = from_now(secs > 0 ? secs : 0);
    }
    // After a successful push the list refers to the record, so it must not be destroyed directly
    // from here on.
    if (klist_push(&a->phone.resend_list, r) != 0) {
        resend_msg_destroy(r);
        return -1;
    }
    if (ktimer_set(&a->timers, ok_2xx ? k_2xx_resend_ms : k_180_resend_ms, transport_resend, r) != 0) {
        LOG("set timer error!");
        return -1;  // the record stays until its expiry purges it
    }
    return 0;
}

// ---- socket handlers ----------------------------------------------------------------------

int transport_socket_setup(int fd) noexcept {
    if (fd < 0) return -1;
    constexpr int k_receive_bytes = 1 << 20;
    int want = k_receive_bytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) {
        LOG("set receive buffer %d error:%s", want, strerror(errno));
        return -1;
    }
    int got = 0;
    socklen_t len = sizeof(got);
    // Linux reports twice what it grants, its own bookkeeping included.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < want)
        LOG("SIP socket receive buffer: %d bytes asked, the kernel granted %d (net.core.rmem_max)", want, got / 2);
    return 0;
}

int transport_recv(ksock *s) noexcept {
    app *a = app_of(s);
    if (!a || !gs_buffer) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // Everything queued, up to a bound, is read in one pass: a datagram a pass
    // would leave a burst to the kernel, which drops what its buffer cannot hold.
    // Responses (to our own requests) are handled first, then the requests in
    // the order they came, so a flood of new requests cannot keep an answer we
    // wait for behind them.
    static received_batch batch;
    batch.count = 0;
    int rc = 0;
    while (batch.count < k_batch) {
        received &r = batch.items[batch.count];
        int len = read_datagram(a, s, &r.from);
        if (len < 0) rc = -1;
        if (len <= 0) break;
        gs_buffer[len] = '\0';
        if (decode(gs_buffer, &len) != 0) {
            rc = -1;
            continue;
        }
        try {
            r.data.assign(gs_buffer, static_cast<size_t>(len));
        } catch (...) {
            LOG("malloc error!");
            continue;
        }
        batch.count++;
    }
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < batch.count; i++) {
            received &r = batch.items[i];
            const bool response = r.data.compare(0, 4, "SIP/") == 0;
            if (response == (pass == 0)) handle_datagram(a, r);
        }
    }
    return rc;
}

int transport_fast_frame(const unsigned char *data, int length, char *out, int capacity) noexcept {
    if (!data || !out || length < 0) return -1;
    // Pads with 1 to 8 spaces so that spaces, payload and closing NUL make a multiple of 8. Length
    // 4 gives 3 spaces and 8 bytes in all; length 7 gives 8 spaces and 16 bytes.
    int pad = 8 - ((length + 1) % 8);
    long long total = static_cast<long long>(length) + pad + 1;
    if (total > capacity) return -1;
    memset(out, ' ', static_cast<size_t>(pad));
    // The payload must not overlap the output buffer; transport_send keeps to this by framing from
    // the queued data into gs_buffer.
    memcpy(out + pad, data, static_cast<size_t>(length));
    out[pad + length] = '\0';
    return static_cast<int>(total);
}

namespace {

// Sends the oldest queued datagram: 1 sent, 0 nothing queued or the socket would
// block (the datagram is dropped then, as UDP would), -1 an error.
int send_one(ksock *s) noexcept {
    app *a = app_of(s);
    if (!s) return -1;
    std::unique_ptr<send_buf, send_buf_free> b(static_cast<send_buf *>(klist_pop(&s->send_queue)));
    if (!b) return 0;
    if (!a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    phone *p = &a->phone;
    const sockaddr *to = b->addr.empty() ? nullptr : reinterpret_cast<const sockaddr *>(b->addr.data());
    socklen_t tolen = static_cast<socklen_t>(b->addr.size());
    const bool via_relay = p->relay_handle && s->fd == p->sip_socket;

    const char *data = reinterpret_cast<const char *>(b->data.data());
    int len = static_cast<int>(b->data.size());

    if (!via_relay) {
        char *mut = reinterpret_cast<char *>(b->data.data());
        if (gi_fast_crypt) {
            // One or two bytes (a keepalive) go out as they are.
            if (len > 2) {
                int total = gs_buffer ? transport_fast_frame(b->data.data(), len, gs_buffer, k_buffer_bytes) : -1;
                if (total < 0) {
                    LOG("datagram of %d bytes too long for the fast cipher framing, dropped", len);
                    return -1;
                }
                if (fast_encrypt(gs_buffer, total, gs_buffer) != 0) {
                    LOG("fast_encrypt() error: len=%d, dropped", total);
                    return -1;
                }
                data = gs_buffer;
                len = total;
            }
        } else if (gi_rc4_crypt) {
            LOG("rc4 encrypt the message");
            rc4_state st{};
            const char *key = gs_rc4_key ? gs_rc4_key : "";
            rc4_setup(&st, reinterpret_cast<const unsigned char *>(key), static_cast<int>(strlen(key)));
            rc4_crypt(&st, b->data.data(), len);
        } else if (gi_et263_crypt) {
            et263_crypt(mut, len);
        } else if (gi_vos_crypt || gi_avs_crypt || gi_n2c_crypt) {
            // A heap block the cipher may resize or replace.
            std::unique_ptr<char, decltype(&free)> heap(static_cast<char *>(malloc(len > 0 ? static_cast<size_t>(len) : 1)),
                                                        &free);
            if (!heap) {
                LOG("malloc error!");
                return -1;
            }
            memcpy(heap.get(), data, static_cast<size_t>(len));
            char *block = heap.release();
            int r = gi_vos_crypt ? vos_encrypt(&block, len) : gi_avs_crypt ? avs_encrypt(&block, len)
                                                                          : n2c_encrypt(&block, len);
            heap.reset(block);
            if (r > 0) {
                // The framed datagram replaces the queued one, which is then sent
                // and freed like any other.
                try {
                    b->data.assign(reinterpret_cast<const uint8_t *>(heap.get()),
                                   reinterpret_cast<const uint8_t *>(heap.get()) + r);
                } catch (...) {
                    LOG("malloc error!");
                    return -1;
                }
                data = reinterpret_cast<const char *>(b->data.data());
                len = r;
            }
        } else if (gi_ecm_crypt) {
            int r = ecm_encrypt(mut, len);
            if (r > 0 && r <= len) len = r;
        }
    }

    ssize_t n;
    do {
        if (via_relay) {
            n = relay_sendto(p->relay_handle, data, static_cast<size_t>(len), 0, to, tolen);
            if (n < 0) errno = relay_get_last_error(p->relay_handle);
        } else if (to) {
            n = sendto(s->fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen);
        } else {
            n = send(s->fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        LOG("send error:%s", strerror(errno));
        return -1;
    }
    if (!gi_is_stun) phone_keepalive(p);
    return 1;
}

}  // namespace

int transport_send(ksock *s) noexcept {
    // What a receive pass answered goes out in the same pass, up to the same bound.
    for (int i = 0; i < k_batch; i++) {
        int r = send_one(s);
        if (r <= 0) return r;
    }
    return 0;
}

// Socket errors need no handling at this level, so this always reports success.
int transport_error(ksock *) noexcept { return 0; }
