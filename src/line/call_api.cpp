// The table through which the line handlers reach signalling and media.
#include "line/call_api.h"

#include <sys/time.h>

#include "core/kobj.h"
#include "core/log.h"
#include "core/ktimer.h"
#include "line/line.h"
#include "media/channel.h"
#include "phone/phone.h"
#include "sip/invite.h"
#include "sip/phone_call.h"
#include "sip/sipmsg.h"

namespace {

// Binds the handlers' table to the phone functions. Most entries point straight at a function with
// the right signature; two local wrappers fill in fixed arguments for the others. Handlers call
// through line_calls with the phone that line_phone finds.
int refer_without_host(phone *p, call *c, const char *target, const char *replaces) noexcept {
    return phone_refer(p, c, target, replaces, nullptr);
}

// Subscription state "terminated": the transferor learns the outcome once.
int send_refer_notify(phone *p, call *c, const char *sipfrag) noexcept {
    osip_message_t *raw = nullptr;
    // A zero return with raw still null counts as a failure too, so no null message is sent.
    if (build_notify_msg(&raw, p, c, "refer", "terminated", sipfrag) != 0 || !raw) {
        LOG("build notify message error!");
        return -1;
    }
    return phone_send_request(p, raw, NICT, nullptr);
}

}  // namespace

// The initialisers must keep the member order of line_call_api; an entry left out becomes a null
// pointer.
const line_call_api line_call_api_default = {
    .invite = phone_invite,
    .bye = phone_bye,
    .cancel = phone_cancel,
    .ack = phone_ack,
    .dtmf = phone_dtmf,
    .init_media = phone_init_media,
    .init_t38_media = phone_init_t38_media,
    .set_channel_info = phone_set_channel_info,
    .set_t38_channel_info = phone_set_t38_channel_info,
    .enable_media = phone_enable_media,
    .disable_media = phone_disable_media,
    .close_media = phone_close_media,
    .connect = phone_connect,
    .reinvite = phone_reinvite,
    .unanswer = phone_unanswer,
    .forward = forward_process,
    .refer = refer_without_host,
    .enable_media_conf = phone_enable_media_conf,
    .refer_notify = send_refer_notify,
    .flashhook = phone_flashhook,
};

// The table is const but this pointer is not: once redirected, the next call through it uses the
// new table.
const line_call_api *line_calls = &line_call_api_default;

phone *line_phone(line *l) noexcept { return static_cast<phone *>(obj_find_parent(l, "phone")); }

long long line_now_seconds() noexcept {
    timeval tv{};
    // A start_time of 0 means never answered, so call_duration gives 0 for a call stamped while
    // the clock failed.
    if (ktimer_wall_now(&tv) != 0) return 0;
    return static_cast<long long>(tv.tv_sec);
}
