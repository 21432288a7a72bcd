// A contact is one number of a SIP account (alias): its identity (number, login,
// password, display name, gateway prefix) and the bookkeeping of its own
// registration (Call-ID, CSeq counters, the last challenges and the answers to
// them, the REGISTER transaction in progress).
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

#include <memory>
#include <optional>
#include <string>

#include "core/kobj.h"

struct alias;

// Owners of the libosip2 headers a contact keeps between registrations.
struct contact_from_free {
    void operator()(osip_from_t *h) const noexcept { osip_from_free(h); }
};
struct contact_www_authenticate_free {
    void operator()(osip_www_authenticate_t *h) const noexcept { osip_www_authenticate_free(h); }
};
struct contact_authorization_free {
    void operator()(osip_authorization_t *h) const noexcept { osip_authorization_free(h); }
};

struct contact : kobj {
    int i_index = 0;                           // 0..3: number 1..4 of the account
    std::optional<std::string> s_dial_digits;  // the number; in server-less mode the device's address
    std::string s_login;                       // authentication user name, "" when none
    std::string s_passwd;                      // never logged
    std::string s_display_name;                // "" when none
    std::optional<std::string> s_reg_callid;   // made by the first REGISTER, then kept
    std::optional<std::string> s_gw_prefix;
    int i_reg_cseq = 1;
    int i_call_cseq = 1;
    int i_reg_failures = 0;
    int i_call_count = 0;
    int i_reg_started = 0;
    std::unique_ptr<osip_from_t, contact_from_free> saved_from;
    std::unique_ptr<osip_www_authenticate_t, contact_www_authenticate_free> www_challenge;
    std::unique_ptr<osip_proxy_authenticate_t, contact_www_authenticate_free> proxy_challenge;
    std::unique_ptr<osip_authorization_t, contact_authorization_free> www_authorization;
    std::unique_ptr<osip_proxy_authorization_t, contact_authorization_free> proxy_authorization;
    osip_transaction_t *reg_transaction = nullptr;  // not owned: the SIP stack holds it
};

int contact_init(contact *c, alias *owner) noexcept;
contact *contact_create(alias *owner) noexcept;
int contact_destroy(void *c) noexcept;

// List callbacks, called as (contact in the list, key); 0 is a match.
// Key: another contact; orders by number (strcmp), -1 when either has none.
int contact_cmp(void *c, void *key) noexcept;
// Key: a transaction; matches the contact's REGISTER transaction.
int contact_transaction_cmp(void *c, void *tr) noexcept;
// Key: pointer to int; matches i_index.
int contact_id_cmp(void *c, void *index) noexcept;
// Key: a number text; matches when the contact's gateway prefix is non-empty and
// begins the number.
int contact_gw_prefix_cmp(void *c, void *number) noexcept;
