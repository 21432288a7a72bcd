// Second implementations of the payload ciphers, written from the algorithms'
// own descriptions and sharing no code with the daemon: the tests check the
// daemon against these, and these first against published vectors where the
// algorithm has any. Plain and slow on purpose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cipher_ref {

using bytes = std::vector<uint8_t>;

inline bytes of(const std::string &s) { return bytes(s.begin(), s.end()); }

// RC4, with the key taken as a C text: the key position wraps at the key length,
// and an empty key reads the terminating NUL at every step.
inline bytes rc4(const std::string &key_text, bytes data) {
    int m[256];
    for (int i = 0; i < 256; i++) m[i] = i;
    const char *key = key_text.c_str();
    size_t klen = key_text.size();
    int j = 0;
    size_t p = 0;
    for (int i = 0; i < 256; i++) {
        j = (j + static_cast<unsigned char>(key[p]) + m[i]) % 256;
        int t = m[i];
        m[i] = m[j];
        m[j] = t;
        p = p + 1;
        if (p >= klen) p = 0;
    }
    int x = 0, y = 0;
    for (auto &byte : data) {
        x = (x + 1) % 256;
        int a = m[x];
        y = (y + a) % 256;
        int b = m[y];
        m[x] = b;
        m[y] = a;
        byte = static_cast<uint8_t>(byte ^ m[(a + b) % 256]);
    }
    return data;
}

// XTEA on one block of two words with `cycles` cycles.
inline void xtea_enc(uint32_t v[2], const uint32_t k[4], int cycles) {
    uint32_t y = v[0], z = v[1], sum = 0;
    const uint32_t delta = 0x9E3779B9u;
    for (int n = 0; n < cycles; n++) {
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
        sum += delta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = y;
    v[1] = z;
}

inline void xtea_dec(uint32_t v[2], const uint32_t k[4], int cycles) {
    const uint32_t delta = 0x9E3779B9u;
    uint32_t y = v[0], z = v[1], sum = static_cast<uint32_t>(delta * static_cast<uint32_t>(cycles));
    for (int n = 0; n < cycles; n++) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
        sum -= delta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
    }
    v[0] = y;
    v[1] = z;
}

// The fast cipher over a buffer of whole 8-byte blocks: key words from the key
// bytes little-endian, block words big-endian, 8 cycles, each block alone.
inline bytes fast(const bytes &key16, bytes data, bool encipher) {
    uint32_t k[4];
    for (int i = 0; i < 4; i++)
        k[i] = uint32_t{key16[4 * i]} | uint32_t{key16[4 * i + 1]} << 8 | uint32_t{key16[4 * i + 2]} << 16 |
               uint32_t{key16[4 * i + 3]} << 24;
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
        uint32_t v[2];
        for (int w = 0; w < 2; w++) {
            const uint8_t *b = &data[at + 4 * w];
            v[w] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
        }
        if (encipher)
            xtea_enc(v, k, 8);
        else
            xtea_dec(v, k, 8);
        for (int w = 0; w < 2; w++)
            for (int i = 0; i < 4; i++) data[at + 4 * w + i] = static_cast<uint8_t>(v[w] >> (24 - 8 * i));
    }
    return data;
}

// ECM with the 32 key characters given: encoding swaps the nibbles, then XORs.
inline bytes ecm(const std::string &k32, bytes data, bool encode) {
    for (size_t i = 0; i < data.size(); i++) {
        uint8_t b = data[i];
        uint8_t key = static_cast<uint8_t>(k32[i % 32]);
        if (encode)
            data[i] = static_cast<uint8_t>(((b & 0x0F) << 4 | (b & 0xF0) >> 4) ^ key);
        else {
            b ^= key;
            data[i] = static_cast<uint8_t>((b & 0x0F) << 4 | (b & 0xF0) >> 4);
        }
    }
    return data;
}

