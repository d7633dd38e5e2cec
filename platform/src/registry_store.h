#pragma once

// The registry's storage: the key tree of one root, its text form on disk, and the files,
// locks and cache that keep it shared between processes. Internal to the platform library.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace win::registry {

// Orders names as the registry does: ignoring case (the platform's ordinal folding).
struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

struct Value {
  std::u16string name;  // as first written
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct Node {
  std::u16string name;
  uint64_t id = 0;         // unique within its root's file, never reused; the root is 0
  uint64_t lastWrite = 0;  // FILETIME ticks
  std::u16string keyClass;
  Node* parent = nullptr;
  std::map<std::u16string, std::unique_ptr<Node>, NameLess> children;
  std::map<std::u16string, Value, NameLess> values;
};

struct Hive {
  Node root;
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, Node*> index;  // every key but the root, by id

  Node* Find(uint64_t id);
  // Adds a new child key (the caller has checked that none of that name exists).
  Node* AddChild(Node* parent, const std::u16string& name, uint64_t now);
  // Removes a key with everything below it from its parent.
  void Remove(Node* node);
  // Removes every subkey and value of a key.
  void Clear(Node* node);
};

// The text form of a hive (the format is described in registry_store.cpp).
std::string Serialize(const Hive& hive, std::string_view rootName);
// False when the text is not a well-formed registry file.
bool Parse(std::string_view text, Hive* out);

inline constexpr int kRootCount = 3;
const char* RootName(int root);  // "HKEY_CLASSES_ROOT", ...

// The folder of the registry files, resolved from the environment on every call.
std::string RegistryFolder();

// The cached hive of one root, and the file it came from. The loaded file stays open so that
// its inode number cannot be reused by a later file: (device, inode, size, mtime) then tell
// exactly whether the file on disk is still the one in memory.
struct CachedHive {
  bool valid = false;
  std::string folder;
  bool fileExists = false;
  int fd = -1;
  struct stat st {};
  std::unique_ptr<Hive> hive;
};

// Both take the registry's process-wide mutex as held by the caller.
// The hive for reading: re-loaded under a shared file lock when the file changed.
LSTATUS HiveForRead(int root, Hive** out, std::string* folder);

// Runs change(hive, changed) on a hive freshly read under an exclusive file lock; when it
// succeeds and set changed, writes the hive to a temporary file and renames it into place.
// The whole sequence holds the lock, so concurrent writers in other processes lose nothing.
template <class F>
LSTATUS ChangeHive(int root, F&& change, std::string* folder);

// Implementation detail of ChangeHive. Unless the session ends committed or unchanged, the
// cache is dropped: memory must never keep a change that is not on disk.
class ExclusiveSession {
 public:
  explicit ExclusiveSession(int root);
  ~ExclusiveSession();
  ExclusiveSession(const ExclusiveSession&) = delete;
  ExclusiveSession& operator=(const ExclusiveSession&) = delete;
  LSTATUS Open(Hive** hive, std::string* folder);
  LSTATUS Commit();  // writes the hive
  void Keep() { keep_ = true; }  // nothing was changed

 private:
  int root_;
  int lockFd_ = -1;
  bool open_ = false;
  bool keep_ = false;
};

template <class F>
LSTATUS ChangeHive(int root, F&& change, std::string* folder) {
  ExclusiveSession session(root);
  Hive* hive = nullptr;
  LSTATUS status = session.Open(&hive, folder);
  if (status != 0) return status;
  bool changed = false;
  status = change(*hive, changed);  // an exception leaves through the session's destructor
  if (!changed) {
    session.Keep();
    return status;
  }
  return status == 0 ? session.Commit() : status;
}

}  // namespace win::registry
