// A line is one analogue telephone port of the device. This unit holds the line
// record and its construction; the record grows with the call state engine.
// What the configuration fills: the port number, the T.38 permission and the
// addresses of the line's phone-UI and media-gateway peers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "klist.h"
#include "kobj.h"

struct group;
struct call;
struct alias;
struct mgcli;

// The line owns its gateway client and releases it with mgcli_release.
struct line_mgcli_release {
    void operator()(struct mgcli *h) const noexcept;
};

struct line : kobj {
    std::string mg_path;                      // media-gateway address (socket path or host and port)
    std::optional<std::string> ui_peer_path;  // phone-UI peer; none: the UI is the console
    std::string ui_local_path;                // the daemon's own UI socket path for this line
    int t38 = 0;                              // non-zero: T.38 fax may be used on this line
    int id = 0;                               // port number, counting from 1

    // Calls of the line and the gateway client their media sessions live on.
    struct call *call = nullptr;                // current call, owned; null when none
    struct alias *alias = nullptr;              // account of the current call; not owned
    klist calls;                                // pending calls; release call_destroy, compare call_cmp
    std::optional<std::string> rpid;            // Remote-Party-ID text from the UI; gone with any call
    std::optional<std::string> select_callid;   // Call-ID prefix picking a pending call
    std::unique_ptr<struct mgcli, line_mgcli_release> mgcli;  // null until connected
};

int line_init(line *l, group *owner) noexcept;
// Ends the process when memory is short.
line *line_create(group *owner) noexcept;
int line_destroy(void *l) noexcept;
