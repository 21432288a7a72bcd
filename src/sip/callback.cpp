// The SIP stack's send and transaction-end callbacks and the callback table.
#include "sip/callback.h"
#include "sip/invite.h"
#include "sip/mwi.h"
#include "sip/register.h"
#include "sip/request.h"
#include "sip/response.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "phone/alias.h"
#include "line/call.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "core/ktimer.h"
#include "line/line.h"
#include "core/ksock.h"
#include "core/log.h"
#include "phone/phone.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"
#include "sip/transport_answers.h"
#include "net/transport.h"

namespace {

// Text that libosip2 hands out must go back through osip_free, so the unique_ptr alias below
// carries this deleter instead of the default delete.
struct osip_text_free {
    void operator()(char *p) const noexcept { osip_free(p); }
};
using osip_text = std::unique_ptr<char, osip_text_free>;

constexpr char k_telephone_event[] = "audio/telephone-event";
constexpr size_t k_telephone_event_len = sizeof(k_telephone_event) - 1;  // 21
// Size in bytes of the one telephone-event body that cal_message_len accepts; a body of 3 or 5
// bytes makes it fail.
constexpr size_t k_telephone_event_body = 4;

// Renders the Content-Type and compares its first 21 characters without regard to case, so
// "Audio/Telephone-Event;rate=8000" matches as well. A message without a Content-Type, or one that
// cannot be rendered, counts as an ordinary message.
bool is_telephone_event(osip_message_t *msg) noexcept {
    osip_content_type_t *ct = osip_message_get_content_type(msg);
    if (!ct) return false;
    char *raw = nullptr;
    if (osip_content_type_to_str(ct, &raw) != 0 || !raw) return false;
    // Owned from here on, so the rendered text is freed on the way out.
    osip_text text(raw);
    return strncasecmp(text.get(), k_telephone_event, k_telephone_event_len) == 0;
}

// Every callback the phone installs; the entries of modules still to come are
// empty and install nothing.
constexpr sipstack_callbacks k_table = {
    send_msg,
    kill_transaction,
    ict_status_1xx_received,
    ict_status_2xx_received,
    ict_status_3xx_received,
    ict_status_4xx_received,
    ict_status_err_received,
    ist_invite_received,
    nict_status_2xx_received,
    nict_status_4xx_received,
    nict_status_err_received,
    nist_bye_received,
    nist_options_received,
    nist_info_received,
    nist_cancel_received,
    nist_notify_received,
    nist_unknown_request_received,
    nist_not_allowed_received,  // REGISTER
    nist_not_allowed_received,  // SUBSCRIBE
};

}  // namespace

// The table is a constant with static storage, so the pointer stays valid for the whole run and
// the caller must not free it. Its entries are positional: they have to follow the field order of
// sipstack_callbacks, which is why callbacks without a handler hold their place with nullptr.
const sipstack_callbacks *phone_callback_table() noexcept { return &k_table; }

// Two ways to measure: a telephone-event message takes the length that the renderer reports,
// everything else takes strlen of the text. *text is cleared before anything can fail, so a caller
// may wrap it in an owner whatever the result.
int cal_message_len(osip_message_t *msg, char **text) noexcept {
    if (!text) return -1;
    *text = nullptr;
    if (!msg) return -1;
    size_t len = 0;
    if (is_telephone_event(msg)) {
        // The 4 raw payload bytes may hold zeros: count the rendered bytes, not
        // the text up to its first NUL.
        if (osip_message_to_str2_route(msg, text, gi_disable_route_field, &len) != 0 || !*text) return -1;
        osip_body_t *body = nullptr;
        // The body is checked after rendering, so a failure here has to free the text already
        // made; clearing the pointer afterwards keeps the caller from freeing it a second time.
        if (osip_message_get_body(msg, 0, &body) != 0 || !body || body->length != k_telephone_event_body) {
            LOG("telephone-event body is not 4 bytes");
            osip_free(*text);
            *text = nullptr;
            return -1;
        }
        return static_cast<int>(len);
    }
    if (osip_message_to_str_route(msg, text, gi_disable_route_field) != 0 || !*text) return -1;
    return static_cast<int>(strlen(*text));
}

