// The program's operator new and delete: small blocks through the per-thread lists of
// core/foundation/small_blocks, the rest through the C library as before. Built into the
// executable only, and not under the sanitizers, which must see each block themselves. The
// aligned forms stay the C++ library's.

#include "core/foundation/small_blocks.hpp"

#include <cstddef>
#include <new>

void* operator new(std::size_t size) { return vurn_core::allocate_block(size); }
void* operator new[](std::size_t size) { return vurn_core::allocate_block(size); }
void operator delete(void* block) noexcept { vurn_core::free_block(block); }
void operator delete[](void* block) noexcept { vurn_core::free_block(block); }
void operator delete(void* block, std::size_t size) noexcept { vurn_core::free_block(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { vurn_core::free_block(block, size); }
