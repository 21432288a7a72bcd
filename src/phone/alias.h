// An alias is one SIP account of a group: its servers, forwarding and expiry
// settings, registration and subscription state, the last transactions sent
// through it, and the numbers (contacts) registered under it.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

#include <memory>
#include <optional>
#include <string>

#include "phone/contact.h"
#include "core/klist.h"
#include "core/kobj.h"

struct group;
struct osip_rfc3264;

constexpr int ALIAS_DEFAULT_EXPIRES = 300;       // seconds
constexpr int ALIAS_DEFAULT_SUB_EXPIRES = 3600;  // seconds
constexpr int ALIAS_MAX_CONTACTS = 4;            // numbers 1..4 of an account

// An account with its own codec list (gi_alias_codec) releases it with osip_rfc3264_free.
struct alias_rfc3264_free {
    void operator()(struct osip_rfc3264 *cnf) const noexcept;
};

struct alias : kobj {
    klist contacts;                   // contact, unsorted; release contact_destroy, compare contact_cmp
    contact *current_contact = nullptr;  // the first contact made for the account
    std::optional<std::string> s_server;  // registrar: host[:port]
    std::optional<std::string> s_proxy;
    std::optional<std::string> s_domain;
    std::string s_forward_number;                // "" when none
    std::optional<std::string> s_outbound_proxy;  // null or "" when none
    int i_forward_type = 0;
    int i_id = 0;  // 0 on the command line, the account slot 0..19 from the store
    int i_registering = 0;
    int i_reg_state = 0;  // 0 not registered, 1 registered, 3 un-registering
    int i_expires = 0;  // the configuration fills it (ALIAS_DEFAULT_EXPIRES when not given)
    int i_cur_expires = 0;
    int i_min_expires = 0;
    int i_sub_expires = 0;  // the configuration fills it (ALIAS_DEFAULT_SUB_EXPIRES when not given)
    int i_sub_failures = 0;
    int i_sub_auth_tries = 0;  // credential re-sends of the current SUBSCRIBE attempt
    int i_call_wait = 0;
    std::optional<std::string> s_sub_tag;
    std::optional<std::string> s_sub_from_tag;
    // Transactions are owned by the SIP stack; these only point at them.
    osip_transaction_t *sub_transaction = nullptr;
    osip_transaction_t *bye_transaction = nullptr;
    osip_transaction_t *invite_transaction = nullptr;
    // The account's own codec list, used instead of the line's when gi_alias_codec
    // is set; null otherwise.
    std::unique_ptr<struct osip_rfc3264, alias_rfc3264_free> rfc3264;
};

int alias_init(alias *a, group *owner) noexcept;
// Ends the process when memory is short.
alias *alias_create(group *owner) noexcept;
int alias_destroy(void *a) noexcept;

// List callbacks, called as (alias in the list, key); 0 is a match.
// Key: a number text; some contact of the alias has exactly that number.
int alias_cmp(void *a, void *number) noexcept;
int alias_search_by_dial_digits(void *a, void *number) noexcept;
// Key: a number text; some contact's gateway prefix begins the number.
int alias_gw_prefix_cmp(void *a, void *number) noexcept;
// Key: a number text; some contact has that number and the account forwards
// (a forward type and a non-empty forward number).
int alias_forward_cmp(void *a, void *number) noexcept;
// Key: a transaction.
int alias_transaction_cmp(void *a, void *tr) noexcept;      // a contact's REGISTER
int alias_inv_transaction_cmp(void *a, void *tr) noexcept;  // the last INVITE
int alias_subtrans_cmp(void *a, void *tr) noexcept;         // the SUBSCRIBE in progress
int alias_bye_transaction_cmp(void *a, void *tr) noexcept;  // the last BYE
// Key: pointer to int; matches i_id.
int alias_id_cmp(void *a, void *id) noexcept;

// Visitor: adds 1 to *(int *)count when the account is registered. Returns 0.
int alias_registered_count(void *a, void *count) noexcept;

// The contact with that i_index, or null.
contact *alias_get_contact_by_id(alias *a, int *index) noexcept;
