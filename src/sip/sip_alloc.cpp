// Size-class free lists in front of malloc for libosip2's small blocks.
//
// Every block carries a 16-byte header (which keeps the caller's pointer
// aligned as malloc's is): a tag saying the block is ours and its class, 0 for
// a block of its own size straight from malloc. Class k holds k * 16 bytes, up
// to 512. A freed block of a class goes on that class's list unless the list
// already holds its share; a block that is not ours (taken before the
// allocator was installed) goes back to free(). The daemon has one thread.
#include "sip/sip_alloc.h"

#include <osipparser2/osip_port.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SIP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SIP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SIP_POISON(p, n) ((void)(p), (void)(n))
#define SIP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t k_step = 16;
constexpr size_t k_classes = 32;                  // 16 .. 512 bytes
constexpr size_t k_keep_bytes_per_class = 16384;  // what one list may hold
constexpr uint32_t k_tag_used = 0x6f72766bu;
constexpr uint32_t k_tag_kept = 0x6b657074u;

struct header {
    uint32_t tag;
    uint32_t cls;  // 0: a block of its own size
    union {
        uint64_t bytes;  // in use: usable bytes after the header
        header *next;    // kept: the next kept block of its class
    };
};
static_assert(sizeof(header) == 16, "the header keeps 16-byte alignment");

// The link of a kept block lives in its header, which stays readable: the leak
// checker follows no pointer stored in poisoned memory, and would report every
// kept block but the first as lost.
struct size_class {
    header *head = nullptr;
    size_t count = 0;
};

size_class g_classes[k_classes + 1];

constexpr size_t class_bytes(size_t cls) { return cls * k_step; }
constexpr size_t keep_limit(size_t cls) { return k_keep_bytes_per_class / class_bytes(cls); }

header *header_of(void *block) { return static_cast<header *>(block) - 1; }

void *take_new(size_t cls, size_t bytes) {
    auto *h = static_cast<header *>(malloc(sizeof(header) + bytes));
    if (!h) return nullptr;
    h->tag = k_tag_used;
    h->cls = static_cast<uint32_t>(cls);
    h->bytes = bytes;
    return h + 1;
}

}  // namespace

void *sip_alloc(size_t size) noexcept {
    if (size == 0) size = 1;
    if (size > class_bytes(k_classes)) return take_new(0, size);
    size_t cls = (size + k_step - 1) / k_step;
    size_class &c = g_classes[cls];
    if (header *h = c.head) {
        c.head = h->next;
        --c.count;
        h->tag = k_tag_used;
        h->bytes = class_bytes(cls);
        SIP_UNPOISON(h + 1, class_bytes(cls));
        return h + 1;
    }
    return take_new(cls, class_bytes(cls));
}

void sip_free(void *block) noexcept {
    if (!block) return;
    header *h = header_of(block);
    if (h->tag != k_tag_used) {
        // Not one of ours: taken from malloc before the allocator came in.
        free(block);
        return;
    }
    size_t cls = h->cls;
    if (cls == 0 || cls > k_classes || g_classes[cls].count >= keep_limit(cls)) {
        h->tag = 0;
        free(h);
        return;
    }
    h->tag = k_tag_kept;
    size_class &c = g_classes[cls];
    h->next = c.head;
    c.head = h;
    ++c.count;
    // A stray read or write through a freed pointer still shows under the
    // address sanitizer.
    SIP_POISON(block, class_bytes(cls));
}

void *sip_realloc(void *block, size_t size) noexcept {
    if (!block) return sip_alloc(size);
    header *h = header_of(block);
    if (h->tag != k_tag_used) return realloc(block, size);
    if (size <= h->bytes && size > 0) return block;
    void *grown = sip_alloc(size);
    if (!grown) return nullptr;
    memcpy(grown, block, h->bytes < size ? h->bytes : size);
    sip_free(block);
    return grown;
}

sip_alloc_stats sip_alloc_kept() noexcept {
    sip_alloc_stats s{0, 0};
    for (size_t cls = 1; cls <= k_classes; ++cls) {
        s.kept_blocks += g_classes[cls].count;
        s.kept_bytes += g_classes[cls].count * class_bytes(cls);
    }
    return s;
}

void sip_alloc_trim() noexcept {
    for (size_t cls = 1; cls <= k_classes; ++cls) {
        size_class &c = g_classes[cls];
        while (header *h = c.head) {
            c.head = h->next;
            SIP_UNPOISON(h + 1, class_bytes(cls));
            h->tag = 0;
            free(h);
        }
        c.count = 0;
    }
}

void sip_alloc_install() noexcept { osip_set_allocators(sip_alloc, sip_realloc, sip_free); }
