// Memory for the SIP library's records.
//
// libosip2 takes a block for every piece of a message it parses, clones or
// renders (a URI, each parameter, each header's text) and gives them all back
// a moment later, a few hundred per datagram. The C library keeps only a few
// freed blocks of each size ready, so most of those calls took its slow path.
// This allocator keeps freed blocks of the small sizes on lists of its own, a
// bounded number per size, and hands them out again; larger blocks go to
// malloc as before. Installed once at start, before the library allocates.
#pragma once

#include <cstddef>

// Makes libosip2 (and the SDP records) allocate through this unit.
void sip_alloc_install() noexcept;

// The three functions libosip2 is given; usable directly (tests).
void *sip_alloc(size_t size) noexcept;
void *sip_realloc(void *block, size_t size) noexcept;
void sip_free(void *block) noexcept;

// Blocks on the free lists now, and bytes they hold (tests).
struct sip_alloc_stats {
    size_t kept_blocks;
    size_t kept_bytes;
};
sip_alloc_stats sip_alloc_kept() noexcept;

// Returns every kept block to malloc.
void sip_alloc_trim() noexcept;
