// The phone call API until its signalling is in place: every operation logs that
// it is not built yet and fails, so that call control links and refuses to place
// calls rather than pretending to.
#include "sip/phone_call.h"

#include "core/log.h"

int phone_invite(phone *, line *, const char *) noexcept {
    LOG("phone_invite: not built yet");
    return -1;
}
int phone_connect(phone *, line *) noexcept {
    LOG("phone_connect: not built yet");
    return -1;
}
int phone_unanswer(phone *, line *, int) noexcept {
    LOG("phone_unanswer: not built yet");
    return -1;
}
int phone_bye(phone *, call *) noexcept {
    LOG("phone_bye: not built yet");
    return -1;
}
int phone_cancel(phone *, call *) noexcept {
    LOG("phone_cancel: not built yet");
    return -1;
}
int phone_ack(phone *, call *) noexcept {
    LOG("phone_ack: not built yet");
    return -1;
}
int phone_reinvite(phone *, line *, int) noexcept {
    LOG("phone_reinvite: not built yet");
    return -1;
}
int phone_transfer_invite(phone *, line *, const char *) noexcept {
    LOG("phone_transfer_invite: not built yet");
    return -1;
}
int phone_refer(phone *, call *, const char *, const char *, const char *) noexcept {
    LOG("phone_refer: not built yet");
    return -1;
}
int phone_dtmf(phone *, line *) noexcept {
    LOG("phone_dtmf: not built yet");
    return -1;
}
int dtmf_with_sip_info(phone *, line *, const char *) noexcept {
    LOG("dtmf_with_sip_info: not built yet");
    return -1;
}
int phone_flashhook(phone *, line *) noexcept {
    LOG("phone_flashhook: not built yet");
    return -1;
}
int is_dial_string(const char *) noexcept {
    LOG("is_dial_string: not built yet");
    return -1;
}
int add_call_auth(call *, osip_message_t *) noexcept {
    LOG("add_call_auth: not built yet");
    return -1;
}
