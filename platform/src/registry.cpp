// The registry functions. Storage, file format and locking are in registry_store.cpp.
//
// A key handle names a key by its id in its root's file, not by a pointer: the tree is
// re-loaded whenever another process changes the file, and a key deleted meanwhile (even if
// re-created under the same name) must answer ERROR_KEY_DELETED. Handles also remember the
// registry folder they were opened in, so a handle left over from before the folder changed
// never reaches an unrelated key that happens to share its id.

#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/src/hooks_internal.h"
#include "platform/src/registry_direct.h"
#include "platform/src/registry_store.h"
#include "platform/system.h"

namespace win {
namespace {

using registry::Hive;
using registry::Node;
using registry::Value;

// One entry of the handle table. `access` holds the rights asked for at opening, which the writing
// functions test later; `root` and `id` find the key again in whatever tree is loaded by then.
struct OpenKey {
  int root;
  uint64_t id;
  REGSAM access;
  std::string folder;
};

struct State {
  std::mutex mutex;  // over the caches, the files of this process and the handle table
  std::unordered_map<uintptr_t, OpenKey> handles;
  // Values grow by 8 and are not reused, so a closed handle stays invalid and can't come to name a
  // key opened later.
  uintptr_t nextHandle = uintptr_t{1} << 32;  // far from the predefined roots' values
};

// The first handle value, 1 << 32, needs more than 32 bits, and handles are cast to and from this
// type.
static_assert(sizeof(uintptr_t) == 8, "key handles are 64-bit values");

State& state() {
  static State* s = new State;  // never destroyed: keys may be closed during static destruction
  return *s;
}

// The result is the root number passed on to the hive functions; -1 means the key must be looked
// up in the handle table.
int PredefinedRoot(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return 0;
  if (key == HKEY_CURRENT_USER) return 1;
  if (key == HKEY_LOCAL_MACHINE) return 2;
  return -1;
}

// The error codes are unsigned DWORDs and LSTATUS is signed; the cast is kept in this one place.
constexpr LSTATUS Status(DWORD code) { return static_cast<LSTATUS>(code); }

// What a handle refers to. The predefined roots have every right.
struct Target {
  int root = 0;
  // Resolve leaves the id at 0 for a predefined root, so KeyOf relies on id 0 finding the root
  // node.
  uint64_t id = 0;
  REGSAM access = KEY_ALL_ACCESS;
  const std::string* folder = nullptr;  // null for a predefined root
};

// Needs the state mutex. For an opened key, `t->folder` points into the handle table, so it holds
// only until that handle is closed. Adding other handles does not move it, which lets
// RegOpenKeyExW and RegCreateKeyExW add one while a Target is in use.
LSTATUS Resolve(HKEY key, Target* t) {
  int root = PredefinedRoot(key);
  if (root >= 0) {
    t->root = root;
    return 0;
  }
  auto& handles = state().handles;
  auto it = handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == handles.end()) return Status(ERROR_INVALID_HANDLE);
  t->root = it->second.root;
  t->id = it->second.id;
  t->access = it->second.access;
  t->folder = &it->second.folder;
  return 0;
}

// The key a handle names, in a hive loaded from `folder`.
LSTATUS KeyOf(Hive& hive, const Target& t, const std::string& folder, Node** out) {
  // The folder is compared before the id is looked up, since the same id may belong to another key
  // in another folder's file. Predefined roots have no folder and follow the current one.
  if (t.folder && *t.folder != folder) return Status(ERROR_KEY_DELETED);
  *out = hive.Find(t.id);
  return *out ? 0 : Status(ERROR_KEY_DELETED);
}

// The caller holds the state mutex, which guards both the counter and the table. The values run
// 0x100000000, 0x100000008 and so on.
HKEY NewHandle(int root, uint64_t id, REGSAM access, const std::string& folder) {
  auto& s = state();
  uintptr_t value = s.nextHandle;
  s.nextHandle += 8;
  s.handles.emplace(value, OpenKey{root, id, access, folder});
  return reinterpret_cast<HKEY>(value);
}

// Path components; empty ones (leading, trailing or doubled separators) are skipped.
std::vector<std::u16string> SplitPath(LPCWSTR path) {
  std::vector<std::u16string> parts;
  if (!path) return parts;
  std::u16string part;
  for (const char16_t* p = path; *p; ++p) {
    if (*p == u'\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has no promised content, so it is cleared before the next part is
      // gathered.
      part.clear();
    } else {
      part += *p;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// Follows existing keys and creates none; null means that some part is missing. With no parts it
// returns `from`, which is how a null subkey comes to mean the key itself.
Node* Walk(Node* from, const std::vector<std::u16string>& parts) {
  Node* node = from;
  for (const auto& part : parts) {
    auto it = node->children.find(part);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

// A null name and an empty one both give the empty name, under which a key's default value is
// kept.
std::u16string NameOf(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

// File times are counted in units of 100 nanoseconds; the keys store them as plain 64-bit numbers.
uint64_t Now() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return FileTimeToUInt64(ft);
}

FILETIME ToFileTime(uint64_t ticks) { return UInt64ToFileTime(ticks); }

// Copies a name with its NUL into a buffer of *chars characters.
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, DWORD* chars) {
  // A name of 5 characters needs room for 6, yet *chars is 5 on return, without the NUL. When the
  // room is too small, neither the buffer nor *chars is changed.
  if (*chars < name.size() + 1) return Status(ERROR_MORE_DATA);
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = u'\0';
  *chars = static_cast<DWORD>(name.size());
  return 0;
}

// Copies value data as RegQueryValueExW does: data NULL only asks for the size.
LSTATUS CopyData(const Value& v, DWORD* type, BYTE* data, DWORD* bytes) {
  if (type) *type = v.type;
  if (!bytes) return 0;
  DWORD needed = static_cast<DWORD>(v.data.size());
  if (data) {
    if (*bytes < needed) {
      *bytes = needed;
      return Status(ERROR_MORE_DATA);
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (needed) std::memcpy(data, v.data.data(), needed);
  }
  *bytes = needed;
  return 0;
}

// Runs a read against the current hive of the handle's root.
template <class F>
LSTATUS ReadKey(HKEY key, F&& read) {
  Target t;
  LSTATUS status = Resolve(key, &t);
  if (status != 0) return status;
  Hive* hive = nullptr;
  std::string folder;
  status = registry::HiveForRead(t.root, &hive, &folder);
  if (status != 0) return status;
  Node* node = nullptr;
  status = KeyOf(*hive, t, folder, &node);
  if (status != 0) return status;
  return read(*hive, *node, t, folder);
}

// Runs a change against a freshly read hive of the handle's root, under the file lock.
template <class F>
LSTATUS ChangeKey(HKEY key, F&& change) {
  Target t;
  LSTATUS status = Resolve(key, &t);
  if (status != 0) return status;
  std::string folder;
  return registry::ChangeHive(
      t.root,
      [&](Hive& hive, bool& changed) -> LSTATUS {
        Node* node = nullptr;
        // `folder` is captured by reference and is empty until ChangeHive fills it, so this
        // depends on ChangeHive doing so before it runs the callback. Otherwise an opened handle
        // would look like one from another folder.
        LSTATUS s = KeyOf(hive, t, folder, &node);
        if (s != 0) return s;
        return change(hive, *node, t, changed);
      },
      &folder);
}

// Every public function runs its body through this: no exception leaves the registry.
template <class F>
LSTATUS Guarded(F&& body) {
  try {
    std::lock_guard<std::mutex> lock(state().mutex);
    return body();
  } catch (const std::bad_alloc&) {
    return Status(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    return Status(ERROR_INVALID_FUNCTION);
  }
}

}  // namespace

namespace registry::direct {

// The functions in this namespace do the work without the test hooks; the public ones of the same
// name call them.
LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD /*options*/, REGSAM access, PHKEY out) {
  // The handle is cleared before anything can fail, so a caller never sees an old value after an
  // error.
  if (out) *out = nullptr;
  if (!out) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    auto parts = SplitPath(subKey);
    // The base may be a predefined root or an opened key. A null or empty subkey yields a second
    // handle to the base, with its own rights and to be closed separately.
    return ReadKey(root, [&](Hive&, Node& base, const Target& t, const std::string& folder) -> LSTATUS {
      Node* node = Walk(&base, parts);
      if (!node) return Status(ERROR_FILE_NOT_FOUND);
      *out = NewHandle(t.root, node->id, access, folder);
      return 0;
    });
  });
}

// Opens the path, creating what is missing. The steps of ChangeKey are written out here because
// the new handle needs the id and the folder after the change is done.
LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR keyClass, DWORD /*options*/,
                        REGSAM access, const SECURITY_ATTRIBUTES* /*security*/, PHKEY out, DWORD* disposition) {
  if (out) *out = nullptr;
  if (!out) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    auto parts = SplitPath(subKey);
    std::u16string cls = NameOf(keyClass);
    Target t;
    LSTATUS status = Resolve(root, &t);
    if (status != 0) return status;
    uint64_t id = 0;
    bool created = false;
    std::string folder;
    status = registry::ChangeHive(
        t.root,
        [&](Hive& hive, bool& changed) -> LSTATUS {
          Node* node = nullptr;
          LSTATUS s = KeyOf(hive, t, folder, &node);
          if (s != 0) return s;
          // Creating a subkey is a write through the parent handle; opening one is not.
          if (!Walk(node, parts) && !(t.access & KEY_CREATE_SUB_KEY)) return Status(ERROR_ACCESS_DENIED);
          uint64_t now = Now();
          // Once one part is missing, all parts below it are new as well. For A\B\C with only A
          // present, B and C are added.
          for (const auto& part : parts) {
            auto it = node->children.find(part);
            if (it != node->children.end()) {
              node = it->second.get();
              continue;
            }
            node = hive.AddChild(node, part, now);
            created = true;
            changed = true;
          }
          // The class goes to the last key alone; parents created on the way get none, and an
          // existing key keeps its own. `created` implies that the last key is new.
          if (created) node->keyClass = cls;
          // The id is copied out because the node pointer must not be used once ChangeHive has
          // returned.
          id = node->id;
          return 0;
        },
        &folder);
    // The handle is made after the change has succeeded, so a failed change leaves no entry in the
    // table.
    if (status != 0) return status;
    *out = NewHandle(t.root, id, access, folder);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return 0;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  return Guarded([&]() -> LSTATUS {
    // Predefined roots have no entry in the table; closing one succeeds and does nothing.
    if (PredefinedRoot(key) >= 0) return 0;
    // erase returns the number of entries removed, so closing the same handle twice gives
    // ERROR_INVALID_HANDLE the second time.
    return state().handles.erase(reinterpret_cast<uintptr_t>(key)) ? 0 : Status(ERROR_INVALID_HANDLE);
  });
}

LSTATUS RegDeleteKeyW(HKEY root, LPCWSTR subKey) {
  // A null subkey is refused, but an empty one has no parts and so names the key of the handle
  // itself.
  if (!subKey) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    auto parts = SplitPath(subKey);
    return ChangeKey(root, [&](Hive& hive, Node& base, const Target&, bool& changed) -> LSTATUS {
      Node* node = Walk(&base, parts);
      if (!node) return Status(ERROR_FILE_NOT_FOUND);
      // Neither the root nor a key that still has subkeys is deleted here; RegDeleteTreeW removes
      // a subkey along with what is below it.
      if (node == &hive.root || !node->children.empty()) return Status(ERROR_ACCESS_DENIED);
      // Read before Remove, since the node must not be used afterwards. The parent need not be
      // `base`: for A\B it is A.
      Node* parent = node->parent;
      hive.Remove(node);
      parent->lastWrite = Now();
      changed = true;
      return 0;
    });
  });
}

LSTATUS RegDeleteTreeW(HKEY root, LPCWSTR subKey) {
  return Guarded([&]() -> LSTATUS {
    auto parts = SplitPath(subKey);
    return ChangeKey(root, [&](Hive& hive, Node& base, const Target& t, bool& changed) -> LSTATUS {
      // Without a subkey the contents of the key are cleared; with one, that subkey is removed
      // together with its tree.
      if (parts.empty()) {
        // The key itself stays; its values go, which is a write through this handle.
        if (!(t.access & KEY_SET_VALUE)) return Status(ERROR_ACCESS_DENIED);
        // An empty key is a success without a change: its last write time stays and `changed`
        // remains false.
        if (base.children.empty() && base.values.empty()) return 0;
        hive.Clear(&base);
        base.lastWrite = Now();
        changed = true;
        return 0;
      }
      Node* node = Walk(&base, parts);
      if (!node) return Status(ERROR_FILE_NOT_FOUND);
      // `parts` is not empty here, so the node lies below `base` and has a parent to stamp.
      Node* parent = node->parent;
      hive.Remove(node);
      parent->lastWrite = Now();
      changed = true;
      return 0;
    });
  });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* bytes) {
  // With data but no size there would be no way to know how much fits. The other way round is
  // allowed and asks for the size.
  if (data && !bytes) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    std::u16string valueName = NameOf(name);
    return ReadKey(key, [&](Hive&, Node& node, const Target&, const std::string&) -> LSTATUS {
      auto it = node.values.find(valueName);
      if (it == node.values.end()) return Status(ERROR_FILE_NOT_FOUND);
      return CopyData(it->second, type, data, bytes);
    });
  });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD bytes) {
  // Null data is accepted for zero bytes, which stores an empty value.
  if (!data && bytes) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    std::u16string valueName = NameOf(name);
    return ChangeKey(key, [&](Hive&, Node& node, const Target& t, bool& changed) -> LSTATUS {
      if (!(t.access & KEY_SET_VALUE)) return Status(ERROR_ACCESS_DENIED);
      auto it = node.values.find(valueName);
      // A new value starts with type 0 and no data; both are filled in below, on the same path as
      // for an existing value.
      if (it == node.values.end()) it = node.values.emplace(valueName, Value{valueName, 0, {}}).first;
      // An existing value keeps the case of its name, as on Windows.
      it->second.type = type;
      // The old data is replaced as a whole, so a shorter value leaves no tail of the longer one.
      // The bytes are stored as given: no NUL is added or checked for text types.
      it->second.data.assign(data, data + bytes);
      node.lastWrite = Now();
      changed = true;
      return 0;
    });
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  return Guarded([&]() -> LSTATUS {
    std::u16string valueName = NameOf(name);
    return ChangeKey(key, [&](Hive&, Node& node, const Target& t, bool& changed) -> LSTATUS {
      if (!(t.access & KEY_SET_VALUE)) return Status(ERROR_ACCESS_DENIED);
      // erase returns the number of values removed; 0 means there was none of that name, and the
      // last write time stays as it was.
      if (!node.values.erase(valueName)) return Status(ERROR_FILE_NOT_FOUND);
      node.lastWrite = Now();
      changed = true;
      return 0;
    });
  });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* /*reserved*/, LPWSTR keyClass,
                      DWORD* classChars, FILETIME* lastWrite) {
  // The class buffer needs its size, while a size without a buffer is allowed and receives the
  // length of the class.
  if (!name || !nameChars || (keyClass && !classChars)) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    return ReadKey(key, [&](Hive&, Node& node, const Target&, const std::string&) -> LSTATUS {
      // The index counts in the order of the map as it stands at this call. Deleting a subkey
      // between two calls moves the later ones down, so a loop that deletes as it goes should keep
      // asking for index 0 or count downwards.
      if (index >= node.children.size()) return Status(ERROR_NO_MORE_ITEMS);
      const Node& child = *std::next(node.children.begin(), index)->second;
      // Both buffers are measured before either is written, so a failure leaves names and sizes
      // untouched. That is also why the results of CopyName below need no check.
      if (*nameChars < child.name.size() + 1) return Status(ERROR_MORE_DATA);
      if (keyClass && *classChars < child.keyClass.size() + 1) return Status(ERROR_MORE_DATA);
      CopyName(child.name, name, nameChars);
      if (keyClass)
        CopyName(child.keyClass, keyClass, classChars);
      else if (classChars)
        *classChars = static_cast<DWORD>(child.keyClass.size());
      if (lastWrite) *lastWrite = ToFileTime(child.lastWrite);
      return 0;
    });
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* /*reserved*/, DWORD* type,
                      BYTE* data, DWORD* bytes) {
  if (!name || !nameChars || (data && !bytes)) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    return ReadKey(key, [&](Hive&, Node& node, const Target&, const std::string&) -> LSTATUS {
      if (index >= node.values.size()) return Status(ERROR_NO_MORE_ITEMS);
      const Value& v = std::next(node.values.begin(), index)->second;
      // The name is copied before the data is measured. If the data does not fit, *nameChars
      // already holds the length without the NUL, so the caller must set it back to the buffer's
      // size before trying again.
      LSTATUS status = CopyName(v.name, name, nameChars);
      if (status != 0) return status;
      return CopyData(v, type, data, bytes);
    });
  });
}

