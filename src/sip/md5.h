// MD5 (RFC 1321) for the digest authentication: thin wrappers over nettle.
#pragma once

#include <nettle/md5.h>

#include <cstddef>

using MD5_CTX = md5_ctx;
constexpr size_t MD5_DIGEST_LEN = MD5_DIGEST_SIZE;  // 16

void MD5Init(MD5_CTX *ctx) noexcept;
void MD5Update(MD5_CTX *ctx, const void *data, size_t length) noexcept;
// Writes the 16-byte digest and leaves the context ready for a new message.
void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5_CTX *ctx) noexcept;
// The digest of one block of data.
void MD5(const void *data, size_t length, unsigned char digest[MD5_DIGEST_LEN]) noexcept;