int msg_send(app *a, const char *data, size_t length, const char *host, int port) noexcept {
    if (!a || !data || !host) return -1;
    in_addr addr{};
    if (inet_aton(host, &addr)) {
        LOG("%s:%d", host, port);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The port is narrowed to 16 bits and put in network order, so callers must pass 0..65535.
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr = addr;
        return ksock_sendto(&a->sockets, a->phone.sip_socket, data, length, reinterpret_cast<sockaddr *>(&to),
                            sizeof(to));
    }
    return ksock_dns_sendto(&a->sockets, a->phone.sip_socket, data, length, host, port, &a->resolver);
}

int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int) noexcept {
    if (!tr || !msg) return -1;
    auto *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!a) {
        LOG("your intance is NULL.");
        return -1;
    }
    try {
        std::string dest = host ? host : "";
        int dest_port = port;
        if (MSG_IS_ACK(msg) && tr->orig_request && msg != tr->orig_request)
            sipmsg_keep_route_form(tr->orig_request, msg);
        if (sipmsg_get_destination(msg, &dest, &dest_port) != 0) {
            LOG("get destination error!");
            return -1;
        }
        char *raw = nullptr;
        int len = cal_message_len(msg, &raw);
        osip_text text(raw);
        if (len < 1 || !text) return -1;
        LOG("Sending Message to %s:%d:\n%s", dest.c_str(), dest_port, text.get());
        msg_send(a, text.get(), static_cast<size_t>(len), dest.c_str(), dest_port);

        const osip_message_t *first = tr->orig_request;
        if (first && first->sip_method && strncmp(first->sip_method, "INVITE", 6) == 0 && MSG_IS_RESPONSE(msg) &&
            ((msg->status_code >= 200 && msg->status_code <= 299) || msg->status_code == 180)) {
            LOG("the message is INVITE");
            transport_keep_response(a, msg, dest, dest_port);
        }
        // A final answer of a non-INVITE server transaction is kept by the
        // transport for the request's retransmissions, and the transaction then
        // ends at once instead of staying 64 T1 in Completed (the stack visits
        // every live transaction on each pass).
        if (tr->ctx_type == NIST && tr->nist_context && MSG_IS_RESPONSE(msg) && msg->status_code >= 200 &&
            tr->orig_request &&
            transport_answer_keep(tr->orig_request, text.get(), static_cast<size_t>(len), dest, dest_port) == 0)
            tr->nist_context->timer_j_length = 0;
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

namespace {

// The line whose current call placed this INVITE.
line *line_of_invite(phone *p, osip_transaction_t *tr) noexcept {
    // Walks the lines of every group and compares transaction pointers. It finds nothing once the
    // call's invite_tr has been cleared, so it has to run before kill_transaction does that.
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        for (klist_item *li = g->lines.head; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            if (l && l->call && l->call->invite_tr == tr) return l;
        }
    }
    return nullptr;
}

// Registers the account again at once.
void register_now(app *a, alias *acc) noexcept {
    ktimer_reset(&a->timers, alias_register_timer, acc);
    ktimer_set(&a->timers, 0, alias_register_timer, acc);
}

// An INVITE of ours ended. When nothing ever answered it, the call timed out and
// the registration is suspect too: the server may have forgotten us, or the
// route to it changed. Register again at once, and let the next account try.
void invite_ended(app *a, osip_transaction_t *tr) noexcept {
    line *l = line_of_invite(&a->phone, tr);
    if (!l) {
        LOG("line not found!");
        return;
    }
    // line_of_invite returns a line only when its call is set, so l->call needs no test here. A
    // dialog means that the far end did answer; neither the call nor the registration is then in
    // doubt.
    if (l->call->dialog) return;
    line_post(l, LNE_TIMEOUT);
    auto *g = static_cast<group *>(static_cast<void *>(l->parent));
    alias *reg = g ? get_registered_alias(g) : nullptr;
    if (!reg) return;
    // The account counts as unregistered from now until a new registration succeeds.
    reg->i_reg_state = 0;
    register_now(a, reg);
    // Looks for the account right after reg in the group's list, without wrapping round. With
    // accounts A, B, C and reg = B, C is registered if its state is 0 and A is left alone; with
    // reg = C there is no next one.
    for (klist_item *it = g->aliases.head; it; it = it->next) {
        if (it->obj != reg) continue;
        if (it->next) {
            auto *next = static_cast<alias *>(it->next->obj);
            if (next && next->i_reg_state == 0) register_now(a, next);
        }
        break;
    }
    // The transaction is about to be released, so the account must not keep pointing at it.
    reg->invite_transaction = nullptr;
}

}  // namespace

