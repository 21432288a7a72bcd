// Requests answered beside the SIP stack, and the ring of recent answers that
// absorbs retransmissions.
#include "sip/transport_answers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <osip2/osip_time.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/app.h"
#include "core/klist.h"
#include "core/ksock.h"
#include "core/log.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/callback.h"
#include "sip/mwi.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"

namespace {

// A client following RFC 3261 begins its Via branch with this text and makes the branch unique per
// transaction, so answer_key_of can rely on such a branch without looking at the dialog.
constexpr char k_magic_cookie[] = "z9hG4bK";

// Lets owned_msg release a message with the oSIP call that also frees its headers, so the early
// returns below need no cleanup of their own.
struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using owned_msg = std::unique_ptr<osip_message_t, msg_free>;

// Text rendered by oSIP comes from its own allocator and has to go back through osip_free, not
// delete or plain free.
struct text_free {
    void operator()(char *p) const noexcept { osip_free(p); }
};
using owned_text = std::unique_ptr<char, text_free>;

// Null stands both for a missing parameter and for one without a value, such as a bare ";rport".
// The pointer belongs to the Via and lives only as long as it does.
const char *via_param(osip_via_t *via, const char *name) noexcept {
    osip_generic_param_t *p = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char *>(name), &p) != 0 || !p) return nullptr;
    return p->gvalue;
}

// A Via with an empty host counts as no Via at all, so callers may use via->host without checking
// it again.
osip_via_t *top_via(const osip_message_t *m) noexcept {
    if (!m) return nullptr;
    auto *via = static_cast<osip_via_t *>(osip_list_get(&m->vias, 0));
    return via && via->host && *via->host ? via : nullptr;
}

const char *or_empty(const char *s) noexcept { return s ? s : ""; }

// The answers are kept 64 T1, the time a client retransmits a non-INVITE request.
long long keep_ms() noexcept { return 64LL * retransmit_t1; }

// Queues a datagram on the SIP socket: straight to a dotted address, through
// the resolver for a name.
int send_to(app *a, const std::string &data, const std::string &host, int port) noexcept {
    in_addr addr{};
    // inet_aton returns 0 when the host is not a numeric address; only then does the datagram take
    // the resolver's way.
    if (!inet_aton(host.c_str(), &addr)) return msg_send(a, data.data(), data.size(), host.c_str(), port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = addr;
    return ksock_sendto(&a->sockets, a->phone.sip_socket, data.data(), data.size(), reinterpret_cast<sockaddr *>(&to),
                        sizeof(to));
}

}  // namespace

// ---- key and destination ----------------------------------------------------------

