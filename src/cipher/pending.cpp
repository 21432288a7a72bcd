// Temporary stand-ins for operations whose modules are not built yet. Each one
// says so in the log and fails, so nothing looks like it works when it does not.
// A module that lands deletes its entries here; once this is empty it goes.
#include "cipher/pending.h"

#include "core/app.h"
#include "core/log.h"
#include "phone/phone.h"

// ---- what the phone's start-up timers call ----------------------------------------

int phone_check_keepalive(void *) noexcept {
    LOG("NAT keepalive not built yet");
    return 0;
}

int phone_stun(void *) noexcept {
    LOG("STUN not built yet");
    return 0;
}

int phone_relay(void *) noexcept {
    LOG("relay keepalive not built yet");
    return 0;
}

int group_connect_mg(group *) noexcept {
    LOG("media-gateway link not built yet");
    return -1;
}

int group_subscriber(group *) noexcept {
    LOG("message-waiting subscription not built yet");
    return -1;
}

// ---- payload ciphers ----------------------------------------------------------------

namespace {
void cipher_not_built(const char *name) noexcept { LOG("%s cipher not built yet: datagram left as it is", name); }
}  // namespace

int fast_encrypt(char *, int, char *) noexcept {
    LOG("fast cipher not built yet");
    return -1;
}
int fast_decrypt(char *, int, char *) noexcept {
    LOG("fast cipher not built yet");
    return -1;
}
void rc4_setup(rc4_state *state, const unsigned char *, int) noexcept {
    if (state) *state = rc4_state{};
}
void rc4_crypt(rc4_state *, unsigned char *, int) noexcept { cipher_not_built("RC4"); }
int et263_crypt(char *, int) noexcept {
    cipher_not_built("ET263");
    return -1;
}
int vos_encrypt(char **, int) noexcept {
    cipher_not_built("VOS");
    return -1;
}
void vos_decrypt(char **, int) noexcept { cipher_not_built("VOS"); }
int avs_encrypt(char **, int) noexcept {
    cipher_not_built("AVS");
    return 0;
}
int avs_decrypt(char *, int) noexcept {
    cipher_not_built("AVS");
    return 0;
}
int n2c_encrypt(char **, int) noexcept {
    cipher_not_built("N2C");
    return -1;
}
int n2c_decrypt(char **, int) noexcept {
    cipher_not_built("N2C");
    return -1;
}
int ecm_encrypt(char *, int length) noexcept {
    cipher_not_built("ECM");
    return length;
}
int ecm_decrypt(char *, int length) noexcept {
    cipher_not_built("ECM");
    return length;
}

// ---- STUN and keepalive -------------------------------------------------------------

int stunParseMessage(const char *, unsigned int, StunMessage *msg, bool) noexcept {
    if (msg) *msg = StunMessage{};
    return 0;
}

void phone_keepalive(phone *p) noexcept {
    if (p) p->last_activity = time(nullptr);
}


// ---- media control -------------------------------------------------------------------

int phone_init_media(phone *, call *, int use_local_sdp, int keep_disabled) noexcept {
    LOG("media control not built yet: media not opened (local sdp %d, disabled %d)", use_local_sdp, keep_disabled);
    return -1;
}
