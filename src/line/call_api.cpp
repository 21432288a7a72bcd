// The table through which the line handlers reach signalling and media.
#include "line/call_api.h"

#include <sys/time.h>

#include "core/kobj.h"
#include "core/ktimer.h"
#include "line/line.h"
#include "media/channel.h"
#include "phone/phone.h"
#include "sip/phone_call.h"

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
    .reinvite = phone_reinvite,
    .refer = phone_refer,
    .connect = phone_connect,
    .flashhook = phone_flashhook,
};

const line_call_api *line_calls = &line_call_api_default;

phone *line_phone(line *l) noexcept { return static_cast<phone *>(obj_find_parent(l, "phone")); }

long long line_now_seconds() noexcept {
    timeval tv{};
    if (ktimer_wall_now(&tv) != 0) return 0;
    return static_cast<long long>(tv.tv_sec);
}
