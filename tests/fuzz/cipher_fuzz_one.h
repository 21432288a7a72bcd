// One input through each payload-cipher decoder, with the checks that hold for
// any input: the decoder stays inside the received bytes (each input lies in a
// block of exactly its size, so the sanitizers see any step outside), never
// moves the block, and either leaves the datagram as it came or decodes it the
// way its wire form says. Shared by the libFuzzer targets and by the unit test
// that replays the kept corpora.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cipher/avscrypt.h"
#include "cipher/n2c_crypt.h"
#include "cipher/voscrypt.h"
#include "core/app.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"

namespace cipher_fuzz {

// Reports a broken property; aborting lets libFuzzer keep the input.
inline void require(bool ok) {
    if (!ok) abort();
}

using block = std::unique_ptr<uint8_t[]>;

inline block copy_of(const uint8_t *data, size_t size) {
    block b(new uint8_t[size ? size : 1]);
    if (size) memcpy(b.get(), data, size);
    return b;
}

// The phone whose numbers the VOS decoder looks up: 1001 with a password, 1002
// with none.
struct vos_numbers {
    app owner;
    vos_numbers() {
        kobj_set(&owner, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        phone_init(&owner.phone, &owner);
        group *g = group_create(&owner.phone);
        klist_push_back(&owner.phone.groups, g);
        alias *a = alias_create(g);
        klist_push_back(&g->aliases, a);
        for (const char *n : {"1001", "1002"}) {
            contact *c = contact_create(a);
            c->s_dial_digits = n;
            c->s_passwd = n[3] == '1' ? "pw1001" : "";
            klist_push_back(&a->contacts, c);
            if (!a->current_contact) a->current_contact = c;
        }
    }
    ~vos_numbers() { phone_destroy(&owner.phone); }
};

inline int vos_one(const uint8_t *data, size_t size) {
    static vos_numbers numbers;
    vos_crypt_set_phone(&numbers.owner.phone);
    block b = copy_of(data, size);
    char *p = reinterpret_cast<char *>(b.get());
    vos_decrypt(&p, static_cast<int>(size));
    require(p == reinterpret_cast<char *>(b.get()));
    bool changed = size && memcmp(b.get(), data, size) != 0;
    // A decoded datagram carried the protocol id and a length field of its own size.
    if (changed) require(size >= 10 && data[0] == 0x4B && data[1] == 0x53 && (data[6] << 8 | data[7]) + 8 == int(size));
    vos_crypt_set_phone(nullptr);
    return changed ? 1 : 0;
}

inline int avs_one(const uint8_t *data, size_t size) {
    block b = copy_of(data, size);
    int r = avs_decrypt(reinterpret_cast<char *>(b.get()), static_cast<int>(size));
    require(r == 0 || r == 1);
    if (r == 0) require(!size || memcmp(b.get(), data, size) == 0);
    if (r == 1) {
        require(size > 4);
        for (size_t i = size - 4; i < size; i++) require(b[i] == 0);
    }
    // Whatever came in, framing it and decoding restores it.
    if (size > 0 && size <= AVS_MAX_PAYLOAD) {
        char *e = static_cast<char *>(malloc(size));
        memcpy(e, data, size);
        int n = avs_encrypt(&e, static_cast<int>(size));
        require(n == static_cast<int>(size) + 4);
        require(avs_decrypt(e, n) == 1);
        require(memcmp(e, data, size) == 0);
        free(e);
    }
    return r;
}

inline int n2c_one(const uint8_t *data, size_t size) {
    block b = copy_of(data, size);
    char *p = reinterpret_cast<char *>(b.get());
    int r = n2c_decrypt(&p, static_cast<int>(size));
    require(p == reinterpret_cast<char *>(b.get()));
    if (r < 0) require(!size || memcmp(b.get(), data, size) == 0);
    else require(size > 8 && r == static_cast<int>(size) - 4);
    if (size >= 5 && size <= N2C_MAX_PAYLOAD) {
        char *e = static_cast<char *>(malloc(size));
        memcpy(e, data, size);
        int n = n2c_encrypt(&e, static_cast<int>(size));
        require(n == static_cast<int>(size) + 4);
        require(n2c_decrypt(&e, n) == static_cast<int>(size));
        require(memcmp(e, data, size) == 0);
        free(e);
    }
    return r;
}

}  // namespace cipher_fuzz
