// An array of plain records in one anonymous mapping that grows in place: the kernel moves its
// pages when the mapping must move, so growing never copies the records, and pages are faulted
// in only as the array reaches them (huge pages once it is large, where the kernel gives them).
#pragma once
#include <cstddef>
#include <type_traits>

namespace sim {

// The mapping helpers behind MappedArray. Grow returns the new base (the old contents kept) and
// aborts when the address space is exhausted: the simulator cannot go on without its trace.
void* GrowMapping(void* base, size_t old_bytes, size_t new_bytes);
void ReleaseMapping(void* base, size_t bytes);

template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  ~MappedArray() { ReleaseMapping(data_, capacity_ * sizeof(T)); }
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == capacity_) Grow();
    data_[size_++] = value;
  }
  void pop_back() { --size_; }
  // Keeps the mapping: a cleared trace refills the pages it already has.
  void clear() { size_ = 0; }

 private:
  void Grow() {
    constexpr size_t kFirstBytes = 64 * 1024;
    const size_t old_bytes = capacity_ * sizeof(T);
    const size_t new_bytes = old_bytes == 0 ? kFirstBytes : 2 * old_bytes;
    data_ = static_cast<T*>(GrowMapping(data_, old_bytes, new_bytes));
    capacity_ = new_bytes / sizeof(T);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace sim
