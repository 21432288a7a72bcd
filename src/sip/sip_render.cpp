#include "sip/sip_render.h"

#include <cstdlib>
#include <cstring>

// The character sets the library leaves unescaped in the parts of a URI. They
// are exported but declared in no header; reading them (rather than copies)
// keeps the user part right when '#' has been made unreserved.
extern "C" const char *userinfo_def;
extern "C" const char *password_def;
extern "C" const char *uri_param_def;
extern "C" const char *header_param_def;

namespace {

constexpr size_t k_first_block = 4096;
// A scratch block grown past this by a large body is given back after use.
constexpr size_t k_kept_block = 65536;
// The library writes the body length into a hole of five characters; a longer
// number overwrites the header name, which only the library itself reproduces.
constexpr size_t k_largest_body = 99999;

// The text is put together in a scratch block kept from one message to the next
// and copied out at its exact size at the end: a fresh block of a few KB per
// message costs more in malloc than the whole rendering.
struct scratch_block {
    char *buf = nullptr;
    size_t cap = 0;
    ~scratch_block() { free(buf); }
};
thread_local scratch_block t_scratch;

struct text_out {
    scratch_block &block;
    char *buf;
    size_t len = 0;
    size_t cap;
    bool short_of_memory = false;

    explicit text_out(scratch_block &b) noexcept : block(b), buf(b.buf), cap(b.cap) {}
    ~text_out() {
        if (block.cap > k_kept_block) {
            free(block.buf);
            block.buf = nullptr;
            block.cap = 0;
        }
    }

