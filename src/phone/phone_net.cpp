// The phone on the network at start: the server's address and the local address
// its route leaves from, the SIP socket (ours, or the relay's), the start-up
// timers, and the bounded look-up of host names for SDP and registration.
#include "phone/phone.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "media/mgtrans.h"
#include "net/stun.h"
#include "sip/mwi.h"
#include "core/app.h"
#include "core/ksock.h"
#include "core/log.h"
#include "net/relay.h"
#include "net/resolv.h"
#include "net/transport.h"
#include "phone/alias.h"
#include "phone/group.h"
#include "phone/phone_text.h"
#include "sip/register.h"

namespace {

using phone_text::host_part;
using phone_text::non_empty;
using phone_text::parse_port;

constexpr int SERVER_RESOLVE_SECONDS = 10;  // start-up waits this long for the server's name
constexpr int NAME_RESOLVE_SECONDS = 5;     // names resolved once at start (gi_non_domain)
constexpr int PROBE_SOCKET_PRIORITY = 7;
constexpr int SIP_SOCKET_PRIORITY = 6;

// A descriptor closed when it goes out of scope.
class fd_owner {
public:
    explicit fd_owner(int fd) noexcept : fd_(fd) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

resolver *phone_resolver(phone *p) noexcept {
    auto *a = static_cast<app *>(obj_find_parent(p, "app"));
    return a ? &a->resolver : nullptr;
}

// IPv4 address of a host: a dotted address as it stands, else the resolver's
// cache, else a blocking query of at most `seconds`. 0 or -1.
int resolve_ipv4(resolver *r, const std::string &host, int seconds, in_addr *out) noexcept {
    if (inet_pton(AF_INET, host.c_str(), out) == 1) return 0;
    if (!r || host.empty()) return -1;
    uint32_t addr = resolver_lookup(r, host.c_str());
    if (addr == 0 && resolver_instant_go(r, host.c_str(), &addr, seconds) != 0) return -1;
    if (addr == 0) return -1;
    out->s_addr = addr;
    return 0;
}

// The text naming the server that start-up addresses: the outbound proxy, else
// the phone's server, else the first account's registrar.
std::optional<std::string> server_target(phone *p) {
    if (non_empty(p->outbound_proxy)) return p->outbound_proxy;
    if (non_empty(p->server)) return p->server;
    for (klist_item *gi = p->groups.head; gi; gi = gi->next)
        for (klist_item *ai = static_cast<group *>(gi->obj)->aliases.head; ai; ai = ai->next)
            if (auto *a = static_cast<alias *>(ai->obj); non_empty(a->s_server)) return a->s_server;
    return std::nullopt;
}

}  // namespace

int parse_sockaddr_in(const char *text, sockaddr_in *addr) noexcept {
    if (!text || !addr) return -1;
    const char *colon = strchr(text, ':');
    char host[INET_ADDRSTRLEN];
    size_t len = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (len == 0 || len >= sizeof(host)) return -1;
    memcpy(host, text, len);
    host[len] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1) return -1;
    int port = colon ? parse_port(colon + 1) : PHONE_DEFAULT_SIP_PORT;
    if (port < 0) return -1;
    addr->sin_family = AF_INET;
    addr->sin_addr = a;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    return 0;
}

int phone_set_addr(phone *p, resolver *r) noexcept {
    if (!p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        auto target = server_target(p);
        if (!target) {
            LOG("no proxy or server set");
            return -2;
        }
        LOG("server: %s", target->c_str());
        const size_t colon = target->find(':');
        const std::string host = target->substr(0, colon);
        int port = PHONE_DEFAULT_SIP_PORT;
        if (colon != std::string::npos) {
            port = parse_port(target->c_str() + colon + 1);
            if (port < 0) {
                LOG("server port of %s is not a port (1..65535)!", target->c_str());
                return -1;
            }
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        if (resolve_ipv4(r, host, SERVER_RESOLVE_SECONDS, &server.sin_addr) != 0) {
            LOG("get server domain %s error!", host.c_str());
            return -1;
        }

        // The kernel picks the route towards the server; the probe socket tells
        // which local address that route leaves from.
        fd_owner probe(socket(AF_INET, SOCK_DGRAM, 0));
        if (probe.get() < 0) {
            LOG("socket create error:%s", strerror(errno));
            return -1;
        }
        int priority = PROBE_SOCKET_PRIORITY;
        if (setsockopt(probe.get(), SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) != 0)
            LOG("set socket priority %d error:%s", priority, strerror(errno));
        if (connect(probe.get(), reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0) {
            LOG("connect error:%s", strerror(errno));
            return -1;
        }
        p->server_addr = server;
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        if (getsockname(probe.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
            LOG("get sock error:%s", strerror(errno));
            return -1;
        }
        if (!p->port_forwarding && !non_empty(p->client_addr)) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &local.sin_addr, ip, sizeof(ip));
            char client[INET_ADDRSTRLEN + 8];
            snprintf(client, sizeof(client), "%s:%d", ip, p->sip_port);
            p->client_addr = client;
        }
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(p->sip_port));
        p->local_addr = local;
        return 0;
    } catch (...) {
        LOG("malloc fail: out of memory while addressing the server");
        return -1;
    }
}

int phone_server_name_unknown(phone *p, resolver *r, std::string *name) noexcept {
    if (!p || !r || !name) return 0;
    try {
        auto target = server_target(p);
        if (!target) return 0;
        std::string host = target->substr(0, target->find(':'));
        in_addr dotted{};
        if (host.empty() || inet_pton(AF_INET, host.c_str(), &dotted) == 1) return 0;
        if (resolver_lookup(r, host.c_str()) != 0) return 0;
        *name = std::move(host);
        return 1;
    } catch (...) {
        return 0;
    }
}

