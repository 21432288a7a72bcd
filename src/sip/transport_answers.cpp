// Requests answered beside the SIP stack, and the ring of recent answers that
// absorbs retransmissions.
#include "sip/transport_answers.h"

#include <osip2/osip_time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/callback.h"
#include "sip/mwi.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"

namespace {

constexpr char k_magic_cookie[] = "z9hG4bK";

struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using owned_msg = std::unique_ptr<osip_message_t, msg_free>;

struct text_free {
    void operator()(char *p) const noexcept { osip_free(p); }
};
using owned_text = std::unique_ptr<char, text_free>;

const char *via_param(osip_via_t *via, const char *name) noexcept {
    osip_generic_param_t *p = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char *>(name), &p) != 0 || !p) return nullptr;
    return p->gvalue;
}

osip_via_t *top_via(const osip_message_t *m) noexcept {
    if (!m) return nullptr;
    auto *via = static_cast<osip_via_t *>(osip_list_get(&m->vias, 0));
    return via && via->host && *via->host ? via : nullptr;
}

const char *or_empty(const char *s) noexcept { return s ? s : ""; }

// The answers are kept 64 T1, the time a client retransmits a non-INVITE request.
long long keep_ms() noexcept { return 64LL * retransmit_t1; }

}  // namespace

// ---- key and destination ----------------------------------------------------------

std::string answer_key_of(const osip_message_t *request) noexcept {
    osip_via_t *via = top_via(request);
    if (!via || !request->sip_method) return {};
    try {
        std::string key;
        const char *branch = via_param(via, "branch");
        key.reserve(96);
        if (branch && strncmp(branch, k_magic_cookie, sizeof(k_magic_cookie) - 1) == 0) {
            key += branch;
        } else {
            // An older client: its request is told apart by its dialog and CSeq.
            key += '\x01';
            key += request->call_id ? or_empty(request->call_id->number) : "";
            key += '@';
            key += request->call_id ? or_empty(request->call_id->host) : "";
            key += '\n';
            osip_generic_param_t *tag = nullptr;
            if (request->from && osip_from_get_tag(request->from, &tag) == 0 && tag) key += or_empty(tag->gvalue);
            key += '\n';
            key += request->cseq ? or_empty(request->cseq->number) : "";
            key += '\n';
            key += or_empty(branch);
        }
        key += '\n';
        key += via->host;
        key += ':';
        key += or_empty(via->port);
        key += '\n';
        key += request->sip_method;
        return key;
    } catch (...) {
        return {};
    }
}

int answer_destination(const osip_message_t *request, std::string *host, int *port) noexcept {
    osip_via_t *via = top_via(request);
    if (!via || !host || !port) return -1;
    const char *maddr = via_param(via, "maddr");
    const char *received = via_param(via, "received");
    const char *rport = via_param(via, "rport");
    try {
        if (maddr && *maddr) *host = maddr;
        else if (received && *received) *host = received;
        else *host = via->host;
    } catch (...) {
        return -1;
    }
    const char *p = rport && *rport ? rport : via->port;
    int n = p && *p ? atoi(p) : 5060;
    *port = n > 0 && n < 65536 ? n : 5060;
    return 0;
}

// ---- the ring ------------------------------------------------------------------------

answer_cache::answer_cache(std::size_t capacity) noexcept {
    try {
        ring_.resize(capacity > 0 ? capacity : 1);
        index_.reserve(ring_.size());
    } catch (...) {
        ring_.clear();
    }
}

const kept_answer *answer_cache::find(const std::string &key, long long now_ms) const noexcept {
    if (key.empty()) return nullptr;
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    const kept_answer &k = ring_[it->second];
    return k.expiry_ms >= now_ms ? &k : nullptr;
}

int answer_cache::put(const std::string &key, const char *text, std::size_t length, const std::string &host, int port,
                      long long expiry_ms) noexcept {
    if (ring_.empty() || key.empty() || !text) return -1;
    try {
        std::size_t slot;
        auto same = index_.find(key);
        if (same != index_.end()) {
            slot = same->second;
        } else {
            slot = next_;
            next_ = (next_ + 1) % ring_.size();
            kept_answer &old = ring_[slot];
            if (!old.key.empty()) index_.erase(old.key);
            old.key.clear();
            index_.emplace(key, slot);
        }
        kept_answer &k = ring_[slot];
        k.key = key;
        k.text.assign(text, length);
        k.host = host;
        k.port = port;
        k.expiry_ms = expiry_ms;
        return 0;
    } catch (...) {
        // Leave no index entry pointing at a half-written slot.
        index_.erase(key);
        for (auto &k : ring_)
            if (k.key == key) k.key.clear();
        return -1;
    }
}

void answer_cache::clear() noexcept {
    index_.clear();
    for (auto &k : ring_) {
        k.key.clear();
        k.text.clear();
        k.host.clear();
    }
    next_ = 0;
}

answer_cache &transport_answers() noexcept {
    static answer_cache cache;
    return cache;
}

