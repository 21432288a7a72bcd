// The VOS cipher.
#include "cipher/voscrypt.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "cipher/rc4.h"
#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/sipmsg.h"

namespace {

// The frame stores the identifier's length in a single byte, so a longer number could not be
// described to the receiver.
constexpr int k_max_identifier = 255;
constexpr size_t k_id_buffer = 128;  // at most 127 characters and the NUL

// Holds the result of the latest identifier_of call; the next call overwrites it, so a caller that
// needs the number longer must copy it, as create_voscrypt does.
char g_identifier[k_id_buffer];
phone *g_phone = nullptr;

phone *the_phone() noexcept { return g_phone ? g_phone : &g_app.phone; }

struct message_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};

struct record_release {
    void operator()(voscrypt *r) const noexcept { vos_crypt_release(r); }
};
using record_ptr = std::unique_ptr<voscrypt, record_release>;

// High byte first: 105 is written as 00 69. Bits above the low 16 are dropped, so callers must
// keep the value within 65535.
void put16(unsigned char *b, int v) noexcept {
    b[0] = static_cast<unsigned char>((v >> 8) & 0xFF);
    b[1] = static_cast<unsigned char>(v & 0xFF);
}

int get16(const unsigned char *b) noexcept { return b[0] << 8 | b[1]; }

// RC4 is symmetric, so this one routine both enciphers and deciphers. The state is set up afresh
// on each call, which lets a datagram be read even if earlier ones were lost or came out of order.
void rc4_with(const std::string &key, unsigned char *data, int length) noexcept {
    rc4_state st;
    rc4_setup(&st, reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()));
    rc4_crypt(&st, data, length);
}

// The identifier of a datagram of `length` bytes (not necessarily terminated).
const char *identifier_of(const char *text, size_t length) noexcept {
    // Cleared first, so that a message without a usable URI yields an empty string and not the
    // number of the previous datagram.
    g_identifier[0] = '\0';
    if (!text) return nullptr;
    // The parser's header tables; the SIP stack sets them up too, but the
    // cipher must not depend on the order of start-up.
    static const int parser_ready = parser_init();
    (void)parser_ready;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return nullptr;
    std::unique_ptr<osip_message_t, message_free> m(raw);
    if (osip_message_parse(m.get(), text, length) != 0) {
        LOG("FUNCTION FAILED");
        return nullptr;
    }
    // Both ways the device's own number: the callee of our response, the caller
    // of our request.
    osip_uri_t *url = nullptr;
    if (m->status_code != 0)
        url = m->to ? m->to->url : nullptr;
    else
        url = m->from ? m->from->url : nullptr;
    if (url && url->username) snprintf(g_identifier, sizeof(g_identifier), "%s", url->username);
    return g_identifier;
}

}  // namespace

void vos_crypt_set_phone(phone *p) noexcept { g_phone = p; }

const char *get_vos_id_by_msg(const char *text) noexcept {
    return identifier_of(text, text ? strlen(text) : 0);
}

// Finds the group by the number, then the alias inside that group, then the alias's contact. The
// returned pointer refers to the contact's own string and must not be freed; create_voscrypt takes
// a copy. An empty password still gives a non-null pointer.
const char *get_vos_passwd_by_id(const char *identifier) noexcept {
    if (!identifier) return nullptr;
    void *key = const_cast<char *>(identifier);
    auto *g = static_cast<group *>(klist_search_ex(&the_phone()->groups, key, group_search_by_alias));
    if (!g) {
        LOG("no group matched!");
        return nullptr;
    }
    auto *a = static_cast<alias *>(klist_search_ex(&g->aliases, key, alias_search_by_dial_digits));
    contact *c = a ? get_contact_by_dial_digits(a, identifier) : nullptr;
    if (!c) {
        LOG("no alias matched!");
        return nullptr;
    }
    return c->s_passwd.c_str();
}

voscrypt *create_voscrypt(const char *identifier, const char *password) noexcept {
    if (!identifier || !password || strlen(identifier) > k_max_identifier) return nullptr;
    auto *r = new (std::nothrow) voscrypt;
    if (!r) return nullptr;
    // Copying the strings may throw when memory is short, and an exception leaving a noexcept
    // function would end the process.
    try {
        r->identifier = identifier;
        r->password = password;
    } catch (...) {
        delete r;
        return nullptr;
    }
    LOG("identifier=%s", r->identifier.c_str());
    return r;
}

void vos_crypt_release(voscrypt *record) noexcept {
    if (!record) return;
    if (record->password) LOG("CHECKPOINT");
    if (record->output) LOG("CHECKPOINT");
    delete record;
}