// The outputs are optional. Lengths are in characters without the NUL, so a buffer for
// RegEnumKeyExW or RegEnumValueW needs one more than the maximum; the value data is counted in
// bytes.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classChars, DWORD* /*reserved*/, DWORD* subKeys,
                         DWORD* maxSubKeyChars, DWORD* maxClassChars, DWORD* values, DWORD* maxValueNameChars,
                         DWORD* maxValueBytes, DWORD* securityDescriptorBytes, FILETIME* lastWrite) {
  if (keyClass && !classChars) return Status(ERROR_INVALID_PARAMETER);
  return Guarded([&]() -> LSTATUS {
    return ReadKey(key, [&](Hive&, Node& node, const Target&, const std::string&) -> LSTATUS {
      if (keyClass) {
        // Unlike CopyName, this reports the length of the class when the buffer is too small. The
        // other outputs are not filled in that case.
        if (*classChars < node.keyClass.size() + 1) {
          *classChars = static_cast<DWORD>(node.keyClass.size());
          return Status(ERROR_MORE_DATA);
        }
        CopyName(node.keyClass, keyClass, classChars);
      } else if (classChars) {
        *classChars = static_cast<DWORD>(node.keyClass.size());
      }
      // The maxima are worked out from the current children and values on each call and stay 0 for
      // an empty key.
      size_t maxKey = 0, maxClass = 0, maxName = 0, maxData = 0;
      for (const auto& [n, child] : node.children) {
        maxKey = std::max(maxKey, child->name.size());
        maxClass = std::max(maxClass, child->keyClass.size());
      }
      for (const auto& [n, v] : node.values) {
        maxName = std::max(maxName, v.name.size());
        maxData = std::max(maxData, v.data.size());
      }
      if (subKeys) *subKeys = static_cast<DWORD>(node.children.size());
      if (maxSubKeyChars) *maxSubKeyChars = static_cast<DWORD>(maxKey);
      if (maxClassChars) *maxClassChars = static_cast<DWORD>(maxClass);
      if (values) *values = static_cast<DWORD>(node.values.size());
      if (maxValueNameChars) *maxValueNameChars = static_cast<DWORD>(maxName);
      if (maxValueBytes) *maxValueBytes = static_cast<DWORD>(maxData);
      // No security descriptors are kept for keys, so the size is 0.
      if (securityDescriptorBytes) *securityDescriptorBytes = 0;
      if (lastWrite) *lastWrite = ToFileTime(node.lastWrite);
      return 0;
    });
  });
}

}  // namespace registry::direct