long long answer_now_ms() noexcept {
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// ---- answers ---------------------------------------------------------------------------

int options_answer(phone *p, osip_message_t *req, osip_message_t **dest) noexcept {
    if (!dest) return -1;
    *dest = nullptr;
    if (!p || !req) return -1;
    int status = 200;
    group *g = nullptr;
    if (!req->req_uri) {
        LOG("no uri in message!");
        status = 400;
    } else if (!req->req_uri->username) {
        LOG("user name not found!");
        status = 400;
    } else if (!(g = static_cast<group *>(
                     klist_search_ex(&p->groups, req->req_uri->username, group_search_by_alias)))) {
        LOG("no group match the user name!");
        status = 404;
    } else if (!g->lines.head) {
        LOG("no line found!");
        status = 404;
    }
    osip_message_t *raw = nullptr;
    if (mwi_build_answer(&raw, req, p, status) != 0 || !raw) {
        LOG(status == 200 ? "build options response error!" : "build invite response error!");
        return -1;
    }
    if (status == 200) {
        set_contact(raw, g);
        osip_message_set_allow(raw, MWI_ALLOW_LIST);
    }
    *dest = raw;
    return 0;
}

int request_incomplete(const osip_message_t *r) noexcept {
    if (!r) return 1;
    return !r->to || !r->from || !r->call_id || !r->cseq || !r->cseq->number || !r->cseq->method ? 1 : 0;
}

int bad_request_answer(osip_message_t *req, osip_message_t **dest) noexcept {
    if (!dest) return -1;
    *dest = nullptr;
    if (!req || !top_via(req)) return -1;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0 || !raw) return -1;
    owned_msg m(raw);
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(raw, 400);
    osip_message_set_reason_phrase(raw, osip_strdup("Bad Request"));
    osip_list_iterator_t it;
    for (auto *v = static_cast<osip_via_t *>(osip_list_get_first(&req->vias, &it)); v;
         v = static_cast<osip_via_t *>(osip_list_get_next(&it))) {
        osip_via_t *copy = nullptr;
        if (osip_via_clone(v, &copy) != 0 || !copy) return -1;
        osip_list_add(&raw->vias, copy, -1);
    }
    if (req->from && osip_from_clone(req->from, &raw->from) != 0) return -1;
    if (req->to) {
        if (osip_to_clone(req->to, &raw->to) != 0) return -1;
        osip_generic_param_t *tag = nullptr;
        if (osip_to_get_tag(raw->to, &tag) != 0 || !tag) osip_to_set_tag(raw->to, osip_call_id_new_random());
    }
    if (req->call_id && osip_call_id_clone(req->call_id, &raw->call_id) != 0) return -1;
    if (req->cseq && req->cseq->number && req->cseq->method && osip_cseq_clone(req->cseq, &raw->cseq) != 0) return -1;
    osip_message_set_content_length(raw, "0");
    *dest = m.release();
    return 0;
}

// ---- sending ----------------------------------------------------------------------------

int transport_answer_keep(osip_message_t *request, const char *text, std::size_t length, const std::string &host,
                          int port) noexcept {
    std::string key = answer_key_of(request);
    if (key.empty()) return -1;
    return transport_answers().put(key, text, length, host, port, answer_now_ms() + keep_ms());
}

int transport_answer_send(app *a, osip_message_t *request, osip_message_t *response) noexcept {
    if (!a || !request || !response) return -1;
    try {
        std::string host;
        int port = 0;
        if (answer_destination(response, &host, &port) != 0 || sipmsg_get_destination(response, &host, &port) != 0) {
            LOG("get destination error!");
            return -1;
        }
        char *raw = nullptr;
        int len = cal_message_len(response, &raw);
        owned_text text(raw);
        if (len < 1 || !text) return -1;
        LOG("Sending Message to %s:%d:\n%s", host.c_str(), port, text.get());
        int r = msg_send(a, text.get(), static_cast<std::size_t>(len), host.c_str(), port);
        transport_answer_keep(request, text.get(), static_cast<std::size_t>(len), host, port);
        return r == 0 ? 0 : -1;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

int transport_answer_request(app *a, osip_message_t *req) noexcept {
    if (!a || !req || !MSG_IS_REQUEST(req) || !req->sip_method) return 0;
    const bool ack = strcmp(req->sip_method, "ACK") == 0;
    if (request_incomplete(req)) {
        osip_message_t *raw = nullptr;
        if (ack || bad_request_answer(req, &raw) != 0 || !raw) {
            LOG("request without To, From, Call-ID or CSeq dropped");
            return 1;
        }
        owned_msg answer(raw);
        LOG("request without To, From, Call-ID or CSeq: 400");
        transport_answer_send(a, req, answer.get());
        return 1;
    }
    // An INVITE and its ACK belong to the INVITE transaction and the call.
    if (ack || strcmp(req->sip_method, "INVITE") == 0) return 0;

    std::string key = answer_key_of(req);
    if (const kept_answer *k = transport_answers().find(key, answer_now_ms())) {
        LOG("retransmitted %s answered again; Sending Message to %s:%d", req->sip_method, k->host.c_str(), k->port);
        msg_send(a, k->text.data(), k->text.size(), k->host.c_str(), k->port);
        return 1;
    }
    if (strcmp(req->sip_method, "OPTIONS") != 0) return 0;
    osip_message_t *raw = nullptr;
    if (options_answer(&a->phone, req, &raw) != 0 || !raw) return 1;
    owned_msg answer(raw);
    LOG("OPTIONS answered %d", raw->status_code);
    if (transport_answer_send(a, req, answer.get()) != 0) LOG("something wrong!");
    return 1;
}
