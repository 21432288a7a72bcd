// The relay client: a small socket-like object that carries all SIP traffic
// through a relay server when the device cannot reach its SIP server directly.
// Start-up creates it, gives it the server address and the account, and binds
// it; the relay server then hands the device a public UDP address, and the SIP
// socket of the phone becomes the relay's UDP socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Options of relay_setopt (value passed by pointer).
constexpr int RELAY_OPT_TIMEOUT = 1;      // int, seconds
constexpr int RELAY_OPT_SERVER = 3;       // sockaddr_in
constexpr int RELAY_OPT_USER = 4;         // text or null
constexpr int RELAY_OPT_PASSWD = 5;       // text or null
constexpr int RELAY_OPT_ENCRYPT = 6;      // int flag
constexpr int RELAY_OPT_UDP_EXT1 = 7;     // int flag
constexpr int RELAY_OPT_BIND_EXT1 = 8;    // int flag

constexpr int RELAY_STATE_ESTABLISHED = 4;
constexpr int RELAY_DEFAULT_TIMEOUT = 20;
constexpr size_t RELAY_CMD_BUFFER_SIZE = 1024;

struct relay {
    int family = AF_INET;
    int type = SOCK_DGRAM;
    int protocol = 0;
    int socket = -1;          // UDP socket carrying the relayed datagrams
    int control_socket = -1;  // TCP connection to the relay server
    uint8_t channel_id[4] = {};
    int timeout = RELAY_DEFAULT_TIMEOUT;  // seconds; 0 or less: no limit
    int command = 3;                      // 3 UDP ASSOCIATE, 4 with channel id
    sockaddr_in server{};
    std::string user;  // empty with has_user false: none
    bool has_user = false;
    std::string passwd;
    bool has_passwd = false;
    int last_error = 0;
    int state = 0;
    int miss_count = 0;
    sockaddr_in sock_name{};
    sockaddr_in relay_peer{};
    uint8_t cmd_buffer[RELAY_CMD_BUFFER_SIZE] = {};
    int encrypt = 0;
    int udp_ext1 = 0;
    int bind_ext1 = 0;
    uint32_t xor_key = 0;
};

relay *relay_socket(int family, int type, int protocol) noexcept;
int relay_setopt(relay *r, int option, const void *value) noexcept;
int relay_bind(relay *r, const struct sockaddr *addr, socklen_t len) noexcept;
int relay_socket_no(relay *r) noexcept;
int relay_getsockname(relay *r, struct sockaddr *addr, socklen_t *len) noexcept;
ssize_t relay_sendto(relay *r, const void *data, size_t len, int flags, const struct sockaddr *to,
                     socklen_t tolen) noexcept;
ssize_t relay_recvfrom(relay *r, void *buf, size_t size, int flags, struct sockaddr *from,
                       socklen_t *fromlen) noexcept;
int relay_get_last_error(relay *r) noexcept;
int relay_keepalive(relay *r) noexcept;
void relay_close(relay *r) noexcept;

// The relay keepalive (ktimer callback every 30 s, argument: the phone): ends
// the process with status -1 when the tunnel is lost, else 1 (stay armed).
int phone_relay(void *phone) noexcept;

// Checks the server's 10-byte UDP ASSOCIATE reply: 0 with the relay peer filled
// in, the server's reply code, or EPROTO for a reply that is not version 5 with
// an IPv4 address.
int relay_parse_reply(const uint8_t reply[10], sockaddr_in *peer) noexcept;
