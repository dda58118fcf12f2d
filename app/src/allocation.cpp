// The program's operator new and delete: once the program keeps small blocks (the agent, `run`),
// small blocks through the per-thread lists of core/foundation/small_blocks and the rest through
// the C library; before that, and in every other command, the C library's malloc and free as they
// are. Built into the executable only, and not under the sanitizers, which must see each block
// themselves. The aligned forms stay the C++ library's.

#include "core/foundation/small_blocks.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

void* plain_block(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  return vurn_core::allocate_fresh_block(size == 0 ? 1 : size);  // the new-handler, then std::bad_alloc
}

}  // namespace

void* operator new(std::size_t size) {
  return vurn_core::small_blocks_kept() ? vurn_core::allocate_block(size) : plain_block(size);
}
void* operator new[](std::size_t size) {
  return vurn_core::small_blocks_kept() ? vurn_core::allocate_block(size) : plain_block(size);
}
void operator delete(void* block) noexcept {
  if (vurn_core::small_blocks_kept()) return vurn_core::free_block(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  if (vurn_core::small_blocks_kept()) return vurn_core::free_block(block);
  std::free(block);
}
void operator delete(void* block, std::size_t size) noexcept {
  if (vurn_core::small_blocks_kept()) return vurn_core::free_block(block, size);
  std::free(block);
}
void operator delete[](void* block, std::size_t size) noexcept {
  if (vurn_core::small_blocks_kept()) return vurn_core::free_block(block, size);
  std::free(block);
}
