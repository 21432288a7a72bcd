// Message waiting: a stand-in until the subscription module lands.
#include "sip/mwi.h"

#include "core/log.h"

int group_subscriber(group *) noexcept {
    LOG("message-waiting subscription not built yet");
    return -1;
}
