// orv-sipd: the SIP signalling daemon of the device's analogue phone ports.
// Reads the tuning keys, parses the command line, builds the app and runs the
// main loop. A bad command line or a failed start-up leaves the process idling
// rather than exiting, so a supervisor does not respawn it in a tight loop.
#include <signal.h>

#include <cstdio>

#include "cipher/et263_encrypt.h"
#include "cipher/fastcrypt.h"
#include "core/app.h"
#include "core/btrace.h"
#include "core/log.h"
#include "sip/sip_alloc.h"

namespace {

// One string made of adjacent literals. It holds %d as plain text, so it must be written with
// fputs as below; as a printf format it would read arguments that are not there. Nothing here ties
// it to parse_cmd, so an option changed there has to be changed in this text by hand.
constexpr const char *USAGE =
    "usage: orv-sipd [options]\n"
    "\n"
    "Configuration source:\n"
    "  (default)                  settings from this command line\n"
    "  --envcfg                   settings from environment variables\n"
    "  --syscfg                   settings from the system configuration store\n"
    "\n"
    "Servers:\n"
    "  -s HOST[:PORT]             SIP server (registrar)\n"
    "  --domain NAME              home domain\n"
    "  --proxy HOST[:PORT]        proxy server\n"
    "  --obdproxy HOST[:PORT]     outbound proxy\n"
    "  --backup_svr               the second server is a backup\n"
    "  --mul-svr                  one server per account\n"
    "  --non-domain               resolve the outbound proxy once and use its address\n"
    "  --p2p                      peer-to-peer operation, server optional\n"
    "  --gateway N                gateway mode (1 also turns on --p2p)\n"
    "  --dnssrv-enable            accepted, no effect\n"
    "\n"
    "Accounts (1 to 4):\n"
    "  -u, --u1..--u4 DIGITS      number of the account\n"
    "  -n, --n1..--n4 TEXT        display name\n"
    "  -l, --l1..--l4 TEXT        authentication user name\n"
    "  -p, --p1..--p4 TEXT        password (hidden from the process list once read)\n"
    "  --gw-prefix, --gw-prefix2..4 DIGITS  gateway prefix of the account\n"
    "  --mul-num                  several numbers share one account\n"
    "  --alias-codec              each account keeps its own codec list\n"
    "  --agent TEXT               User-Agent value\n"
    "\n"
    "Registration:\n"
    "  -e SECONDS                 registration expiry (300)\n"
    "  --rereg-inval SECONDS      retry delay after a failed registration (10)\n"
    "  --pmode N                  provider mode\n"
    "  --reg-mode N               OPTIONS probes towards the registrar\n"
    "  --exp-mode N               expiry handling of REGISTER\n"
    "  --auth-mode N              reuse the last challenge (1)\n"
    "  --login-logout             login/logout handling\n"
    "  --reg_409_ignore           ignore a 409 answer to REGISTER\n"
    "  --update-systime           set the clock from the registrar's Date\n"
    "  --link-test                link test probes\n"
    "  --mwi-any                  message-waiting NOTIFYs from anywhere\n"
    "  --trusted-servers LIST     more server addresses (a,b,...) trusted with\n"
    "                             gateway calls and caller identities\n"
    "\n"
    "Lines and phone UI:\n"
    "  --ui PATH                  UI socket path pattern (%d = line)\n"
    "  --mg PATH                  media-gateway socket path pattern (%d = line)\n"
    "  --no-ui                    one line, paths taken as given\n"
    "  --oldui, --newui           alternative UI dialects\n"
    "  --console-phone            extended console phone reports\n"
    "  --dispatch                 accept the UI DISPATCH command\n"
    "  --mode N                   operation mode (1..5)\n"
    "  --user-type N              2: a dialling line counts as free\n"
    "  --df-line N                port preferred for incoming calls\n"
    "\n"
    "Calls:\n"
    "  -f NUMBER, -t TYPE         call forwarding target and type\n"
    "  --nowait                   call waiting off\n"
    "  --max-pending-call N       calls held pending on one line (2)\n"
    "  --pending-lbc              pending-call accounting per account\n"
    "  --pkey                     '#' is dialled as a digit\n"
    "  --vrb                      local ring-back tone\n"
    "  --early-media              answer incoming calls with 183\n"
    "  --dial-on-hold N           digits while holding start a new call (1)\n"
    "  --music-on-hold N          play music when held (1)\n"
    "  --auto-idle MS             force the line idle after a remote hang-up\n"
    "  --cid-fw-mode N            caller identity forwarding mode\n"
    "  --ignore_contact           address BYE and ACK via the proxy\n"
    "  --retrieve-disable         accepted, no effect\n"
    "\n"
    "Media:\n"
    "  --dtmf PT                  telephone-event payload type (101)\n"
    "  --obddtmf N                DTMF transport: 0 in-band, 1 RFC 2833, 2/3 SIP INFO\n"
    "  --ptime MS                 packet time offered\n"
    "  --t38                      T.38 fax on the first two lines\n"
    "\n"
    "Network and NAT:\n"
    "  --lport PORT               local SIP port (5060)\n"
    "  --portfwd ADDR             public address advertised\n"
    "  -x HOST                    STUN server\n"
    "  --noalive                  no NAT keepalive\n"
    "  --tos N                    IP type-of-service of the SIP socket\n"
    "  -r N                       leave Route headers out\n"
    "  --spam                     drop datagrams matching the spam pattern\n"
    "  --mwi N                    message-waiting subscription\n"
    "  --subscribe-expiry S       subscription expiry (3600)\n"
    "\n"
    "Relay tunnel:\n"
    "  --relay-server LIST        HOST[:PORT],... relay servers\n"
    "  --relay-port PORT          default relay port\n"
    "  --relay-user NAME          relay account\n"
    "  --relay-passwd TEXT        relay password (hidden from the process list once read)\n"
    "  --relay-encrypt, --relay-udp-ext1, --relay-bind-ext1  relay options\n"
    "\n"
    "Payload ciphers:\n"
    "  --rc4-crypt, --rc4-key KEY (hidden once read), --fast-crypt, --vos-crypt,\n"
    "  --avs-crypt, --n2c-crypt, --ecm-crypt, --et263-crypt,\n"
    "  --et263-crypt-type N (1), --et263-crypt-dep N (40)\n"
    "\n"
    "Other:\n"
    "  --help                     this text\n"
    "  --version                  the daemon's version\n";

}  // namespace

int main(int argc, char **argv) {
    // Before libosip2 takes its first block.
    sip_alloc_install();

    // Before anything reads a password.
    app_harden_process();

    // A fault from here on logs the call chain before the process dies by it.
    btrace_install();

    // Writes to a stream peer that went away must fail with EPIPE, not kill us.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    cmd_config cfg;
    int rc = parse_cmd(argc, argv, &cfg);
    if (rc == PARSE_CMD_HELP) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (rc == PARSE_CMD_VERSION) {
        printf("orv-sipd %s\n", ORV_VERSION);
        return 0;
    }
    // The store's tuning keys, logged once; after --help and --version, which
    // print their own text and nothing else.
    set_osip_default_value();
    if (rc != 0) loop();

    // The ciphers' keys from the store, read once; a useless ET263 depth said once.
    fast_crypt_load_key();
    et263_check_depth();

    if (app_init(&g_app, &cfg) != 0) {
        LOG("App init error!");
        loop();
    }
    app_run(&g_app);
}
