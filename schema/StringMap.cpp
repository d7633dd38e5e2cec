/*
 * Maps strings to strings through a fixed number of buckets, each a chain ordered by hash. Insert
 * keeps that order, and Lookup relies on it to stop early.
 */
#include "schema/StringMap.h"

#include <new>

namespace kest {

// Zero or a negative count becomes 17, so the modulo never divides by zero.
StringMap::StringMap(int32_t bucketCount) : bucketCount_(bucketCount > 0 ? bucketCount : 17) {
  buckets_ = new Entry*[static_cast<size_t>(bucketCount_)]();
}

StringMap::~StringMap() {
  for (int32_t i = 0; i < bucketCount_; ++i) {
    Entry* e = buckets_[i];
    while (e) {
      Entry* next = e->next;
      delete e;
      e = next;
    }
    buckets_[i] = nullptr;
  }
  count_ = 0;
  delete[] buckets_;
}

// Overflow wraps, being unsigned. "ab" gives 97 * 33 + 98 = 3299, which is bucket 1 of 17.
uint32_t StringMap::Hash(const host::String& key) {
  uint32_t h = 0;
  for (char16_t c : key.u16()) h = h * 33u + static_cast<uint32_t>(c);
  return h;
}

void StringMap::Insert(const host::String& key, const host::String& value) {
  const uint32_t hash = Hash(key);
  // Each chain stays in ascending order of hash, equal hashes side by side.
  Entry** link = &buckets_[hash % static_cast<uint32_t>(bucketCount_)];
  while (*link && (*link)->hash < hash) link = &(*link)->next;
  // A key already present gets the new value and count_ stays unchanged.
  for (Entry** same = link; *same && (*same)->hash == hash; same = &(*same)->next)
    if ((*same)->key == key) {
      (*same)->value = value;
      return;
    }
  *link = new Entry{key, value, *link, hash};
  ++count_;
}

bool StringMap::Lookup(const host::String& key, host::String* value) const {
  const uint32_t hash = Hash(key);
  // A larger hash ends the search; on a miss *value is untouched.
  for (const Entry* e = buckets_[hash % static_cast<uint32_t>(bucketCount_)]; e && e->hash <= hash; e = e->next)
    if (e->hash == hash && e->key == key) {
      if (value) *value = e->value;
      return true;
    }
  return false;
}

}  // namespace kest
