// The N2C cipher.
#include "cipher/n2c_crypt.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "core/log.h"
#include "phone/syscfg.h"

// Replaces each datagram byte through a 256-entry permutation behind a header with a fixed word
// and the payload length, and reverses this on receipt. Both directions call create_n2c_crypt,
// which builds the maps before it makes the encoder, so the tables are ready whenever an encoder
// exists. n2c_encrypt assembles the frame in the encoder's scratch buffer before it grows the
// caller's block, while n2c_decrypt works in place.
unsigned char EncodeMapTable[256];
unsigned char DecodeMapTable[256];
int MapSize = 0;

namespace {

// Placeholder until the deployment's multiplier is known; both ends must share it.
constexpr unsigned long long k_default_mult = 40503;
constexpr unsigned long long k_max_mult = 2147483647ULL;

n2c_crypt *g_encoder = nullptr;

// The multiplier of the store, or the built-in one.
unsigned long long multiplier() noexcept {
    std::optional<std::string> v = getsyscfg("N2C_CRYPT_MULT");
    if (!v) return k_default_mult;
    unsigned long long m = 0;
    // Ten digits is the length of the largest allowed value, and it keeps m below 10^10, so the
    // sum cannot overflow before the range test.
    bool ok = !v->empty() && v->size() <= 10;
    for (size_t i = 0; ok && i < v->size(); i++) {
        char c = (*v)[i];
        if (c < '0' || c > '9') ok = false;
        else m = m * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (!ok || m < 1 || m > k_max_mult) {
        LOG("N2C_CRYPT_MULT is not a number from 1 to 2147483647: the built-in multiplier applies");
        return k_default_mult;
    }
    return m;
}

int get16(const unsigned char *b) noexcept { return b[0] << 8 | b[1]; }

}  // namespace

void init_security_map() noexcept {
    if (MapSize != 0) return;
    const unsigned long long m = multiplier();
    MapSize = 256;
    memset(EncodeMapTable, 0, sizeof(EncodeMapTable));
    memset(DecodeMapTable, 0, sizeof(DecodeMapTable));
    unsigned char list[256];
    for (int i = 0; i < 256; i++) list[i] = static_cast<unsigned char>(i);
    for (unsigned j = 0; j < 256; j++) {
        const unsigned left = 256 - j;
        // left runs from 256 down to 1, so the division is valid and p stays inside the list. With
        // multiplier 40503, j = 1 gives 40503 mod 255 = 213; as 0 has already left the list, that
        // position holds 214.
        const auto p = static_cast<unsigned>((static_cast<unsigned long long>(j) * m) % left);
        const unsigned char v = list[p];
        EncodeMapTable[j] = v;
        DecodeMapTable[v] = static_cast<unsigned char>(j);
        // Closing the gap means no value is drawn twice, so each byte has exactly one code and
        // DecodeMapTable is a full inverse.
        memmove(list + p, list + p + 1, left - p - 1);
    }
}

n2c_crypt *create_n2c_crypt() noexcept {
    if (g_encoder) return g_encoder;
    init_security_map();
    g_encoder = new (std::nothrow) n2c_crypt;
    return g_encoder;
}

int n2c_encrypt(char **data, int length) noexcept {
    n2c_crypt *e = create_n2c_crypt();
    if (!e || !data || !*data) return -1;
    if (length <= 0) {
        LOG("Encode error: code: : %d", 1);
        return -1;
    }
    if (length > N2C_MAX_PAYLOAD) {
        LOG("datagram of %d bytes too long for the N2C length field: sent plain", length);
        return -1;
    }
    const size_t total = static_cast<size_t>(length) + N2C_HEADER_BYTES;
    try {
        // The buffer is shared by the whole process, so calls to n2c_encrypt must not overlap.
        if (e->scratch.size() < total) e->scratch.resize(total);
    } catch (...) {
        return -1;
    }
    unsigned char *s = e->scratch.data();
    s[0] = static_cast<unsigned char>(e->header >> 8);
    s[1] = static_cast<unsigned char>(e->header);
    s[2] = static_cast<unsigned char>(length >> 8);
    s[3] = static_cast<unsigned char>(length);
    const auto *in = reinterpret_cast<const unsigned char *>(*data);
    for (int i = 0; i < length; i++) s[N2C_HEADER_BYTES + i] = EncodeMapTable[in[i]];
    // One byte more than the frame, for the NUL that the returned length leaves out.
    void *grown = realloc(*data, total + 1);
    if (!grown) return -1;
    *data = static_cast<char *>(grown);
    memcpy(*data, s, total);
    (*data)[total] = '\0';
    return static_cast<int>(total);
}

int n2c_decrypt(char **data, int length) noexcept {
    n2c_crypt *e = create_n2c_crypt();
    if (!e || !data || !*data || length <= 2 * N2C_HEADER_BYTES) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    auto *b = reinterpret_cast<unsigned char *>(*data);
    // A 100-byte payload arrives as 104 bytes starting 00 01 00 64. Both fields are checked before
    // anything is written, so a plain datagram stays intact.
    if (get16(b) != e->header || get16(b + 2) != length - N2C_HEADER_BYTES) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    const int payload = length - N2C_HEADER_BYTES;
    // Going forward is needed: each write lands four bytes behind the read, on a byte already
    // used. The last four bytes keep their old content, so the caller must use the returned
    // length.
    for (int i = 0; i < payload; i++) b[i] = DecodeMapTable[b[N2C_HEADER_BYTES + i]];
    return payload;
}