std::string answer_key_of(const osip_message_t *request) noexcept {
    // With a cookie branch the key is branch, sent-by and method, one per line: branch z9hG4bKa1,
    // host pbx, port 5062 and OPTIONS give "z9hG4bKa1\npbx:5062\nOPTIONS". An empty result means
    // no key, which find and put both refuse.
    osip_via_t *via = top_via(request);
    if (!via || !request->sip_method) return {};
    try {
        std::string key;
        const char *branch = via_param(via, "branch");
        key.reserve(96);
        // The length leaves out the terminating NUL, so the first seven characters are compared,
        // with case.
        if (branch && strncmp(branch, k_magic_cookie, sizeof(k_magic_cookie) - 1) == 0) {
            key += branch;
        } else {
            // An older client: its request is told apart by its dialog and CSeq.
            key += '\x01';
            // The \x01 put in front keeps keys of this form apart from those that start with a
            // branch. Missing parts add nothing, but their separators stay, so a value cannot
            // slide into its neighbour's place.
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
        // A Via without a port leaves nothing after the colon, so its key differs from that of a
        // Via that spells out 5060.
        key += or_empty(via->port);
        key += '\n';
        key += request->sip_method;
        return key;
    } catch (...) {
        // Running out of memory looks like a request without a key: it is neither matched nor
        // kept, but can still be answered.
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
        // maddr wins over received, and received over the sent-by host. An empty parameter is
        // passed over as if it were absent.
        if (maddr && *maddr) *host = maddr;
        else if (received && *received) *host = received;
        else *host = via->host;
    } catch (...) {
        return -1;
    }
    // A client may send rport without a value; the port of the Via is used then.
    const char *p = rport && *rport ? rport : via->port;
    // Text that is no number becomes 0 in atoi, and 0, negative values and those above 65535 all
    // fall back to 5060. So "5062" gives 5062, while "70000" gives 5060.
    int n = p && *p ? atoi(p) : 5060;
    *port = n > 0 && n < 65536 ? n : 5060;
    return 0;
}

// ---- the ring ------------------------------------------------------------------------

answer_cache::answer_cache(std::size_t capacity) noexcept {
    try {
        // At least one slot is made, since put takes next_ modulo the ring's size and must not
        // divide by zero.
        ring_.resize(capacity > 0 ? capacity : 1);
        index_.reserve(ring_.size());
    } catch (...) {
        // An empty ring marks a cache that could not get its memory: put then returns -1 each
        // time, and find meets an empty index.
        ring_.clear();
    }
}

// The result points into the ring and holds good only until a later put reuses the slot or clear
// empties it, so use it at once. An expired answer is hidden, not removed, and still counts in
// size().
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
        // A key already present keeps its slot and next_ stays where it is, so a renewed answer
        // does not become younger in the order of eviction.
        if (same != index_.end()) {
            slot = same->second;
        } else {
            slot = next_;
            // next_ wraps round the ring: with 1024 slots, 1023 is followed by 0. Once the ring is
            // full, this slot holds the answer that was placed first.
            next_ = (next_ + 1) % ring_.size();
            kept_answer &old = ring_[slot];
            // The evicted key must leave the index before the slot is refilled, or a lookup for
            // the old request would return another request's answer. An empty key means the slot
            // has no index entry.
            if (!old.key.empty()) index_.erase(old.key);
            // Cleared before emplace, which may throw: the slot is then simply unused instead of
            // carrying a key the index no longer knows.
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
        // The slot number is not known here, because the failure may have come before or after it
        // was chosen, so the ring is searched for the key.
        for (auto &k : ring_)
            if (k.key == key) k.key.clear();
        return -1;
    }
}

// Slots are kept, so the capacity stays the same. Old ports and expiry times may remain, as no
// index entry leads to them until put overwrites them.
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
    // Built on first use with the default capacity from the header, and shared by the lookup and
    // by both ways of keeping an answer.
    static answer_cache cache;
    return cache;
}

long long answer_now_ms() noexcept {
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    // Seconds are widened before the multiplication so that it cannot overflow a narrower time
    // type. 12 s and 345678 us give 12345 ms.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// ---- answers ---------------------------------------------------------------------------

int options_answer(phone *p, osip_message_t *req, osip_message_t **dest) noexcept {
    // On success the caller owns *dest and must free it; on -1 it is null whenever dest itself was
    // given.
    if (!dest) return -1;
    *dest = nullptr;
    if (!p || !req) return -1;
    int status = 200;
    group *g = nullptr;
    // The order matters: each test relies on the one before it, and only a request passing them
    // all keeps 200 with g set. The user is looked up among the groups by alias.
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
    // g is certain to be non-null here only because the status is 200, so Contact must stay inside
    // this test.
    if (status == 200) {
        set_contact(raw, g);
        osip_message_set_allow(raw, SIP_ALLOW_LIST);
    }
    *dest = raw;
    return 0;
}

int request_incomplete(const osip_message_t *r) noexcept {
    // No request at all counts as incomplete, so a caller that gets 0 may use these headers
    // unchecked.
    if (!r) return 1;
    return !r->to || !r->from || !r->call_id || !r->cseq || !r->cseq->number || !r->cseq->method ? 1 : 0;
}

int bad_request_answer(osip_message_t *req, osip_message_t **dest) noexcept {
    if (!dest) return -1;
    *dest = nullptr;
    if (!req || !top_via(req)) return -1;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0 || !raw) return -1;
    // From here on each early return frees the half-built response; release() at the end hands it
    // to the caller.
    owned_msg m(raw);
    osip_message_set_version(raw, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(raw, 400);
    osip_message_set_reason_phrase(raw, osip_strdup("Bad Request"));
    osip_list_iterator_t it;
    // All Vias are copied, each appended at the end, so the top one stays on top.
    // transport_answer_send reads the destination from these copies.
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
        // A response's To needs a tag. One the client already sent is kept, and a random one is
        // added only where there is none.
        if (osip_to_get_tag(raw->to, &tag) != 0 || !tag) osip_to_set_tag(raw->to, osip_call_id_new_random());
    }
    if (req->call_id && osip_call_id_clone(req->call_id, &raw->call_id) != 0) return -1;
    // A CSeq lacking its number or method is left out of the answer instead of being cloned half
    // empty.
    if (req->cseq && req->cseq->number && req->cseq->method && osip_cseq_clone(req->cseq, &raw->cseq) != 0) return -1;
    osip_message_set_content_length(raw, "0");
    *dest = m.release();
    return 0;
}

