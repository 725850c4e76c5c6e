#include "base/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace folvane::large_memory {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
// From here on a mapping of its own (and a huge page or two) is cheaper
// than the small pages' faults; below, the heap's pages are often reused.
constexpr std::size_t kOwnMapping = std::size_t{1} << 20;

std::size_t mapped_size(std::size_t bytes) {
  return (bytes + kHuge - 1) / kHuge * kHuge;
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < kOwnMapping) return ::operator new(bytes);
  if (bytes > SIZE_MAX - 2 * kHuge) throw std::bad_alloc();
  const std::size_t size = mapped_size(bytes);
  // Mapped one huge page longer than needed, then cut to an aligned
  // stretch: a huge page can only stand at an aligned address.
  void* raw = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kHuge - 1) / kHuge * kHuge;
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const std::uintptr_t end = begin + size + kHuge;
  if (end > aligned + size)
    ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* data = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the mapping works with small ones.
  ::madvise(data, size, MADV_HUGEPAGE);
  return data;
}

void release(void* data, std::size_t bytes) noexcept {
  if (!data) return;
  if (bytes < kOwnMapping) {
    ::operator delete(data);
    return;
  }
  ::munmap(data, mapped_size(bytes));
}

}  // namespace folvane::large_memory
