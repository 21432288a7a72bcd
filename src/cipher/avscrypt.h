// The AVS cipher: each datagram XORed with a row of a fixed key table chosen
// afresh for every datagram, behind a 4-byte header that lets the receiver
// recognise its own datagrams (plain SIP passes).
//
// Wire form:
//   SC             SCNo: the row of the key table, 0..255 (plain)
//   FF             Factor, 0..255 (plain)
//   LL LL          the datagram's total length, big-endian (scrambled)
//   rest           the SIP datagram (scrambled)
// Byte i from offset 2 on is sent as byte ^ Secret_Data[SCNo * 16 + (i - 2) % 16]
// ^ Factor; the same operation unscrambles.
//
// The table is the store setting AVS_SECRET_DATA (8,192 hex digits: 256 rows of
// 16 bytes), read once at first use. SCNo and Factor come from a generator of
// the cipher's own, seeded from the time in seconds: two datagrams sent within
// one second share them. The process-wide rand() is never touched.
#pragma once

#include <ctime>

constexpr int AVS_TABLE_BYTES = 4096;
constexpr int AVS_HEADER_BYTES = 4;
constexpr int AVS_MAX_PAYLOAD = 65535 - AVS_HEADER_BYTES;

extern unsigned char Secret_Data[AVS_TABLE_BYTES];

// Sending: the heap block *data grows by 4: length + 4; 0 for an empty datagram
// or one whose length field would wrap (nothing done, it goes out plain).
int avs_encrypt(char **data, int length) noexcept;
// Receiving, in place: 1 when decoded (the payload moved to the front, the freed
// 4 bytes at the end zeroed; the caller subtracts 4 from the length); 0 when the
// datagram is not in AVS form (unchanged). 4 bytes or fewer are not examined.
int avs_decrypt(char *data, int length) noexcept;

// Header and scrambled datagram of `length` bytes (header included) into output.
void TKPT_Secret(const unsigned char *input, int length, int SCNo, int Factor, unsigned char *output) noexcept;
// Unscrambles input into output: 1 when the decoded length field equals length,
// else 0 (also for 4 bytes or fewer, output untouched then).
int TKPT_DeSecret(const unsigned char *input, int length, unsigned char *output) noexcept;

// Reads the key table from the store (the built-in table when the setting is
// absent; logged once and the built-in table when it is malformed). Done on first
// use; 0 when the store's table is in use, -1 when the built-in one is.
int avs_load_table() noexcept;
// The clock the generator is seeded from (tests); null restores time().
void avs_set_clock(time_t (*clock)()) noexcept;