// ---- the OPTIONS answer, assembled ----------------------------------------------------
//
// Building the answer as a message and rendering it costs more than the rest
// of the request's way through the daemon. Its parts that do not come from the
// request (status line, Route lines, Contact, Allow, User-Agent, Content-Length)
// are the same for every OPTIONS to the same number while the configuration
// and the advertised address stay: they are taken from an answer built the
// full way, at most a second old, and the request's own Via, From, To, Call-ID
// and CSeq lines are copied into them from the datagram as the client wrote
// them, with our To tag added.

namespace {

// One rendered answer cut into reusable parts, with what it was made for. There is a single
// template, so OPTIONS alternating between two numbers rebuild it each time. The group is only
// compared as a pointer, never followed.
struct options_template {
    bool valid = false;
    int status = 0;
    const void *group = nullptr;
    std::string user, client;  // the Request-URI user and our advertised address it was made for
    long long made_ms = 0;
    std::string status_line, routes, tail;
};

// Bounds how long a change that the comparison in options_answer_text does not notice, such as one
// to the Contact, can go on showing in answers.
constexpr long long k_template_ms = 1000;

options_template &the_template() noexcept {
    static options_template t;
    return t;
}

// The group an OPTIONS is for, and the status it gets (see options_answer).
int options_status(phone *p, osip_message_t *req, group **g) noexcept {
    *g = nullptr;
    // These tests must give the same status as those in options_answer: the status found here is
    // compared with the template's and reported to the caller, while the full answer is built from
    // the other.
    if (!req->req_uri || !req->req_uri->username) return 400;
    *g = static_cast<group *>(klist_search_ex(&p->groups, req->req_uri->username, group_search_by_alias));
    if (!*g || !(*g)->lines.head) return 404;
    return 200;
}

// Part of what a template must match. A new address or port changes this text, as from "pbx|5060"
// to "pbx|5070", and the next OPTIONS is built the full way. Without an address it is just
// "|5060".
std::string advertised(const phone *p) {
    return (p->client_addr ? *p->client_addr : std::string()) + "|" + std::to_string(p->sip_port);
}

// The next line of a text from `at`, without its CRLF; false at the end.
bool next_line(const std::string &t, size_t *at, std::string *line) {
    // On false neither the position nor the line has changed. Text left over without a CRLF counts
    // as the end.
    if (*at >= t.size()) return false;
    size_t e = t.find("\r\n", *at);
    if (e == std::string::npos) return false;
    line->assign(t, *at, e - *at);
    *at = e + 2;
    return true;
}

bool begins(const std::string &s, const char *p) noexcept { return s.compare(0, strlen(p), p) == 0; }

// Splits an answer rendered the full way into the template's parts: the status
// line, then one Via line per Via of the request, Route lines, then From, To,
// Call-ID and CSeq, and the rest. false when it is not laid out so.
bool split_answer(const std::string &text, int vias, options_template *t) {
    // The request's Vias and its From, To, Call-ID and CSeq are checked for their place and then
    // dropped, since each later request brings its own. A false return may leave t partly filled,
    // and the caller marks it invalid.
    size_t at = 0;
    std::string line;
    if (!next_line(text, &at, &line)) return false;
    t->status_line = line + "\r\n";
    for (int i = 0; i < vias; i++)
        if (!next_line(text, &at, &line) || !begins(line, "Via: ")) return false;
    t->routes.clear();
    // The number of Route lines is not known, so they are gathered until From appears; any other
    // header in between rejects the layout.
    for (;;) {
        if (!next_line(text, &at, &line)) return false;
        if (begins(line, "From: ")) break;
        if (!begins(line, "Route: ")) return false;
        t->routes += line + "\r\n";
    }
    for (const char *name : {"To: ", "Call-ID: ", "CSeq: "})
        if (!next_line(text, &at, &line) || !begins(line, name)) return false;
    // The tail starts right behind the CSeq line and takes in the remaining headers, the blank
    // line and any body, so nothing has to be added after it.
    t->tail.assign(text, at, std::string::npos);
    return true;
}

// The request's own header lines, from the datagram: Vias in order, From, To,
// Call-ID, CSeq, with the long names. false (use the full way) for anything
// out of the plain form: folded lines, a Record-Route, a header twice, a
// missing one.
struct request_lines {
    // vias holds whole header lines with their CRLF, ready to be copied; the others hold bare
    // values, to which the answer adds name and line end.
    std::string vias, from, to, call_id, cseq;
};

// The length is compared first, so "To" does not match "Token" and no byte behind the name is
// read. The 0x20 bit turns an ASCII capital into its small letter for the compact form.
bool name_is(const char *p, size_t n, const char *full, char compact) noexcept {
    return (n == 1 && (p[0] | 0x20) == compact) || (n == strlen(full) && strncasecmp(p, full, n) == 0);
}

// Works by length, since the text is not searched for a NUL. It expects *out to be empty and
// succeeds only at the blank line that ends the headers, so a body is never read as headers.
bool scan_request(const char *text, size_t length, request_lines *out) {
    const char *end = text + length;
    const char *p = static_cast<const char *>(memchr(text, '\n', length));
    if (!p) return false;
    ++p;
    while (p < end) {
        const char *e = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!e) return false;
        // A line may end in CRLF or in a bare LF; le stands behind its last character in both
        // cases. The answer is written with CRLF either way.
        const char *le = e > p && e[-1] == '\r' ? e - 1 : e;
        if (le == p) return !out->vias.empty() && !out->from.empty() && !out->to.empty() &&
                            !out->call_id.empty() && !out->cseq.empty();
        if (*p == ' ' || *p == '\t') return false;  // folded
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(le - p)));
        if (!colon) return false;
        // Blanks around the name and the value are trimmed, so "Via : x " is copied as "Via: x".
        const char *ne = colon;
        while (ne > p && (ne[-1] == ' ' || ne[-1] == '\t')) --ne;
        const char *v = colon + 1;
        while (v < le && (*v == ' ' || *v == '\t')) ++v;
        const char *ve = le;
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
        const size_t n = static_cast<size_t>(ne - p);
        std::string value(v, static_cast<size_t>(ve - v));
        std::string *slot = nullptr;
        // Several Via headers are collected in the order they arrive, as the response has to
        // return them. Unlike the others, a repeated Via is normal.
        if (name_is(p, n, "Via", 'v')) {
            out->vias += "Via: " + value + "\r\n";
        } else if (name_is(p, n, "From", 'f')) {
            slot = &out->from;
        } else if (name_is(p, n, "To", 't')) {
            slot = &out->to;
        } else if (name_is(p, n, "Call-ID", 'i')) {
            slot = &out->call_id;
        } else if (n == 4 && strncasecmp(p, "CSeq", 4) == 0) {
            slot = &out->cseq;
        } else if (n == 12 && strncasecmp(p, "Record-Route", 12) == 0) {
            return false;
        }
        // slot stays null for Via, already copied, and for headers the answer does not use, which
        // are passed over. A second From, To, Call-ID or CSeq, or an empty one, ends the scan.
        if (slot) {
            if (!slot->empty() || value.empty()) return false;
            *slot = std::move(value);
        }
        p = e + 1;
    }
    // The lines ran out before a blank line came: the headers are not complete, so the full way is
    // taken.
    return false;
}

}  // namespace

