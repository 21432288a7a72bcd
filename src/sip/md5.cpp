// MD5 through nettle.
#include "sip/md5.h"

// Digests bytes through a context, init then updates then final; a null context makes each step do
// nothing, and the one-shot function runs the three steps on a stack context.
void MD5Init(MD5_CTX *ctx) noexcept {
    if (ctx) md5_init(ctx);
}

void MD5Update(MD5_CTX *ctx, const void *data, size_t length) noexcept {
    if (!ctx || (!data && length)) return;
    md5_update(ctx, length, static_cast<const uint8_t *>(data));
}

void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5_CTX *ctx) noexcept {
    if (!ctx || !digest) return;
    md5_digest(ctx, MD5_DIGEST_LEN, digest);
}

void MD5(const void *data, size_t length, unsigned char digest[MD5_DIGEST_LEN]) noexcept {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, length);
    MD5Final(digest, &ctx);
}
