// The UI link: the short text messages exchanged with each line's phone-UI
// process, one message per datagram.
//
// From the UI come commands matched by their first bytes ("hd" handset lifted,
// "hu" replaced, "hf2" flash on line button 2, ":hold", "DISPATCH 4", "RPID Bob\n",
// dialled digits "5551234" ...), each turned into a line event. To the UI go
// texts followed by a NUL byte: short commands ("dial", "ss", "bz",
// "display CONNECTING 5551234") or, in UI dialect 2, structured messages such as
//
//     STATE CCP/1.0
//     phone-state: DIALING
//     number: 5551234
//     <empty line>
//
// The socket of a line is a Unix datagram socket bound to the line's own path
// (mode 0600) and connected to the line's peer path, so that it only accepts
// datagrams from there and texts wait in the queue while the UI is slow to read
// (a UI that is not there yet is connected to once it is); a UDP socket
// connected to the peer when the peer is given as an IPv4 address; or, for a line
// without a peer, the console: commands are read from standard input a line at a
// time and messages printed on standard output.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "core/klist.h"

struct line;
struct ksock;

// The largest CCP/1.0 message, terminating NUL included.
constexpr size_t CCP_MESSAGE_SIZE = 512;

// Opens the socket towards `peer_path` of `type` (SOCK_DGRAM): a UDP socket
// connected to the peer when the peer text is an IPv4 address, else a Unix socket
// bound to `local_path`. The descriptor, or -1 with the reason logged.
int create_ui_socket(const char *peer_path, int type, const char *local_path) noexcept;
// Opens the line's UI socket, greets the UI and registers the socket. 0 or -1
// (the line then has no UI).
int line_connect_ui(line *l, klist *registry) noexcept;
// Queues one text for the line's UI; it leaves on a later main-loop pass, one
// message per pass, in order; a text the UI has no room for yet stays first.
// At most 256 wait: past that the oldest is dropped. 0, or -1 when the line has
// no UI.
int line_ui_cmd(line *l, const char *text) noexcept;
// The same for a text made from a format, cut to one CCP message.
int line_ui_cmdf(line *l, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// The handlers of every UI socket; the ksock's context is the line.
int ui_trans_send(ksock *s) noexcept;
int ui_trans_recv(ksock *s) noexcept;
int ui_trans_error(ksock *s) noexcept;

// One received text of the line's UI: matched against the command table and
// turned into its event or action. 0, or -1 for "dtmf" without a call.
int ui_process_text(line *l, char *text) noexcept;
// "DISPATCH": only with dispatching on; 1..5 post the dispatching events.
int process_dispatch(line *l, const char *arg) noexcept;

// CCP/1.0 builders into a caller's buffer of at least CCP_MESSAGE_SIZE bytes;
// each returns the length written.
int build_ccp_message(char *buf, const char *type, const char *body) noexcept;
int build_state_message(char *buf, const char *state_name, const char *text) noexcept;
int build_cdr(char *buf, const char *direction, const char *number, const char *name, long long start,
              long long duration) noexcept;
int build_register_state(char *buf, const char *state) noexcept;
