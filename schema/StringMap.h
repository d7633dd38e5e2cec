#pragma once

// A chained hash map from text to text, for the renames of one schema rebuild (old dataset or
// feature-class name -> the name it got in the target). Keys are compared exactly (letter case
// matters); a key that is absent maps to nothing.

#include <cstdint>

#include "host/baldrin/String.h"

namespace kest {

class StringMap {
 public:
  // std::bad_alloc when the buckets cannot be had.
  explicit StringMap(int32_t bucketCount = 17);
  ~StringMap();
  StringMap(const StringMap&) = delete;
  StringMap& operator=(const StringMap&) = delete;

  // key -> value; an equal key gets the new value. std::bad_alloc when an entry cannot be had.
  void Insert(const host::String& key, const host::String& value);
  // true with the value of key.
  bool Lookup(const host::String& key, host::String* value) const;
  int32_t Count() const { return count_; }

  // h := h * 33 + c over the UTF-16 code units, in 32-bit arithmetic.
  static uint32_t Hash(const host::String& key);

 private:
  struct Entry {
    host::String key;
    host::String value;
    Entry* next;
    uint32_t hash;
  };

  int32_t bucketCount_;
  int32_t count_ = 0;
  Entry** buckets_;
};

}  // namespace kest