int vos_crypt_encrypt(voscrypt *record, char **payload, int length) noexcept {
    if (!record || !record->password || !payload || !*payload || length <= 0) return -1;
    const int n = static_cast<int>(record->identifier.size());
    // The limit is subtracted from the maximum instead of added to length, so a huge length cannot
    // overflow. With a 3-character number the largest payload is 65535 - 10 - 3 = 65522 bytes.
    if (n > k_max_identifier || length > VOS_MAX_DATAGRAM - VOS_HEADER_BYTES - n) return -1;
    const int total = n + length + VOS_HEADER_BYTES;
    record->output.reset(new (std::nothrow) unsigned char[static_cast<size_t>(total)]);
    if (!record->output) return -1;
    record->output_size = total;
    unsigned char *o = record->output.get();
    put16(o, VOS_PROTOCOL_ID);
    put16(o + 2, 0);
    put16(o + 4, 1);
    put16(o + 6, total - 8);
    o[8] = 0;
    o[9] = static_cast<unsigned char>(n);
    memcpy(o + VOS_HEADER_BYTES, record->identifier.data(), static_cast<size_t>(n));
    memcpy(o + VOS_HEADER_BYTES + n, *payload, static_cast<size_t>(length));
    LOG("identifier=%s", record->identifier.c_str());
    // Only the payload is enciphered. The header and number stay readable, because the receiver
    // needs the number to look up the key.
    rc4_with(*record->password, o + VOS_HEADER_BYTES + n, length);
    return total;
}

// Every check and the password look-up come before the first write, so a result of -1 leaves the
// block untouched.
int vos_crypt_decrypt(char **block, int length) noexcept {
    if (!block || !*block || length < VOS_HEADER_BYTES) return -1;
    auto *b = reinterpret_cast<unsigned char *>(*block);
    const int id = get16(b), reserve = get16(b + 2), algorithm = get16(b + 4), field = get16(b + 6);
    LOG("protocol id = %x", static_cast<unsigned>(id));
    LOG("reserve = %x", static_cast<unsigned>(reserve));
    LOG("algorithm = %x", static_cast<unsigned>(algorithm));
    LOG("length = %x", static_cast<unsigned>(field));
    // The length field must account for the whole datagram, so one that is cut short or has
    // trailing bytes is refused. Reserve, algorithm and identifier type are only logged.
    if (id != VOS_PROTOCOL_ID || field + 8 != length) return -1;
    const int type = b[8], n = b[9];
    LOG("identifier type = %x", static_cast<unsigned>(type));
    LOG("identifier length = %x", static_cast<unsigned>(n));
    // The identifier must lie inside the datagram and inside the length field.
    if (VOS_HEADER_BYTES + n > length || field < 2 + n) return -1;
    std::string identifier;
    try {
        // The number has no terminator on the wire and the payload follows it directly, so it is
        // copied out before being used as a C string.
        identifier.assign(reinterpret_cast<const char *>(b + VOS_HEADER_BYTES), static_cast<size_t>(n));
    } catch (...) {
        return -1;
    }
    LOG("identifier = %s", n > 0 ? identifier.c_str() : "NULL");
    const char *password = get_vos_passwd_by_id(identifier.c_str());
    if (!password) {
        LOG("can not get password!");
        return -1;
    }
    record_ptr record(create_voscrypt(identifier.c_str(), password));
    if (!record) return -1;
    // The field also counts the two identifier bytes and the number: for a 113-byte datagram with
    // a 3-character number it is 105, leaving 105 - 3 - 2 = 100 payload bytes.
    const int payload = field - n - 2;
    unsigned char *p = b + VOS_HEADER_BYTES + n;
    rc4_with(*record->password, p, payload);
    // Source and destination overlap whenever the payload is longer than the header and number
    // together, hence memmove.
    memmove(b, p, static_cast<size_t>(payload));
    return payload;
}

// The number is read from the plain SIP text, its password is looked up, and the frame is built in
// the record before the caller's block is touched. *data must come from malloc, since it is
// resized with realloc.
int vos_encrypt(char **data, int length) noexcept {
    if (!data || !*data || length <= 0) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    const char *id = identifier_of(*data, static_cast<size_t>(length));
    if (!id || !*id) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    LOG("ID=%s", id);
    const char *password = get_vos_passwd_by_id(id);
    if (!password) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    record_ptr record(create_voscrypt(id, password));
    if (!record) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    const int total = vos_crypt_encrypt(record.get(), data, length);
    if (total < 0) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    // If realloc fails the old block stays valid and still holds the plain datagram, so the caller
    // keeps ownership of it unchanged.
    void *grown = realloc(*data, static_cast<size_t>(total));
    if (!grown) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    *data = static_cast<char *>(grown);
    memcpy(*data, record->output.get(), static_cast<size_t>(total));
    return total;
}

void vos_decrypt(char **data, int length) noexcept {
    if (!data || !*data || length <= 0) return;
    // Deciphering works in place, so it runs on a copy and the received datagram survives if it is
    // refused.
    std::unique_ptr<char[]> work(new (std::nothrow) char[static_cast<size_t>(length)]);
    if (!work) {
        LOG("FUNCTION FAILED");
        return;
    }
    memcpy(work.get(), *data, static_cast<size_t>(length));
    char *w = work.get();
    const int payload = vos_crypt_decrypt(&w, length);
    // A frame with an empty payload also ends here and is left as received.
    if (payload <= 0) {
        LOG("FUNCTION FAILED");
        return;
    }
    // The new length is not returned. The payload is at least 10 bytes shorter than the datagram,
    // so the zeros behind it terminate the text.
    memset(*data, 0, static_cast<size_t>(length));
    memcpy(*data, w, static_cast<size_t>(payload));
}
