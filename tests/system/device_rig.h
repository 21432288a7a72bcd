// The whole device on loopback for call scenarios: a sipp registrar that says
// yes, orv-mgd as the media gateway, one orv-phone per line as its UI, and the
// daemon registered with the registrar. Far ends (sipp scenarios kept in
// tests/system/sipp) are started by the test through sipp_uas / sipp_uac.
//
// Also the text helpers the call scenarios share: the phone's texts, sipp's
// message trace read header by header, and orv-mgd's request log.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace orvtest {

// ---- texts ---------------------------------------------------------------------------

// The lines of an output, without a trailing CR.
std::vector<std::string> lines_of(const std::string &out);
// True when `want` shows in `got` in that order (other lines may come between);
// `missing` is the index of the first one not found.
bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing);
// The same with lines holding each of `want` as a part.
bool in_order_within(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing);
// How many lines equal `text`.
size_t count_line(const std::string &out, const std::string &text);

// ---- sipp's message trace (-trace_msg) -------------------------------------------------

// One SIP message of the trace: its first line, headers (as "Name: value") and body.
struct traced_msg {
    bool received = false;  // sipp received it (else sipp sent it)
    std::string start;      // "INVITE sip:..." or "SIP/2.0 180 Ringing"
    std::vector<std::string> headers;
    std::string body;
    std::string method() const;  // request method, or the CSeq method of a response
    int status() const;          // response code, 0 for a request
    // The value of the first header of that name (case-insensitive, compact
    // forms not expanded), empty when absent.
    std::string header(const std::string &name) const;
};
std::vector<traced_msg> parse_trace(const std::string &trace);
// Requests sipp received, their methods in order ("INVITE", "ACK", ...).
std::vector<std::string> methods_received(const std::string &trace);
// The messages sipp received with that method (requests) or status (responses: "180").
std::vector<traced_msg> received(const std::string &trace, const std::string &method_or_status);
// The tag parameter of a From or To value, empty without one.
std::string tag_of(const std::string &from_or_to);
long cseq_number(const std::string &cseq);

// ---- orv-mgd's request log -------------------------------------------------------------

// Channels still open: an open request counts until its close request or until
// its connection closes. `opened` gets how many were opened at all.
int open_channels(const std::string &mgd_log, int *opened);

// ---- sipp ------------------------------------------------------------------------------

// Empty when sipp can run here, else why not (for GTEST_SKIP).
std::string sipp_problem();
// Empty when the rig can run here (daemons and sipp), else why not (for GTEST_SKIP).
std::string rig_problem();
// A sipp far end answering on ip:port from tests/system/sipp/<scenario>, one
// call, its trace in msg.log of its directory.
Process::options sipp_uas(const std::string &scenario, int port, const std::vector<std::string> &extra = {},
                          const std::string &ip = "127.0.0.1");
// A sipp caller sending to `target` ("127.0.0.1:5070") from ip, one call.
Process::options sipp_uac(const std::string &scenario, const std::string &target,
                          const std::vector<std::string> &extra = {}, const std::string &ip = "127.0.0.1");
// sipp's message trace so far.
std::string sipp_trace(const Process &sipp);
// Waits (bounded) for sipp to end; empty when it ended well, else what went wrong
// (its output and trace).
std::string sipp_result(Process &sipp, std::chrono::milliseconds bound = 30s);

// ---- the device -------------------------------------------------------------------------

class DeviceRig {
public:
    struct options {
        std::vector<std::string> args;  // more daemon options (--mode, --newui, ...)
        std::string proxy;              // --proxy, when the far end is one
        std::string syscfg;             // the daemon's store text, when given
        int lines = 1;                  // lines, each with its own orv-phone
        std::string user = "1001";      // the account
        bool registrar = true;          // false: no -s, nothing registers
        bool wait_registered = true;    // wait for the registration's 200
        int registrations = 1;          // REGISTERs the registrar answers 200 (login again, ...)
        bool registrar_silent = false;  // the registrar takes REGISTERs and never answers
        std::string registrar_scenario;  // or it plays this kept scenario for every REGISTER
        env_list env;                   // more environment for the daemon
    };
    DeviceRig() = default;
    DeviceRig(const DeviceRig &) = delete;
    DeviceRig &operator=(const DeviceRig &) = delete;

    // Starts everything and waits until the daemon registered and reached
    // orv-mgd; empty on success, else what failed (with the logs).
    std::string start(const options &opt);

    // The line's phone: keys ("hd", "2000", ":hold") and what it showed.
    Process &phone(int line = 0) { return phones_[static_cast<size_t>(line)]->proc; }
    bool key(const std::string &text, int line = 0);
    bool shown(const std::string &text, std::chrono::milliseconds bound = 10s, int line = 0);
    // Waits until the phone showed exactly that line `n` times in all.
    bool shown_count(const std::string &text, size_t n, std::chrono::milliseconds bound = 10s, int line = 0);
    // Lines the phone showed so far, and those after a mark.
    size_t mark(int line = 0);
    std::vector<std::string> texts_since(size_t mark, int line = 0);
    // Lifts the handset and waits for the dial tone of the dialect.
    bool off_hook(int line = 0);
    // Lifts the handset, dials and waits for "CONNECTED".
    bool dial_connected(const std::string &number, int line = 0, std::chrono::milliseconds bound = 20s);

    // Waits until the daemon logged `text` at least `n` times.
    bool log_count(const std::string &text, int n, std::chrono::milliseconds bound = 10s);
    std::string mgd_log() const;
    // Waits (bounded) until no gateway channel is open; the number still open.
    int channels_left(std::chrono::milliseconds bound = 5s, int *opened = nullptr);
    // The phone's output, the daemon's log and orv-mgd's, for failure messages.
    std::string diag() const;

    Daemon daemon;
    Process registrar{"orv-sipp-reg"}, mgd{"orv-mgd"};
    TempDir dir{"orv-device"};
    int sip_port = 0, reg_port = 0;
    std::string dial_tone = "dl";  // the dial-tone text of the dialect

private:
    struct phone_proc {
        Process proc{"orv-phone"};
    };
    std::vector<std::unique_ptr<phone_proc>> phones_;
};

}  // namespace orvtest
