// The SIP library's allocator: blocks come back intact, freed small blocks are
// reused up to a bound, larger ones and foreign ones go to malloc.
#include "sip/sip_alloc.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

class SipAlloc : public ::testing::Test {
protected:
    void SetUp() override { sip_alloc_trim(); }
    void TearDown() override { sip_alloc_trim(); }
};

TEST_F(SipAlloc, BlocksAreAlignedAndHoldWhatWasAsked) {
    std::vector<void *> blocks;
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 511u, 512u, 513u, 4000u, 70000u}) {
        auto *p = static_cast<unsigned char *>(sip_alloc(size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
        memset(p, static_cast<int>(size & 0xff), size);
        blocks.push_back(p);
    }
    // No two live blocks overlap: each still holds its own fill.
    size_t i = 0;
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 511u, 512u, 513u, 4000u, 70000u}) {
        auto *p = static_cast<unsigned char *>(blocks[i++]);
        for (size_t k = 0; k < size; ++k) ASSERT_EQ(p[k], static_cast<unsigned char>(size & 0xff)) << size;
    }
    for (void *p : blocks) sip_free(p);
    sip_free(nullptr);
}

TEST_F(SipAlloc, FreedSmallBlocksAreReusedLargeOnesAreNot) {
    void *a = sip_alloc(40);
    sip_free(a);
    EXPECT_EQ(sip_alloc_kept().kept_blocks, 1u);
    EXPECT_EQ(sip_alloc_kept().kept_bytes, 48u);
    void *b = sip_alloc(33);  // the same 48-byte class
    EXPECT_EQ(b, a);
    EXPECT_EQ(sip_alloc_kept().kept_blocks, 0u);
    sip_free(b);

    void *big = sip_alloc(600);
    sip_free(big);
    EXPECT_EQ(sip_alloc_kept().kept_blocks, 1u);  // still only the 48-byte one
}

// A burst of frees keeps at most a bounded share per size; the rest goes back.
TEST_F(SipAlloc, KeptBlocksAreBounded) {
    std::vector<void *> blocks;
    for (int i = 0; i < 5000; ++i) blocks.push_back(sip_alloc(16));
    for (int i = 0; i < 5000; ++i) blocks.push_back(sip_alloc(512));
    for (void *p : blocks) sip_free(p);
    sip_alloc_stats kept = sip_alloc_kept();
    EXPECT_LE(kept.kept_bytes, 2u * 16384u);
    EXPECT_GT(kept.kept_blocks, 0u);
    // Reused blocks are distinct.
    std::set<void *> again;
    for (size_t i = 0; i < kept.kept_blocks; ++i) again.insert(sip_alloc(16));
    EXPECT_EQ(again.size(), kept.kept_blocks);
    for (void *p : again) sip_free(p);
    sip_alloc_trim();
    EXPECT_EQ(sip_alloc_kept().kept_blocks, 0u);
}

TEST_F(SipAlloc, ReallocKeepsTheContents) {
    auto *p = static_cast<char *>(sip_realloc(nullptr, 10));
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789", 10);
    // Within the block's class the block stays where it is.
    EXPECT_EQ(sip_realloc(p, 16), p);
    char *q = static_cast<char *>(sip_realloc(p, 300));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
    char *r = static_cast<char *>(sip_realloc(q, 100000));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(r, "0123456789", 10), 0);
    memset(r + 10, 'x', 100000 - 10);
    char *s = static_cast<char *>(sip_realloc(r, 20));
    EXPECT_EQ(memcmp(s, "0123456789xxxxxxxxxx", 20), 0);
    sip_free(s);
}

// Kept blocks are still reachable to the leak checker, which follows no pointer
// stored in poisoned memory: a daemon ending with blocks on its lists (as it
// does on exit(255)) must not be reported as leaking them.
TEST_F(SipAlloc, KeptBlocksAreNotLeaks) {
#if defined(__SANITIZE_ADDRESS__)
    std::vector<void *> blocks;
    for (int i = 0; i < 50; ++i) blocks.push_back(sip_alloc(32));
    // Only the allocator's lists may lead to the blocks now.
    for (void *&p : blocks) {
        sip_free(p);
        p = nullptr;
    }
    blocks.clear();
    blocks.shrink_to_fit();
    ASSERT_EQ(sip_alloc_kept().kept_blocks, 50u);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    GTEST_SKIP() << "only the sanitizer build has the leak checker";
#endif
}

// A block from malloc (taken before the allocator was installed) is given
// back to free(), and realloc of one stays with malloc.
TEST_F(SipAlloc, ForeignBlocksGoBackToMalloc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "reading in front of a malloc block is a redzone read under the sanitizer";
#else
    auto *m = static_cast<char *>(malloc(64));
    ASSERT_NE(m, nullptr);
    memcpy(m, "abc", 4);
    m = static_cast<char *>(sip_realloc(m, 4096));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m, "abc");
    sip_free(m);
    EXPECT_EQ(sip_alloc_kept().kept_blocks, 0u);
#endif
}

}  // namespace
