// Temporary: the payload ciphers' entry points, which the SIP transport already
// calls. Until the cipher modules land each logs that it is not built and does
// nothing (the fast cipher fails); each module that lands removes its entries
// here, and once this is empty it goes.
#pragma once

int avs_encrypt(char **data, int length) noexcept;
int avs_decrypt(char *data, int length) noexcept;
int n2c_encrypt(char **data, int length) noexcept;
int n2c_decrypt(char **data, int length) noexcept;