// ET263 over the first min(L, D) bytes rounded down to the unit; variant 2
// convert 8, 3 parity exchange 16, 4 parity exchange 8, else convert 16. Bytes
// are moved from a copy, so no transform shares a loop with another.
inline bytes et263(int variant, int depth, const bytes &in) {
    bool wide = !(variant == 2 || variant == 4);
    size_t u = wide ? 4 : 2;
    if (depth < static_cast<int>(u) || in.size() < u) return in;
    size_t n = std::min(in.size(), static_cast<size_t>(depth)) / u * u;
    bytes out = in;
    for (size_t i = 0; i < n; i++) {
        size_t from;
        switch (variant) {
        case 2: from = n - 1 - i; break;                   // bytes reversed
        case 3: from = (i % 4 < 2) ? i + 2 : i - 2; break;  // pairs of each group of 4 exchanged
        case 4: from = (i % 2 == 0) ? i + 1 : i - 1; break; // bytes of each pair exchanged
        default: from = (n - 2 - (i / 2) * 2) + i % 2; break;  // pairs reversed
        }
        out[i] = in[from];
    }
    return out;
}

// The VOS framing of a datagram for the number `id` with that password.
inline bytes vos_frame(const std::string &id, const std::string &password, const bytes &datagram) {
    size_t field = 2 + id.size() + datagram.size();
    const uint8_t head[] = {0x4B, 0x53, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(field >> 8),
                            static_cast<uint8_t>(field), 0x00, static_cast<uint8_t>(id.size())};
    bytes out;
    out.reserve(sizeof(head) + id.size() + datagram.size());
    for (uint8_t b : head) out.push_back(b);
    for (char c : id) out.push_back(static_cast<uint8_t>(c));
    for (uint8_t b : rc4(password, datagram)) out.push_back(b);
    return out;
}

// The N2C byte map of the multiplier m: entry j is taken from the shrinking
// list of the byte values at position (j * m) mod (256 - j).
inline bytes n2c_map(uint64_t m) {
    std::vector<int> left;
    for (int v = 0; v < 256; v++) left.push_back(v);
    bytes map(256);
    for (uint64_t j = 0; j < 256; j++) {
        size_t p = static_cast<size_t>((j * m) % (256 - j));
        map[j] = static_cast<uint8_t>(left[p]);
        left.erase(left.begin() + static_cast<long>(p));
    }
    return map;
}

inline bytes n2c_frame(const bytes &map, const bytes &datagram) {
    bytes out = {0x00, 0x01, static_cast<uint8_t>(datagram.size() >> 8), static_cast<uint8_t>(datagram.size())};
    for (uint8_t b : datagram) out.push_back(map[b]);
    return out;
}

// The datagram of an N2C frame, or nothing when the frame is not one.
inline bool n2c_unframe(const bytes &map, const bytes &frame, bytes *out) {
    if (frame.size() <= 8 || frame[0] != 0 || frame[1] != 1 || (frame[2] << 8 | frame[3]) != int(frame.size()) - 4)
        return false;
    out->clear();
    for (size_t i = 4; i < frame.size(); i++)
        for (int v = 0; v < 256; v++)
            if (map[v] == frame[i]) {
                out->push_back(static_cast<uint8_t>(v));
                break;
            }
    return true;
}

// AVS: SCNo and Factor plain, then the length and the datagram XORed with the
// table's row and the factor.
inline bytes avs_frame(const bytes &table, int scno, int factor, const bytes &datagram) {
    size_t total = datagram.size() + 4;
    bytes plain = {0, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    plain.insert(plain.end(), datagram.begin(), datagram.end());
    bytes out = plain;
    out[0] = static_cast<uint8_t>(scno);
    out[1] = static_cast<uint8_t>(factor);
    for (size_t i = 2; i < total; i++) out[i] = static_cast<uint8_t>(plain[i] ^ table[scno * 16 + (i - 2) % 16] ^ factor);
    return out;
}

inline bool avs_unframe(const bytes &table, const bytes &frame, bytes *out) {
    if (frame.size() <= 4) return false;
    int scno = frame[0], factor = frame[1];
    bytes plain = frame;
    for (size_t i = 2; i < frame.size(); i++) plain[i] = static_cast<uint8_t>(frame[i] ^ table[scno * 16 + (i - 2) % 16] ^ factor);
    if ((plain[2] << 8 | plain[3]) != int(frame.size())) return false;
    out->assign(plain.begin() + 4, plain.end());
    return true;
}

}  // namespace cipher_ref
