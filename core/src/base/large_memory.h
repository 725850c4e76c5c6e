// Memory for large buffers that are written whole soon after they are made
// (a page's bitmap, a document's cross-reference entries). On a virtual
// machine every 4 KB page the kernel hands out is a costly fault: filling a
// 2.5 MB bitmap took longer than drawing the page into it. Such buffers are
// mapped on their own, aligned to and asking for huge pages where the kernel
// offers them on request; it falls back to small pages where it has none.
// Smaller buffers come from the ordinary heap.
#pragma once

#include <cstddef>
#include <new>

namespace folvane::large_memory {

// At least `bytes` bytes, zeroed where they come from a mapping of their
// own; throws std::bad_alloc. Released by release() with the same size.
void* allocate(std::size_t bytes);
void release(void* data, std::size_t bytes) noexcept;

// One buffer of a fixed size, released as it goes.
class Buffer {
 public:
  explicit Buffer(std::size_t bytes) : data_(allocate(bytes)), size_(bytes) {}
  ~Buffer() { release(data_, size_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_;
  std::size_t size_;
};

// For containers of such buffers.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(large_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    large_memory::release(p, n * sizeof(T));
  }
  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace folvane::large_memory