namespace {

// Through a relay the SIP socket is the relay's UDP socket, and the address the
// far ends see is the one the relay server gave it.
int adopt_relay_socket(phone *p) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    socklen_t len = sizeof(bound);
    if (relay_getsockname(p->relay_handle, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
        LOG("get relay sock error:%s", strerror(relay_get_last_error(p->relay_handle)));
        return -1;
    }
    int fd = relay_socket_no(p->relay_handle);
    if (fd < 0) {
        LOG("relay has no socket!");
        return -1;
    }
    bound.sin_family = AF_INET;
    p->local_addr = bound;
    p->sip_port = ntohs(bound.sin_port);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof(ip));
    char client[INET_ADDRSTRLEN + 8];
    snprintf(client, sizeof(client), "%s:%d", ip, p->sip_port);
    p->client_addr = client;
    p->sip_socket = fd;
    return 0;
}

}  // namespace

int phone_open_sip_socket(phone *p, klist *registry) noexcept {
    if (!p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        if (p->relay_handle) {
            if (adopt_relay_socket(p) != 0) return -1;
        } else {
            fd_owner s(socket(AF_INET, SOCK_DGRAM, 0));
            if (s.get() < 0) {
                LOG("socket create error:%s", strerror(errno));
                return -1;
            }
            int priority = SIP_SOCKET_PRIORITY;
            if (setsockopt(s.get(), SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) != 0)
                LOG("set socket priority %d error:%s", priority, strerror(errno));
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &p->local_addr.sin_addr, ip, sizeof(ip));
            LOG("%s:%d", ip, ntohs(p->local_addr.sin_port));
            if (bind(s.get(), reinterpret_cast<sockaddr *>(&p->local_addr), sizeof(p->local_addr)) != 0) {
                LOG("socket bind error:%s", strerror(errno));
                return -1;
            }
            if (p->sip_socket >= 0) {
                if (registry) ksock_unregister(registry, p->sip_socket);
                close(p->sip_socket);
            }
            p->sip_socket = s.release();
            transport_socket_setup(p->sip_socket);
        }
        if (gi_tos) {
            int tos = gi_tos;
            if (setsockopt(p->sip_socket, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0)
                LOG("set tos %d error:%s", tos, strerror(errno));
        }
        // The transport's handlers serve the SIP socket, with the app as context.
        if (registry) {
            ksock_unregister(registry, p->sip_socket);
            if (ksock_register(registry, p->sip_socket, transport_send, transport_recv, transport_error,
                               obj_find_parent(p, "app")) != 0) {
                LOG("register sip socket error!");
                // An unserved socket would still hold the port, and every later
                // attempt to bind it would fail; the relay's socket is the relay's.
                if (!p->relay_handle) close(p->sip_socket);
                p->sip_socket = -1;
                return -1;
            }
        }
        return 0;
    } catch (...) {
        LOG("malloc fail: out of memory while opening the SIP socket");
        return -1;
    }
}

int phone_create_socket(phone *p, klist *registry) noexcept {
    if (!p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    const int rc = phone_open_sip_socket(p, registry);
    // The lines reach their phone UI whether or not SIP has a socket yet.
    if (registry) klist_do(&p->groups, registry, group_connect_ui);
    return rc;
}

int phone_set_timer(phone *p, ktimer *timers) noexcept {
    if (!p || !timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // keepalive_exp is at most 600 s, so the milliseconds fit an int.
    if (ktimer_set(timers, keepalive_exp * 1000, phone_check_keepalive, p) != 0) {
        LOG("set timer error!");
        return -1;
    }
    if (p->stun_server && !p->stun_server->empty()) {
        // The first STUN answer starts the gateway links, registration and subscriptions.
        if (ktimer_set(timers, 3000, phone_stun, p) != 0) {
            LOG("set timer error!");
            return -1;
        }
    } else {
        for (klist_item *it = p->groups.head; it; it = it->next) {
            auto *g = static_cast<group *>(it->obj);
            group_connect_mg(g, timers);
            group_register(g, timers);
            if (p->mwi) group_subscriber(g);
        }
    }
    if (p->relay_handle && ktimer_set(timers, 30000, phone_relay, p) != 0) {
        LOG("set timer error!");
        return -1;
    }
    return 0;
}

int sdp_c_addr_resolver(phone *p, const char *host, sockaddr_in *addr, alias *a) noexcept {
    if (!p || !host || !addr) return -1;
    try {
        in_addr found{};
        resolver *r = phone_resolver(p);
        if (resolve_ipv4(r, host, NAME_RESOLVE_SECONDS, &found) == 0) {
            addr->sin_addr = found;
            return 0;
        }
        LOG("get server domain %s error!", host);
        // The account's proxy, when it is known without asking anyone.
        if (a && a->s_proxy) {
            std::string proxy = host_part(a->s_proxy->c_str());
            uint32_t cached = 0;
            if (inet_pton(AF_INET, proxy.c_str(), &found) == 1) {
                addr->sin_addr = found;
                return 0;
            }
            if (r && !proxy.empty() && (cached = resolver_lookup(r, proxy.c_str())) != 0) {
                addr->sin_addr.s_addr = cached;
                return 0;
            }
        }
        return -1;
    } catch (...) {
        return -1;
    }
}
