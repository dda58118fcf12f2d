#include "core/foundation/small_blocks.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <new>
#include <type_traits>

namespace vurn_core {

static_assert(std::is_trivially_destructible_v<SmallBlockLists> &&
              std::is_trivially_default_constructible_v<SmallBlockLists>);
static_assert(small_block_list(kLargestBlockKept) == kSmallBlockLists - 1 &&
              small_block_size(kSmallBlockLists - 1) == kLargestBlockKept);

constinit thread_local SmallBlockLists t_small_block_lists{};

namespace {

pthread_key_t g_end_key;
pthread_once_t g_end_key_once = PTHREAD_ONCE_INIT;
bool g_end_key_made = false;

void give_back(SmallBlockLists& lists) noexcept {
  for (unsigned k = 0; k < kSmallBlockLists; ++k) {
    for (void* b = lists.head[k]; b;) {
      void* next = *static_cast<void**>(b);
      lists.room += small_block_size(k);
      std::free(b);
      b = next;
    }
    lists.head[k] = nullptr;
  }
}

// As the thread ends: its blocks go back, and what it frees after goes straight to free().
void thread_ends(void* lists) noexcept {
  auto& l = *static_cast<SmallBlockLists*>(lists);
  give_back(l);
  l.room = 0;
  l.closed = true;
}

void make_end_key() noexcept { g_end_key_made = ::pthread_key_create(&g_end_key, thread_ends) == 0; }

}  // namespace

// The thread's first block opens the lists (registering the give-back at its end; without that,
// or before keep_small_blocks, none is kept). Later, the lists are full: of blocks of sizes this thread frees more
// of than it takes, which would hold the room from the sizes it takes again, so they all go back to the C library
// and the lists start afresh with this one.
void keep_or_free_block(void* block, unsigned list) noexcept {
  SmallBlockLists& lists = t_small_block_lists;
  if (!lists.opened) {
    if (!g_small_blocks_kept) return std::free(block);
    lists.opened = true;
    ::pthread_once(&g_end_key_once, make_end_key);
    if (g_end_key_made && ::pthread_setspecific(g_end_key, &lists) == 0)
      lists.room = kMostBytesKept;
    else
      lists.closed = true;
  } else if (!lists.closed) {
    give_back(lists);
  }
  if (lists.room < small_block_size(list)) return std::free(block);
  *static_cast<void**>(block) = lists.head[list];
  lists.head[list] = block;
  lists.room -= small_block_size(list);
}

bool g_small_blocks_kept = false;  // set before any thread starts

void keep_small_blocks() noexcept { g_small_blocks_kept = true; }

void* allocate_fresh_block(std::size_t size) {
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void free_block(void* block) noexcept {
  // The block's list: the largest size it holds (a block may have come larger than was asked).
  const std::size_t usable = block ? ::malloc_usable_size(block) : 0;
  if (usable < 24 || usable > kLargestBlockKept + 15) return std::free(block);
  keep_small_block(block, static_cast<unsigned>((usable + 8) / 16));
}

BlocksKept blocks_kept_here() noexcept {
  const SmallBlockLists& lists = t_small_block_lists;
  BlocksKept kept;
  for (unsigned k = 0; k < kSmallBlockLists; ++k) {
    for (const void* b = lists.head[k]; b; b = *static_cast<void* const*>(b)) {
      ++kept.blocks;
      kept.bytes += small_block_size(k);
    }
  }
  return kept;
}

void give_back_blocks_here() noexcept { give_back(t_small_block_lists); }

}  // namespace vurn_core
