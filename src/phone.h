// The phone: the SIP user agent at the top of the object tree. It owns the SIP
// stack context, its groups (each holding lines and accounts), the transport's
// retransmission and duplicate lists and the addresses the SIP socket uses.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <osip2/osip.h>

#include <ctime>
#include <optional>
#include <string>

#include "klist.h"
#include "kobj.h"

struct cmd_config;
struct relay;

struct phone : kobj {
    osip_t *osip = nullptr;
    klist finished_transactions;  // osip_transaction_t, released one per loop pass
    klist groups;                 // group
    int line_count = 0;
    sockaddr_in server_addr{};
    sockaddr_in local_addr{};
    int sip_socket = -1;
    relay *relay_handle = nullptr;
    char *server = nullptr;
    char *domain = nullptr;
    char *proxy = nullptr;
    char *client_addr = nullptr;
    char *stun_server = nullptr;
    char *outbound_proxy = nullptr;
    int sip_port = 5060;
    int port_forwarding = 0;
    int max_forwards = 30;
    int mwi = 0;
    time_t last_activity = 0;
    char *user_agent = nullptr;
    klist resend_list;
    klist rerecv_list;
};

int phone_init(phone *p, kobj *app) noexcept;
phone *phone_create(kobj *app) noexcept;
int phone_destroy(void *p) noexcept;
// Removes and frees one finished SIP transaction, if any is queued.
int phone_trans_remove(phone *p) noexcept;

// Configuration (called once by app_init).
int phone_set_config(phone *p, cmd_config *cfg) noexcept;      // from the command line
int phone_set_config_from_syscfg(phone *p) noexcept;           // from the environment or the store
std::optional<std::string> getcfg(const char *key) noexcept;
// Start-up summary ("Server =", "Domain =", ...); never the password.
void phone_log_summary(phone *p) noexcept;
// 0; -2 when no server is configured anywhere; -1 on any other failure.
int phone_set_addr(phone *p, struct resolver *r) noexcept;
int phone_create_socket(phone *p, klist *registry) noexcept;
int phone_set_timer(phone *p, struct ktimer *timers) noexcept;
