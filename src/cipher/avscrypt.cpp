// The AVS cipher.
#include "cipher/avscrypt.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/log.h"
#include "phone/syscfg.h"

// Frames a datagram behind a 4-byte header, XORs all but the first two bytes with a 16-byte table
// row and a factor, and undoes this on receipt. avs_encrypt builds the plain frame, draws row and
// factor, and has TKPT_Secret scramble it into the regrown heap block. avs_decrypt has
// TKPT_DeSecret unscramble into a work buffer and copies the payload back only when the length
// field fits. Both reach Secret_Data through ensure_table, so the first datagram loads it.
unsigned char Secret_Data[AVS_TABLE_BYTES];

namespace {

bool g_loaded = false;
time_t (*g_clock)() = nullptr;

time_t now() noexcept { return g_clock ? g_clock() : time(nullptr); }

// Placeholder table until the deployment's is known (both ends must share it):
// a fixed byte sequence of a small linear congruential rule.
void built_in_table() noexcept {
    uint32_t x = 0x2545F491u;
    for (int i = 0; i < AVS_TABLE_BYTES; i++) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after very short
        // periods.
        Secret_Data[i] = static_cast<unsigned char>(x >> 24);
    }
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void ensure_table() noexcept {
    if (!g_loaded) avs_load_table();
}

}  // namespace

int avs_load_table() noexcept {
    // Set before the setting is read, so a missing or malformed one also counts as loaded and is
    // not read and logged again for each datagram.
    g_loaded = true;
    std::optional<std::string> v = getsyscfg("AVS_SECRET_DATA");
    if (!v) {
        built_in_table();
        return -1;
    }
    bool ok = v->size() == 2 * AVS_TABLE_BYTES;
    for (int i = 0; ok && i < AVS_TABLE_BYTES; i++) {
        int hi = hex_digit((*v)[2 * i]), lo = hex_digit((*v)[2 * i + 1]);
        // The digits "3F" give 3 << 4 | 15 = 63. A bad digit ends the loop with earlier bytes
        // already stored, which is why the failure path below rewrites the whole table.
        if (hi < 0 || lo < 0) ok = false;
        else Secret_Data[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (!ok) {
        LOG("AVS_SECRET_DATA is not 8192 hex digits: the built-in AVS table applies");
        built_in_table();
        return -1;
    }
    return 0;
}

void avs_set_clock(time_t (*clock)()) noexcept { g_clock = clock; }

void TKPT_Secret(const unsigned char *input, int length, int SCNo, int Factor, unsigned char *output) noexcept {
    if (!input || !output || length < 2) return;
    ensure_table();
    // The mask keeps the row inside the table: SCNo 3 starts at byte 48, and 255 at 4080, the last
    // full row.
    const unsigned char *row = Secret_Data + (SCNo & 0xFF) * 16;
    output[0] = static_cast<unsigned char>(SCNo);
    output[1] = static_cast<unsigned char>(Factor);
    // With input 0x12, row byte 0x34 and Factor 0x05 the result is 0x23, and the same XORs turn
    // 0x23 back into 0x12. The cast drops higher bits of Factor, so the value applied agrees with
    // the byte sent in output[1].
    for (int i = 2; i < length; i++) output[i] = static_cast<unsigned char>(input[i] ^ row[(i - 2) % 16] ^ Factor);
}

int TKPT_DeSecret(const unsigned char *input, int length, unsigned char *output) noexcept {
    if (!input || !output || length <= AVS_HEADER_BYTES) return 0;
    ensure_table();
    const int scno = input[0], factor = input[1];
    const unsigned char *row = Secret_Data + scno * 16;
    output[0] = input[0];
    output[1] = input[1];
    for (int i = 2; i < length; i++) output[i] = static_cast<unsigned char>(input[i] ^ row[(i - 2) % 16] ^ factor);
    const int field = output[2] << 8 | output[3];
    LOG("SCNo=%d Factor=%d raw_len=%d len=%d", scno, factor, length, field);
    // A total of 260 is carried as 01 04. A plain datagram passes only if its bytes happen to
    // unscramble to its own length.
    return field == length ? 1 : 0;
}

int avs_encrypt(char **data, int length) noexcept {
    if (!data || !*data || length <= 0) return 0;
    if (length > AVS_MAX_PAYLOAD) {
        LOG("datagram of %d bytes too long for the AVS length field: sent plain", length);
        return 0;
    }
    // A generator of our own: seeding the C library's would reseed everyone's.
    const time_t t = now();
    unsigned seed = static_cast<unsigned>(t);
    const int r1 = rand_r(&seed);
    // The second seed depends only on the time and r1, so the clock value alone fixes both SCNo
    // and Factor.
    seed = static_cast<unsigned>(t) | static_cast<unsigned>(r1);
    const int r2 = rand_r(&seed);
    const int scno = r1 % 256, factor = r2 % 256;

    const int total = length + AVS_HEADER_BYTES;
    std::unique_ptr<unsigned char[]> plain(new (std::nothrow) unsigned char[static_cast<size_t>(total)]);
    if (!plain) return 0;
    // These two bytes are only filler: TKPT_Secret writes SCNo and Factor there without reading
    // them.
    plain[0] = 0;
    plain[1] = 0;
    plain[2] = static_cast<unsigned char>(total >> 8);
    plain[3] = static_cast<unsigned char>(total);
    memcpy(plain.get() + AVS_HEADER_BYTES, *data, static_cast<size_t>(length));
    void *grown = realloc(*data, static_cast<size_t>(total));
    // A failed realloc leaves the old block valid and *data still points to it, so the caller
    // keeps its datagram intact.
    if (!grown) return 0;
    *data = static_cast<char *>(grown);
    TKPT_Secret(plain.get(), total, scno, factor, reinterpret_cast<unsigned char *>(*data));
    LOG("SCNo=%d Factor=%d", scno, factor);
    return total;
}

int avs_decrypt(char *data, int length) noexcept {
    if (!data || length <= AVS_HEADER_BYTES) return 0;
    // Unscrambling into a separate buffer keeps data unchanged when the length check fails.
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[static_cast<size_t>(length)]);
    if (!work) return 0;
    if (TKPT_DeSecret(reinterpret_cast<const unsigned char *>(data), length, work.get()) != 1) return 0;
    memset(data, 0, static_cast<size_t>(length));
    memcpy(data, work.get() + AVS_HEADER_BYTES, static_cast<size_t>(length - AVS_HEADER_BYTES));
    return 1;
}
