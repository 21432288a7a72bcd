// The VOS cipher: each datagram wrapped in a small header that names one of the
// device's own numbers, the SIP text RC4-enciphered under that number's SIP
// password. Both ends thus share a key per number without any key exchange.
//
// Wire form (16-bit fields big-endian):
//   4B 53          protocol id
//   00 00          reserve
//   00 01          algorithm
//   LL LL          length: the bytes after these 8 (2 + n + payload)
//   00             identifier type
//   nn             identifier length n
//   n bytes        identifier: the number, ASCII, no terminator
//   rest           the SIP datagram, RC4-enciphered with the password as key
//
// A 500-byte datagram for the number 1001 becomes
//   4B 53 00 00 00 01 01 FA 00 04 31 30 30 31 <500 enciphered bytes>, 514 bytes.
// The password is never logged; the logs name the identifier only.
#pragma once

#include <memory>
#include <optional>
#include <string>

struct phone;

constexpr int VOS_PROTOCOL_ID = 0x4B53;
constexpr int VOS_HEADER_BYTES = 10;  // up to the identifier
constexpr int VOS_MAX_DATAGRAM = 65535;

// The key record of one datagram.
struct voscrypt {
    std::string identifier;               // at most 255 characters
    std::optional<std::string> password;  // the RC4 key
    std::unique_ptr<unsigned char[]> output;
    int output_size = 0;
};

// Sending: replaces the heap block *data by the framed datagram and returns its
// length; -1 when the datagram names no number of ours, or its framing would not
// fit a datagram (data unchanged).
int vos_encrypt(char **data, int length) noexcept;
// Receiving, in place: the plain payload is copied to the front of *data and the
// rest of the received length is zero-filled. A datagram not in VOS form, or for a
// number without an account, is left as it is.
void vos_decrypt(char **data, int length) noexcept;

// The number an outgoing datagram is sent for: the user part of To in a
// response, of From in a request (at most 127 characters), in a process-wide
// buffer; empty when the URI has no user part; null when the text is not SIP.
const char *get_vos_id_by_msg(const char *text) noexcept;
// The SIP password of the first account with that number, or null.
const char *get_vos_passwd_by_id(const char *identifier) noexcept;

// The key record for one datagram (identifiers over 255 characters are refused),
// or null.
voscrypt *create_voscrypt(const char *identifier, const char *password) noexcept;
void vos_crypt_release(voscrypt *record) noexcept;
// Frames and enciphers the payload into the record's output block: its length,
// or -1.
int vos_crypt_encrypt(voscrypt *record, char **payload, int length) noexcept;
// Checks the header of the block and deciphers the payload, which it moves to
// the front of the block: its length, or -1.
int vos_crypt_decrypt(char **block, int length) noexcept;

// The phone whose accounts hold the numbers and passwords (the process's own
// when never set).
void vos_crypt_set_phone(phone *p) noexcept;
