// Renders a SIP message to its wire text in one pass into one growing buffer,
// giving exactly the bytes libosip2's own renderer gives for the same message:
// the start line, then the headers in the library's fixed order (Via,
// Record-Route, Route, From, To, Call-ID, CSeq, Contact, the authentication
// headers, Call-Info, Content-Type, Mime-Version, Allow, Content-Encoding,
// Alert-Info, Error-Info, the Accept headers, Authentication-Info), the other
// headers in the order they were added, Content-Length computed from the body
// and the body itself, copied by its length.
//
// The library builds every header piece in a buffer of its own with sprintf;
// this renderer writes straight into one scratch block kept between messages
// and copies the text out once at its exact size. What it does not write itself
// (multipart bodies, bodies with headers of their own, start lines or header
// records the library refuses or writes in an unusual way) it reports, and the
// caller renders the whole message with the library instead.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

#include <cstddef>

// Renders `msg` (without its Route headers when no_route is set) into a new
// osip_malloc'd text, NUL-terminated after its `*length` bytes (free it with
// osip_free). The message is not changed and its cached text is neither read nor
// written. 0 rendered; 1 when the message holds something only the library
// renders (*dest stays null); -1 on a bad argument or when memory is short.
int sip_render_message(const osip_message_t *msg, int no_route, char **dest, size_t *length) noexcept;
