// Media channel control: a stand-in until the channel module lands.
#include "media/channel.h"

#include "core/log.h"

int phone_init_media(phone *, call *, int use_local_sdp, int keep_disabled) noexcept {
    LOG("media control not built yet: media not opened (local sdp %d, disabled %d)", use_local_sdp, keep_disabled);
    return -1;
}
