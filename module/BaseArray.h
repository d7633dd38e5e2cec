#pragma once

// A growable array of pointers on the process heap, used for layer lists. It stores the
// pointers only: it never AddRefs or Releases what it holds.
//
// Invariant: 0 <= count <= capacity, and the slots are not NULL whenever capacity > 0. A
// non-owning array (over the caller's slots) neither grows nor frees.

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "platform/system.h"

namespace kest {

template <class T>
class BaseArray {
  static_assert(std::is_trivially_copyable_v<T>, "BaseArray holds pointers");
  static constexpr int64_t kSlot = sizeof(T);
  static constexpr int32_t kFirstSlots = 8;
  static constexpr int64_t kMaxBytes = 0x7FFFFFFF;

 public:
  // An owning array with 8 slots; std::bad_alloc when they cannot be had.
  BaseArray() : heap_(win::GetProcessHeap()) {
    items_ = Allocate(kFirstSlots * kSlot);
    if (!items_) throw std::bad_alloc();
    capacity_ = kFirstSlots;
  }

  // A non-owning array over the caller's capacity slots, of which the first count are in use.
  BaseArray(T* slots, int32_t capacity, int32_t count)
      : heap_(win::GetProcessHeap()), items_(slots), count_(count), capacity_(capacity), owns_(false) {}

  // An owning copy with a block of its own of the source's capacity (none for capacity 0).
  // std::bad_alloc, leaving the copy empty, when the block cannot be had or the source has no
  // slots although its capacity is not 0.
  BaseArray(const BaseArray& other)
      : heap_(win::GetProcessHeap()), count_(other.count_), capacity_(other.capacity_) {
    if (capacity_ == 0) return;
    if (other.items_) items_ = Allocate(capacity_ * kSlot);
    if (!items_) {
      count_ = 0;
      capacity_ = 0;
      throw std::bad_alloc();
    }
    if (count_ > 0) std::memcpy(static_cast<void*>(items_), other.items_, static_cast<size_t>(count_ * kSlot));
  }
  BaseArray& operator=(const BaseArray&) = delete;

  ~BaseArray() {
    if (owns_ && items_) win::HeapFree(heap_, 0, items_);
  }

  // Appends value. false when the array is full and cannot grow (a non-owning one, or the
  // heap refused: the array is then unchanged). Throws std::out_of_range for a corrupt count and
  // the text "Reserved is less than elements" for a non-owning array without slots.
  bool Add(const T& value) {
    if (count_ < 0) throw std::out_of_range("value outside of BaseArray bounds");
    if (count_ == 0) {
      if (capacity_ < 1) {
        if (!owns_) throw "Reserved is less than elements";
        if (items_) win::HeapFree(heap_, 0, items_);
        items_ = Allocate(kFirstSlots * kSlot);
        if (!items_) {
          capacity_ = 0;
          return false;
        }
        capacity_ = kFirstSlots;
      }
      items_[0] = value;
      count_ = 1;
      return true;
    }
    if (count_ < capacity_) {
      items_[count_++] = value;
      return true;
    }
    if (!owns_) return false;
    // Grows by half: 8, 13, 21, 33, 51 ... slots, with room for at least two more.
    int64_t minimum = static_cast<int64_t>(capacity_) * kSlot + 2 * kSlot;
    if (minimum > kMaxBytes) return false;
    int64_t size = ((static_cast<int64_t>(capacity_) + 1) * 3 / 2) * kSlot;
    if (size < kFirstSlots * kSlot) size = kFirstSlots * kSlot;
    if (size < minimum || size > kMaxBytes) size = minimum;
    T* grown = Allocate(size);
    if (!grown) return false;
    std::memcpy(static_cast<void*>(grown), items_, static_cast<size_t>(count_ * kSlot));
    grown[count_] = value;
    win::HeapFree(heap_, 0, items_);
    items_ = grown;
    capacity_ = static_cast<int32_t>(size / kSlot);
    ++count_;
    return true;
  }

  // The address of slot index; callers keep 0 <= index < Count().
  T* At(int32_t index) { return items_ + index; }
  const T* At(int32_t index) const { return items_ + index; }
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }

  // Empties the array and gives its block back; the next Add allocates afresh.
  void Clear() {
    if (!items_) return;
    if (owns_) win::HeapFree(heap_, 0, items_);
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    owns_ = true;
  }

 private:
  T* Allocate(int64_t bytes) { return static_cast<T*>(win::HeapAlloc(heap_, 0, static_cast<win::SIZE_T>(bytes))); }

  win::HANDLE heap_;
  T* items_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  bool owns_ = true;
};

}  // namespace kest
