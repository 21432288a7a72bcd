// What the media gateway is told of the payload ciphers for a call: once the
// call's gateway session exists, each cipher that is switched on sets its
// session attributes, in this order: fast, VOS, N2C, ECM. Each does nothing
// when its switch is off; the gateway's answer is not checked.
#pragma once

struct call;
struct line;

void fast_crypt_set_session_attr(line *l, call *c) noexcept;  // "crypt" = "X-ACrypt" (or "")
void vos_crypt_set_session_attr(line *l, call *c) noexcept;   // "callReferenceValue", "crypt" = "VOS2000"
void n2c_crypt_set_session_attr(line *l, call *c) noexcept;   // "crypt" = "N2C"
void ecm_crypt_set_session_attr(line *l, call *c) noexcept;   // "crypt" = "ECM"
// All four, in their order.
void crypt_set_session_attrs(line *l, call *c) noexcept;
