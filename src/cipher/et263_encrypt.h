// The ET263 transform: one of four byte reorderings over the leading bytes of a
// datagram, in place and without a header. Each is its own inverse, so both
// directions run the same call. The variant and the depth are process-wide
// settings; the transform object of the variant is made on the first call and
// kept.
//
//   variant 1 (and any unknown)  convert 16: the order of the 2-byte pairs reversed
//   variant 2                    convert 8: the order of the bytes reversed
//   variant 3                    parity exchange 16: the two pairs of each 4 bytes exchanged
//   variant 4                    parity exchange 8: the two bytes of each pair exchanged
//
// Only the first min(length, depth) bytes, rounded down to the variant's unit
// (4 bytes for the 16-bit variants, 2 for the others), change.
#pragma once

struct encryptent;

// An object's operations, in this order: release (frees the object), encrypt,
// decrypt. Decrypt performs the same transform as encrypt. Encrypt and decrypt
// take (object, data, length, depth): 0; -1 when the depth is below the unit
// (nothing changed); a datagram shorter than the unit passes unchanged (0).
struct encryptent_ops {
    void (*release)(encryptent *e);
    int (*encrypt)(encryptent *e, char *data, int length, int depth);
    int (*decrypt)(encryptent *e, char *data, int length, int depth);
};

struct encryptent {
    const encryptent_ops *ops = nullptr;
};

extern const encryptent_ops convert_16_ops;
extern const encryptent_ops convert_8_ops;
extern const encryptent_ops parity_exchange_16_ops;
extern const encryptent_ops parity_exchange_8_ops;

// A transform object of the variant, or null when memory is short.
encryptent *create_convert_16() noexcept;
encryptent *create_convert_8() noexcept;
encryptent *create_parity_exchange_16() noexcept;
encryptent *create_parity_exchange_8() noexcept;

// The transform of the configured variant and depth over the datagram, in place:
// 0; -1 when the depth is below the variant's unit (nothing changed). Does
// nothing when the ET263 switch is off. When the object cannot be made, logs and
// leaves the datagram as it is (the next call tries again).
int et263_crypt(char *data, int length) noexcept;
// Logs, once at start, a depth too small for the configured variant (the
// transform then does nothing). 0 when the depth serves, -1 when it does not.
int et263_check_depth() noexcept;