// The public functions: the test hooks first, then the work.

LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY out) {
  // Cleared ahead of the hook, so that a failure forced by a test also leaves a null handle, as a
  // real one does.
  if (out) *out = nullptr;
  KEST_HOOK_FAIL_STATUS("RegOpenKeyExW");
  return registry::direct::RegOpenKeyExW(root, subKey, options, access, out);
}

LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* security, PHKEY out, DWORD* disposition) {
  // As in RegOpenKeyExW, the handle is null even when the hook ends the call. `disposition` is
  // written on success alone.
  if (out) *out = nullptr;
  KEST_HOOK_FAIL_STATUS("RegCreateKeyExW");
  return registry::direct::RegCreateKeyExW(root, subKey, reserved, keyClass, options, access, security, out,
                                           disposition);
}

LSTATUS RegCloseKey(HKEY key) {
  // The hook comes before the handle is looked up, so a failure forced here leaves the key open
  // and its entry in the table.
  KEST_HOOK_FAIL_STATUS("RegCloseKey");
  return registry::direct::RegCloseKey(key);
}

LSTATUS RegDeleteKeyW(HKEY root, LPCWSTR subKey) {
  KEST_HOOK_FAIL_STATUS("RegDeleteKeyW");
  return registry::direct::RegDeleteKeyW(root, subKey);
}

