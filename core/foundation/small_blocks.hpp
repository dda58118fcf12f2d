#pragma once

// A per-thread cache of small freed blocks in front of the C library's allocator, which the
// agent's operator new and delete go through (app/src/allocation.cpp).
//
// A request through the serving proxy allocates some thirty small blocks, most of them coroutine
// frames, and frees them again before its reply is out. The C library's own per-thread cache
// takes them back, but a free there costs some hundred instructions and an allocation forty,
// several times the work of a list of its own: here a block is pushed onto and popped off a list
// of its size, some twenty instructions each way. The lists of a thread hold `kMostBytesKept` at
// most; past that a block goes back to the C library, as do a thread's blocks when the thread
// ends.
//
// Every block is the C library's (malloc), sized as the C library sizes its blocks (16-byte steps
// with 8 bytes of its own), so that a block of a size's list serves any allocation of that size
// and a block freed by any other road still goes back to free().

#include <cstddef>
#include <cstdlib>

namespace vurn_core {

// Blocks up to this size are kept for the thread's next allocations; larger ones go straight to
// the C library.
inline constexpr std::size_t kLargestBlockKept = 4088;
inline constexpr std::size_t kMostBytesKept = 96 * 1024;

// The lists of a thread: plain data, zero from the thread's start, so that the paths below read
// them without a guard. `room` is what they may take still: none until the first block kept
// opens them, none again once the thread ended (`closed`). A list holds blocks of at least
// small_block_size(list) bytes.
inline constexpr unsigned kSmallBlockLists = (kLargestBlockKept + 8) / 16 + 1;
struct SmallBlockLists {
  void* head[kSmallBlockLists];
  std::size_t room;
  bool opened;
  bool closed;
};
// initial-exec: the lists are the executable's, read with one load off the thread pointer. Only
// the program's operator new and delete and this module's source read them: code of a coroutine
// may keep a thread-local's address across a suspension, and so must not inline the paths below.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local SmallBlockLists t_small_block_lists;

constexpr unsigned small_block_list(std::size_t size) noexcept {
  return size <= 24 ? 2 : static_cast<unsigned>((size + 23) / 16);
}
constexpr std::size_t small_block_size(unsigned list) noexcept { return list * std::size_t{16} - 8; }

// A block of malloc's of `size` bytes; throws std::bad_alloc (after the new-handler) when there
// is no memory.
void* allocate_fresh_block(std::size_t size);
// A block the lists of `list` have no room for: kept or freed.
void keep_or_free_block(void* block, unsigned list) noexcept;

// A block of at least `size` bytes, aligned as operator new's; throws std::bad_alloc (after the
// new-handler) when there is no memory.
inline void* allocate_block(std::size_t size) {
  if (size > kLargestBlockKept) return allocate_fresh_block(size);
  const unsigned list = small_block_list(size);
  SmallBlockLists& lists = t_small_block_lists;
  void* block = lists.head[list];
  if (!block) return allocate_fresh_block(small_block_size(list));
  lists.head[list] = *static_cast<void**>(block);
  lists.room += small_block_size(list);
  return block;
}

// Puts a block of at least small_block_size(list) bytes on its list.
inline void keep_small_block(void* block, unsigned list) noexcept {
  SmallBlockLists& lists = t_small_block_lists;
  if (lists.room < small_block_size(list)) return keep_or_free_block(block, list);
  *static_cast<void**>(block) = lists.head[list];
  lists.head[list] = block;
  lists.room -= small_block_size(list);
}

// Frees a block of allocate_block's, or of malloc's: `size` is what was asked for it.
inline void free_block(void* block, std::size_t size) noexcept {
  if (size > kLargestBlockKept || !block) return std::free(block);
  keep_small_block(block, small_block_list(size));
}
// The same when the size is not known: the C library's record of the block says it.
void free_block(void* block) noexcept;

// From now on each thread keeps its small blocks (until then, and in a program that never calls
// it, every block goes back to the C library as it is freed). For a server, whose threads take
// and give back the same blocks all the time: a short command's threads would each hold up to
// `kMostBytesKept` for nothing. Call it first thing, before any thread.
void keep_small_blocks() noexcept;
// Whether keep_small_blocks was called: until then the program's operator new and delete are the
// C library's malloc and free, as without them.
extern bool g_small_blocks_kept;
inline bool small_blocks_kept() noexcept { return g_small_blocks_kept; }

// What this thread's lists hold.
struct BlocksKept {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};
BlocksKept blocks_kept_here() noexcept;
// Gives this thread's kept blocks back to the C library.
void give_back_blocks_here() noexcept;

}  // namespace vurn_core