int options_answer_text(phone *p, osip_message_t *req, const char *text, size_t length, std::string *out,
                        int *status) noexcept {
    if (!p || !req || !out || !status) return -1;
    try {
        group *g = nullptr;
        *status = options_status(p, req, &g);
        options_template &t = the_template();
        // Read once, so that the template's age and the time stamped on a new one come from the
        // same moment.
        const long long now = answer_now_ms();
        const std::string user = req->req_uri && req->req_uri->username ? req->req_uri->username : "";
        const std::string client = advertised(p);
        request_lines lines;
        const bool plain = text && scan_request(text, length, &lines) && osip_list_size(&req->record_routes) == 0;
        // The template serves only the same status, group, user and address, and only while young:
        // made at 5000, it is used from 5000 to 5999 and renewed at 6000. A clock that has gone
        // backwards also forces a renewal.
        if (plain && t.valid && t.status == *status && t.group == g && t.user == user && t.client == client &&
            now - t.made_ms < k_template_ms && now >= t.made_ms) {
            osip_generic_param_t *tag = nullptr;
            // A To tag sent by the client is already in the copied line, and a second one must not
            // be added.
            const bool tagged = req->to && osip_to_get_tag(req->to, &tag) == 0 && tag && tag->gvalue;
            std::string our_tag;
            // Each assembled answer gets a new tag. A retransmission still sees the first one,
            // because it is served from the ring before this function is reached.
            if (!tagged) {
                char *r = osip_call_id_new_random();
                if (!r) return -1;
                our_tag = r;
                osip_free(r);
            }
            out->clear();
            // The 64 covers the four header names, their line ends and ";tag=", 38 bytes together,
            // and leaves 26 for the tag. It only saves reallocations: a longer tag still fits.
            out->reserve(t.status_line.size() + lines.vias.size() + t.routes.size() + lines.from.size() +
                         lines.to.size() + lines.call_id.size() + lines.cseq.size() + t.tail.size() + 64);
            *out += t.status_line;
            *out += lines.vias;
            *out += t.routes;
            *out += "From: " + lines.from + "\r\n";
            *out += "To: " + lines.to + (tagged ? "" : ";tag=" + our_tag) + "\r\n";
            *out += "Call-ID: " + lines.call_id + "\r\n";
            *out += "CSeq: " + lines.cseq + "\r\n";
            *out += t.tail;
            return 0;
        }
        // The full way, which also renews the template.
        osip_message_t *raw = nullptr;
        if (options_answer(p, req, &raw) != 0 || !raw) return -1;
        owned_msg answer(raw);
        // A template is not used for such an answer, because the destination then follows the
        // Route and not the top Via.
        if (osip_list_size(&raw->routes) > 0) {
            // Sent along its Route: leave it to the full path's destination.
            t.valid = false;
            return 1;
        }
        char *r = nullptr;
        int len = cal_message_len(raw, &r);
        owned_text rendered(r);
        // A length below 1 means nothing was rendered. The owner is already in place, so the
        // buffer is freed on this return too.
        if (len < 1 || !rendered) return -1;
        out->assign(rendered.get(), static_cast<size_t>(len));
        // This answer is good whether or not it can be split; a failed split or a request not in
        // the plain form only means that the next OPTIONS is built in full again.
        t.valid = plain && split_answer(*out, osip_list_size(&req->vias), &t);
        if (t.valid) {
            // Recorded together with the parts just split off, as they are what the next request
            // is compared with.
            t.status = *status;
            t.group = g;
            t.user = user;
            t.client = client;
            t.made_ms = now;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

// Assigning a fresh template clears valid, so the next OPTIONS is built the full way.
void options_template_reset() noexcept { the_template() = options_template{}; }

// ---- sending ----------------------------------------------------------------------------

int transport_answer_keep(osip_message_t *request, const char *text, std::size_t length, const std::string &host,
                          int port) noexcept {
    std::string key = answer_key_of(request);
    if (key.empty()) return -1;
    // The expiry counts from now: with a T1 of 500 ms the answer is kept for 32000 ms. put refuses
    // a null text with -1.
    return transport_answers().put(key, text, length, host, port, answer_now_ms() + keep_ms());
}

int transport_answer_send(app *a, osip_message_t *request, osip_message_t *response) noexcept {
    if (!a || !request || !response) return -1;
    try {
        std::string host;
        int port = 0;
        // The destination is read from the response, whose Vias are the request's. If it carries a
        // Route, sipmsg_get_destination then replaces host and port; without one it is not called.
        if (answer_destination(response, &host, &port) != 0 ||
            (osip_list_size(&response->routes) > 0 && sipmsg_get_destination(response, &host, &port) != 0)) {
            LOG("get destination error!");
            return -1;
        }
        char *raw = nullptr;
        int len = cal_message_len(response, &raw);
        owned_text text(raw);
        if (len < 1 || !text) return -1;
        LOG("Sending Message to %s:%d:\n%s", host.c_str(), port, text.get());
        // The length goes with the text, so the datagram does not depend on where a NUL stands.
        int r = send_to(a, std::string(text.get(), static_cast<std::size_t>(len)), host, port);
        // Kept even when sending failed, so that a retransmission can have the answer sent again.
        // Failing to keep it does not change the result, which tells only about the sending.
        transport_answer_keep(request, text.get(), static_cast<std::size_t>(len), host, port);
        return r == 0 ? 0 : -1;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

int transport_answer_request(app *a, osip_message_t *req, const char *text, size_t length) noexcept {
    // Responses and requests without a method go on to the stack. The strcmp calls below rely on
    // the method being there.
    if (!a || !req || !MSG_IS_REQUEST(req) || !req->sip_method) return 0;
    const bool ack = strcmp(req->sip_method, "ACK") == 0;
    if (request_incomplete(req)) {
        osip_message_t *raw = nullptr;
        // An ACK is never answered, so the test for it comes first and no 400 is built for it. A
        // request without a usable Via ends here too.
        if (ack || bad_request_answer(req, &raw) != 0 || !raw) {
            LOG("request without To, From, Call-ID or CSeq dropped");
            return 1;
        }
        owned_msg answer(raw);
        LOG("request without To, From, Call-ID or CSeq: 400");
        // The result is not needed: the request is finished here whether or not the 400 could be
        // sent.
        transport_answer_send(a, req, answer.get());
        return 1;
    }
    // An INVITE and its ACK belong to the INVITE transaction and the call.
    if (ack || strcmp(req->sip_method, "INVITE") == 0) return 0;

    std::string key = answer_key_of(req);
    const long long now = answer_now_ms();
    // This lookup comes before the OPTIONS test because answers of other non-INVITE methods are
    // kept too, through transport_answer_keep. An empty key finds nothing, and the request is
    // treated as new.
    if (const kept_answer *k = transport_answers().find(key, now)) {
        LOG("retransmitted %s answered again; Sending Message to %s:%d", req->sip_method, k->host.c_str(), k->port);
        send_to(a, k->text, k->host, k->port);
        return 1;
    }
    // From this point an OPTIONS always ends with 1, even when answering it fails, so it never
    // opens a transaction in the stack.
    if (strcmp(req->sip_method, "OPTIONS") != 0) return 0;
    try {
        std::string answer;
        int status = 0;
        int r = options_answer_text(&a->phone, req, text, length, &answer, &status);
        // Nothing was sent or kept, so a retransmission from the client will be tried as a new
        // request.
        if (r < 0) return 1;
        if (r == 1) {
            // An answer with a Route goes out the full way.
            osip_message_t *raw = nullptr;
            // options_answer_text does not hand out the message it built, so it is built once more
            // here, and transport_answer_send picks the destination by its Route.
            if (options_answer(&a->phone, req, &raw) != 0 || !raw) return 1;
            owned_msg full(raw);
            LOG("OPTIONS answered %d", status);
            if (transport_answer_send(a, req, full.get()) != 0) LOG("something wrong!");
            return 1;
        }
        std::string host;
        int port = 0;
        // Without a Route the answer goes back along the request's own top Via, so no response
        // message is needed to find the address.
        if (answer_destination(req, &host, &port) != 0) return 1;
        LOG("OPTIONS answered %d; Sending Message to %s:%d:\n%s", status, host.c_str(), port, answer.c_str());
        send_to(a, answer, host, port);
        // Uses the key and time from the lookup above, so the next copy of this request finds the
        // answer under the same key. It is kept whether or not the sending succeeded.
        transport_answers().put(key, answer.data(), answer.size(), host, port, now + keep_ms());
    } catch (...) {
        LOG("malloc error!");
    }
    return 1;
}