LSTATUS RegDeleteTreeW(HKEY root, LPCWSTR subKey) {
  KEST_HOOK_FAIL_STATUS("RegDeleteTreeW");
  return registry::direct::RegDeleteTreeW(root, subKey);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* bytes) {
  KEST_HOOK_FAIL_STATUS("RegQueryValueExW");
  return registry::direct::RegQueryValueExW(key, name, reserved, type, data, bytes);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD bytes) {
  // The hook runs before the state mutex is taken and before the stored value is touched.
  KEST_HOOK_FAIL_STATUS("RegSetValueExW");
  return registry::direct::RegSetValueExW(key, name, reserved, type, data, bytes);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  KEST_HOOK_FAIL_STATUS("RegDeleteValueW");
  return registry::direct::RegDeleteValueW(key, name);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classChars, FILETIME* lastWrite) {
  KEST_HOOK_FAIL_STATUS("RegEnumKeyExW");
  return registry::direct::RegEnumKeyExW(key, index, name, nameChars, reserved, keyClass, classChars, lastWrite);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* bytes) {
  KEST_HOOK_FAIL_STATUS("RegEnumValueW");
  return registry::direct::RegEnumValueW(key, index, name, nameChars, reserved, type, data, bytes);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classChars, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyChars, DWORD* maxClassChars, DWORD* values, DWORD* maxValueNameChars,
                         DWORD* maxValueBytes, DWORD* securityDescriptorBytes, FILETIME* lastWrite) {
  KEST_HOOK_FAIL_STATUS("RegQueryInfoKeyW");
  return registry::direct::RegQueryInfoKeyW(key, keyClass, classChars, reserved, subKeys, maxSubKeyChars, maxClassChars,
                                            values, maxValueNameChars, maxValueBytes, securityDescriptorBytes,
                                            lastWrite);
}

}  // namespace win
