// The media-gateway link: a stand-in until the link module lands.
#include "media/mgtrans.h"

#include "core/log.h"

int group_connect_mg(group *) noexcept {
    LOG("media-gateway link not built yet");
    return -1;
}
