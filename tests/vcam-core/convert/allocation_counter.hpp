// Counts the calling thread's operator new calls while a counter is alive.
// Include in exactly one source file of a test program: it replaces the
// global allocation functions.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support {

inline thread_local long* allocation_count = nullptr;

class AllocationCounter {
 public:
  AllocationCounter() { allocation_count = &count_; }
  ~AllocationCounter() { allocation_count = nullptr; }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  long count() const { return count_; }

 private:
  long count_ = 0;
};

inline void* counted_allocate(std::size_t size) {
  if (allocation_count != nullptr)
    ++*allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

}  // namespace test_support

void* operator new(std::size_t size) {
  return test_support::counted_allocate(size);
}
void* operator new[](std::size_t size) {
  return test_support::counted_allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