// Branches on the method of the request that opened the transaction. A REGISTER is handed over and
// ends here, while SUBSCRIBE, INVITE and the rest run on to the shared steps at the bottom.
void kill_transaction(int, osip_transaction_t *tr) noexcept {
    if (!tr) return;
    LOG("transaction killed!state = %d,type = %d,transaction = %p", static_cast<int>(tr->state),
        static_cast<int>(tr->ctx_type), static_cast<void *>(tr));
    auto *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!a) {
        LOG("your intance is NULL.");
        return;
    }
    const osip_message_t *first = tr->orig_request;
    if (first && first->sip_method && strcmp(first->sip_method, "REGISTER") == 0) {
        reg_transaction_end(tr);
        LOG("CHECKPOINT");
        return;
    }
    if (first && first->sip_method && strcmp(first->sip_method, "SUBSCRIBE") == 0) sub_transaction_end(tr);
    // invite_ended comes first in this block because it finds the line through call->invite_tr,
    // which the code after it sets to null.
    if (first && first->sip_method && strncmp(first->sip_method, "INVITE", 6) == 0) {
        // Only an INVITE of ours times out a call and questions the registration;
        // the end of an INVITE we received says nothing about either.
        if (tr->ctx_type == ICT) invite_ended(a, tr);
        // The call must not keep a transaction that is about to be freed.
        if (call *c = phone_search_call_by_inv_trans(&a->phone, tr)) {
            LOG("remove call's inv trans!");
            c->invite_tr = nullptr;
        } else if (call *r = phone_search_call_by_reinv_trans(&a->phone, tr)) {
            LOG("remove call's reinv trans!");
            r->reinvite_tr = nullptr;
        }
    }
    call_transaction_end(tr);
    // Comes last: the steps above still read tr, and after this the transaction belongs to the
    // queue of finished ones.
    sipstack_queue_release(&a->phone.finished_transactions, tr);
    LOG("CHECKPOINT");
}

namespace {

// A response carries no method of its own, so the CSeq header tells which request it answers. The
// result is never null, which lets callers pass it straight to strcmp; "" matches none of the
// methods.
const char *cseq_method(osip_message_t *msg) noexcept {
    return msg && msg->cseq && msg->cseq->method ? msg->cseq->method : "";
}

// A response the request's transaction sends, with a random To tag when the
// request's To has none.
void answer(osip_transaction_t *tr, osip_message_t *req, int status) noexcept {
    auto *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!a) return;
    osip_message_t *raw = nullptr;
    if (mwi_build_answer(&raw, req, &a->phone, status) != 0 || !raw) {
        LOG("build invite response error!");
        return;
    }
    // A 405 has to list the methods that are served, so the Allow header is added for that status
    // alone.
    if (status == 405) osip_message_set_allow(raw, MWI_ALLOW_LIST);
    if (mwi_respond(tr, raw) != 0) LOG("something wrong!");
}

}  // namespace

void nict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    if (!tr || !msg) return;
    // The call layer is asked first, and a nonzero result means that it has dealt with the
    // response. What it declines is sorted by method; other methods are dropped without action.
    if (call_nict_2xx_received(tr, msg)) return;  // BYE and REFER
    const char *method = cseq_method(msg);
    if (strcmp(method, "REGISTER") == 0)
        reg_status_2xx_received(tr, msg);
    else if (strcmp(method, "SUBSCRIBE") == 0)
        sub_status_2xx_received(tr, msg);
}

void nict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    if (!tr || !msg) return;
    if (call_nict_4xx_received(tr, msg)) return;  // BYE and REFER
    const char *method = cseq_method(msg);
    if (strcmp(method, "REGISTER") == 0)
        reg_status_4xx_received(tr, msg);
    else if (strcmp(method, "SUBSCRIBE") == 0)
        sub_status_4xx_received(tr, msg);
    else if (strcmp(method, "MESSAGE") == 0 || strcmp(method, "NOTIFY") == 0)
        mwi_request_4xx_received(tr, msg);
}

void nist_not_allowed_received(int, osip_transaction_t *tr, osip_message_t *req) noexcept {
    if (!tr || !req) return;
    LOG("%s not served here", req->sip_method ? req->sip_method : "request");
    // Serves both REGISTER and SUBSCRIBE through two table entries; answer adds the Allow list
    // because the status is 405.
    answer(tr, req, 405);
}
