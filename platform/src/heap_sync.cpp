// The process heap and critical sections.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/src/hooks_internal.h"
#include "platform/system.h"

namespace win {
namespace {

// Each block carries its requested size (HeapReAlloc must zero only what is new) and a magic
// so that a pointer from another allocator is refused instead of corrupting the heap.
struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t size;
};
constexpr uint64_t kBlockMagic = 0x4B45535448454150ull;

int g_processHeap;  // its address is the one heap handle

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "platform: %s\n", what);
  std::abort();
}

BlockHeader* HeaderOf(void* p) {
  auto* h = static_cast<BlockHeader*>(p) - 1;
  if (h->magic != kBlockMagic) Fatal("not a live block of HeapAlloc (freed twice, or foreign)");
  return h;
}

bool ValidHeap(HANDLE heap) { return heap == &g_processHeap; }

// The block is freed right after its magic is wiped, so to the optimiser a plain store is dead
// and may go, leaving a freed block that still reads as live. A volatile store must stay.
void WipeMagic(BlockHeader* h) { *static_cast<volatile uint64_t*>(&h->magic) = 0; }

}  // namespace

HANDLE GetProcessHeap() { return &g_processHeap; }

void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  KEST_HOOK_FAIL("HeapAlloc", nullptr);
  if (!ValidHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bytes > std::numeric_limits<SIZE_T>::max() - sizeof(BlockHeader)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size_t total = sizeof(BlockHeader) + bytes;
  void* block = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, total) : std::malloc(total);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(block);
  h->magic = kBlockMagic;
  h->size = bytes;
  return h + 1;
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* p, SIZE_T bytes) {
  if (!ValidHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!p) {  // Windows does not reallocate nothing
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  BlockHeader* h = HeaderOf(p);
  size_t old = h->size;
  if (bytes > std::numeric_limits<SIZE_T>::max() - sizeof(BlockHeader)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // On failure realloc leaves the old block as it was, and so does HeapReAlloc.
  auto* fresh = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + bytes));
  if (!fresh) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  fresh->size = bytes;
  if ((flags & HEAP_ZERO_MEMORY) && bytes > old) std::memset(reinterpret_cast<char*>(fresh + 1) + old, 0, bytes - old);
  return fresh + 1;
}

BOOL HeapFree(HANDLE heap, DWORD, void* p) {
  if (!ValidHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!p) return TRUE;
  BlockHeader* h = HeaderOf(p);
  WipeMagic(h);
  std::free(h);
  return TRUE;
}

// ---- critical sections ---------------------------------------------------------------------
namespace {

std::recursive_mutex* MutexOf(CRITICAL_SECTION* cs) {
  if (!cs || !cs->mutex) Fatal("critical section used before InitializeCriticalSection");
  return cs->mutex;
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) Fatal("InitializeCriticalSection of NULL");
  cs->mutex = new std::recursive_mutex;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  delete cs->mutex;
  cs->mutex = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { MutexOf(cs)->lock(); }

void LeaveCriticalSection(CRITICAL_SECTION* cs) { MutexOf(cs)->unlock(); }

}  // namespace win
