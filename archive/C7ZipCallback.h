#pragma once

// The progress sink of the archive writer and reader. Not reference counted: the wrapper does
// not own it, and its owner keeps it alive as long as the wrapper.
//
// The archive library runs parts of its work on its own threads; the wrapper serialises every
// call into the sink under a lock of its own, so an implementation sees one call at a time, but
// not always on the thread that started the operation. Results are not used.

#include <cstdint>

#include "platform/types.h"

namespace kest {

class C7ZipCallback {
 public:
  // The library announced a total: while writing, items is the number of entries written and
  // bytes their total size; while a reader opens an archive, items is the file count it reports.
  virtual win::HRESULT SetTotal(uint32_t items, uint64_t bytes) = 0;
  // Once at the end of a compression or extraction; *succeeded holds the outcome so far and may
  // be changed, and the wrapper reads it again.
  virtual win::HRESULT Finished(bool* succeeded) = 0;
  // A progress report; *continueFlag is true on entry, setting it to false cancels the operation.
  // path belongs to the caller and is freed after the call.
  virtual win::HRESULT SetCompleted(uint32_t index, win::BSTR path, uint64_t completed, bool* continueFlag) = 0;

 protected:
  ~C7ZipCallback() = default;
};

}  // namespace kest
