// The ET263 transforms.
#include "cipher/et263_encrypt.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/app.h"
#include "core/log.h"

namespace {

// Reorders the leading bytes of a datagram in place by one of four methods. et263_crypt picks the
// method on its first working call, keeps the object in g_et263 and calls through its ops table;
// each transform asks span how many bytes it may touch. A later change of the variant therefore
// has no effect, while the depth is read afresh on each call.
encryptent *g_et263 = nullptr;

void release(encryptent *e) { delete e; }

// The number of leading bytes that change: 0 when the datagram is shorter than
// the unit, -1 when the depth is.
int span(int length, int depth, int unit) noexcept {
    // Tested before the length, so a depth that is too small is reported even for a short
    // datagram.
    if (depth < unit) return -1;
    if (length < unit) return 0;
    // Length 11, depth 9 and unit 4 give 9 / 4 * 4 = 8 bytes; the remaining three stay as they
    // are.
    return std::min(length, depth) / unit * unit;
}

int convert_16(encryptent *, char *data, int length, int depth) {
    int n = span(length, depth, 4);
    if (n <= 0 || !data) return n < 0 ? -1 : 0;
    // Bytes 0 1 2 3 4 5 6 7 become 6 7 4 5 2 3 0 1: the order within a pair is kept. As n is a
    // multiple of 4, the number of pairs is even and none is left in the middle.
    for (int lo = 0, hi = n - 2; lo < hi; lo += 2, hi -= 2) {
        std::swap(data[lo], data[hi]);
        std::swap(data[lo + 1], data[hi + 1]);
    }
    return 0;
}

int convert_8(encryptent *, char *data, int length, int depth) {
    int n = span(length, depth, 2);
    if (n <= 0 || !data) return n < 0 ? -1 : 0;
    // Five bytes 1 2 3 4 5 with enough depth become 4 3 2 1 5, as span rounds down to 4.
    std::reverse(data, data + n);
    return 0;
}

int parity_exchange_16(encryptent *, char *data, int length, int depth) {
    int n = span(length, depth, 4);
    if (n <= 0 || !data) return n < 0 ? -1 : 0;
    // Bytes 1 2 3 4 become 3 4 1 2; span's rounding keeps at + 3 below n.
    for (int at = 0; at < n; at += 4) {
        std::swap(data[at], data[at + 2]);
        std::swap(data[at + 1], data[at + 3]);
    }
    return 0;
}

int parity_exchange_8(encryptent *, char *data, int length, int depth) {
    int n = span(length, depth, 2);
    if (n <= 0 || !data) return n < 0 ? -1 : 0;
    for (int at = 0; at < n; at += 2) std::swap(data[at], data[at + 1]);
    return 0;
}

encryptent *make(const encryptent_ops *ops) noexcept {
    auto *e = new (std::nothrow) encryptent;
    if (e) e->ops = ops;
    return e;
}

bool narrow_variant(int variant) noexcept { return variant == 2 || variant == 4; }

}  // namespace

const encryptent_ops convert_16_ops = {release, convert_16, convert_16};
const encryptent_ops convert_8_ops = {release, convert_8, convert_8};
const encryptent_ops parity_exchange_16_ops = {release, parity_exchange_16, parity_exchange_16};
const encryptent_ops parity_exchange_8_ops = {release, parity_exchange_8, parity_exchange_8};

encryptent *create_convert_16() noexcept { return make(&convert_16_ops); }
encryptent *create_convert_8() noexcept { return make(&convert_8_ops); }
encryptent *create_parity_exchange_16() noexcept { return make(&parity_exchange_16_ops); }
encryptent *create_parity_exchange_8() noexcept { return make(&parity_exchange_8_ops); }

int et263_crypt(char *data, int length) noexcept {
    if (!gi_et263_crypt) return 0;
    if (!g_et263) {
        switch (gi_et263_crypt_t) {
        case 2: g_et263 = create_convert_8(); break;
        case 3: g_et263 = create_parity_exchange_16(); break;
        case 4: g_et263 = create_parity_exchange_8(); break;
        default: g_et263 = create_convert_16(); break;
        }
        if (!g_et263) {
            // Set by hand because %m prints the text of errno, which a failed nothrow new need not
            // set.
            errno = ENOMEM;
            LOG("%s:%s:%d: System error(%m)\n", __FILE__, __func__, __LINE__);
            return 0;
        }
    }
    return g_et263->ops->encrypt(g_et263, data, length, gi_et263_crypt_l);
}

int et263_check_depth() noexcept {
    if (!gi_et263_crypt) return 0;
    // Must agree with the units the transforms pass to span; unknown variants get 4 because
    // et263_crypt treats them as convert 16.
    int unit = narrow_variant(gi_et263_crypt_t) ? 2 : 4;
    if (gi_et263_crypt_l >= unit) return 0;
    LOG("ET263 depth %d is below the unit of %d bytes: the transform does nothing", gi_et263_crypt_l, unit);
    return -1;
}
