// The codec-list rebuild the gateway link calls: a stand-in until the SDP code
// lands; it leaves the line's codec list as it is.
#include "media/sdp.h"

#include "core/log.h"

int line_media_init(line *) noexcept {
    LOG("codec list not built yet");
    return 0;
}