    bool room(size_t n) noexcept {
        if (len + n < cap) return true;
        if (short_of_memory) return false;
        size_t want = cap ? cap : k_first_block;
        while (want <= len + n) want *= 2;
        auto *grown = static_cast<char *>(realloc(buf, want));
        if (!grown) {
            short_of_memory = true;
            return false;
        }
        block.buf = buf = grown;
        block.cap = cap = want;
        return true;
    }
    void put(const char *s, size_t n) noexcept {
        if (!room(n)) return;
        memcpy(buf + len, s, n);
        len += n;
    }
    void put(const char *s) noexcept { put(s, strlen(s)); }
    template <size_t N>
    void lit(const char (&s)[N]) noexcept {
        put(s, N - 1);
    }
    void ch(char c) noexcept {
        if (!room(1)) return;
        buf[len++] = c;
    }
    void crlf() noexcept { lit("\r\n"); }
};

// Walks a libosip2 list by its nodes (osip_list_get walks from the head each time).
template <typename T, typename F>
bool each(const osip_list_t *list, F &&f) noexcept {
    const __node_t *n = list->node;
    for (int i = 0; i < list->nb_elt && n; ++i, n = n->next) {
        if (!f(static_cast<const T *>(n->element))) return false;
    }
    return true;
}

bool is_alnum(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and the characters of `keep` as they are, anything else %XX.
void put_escaped(text_out &out, const char *s, const char *keep) noexcept {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (; *s; ++s) {
        auto c = static_cast<unsigned char>(*s);
        if (is_alnum(c) || strchr(keep, c)) {
            out.ch(static_cast<char>(c));
        } else {
            out.ch('%');
            out.ch(hex[c >> 4]);
            out.ch(hex[c & 15]);
        }
    }
}

bool put_uri(text_out &out, const osip_uri_t *u) noexcept {
    if (!u || (!u->host && !u->string)) return false;
    if (!u->scheme && u->string) return false;
    const char *scheme = u->scheme ? u->scheme : "sip";
    out.put(scheme);
    out.ch(':');
    if (u->string) {
        out.put(u->string);
        return true;
    }
    if (u->username) {
        put_escaped(out, u->username, userinfo_def);
        if (u->password) {
            out.ch(':');
            put_escaped(out, u->password, password_def);
        }
        out.ch('@');
    }
    if (strchr(u->host, ':')) {
        out.ch('[');
        out.put(u->host);
        out.ch(']');
    } else {
        out.put(u->host);
    }
    if (u->port) {
        out.ch(':');
        out.put(u->port);
    }
    bool ok = each<osip_uri_param_t>(&u->url_params, [&](const osip_uri_param_t *p) {
        if (!p || !p->gname) return false;
        out.ch(';');
        put_escaped(out, p->gname, uri_param_def);
        if (p->gvalue) {
            out.ch('=');
            put_escaped(out, p->gvalue, uri_param_def);
        }
        return true;
    });
    if (!ok) return false;
    bool first = true;
    return each<osip_uri_header_t>(&u->url_headers, [&](const osip_uri_header_t *h) {
        if (!h || !h->gname || !h->gvalue) return false;
        out.ch(first ? '?' : '&');
        first = false;
        put_escaped(out, h->gname, header_param_def);
        out.ch('=');
        put_escaped(out, h->gvalue, header_param_def);
        return true;
    });
}

// ";name" or ";name=value" for each parameter.
bool put_params(text_out &out, const osip_list_t *params) noexcept {
    return each<osip_generic_param_t>(params, [&](const osip_generic_param_t *p) {
        if (!p || !p->gname) return false;
        out.ch(';');
        out.put(p->gname);
        if (p->gvalue) {
            out.ch('=');
            out.put(p->gvalue);
        }
        return true;
    });
}

// From, To, Contact, Route and Record-Route: the name-addr form, with the angle
// brackets even without a display name.
bool put_name_addr(text_out &out, const osip_from_t *f) noexcept {
    if (!f || !f->url) return false;
    if (f->displayname) {
        out.put(f->displayname);
        out.ch(' ');
    }
    out.ch('<');
    if (!put_uri(out, f->url)) return false;
    out.ch('>');
    return put_params(out, &f->gen_params);
}

// The library writes a Contact whose display name starts with '*' as "*".
bool put_contact(text_out &out, const osip_contact_t *c) noexcept {
    if (c && c->displayname && c->displayname[0] == '*') {
        out.ch('*');
        return true;
    }
    return put_name_addr(out, c);
}

bool put_via(text_out &out, const osip_via_t *v) noexcept {
    if (!v || !v->host || !v->version || !v->protocol) return false;
    out.lit("SIP/");
    out.put(v->version);
    out.ch('/');
    out.put(v->protocol);
    out.ch(' ');
    if (strchr(v->host, ':')) {
        out.ch('[');
        out.put(v->host);
        out.ch(']');
    } else {
        out.put(v->host);
    }
    if (v->port) {
        out.ch(':');
        out.put(v->port);
    }
    if (!put_params(out, &v->via_params)) return false;
    if (v->comment) {
        out.lit(" (");
        out.put(v->comment);
        out.ch(')');
    }
    return true;
}

bool put_call_id(text_out &out, const osip_call_id_t *id) noexcept {
    if (!id->number) return false;
    out.put(id->number);
    if (id->host) {
        out.ch('@');
        out.put(id->host);
    }
    return true;
}

bool put_cseq(text_out &out, const osip_cseq_t *cs) noexcept {
    if (!cs->number || !cs->method) return false;
    out.put(cs->number);
    out.ch(' ');
    out.put(cs->method);
    return true;
}

bool put_content_type(text_out &out, const osip_content_type_t *ct) noexcept {
    if (!ct->type || !ct->subtype) return false;
    out.put(ct->type);
    out.ch('/');
    out.put(ct->subtype);
    return each<osip_generic_param_t>(&ct->gen_params, [&](const osip_generic_param_t *p) {
        if (!p || !p->gname || !p->gvalue) return false;
        out.lit("; ");
        out.put(p->gname);
        out.ch('=');
        out.put(p->gvalue);
        return true;
    });
}

// Allow and the other headers that are a single value.
bool put_value(text_out &out, const osip_content_length_t *v) noexcept {
    if (!v || !v->value) return false;
    out.put(v->value);
    return true;
}

// "Name: piece" once per element of a list.
template <typename T, typename F>
bool put_list(text_out &out, const char *name, size_t name_len, const osip_list_t *list, F &&piece) noexcept {
    return each<T>(list, [&](const T *elt) {
        out.put(name, name_len);
        if (!piece(out, elt)) return false;
        out.crlf();
        return true;
    });
}

// Headers this renderer leaves to the library's own piece renderer: rare in what
// the device sends, and written exactly as the library writes them.
template <typename T>
bool put_list_by_library(text_out &out, const char *name, size_t name_len, const osip_list_t *list,
                         int (*to_str)(const T *, char **)) noexcept {
    return put_list<T>(out, name, name_len, list, [&](text_out &o, const T *elt) {
        char *piece = nullptr;
        if (to_str(elt, &piece) != 0 || !piece) {
            if (piece) osip_free(piece);
            return false;
        }
        o.put(piece);
        osip_free(piece);
        return true;
    });
}

#define NAME(text) text, sizeof(text) - 1

bool put_start_line(text_out &out, const osip_message_t *m) noexcept {
    if (m->sip_method && m->status_code == 0) {
        if (!m->sip_version || !m->req_uri) return false;
        out.put(m->sip_method);
        out.ch(' ');
        if (!put_uri(out, m->req_uri)) return false;
        out.ch(' ');
        out.put(m->sip_version);
        out.crlf();
        return true;
    }
    if (m->sip_method || m->status_code < 100 || m->status_code > 699) return false;
    if (!m->sip_version || !m->reason_phrase) return false;
    char code[4];
    code[0] = static_cast<char>('0' + m->status_code / 100);
    code[1] = static_cast<char>('0' + m->status_code / 10 % 10);
    code[2] = static_cast<char>('0' + m->status_code % 10);
    code[3] = ' ';
    out.put(m->sip_version);
    out.ch(' ');
    out.put(code, 4);
    out.put(m->reason_phrase);
    out.crlf();
    return true;
}

bool put_generic(text_out &out, const osip_header_t *h) noexcept {
    if (!h || !h->hname) return false;
    // The library upper-cases the first letter of the name it keeps in lower case.
    size_t at = out.len;
    out.put(h->hname);
    if (!out.short_of_memory && out.len > at && out.buf[at] >= 'a' && out.buf[at] <= 'z')
        out.buf[at] = static_cast<char>(out.buf[at] - 'a' + 'A');
    out.lit(": ");
    if (h->hvalue) out.put(h->hvalue);
    out.crlf();
    return true;
}

// Every header up to the Content-Length, in the library's order. false when a
// header holds something only the library writes (or refuses).
bool put_headers(text_out &out, const osip_message_t *m, bool no_route) noexcept {
    if (!put_list<osip_via_t>(out, NAME("Via: "), &m->vias, put_via)) return false;
    if (!put_list<osip_record_route_t>(out, NAME("Record-Route: "), &m->record_routes, put_name_addr)) return false;
    if (!no_route && !put_list<osip_route_t>(out, NAME("Route: "), &m->routes, put_name_addr)) return false;
    if (m->from) {
        out.lit("From: ");
        if (!put_name_addr(out, m->from)) return false;
        out.crlf();
    }
    if (m->to) {
        out.lit("To: ");
        if (!put_name_addr(out, m->to)) return false;
        out.crlf();
    }
    if (m->call_id) {
        out.lit("Call-ID: ");
        if (!put_call_id(out, m->call_id)) return false;
        out.crlf();
    }
    if (m->cseq) {
        out.lit("CSeq: ");
        if (!put_cseq(out, m->cseq)) return false;
        out.crlf();
    }
    if (!put_list<osip_contact_t>(out, NAME("Contact: "), &m->contacts, put_contact)) return false;
    if (!put_list_by_library<osip_authorization_t>(out, NAME("Authorization: "), &m->authorizations,
                                                   osip_authorization_to_str))
        return false;
    if (!put_list_by_library<osip_www_authenticate_t>(out, NAME("WWW-Authenticate: "), &m->www_authenticates,
                                                      osip_www_authenticate_to_str))
        return false;
    if (!put_list_by_library<osip_proxy_authenticate_t>(out, NAME("Proxy-Authenticate: "), &m->proxy_authenticates,
                                                        osip_www_authenticate_to_str))
        return false;
    if (!put_list_by_library<osip_proxy_authorization_t>(out, NAME("Proxy-Authorization: "),
                                                         &m->proxy_authorizations, osip_authorization_to_str))
        return false;
    if (!put_list_by_library<osip_call_info_t>(out, NAME("Call-Info: "), &m->call_infos, osip_call_info_to_str))
        return false;
    if (m->content_type) {
        out.lit("Content-Type: ");
        if (!put_content_type(out, m->content_type)) return false;
        out.crlf();
    }
    // A Mime-Version makes the library write the bodies as a multipart.
    if (m->mime_version) return false;
    if (!put_list<osip_allow_t>(out, NAME("Allow: "), &m->allows, put_value)) return false;
    if (!put_list<osip_content_encoding_t>(out, NAME("Content-Encoding: "), &m->content_encodings, put_value))
        return false;
    if (!put_list_by_library<osip_alert_info_t>(out, NAME("Alert-Info: "), &m->alert_infos, osip_call_info_to_str))
        return false;
    if (!put_list_by_library<osip_error_info_t>(out, NAME("Error-Info: "), &m->error_infos, osip_call_info_to_str))
        return false;
    if (!put_list_by_library<osip_accept_t>(out, NAME("Accept: "), &m->accepts, osip_accept_to_str)) return false;
    if (!put_list_by_library<osip_accept_encoding_t>(out, NAME("Accept-Encoding: "), &m->accept_encodings,
                                                     osip_accept_encoding_to_str))
        return false;
    if (!put_list_by_library<osip_accept_language_t>(out, NAME("Accept-Language: "), &m->accept_languages,
                                                     osip_accept_encoding_to_str))
        return false;
    if (!put_list_by_library<osip_authentication_info_t>(out, NAME("Authentication-Info: "),
                                                         &m->authentication_infos, osip_authentication_info_to_str))
        return false;
    if (!put_list_by_library<osip_proxy_authentication_info_t>(out, NAME("Proxy-Authentication-Info: "),
                                                               &m->proxy_authentication_infos,
                                                               osip_authentication_info_to_str))
        return false;
    return each<osip_header_t>(&m->headers, [&](const osip_header_t *h) { return put_generic(out, h); });
}

// Content-Length, the blank line and the body. Only a single body without
// headers of its own is written here; the library refuses an empty one.
bool put_body(text_out &out, const osip_message_t *m) noexcept {
    if (m->bodies.nb_elt == 0) {
        out.lit("Content-Length: 0\r\n\r\n");
        return true;
    }
    if (m->bodies.nb_elt != 1 || !m->bodies.node) return false;
    const auto *b = static_cast<const osip_body_t *>(m->bodies.node->element);
    if (!b || !b->body || !b->headers || b->length == 0 || b->length > k_largest_body) return false;
    if (b->content_type || b->headers->nb_elt != 0) return false;
    // The number sits right-aligned in a hole of five characters.
    char number[5] = {' ', ' ', ' ', ' ', ' '};
    size_t left = b->length;
    for (int i = 4; i >= 0 && left; --i, left /= 10) number[i] = static_cast<char>('0' + left % 10);
    out.lit("Content-Length: ");
    out.put(number, 5);
    out.lit("\r\n\r\n");
    out.put(b->body, b->length);
    return true;
}

#undef NAME

}  // namespace

int sip_render_message(const osip_message_t *msg, int no_route, char **dest, size_t *length) noexcept {
    if (!dest) return -1;
    *dest = nullptr;
    if (!msg) return -1;
    text_out out(t_scratch);
    if (!put_start_line(out, msg) || !put_headers(out, msg, no_route != 0) || !put_body(out, msg))
        return out.short_of_memory ? -1 : 1;
    if (out.short_of_memory) return -1;
    // Callers free the text with osip_free.
    auto *text = static_cast<char *>(osip_malloc(out.len + 1));
    if (!text) return -1;
    memcpy(text, out.buf, out.len);
    text[out.len] = '\0';
    if (length) *length = out.len;
    *dest = text;
    return 0;
}
