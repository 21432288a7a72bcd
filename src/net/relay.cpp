// The relay client object: creation, options and release. The tunnel itself
// (the SOCKS negotiation, the relayed datagrams and the keepalive) is not built
// yet, so binding fails with ENOSYS and every datagram call reports that the
// tunnel is not established.
#include "net/relay.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/log.h"

namespace {

int set_text(std::string *dst, bool *has, const void *value) noexcept {
    try {
        if (value) {
            *dst = static_cast<const char *>(value);
            *has = true;
        } else {
            dst->clear();
            *has = false;
        }
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace

relay *relay_socket(int family, int type, int protocol) noexcept {
    if (family != AF_INET) {
        errno = EINVAL;
        return nullptr;
    }
    auto *r = new (std::nothrow) relay;
    if (!r) return nullptr;
    r->family = family;
    r->type = type;
    r->protocol = protocol;
    r->socket = ::socket(family, type, protocol);
    if (r->socket < 0) {
        int err = errno;
        delete r;
        errno = err;
        return nullptr;
    }
    return r;
}

int relay_setopt(relay *r, int option, const void *value) noexcept {
    if (!r) return -1;
    switch (option) {
        case RELAY_OPT_TIMEOUT:
        case RELAY_OPT_ENCRYPT:
        case RELAY_OPT_UDP_EXT1:
        case RELAY_OPT_BIND_EXT1: {
            if (!value) {
                r->last_error = EINVAL;
                return -1;
            }
            int v;
            memcpy(&v, value, sizeof v);
            if (option == RELAY_OPT_TIMEOUT) r->timeout = v;
            if (option == RELAY_OPT_ENCRYPT) r->encrypt = v;
            if (option == RELAY_OPT_UDP_EXT1) r->udp_ext1 = v;
            if (option == RELAY_OPT_BIND_EXT1) r->bind_ext1 = v;
            break;
        }
        case RELAY_OPT_SERVER: {
            if (!value) {
                r->last_error = EINVAL;
                return -1;
            }
            sockaddr_in sa;
            memcpy(&sa, value, sizeof sa);
            if (sa.sin_family != AF_INET) {
                r->last_error = EINVAL;
                return -1;
            }
            r->server = sa;
            break;
        }
        case RELAY_OPT_USER:
            if (set_text(&r->user, &r->has_user, value) != 0) {
                r->last_error = ENOMEM;
                return -1;
            }
            break;
        case RELAY_OPT_PASSWD:
            if (set_text(&r->passwd, &r->has_passwd, value) != 0) {
                r->last_error = ENOMEM;
                return -1;
            }
            break;
        default:
            r->last_error = EINVAL;
            return -1;
    }
    r->last_error = 0;
    return 0;
}

int relay_bind(relay *r, const struct sockaddr *addr, socklen_t len) noexcept {
    if (!r) return -1;
    if (!addr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) {
        r->last_error = EINVAL;
        return -1;
    }
    LOG("relay tunnel not built");
    r->last_error = ENOSYS;
    return -1;
}

int relay_socket_no(relay *r) noexcept { return r ? r->socket : -1; }

int relay_getsockname(relay *r, struct sockaddr *addr, socklen_t *len) noexcept {
    if (!r) return -1;
    if (r->state != RELAY_STATE_ESTABLISHED || !addr || !len ||
        *len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        r->last_error = EINVAL;
        return -1;
    }
    memcpy(addr, &r->sock_name, sizeof r->sock_name);
    *len = sizeof r->sock_name;
    return 0;
}

ssize_t relay_sendto(relay *r, const void *, size_t, int, const struct sockaddr *, socklen_t) noexcept {
    if (!r) return -1;
    r->last_error = ENOTTY;
    return -1;
}

ssize_t relay_recvfrom(relay *r, void *, size_t, int, struct sockaddr *, socklen_t *) noexcept {
    if (!r) return -1;
    r->last_error = ENOTTY;
    return -1;
}

int relay_get_last_error(relay *r) noexcept { return r ? r->last_error : EINVAL; }

int relay_keepalive(relay *r) noexcept {
    if (!r) return -1;
    r->last_error = ENOSYS;
    return -1;
}

void relay_close(relay *r) noexcept {
    if (!r) return;
    if (r->socket >= 0) close(r->socket);
    if (r->control_socket >= 0) close(r->control_socket);
    delete r;
}

int phone_relay(void *) noexcept {
    LOG("relay keepalive not built yet");
    return 0;
}
