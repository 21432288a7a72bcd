// The ECM cipher: each byte's two nibbles swapped, then XORed with a 32-byte key,
// in place and without a header. The key is the MD5 digest of the store
// setting ECM_CRYPT_KEY written as 32 lowercase hex characters; it is derived on
// first use and kept, so a later change of the setting is not seen.
#pragma once

// 0 until the key has been derived, then 1.
extern int ecm_init;

// Derives the key from the store (the built-in key text when the setting is
// missing or empty) and sets ecm_init. 0.
int ecm_crypt_init() noexcept;
// In place: the length (0 for a negative length or no data).
int ecm_encrypt(char *data, int length) noexcept;
int ecm_decrypt(char *data, int length) noexcept;
