// The N2C cipher: every byte of the datagram replaced through a fixed byte
// permutation, behind a 4-byte header that lets the receiver recognise its own
// datagrams (plain SIP passes).
//
// Wire form (16-bit fields big-endian):
//   00 01          header word
//   LL LL          payload length: the bytes that follow
//   rest           each byte b of the datagram as EncodeMapTable[b]
//
// The permutation comes from the multiplier M of the store setting
// N2C_CRYPT_MULT (decimal, 1 to 2^31 - 1), read once when the maps are built:
// from the list 0..255, entry j of the table is the list entry at position
// (j * M) mod (256 - j), which then leaves the list.
#pragma once

#include <cstdint>
#include <vector>

constexpr int N2C_HEADER_WORD = 1;
constexpr int N2C_HEADER_BYTES = 4;
constexpr int N2C_MAX_PAYLOAD = 65535 - N2C_HEADER_BYTES;

extern unsigned char EncodeMapTable[256];
extern unsigned char DecodeMapTable[256];
extern int MapSize;  // 0 until the maps are built, then 256

// The encoder object, made on first use and kept: the header word and a
// scratch buffer that grows to the largest framed datagram.
struct n2c_crypt {
    uint16_t header = N2C_HEADER_WORD;
    std::vector<unsigned char> scratch;
};

// The process's encoder object (built with the maps on the first call), or null.
n2c_crypt *create_n2c_crypt() noexcept;
// Builds both maps; does nothing once MapSize is non-zero.
void init_security_map() noexcept;

// Sending: the heap block *data grows by 4 (and a NUL after): the new length;
// -1 for an empty datagram or one whose length field would wrap (data unchanged).
int n2c_encrypt(char **data, int length) noexcept;
// Receiving, in place: the decoded payload moves to the front of *data; its
// length (length - 4), or -1 when the datagram is not in N2C form (unchanged).
int n2c_decrypt(char **data, int length) noexcept;
