// The payload ciphers' session attributes on the media gateway.
#include "cipher/session_attr.h"

#include <osipparser2/sdp_message.h>

#include <cstdio>
#include <cstring>

#include "core/app.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgcli.h"

namespace {

// The gateway client and session of a call, or false when either is missing.
bool session_of(line *l, call *c, struct mgcli **h) noexcept {
    if (!l || !c || !l->mgcli || c->session_id < 0) return false;
    *h = l->mgcli.get();
    return true;
}

}  // namespace

void fast_crypt_set_session_attr(line *l, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!gi_fast_crypt || !session_of(l, c, &h) || !c->remote_sdp) return;
    // The key line of the first m= line names the cipher the far end uses.
    auto *m = static_cast<sdp_media_t *>(osip_list_get(&c->remote_sdp->m_medias, 0));
    sdp_key_t *key = m ? m->k_key : nullptr;
    if (!key) return;
    const char *type = key->k_keytype ? key->k_keytype : "";
    LOG("ls_ktype=%s", type);
    mgcli_set_session_attr(h, c->session_id, "crypt", strcmp(type, "X-ACrypt") == 0 ? "X-ACrypt" : "");
}

void vos_crypt_set_session_attr(line *l, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!gi_vos_crypt || !session_of(l, c, &h)) return;
    char value[16];
    snprintf(value, sizeof(value), "%d", c->vos_key);
    mgcli_set_session_attr(h, c->session_id, "callReferenceValue", value);
    mgcli_set_session_attr(h, c->session_id, "crypt", "VOS2000");
}

void n2c_crypt_set_session_attr(line *l, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!gi_n2c_crypt || !session_of(l, c, &h)) return;
    mgcli_set_session_attr(h, c->session_id, "crypt", "N2C");
}

void ecm_crypt_set_session_attr(line *l, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!gi_ecm_crypt || !session_of(l, c, &h)) return;
    mgcli_set_session_attr(h, c->session_id, "crypt", "ECM");
}

void crypt_set_session_attrs(line *l, call *c) noexcept {
    fast_crypt_set_session_attr(l, c);
    vos_crypt_set_session_attr(l, c);
    n2c_crypt_set_session_attr(l, c);
    ecm_crypt_set_session_attr(l, c);
}
