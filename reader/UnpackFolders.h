#pragma once

// The unpack folders of a root: which package each holds, the lock that serialises the unpacks
// into one of them, and the putting in place of a staged unpack.
//
// Beside every unpack folder <root>/<name> lies its record, <root>/.kest-unpack-<32 hex digits of
// the MD5 of name>: the full item id of the package unpacked there, the folder it was written for
// (device and inode, so that a folder put there by someone else is not taken for it) and whether
// that unpack completed. The record is also the lock: an unpack into the folder holds it
// exclusively (flock, released by the kernel when a process dies), a reader takes it shared.

#include <cstdint>
#include <string>

#include "host/baldrin/String.h"
#include "platform/types.h"

namespace kest {

struct UnpackRecord {
  host::String id;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool complete = false;
};

// The file name of the record of the unpack folder name.
host::String UnpackRecordName(const host::String& name);

// The record of root/name as it stands (read under a shared lock); false when there is none or it
// does not read.
bool ReadUnpackRecord(const host::String& root, const host::String& name, UnpackRecord* record);

// True when the record says folder holds a complete unpack of id.
bool RecordHoldsComplete(const UnpackRecord& record, const host::String& folder, const host::String& id);
// True when the record was written for folder (as it stands) and id, complete or not.
bool RecordIsFor(const UnpackRecord& record, const host::String& folder, const host::String& id);

// The exclusive lock of one unpack folder. The record file is made when missing; when the lock is
// let go and the folder does not exist (or the record was never written), the record goes too.
class UnpackFolderLock {
 public:
  UnpackFolderLock() = default;
  ~UnpackFolderLock() { Release(); }
  UnpackFolderLock(const UnpackFolderLock&) = delete;
  UnpackFolderLock& operator=(const UnpackFolderLock&) = delete;

  // Waits until this process holds the lock of root/name. *waited: another unpack held it first.
  // False when the record cannot be made (the last error tells why).
  bool Acquire(const host::String& root, const host::String& name, bool* waited);
  bool Read(UnpackRecord* record) const;
  bool Write(const UnpackRecord& record);
  void Release();

 private:
  int fd_ = -1;
  std::string recordPath_;
  host::String folder_;
};

// True when every entry staged below staging can take its place below target without replacing
// a folder by a file or a file by a folder, and without going through a link.
bool CanPutEntriesInPlace(const host::String& staging, const host::String& target);

// Moves every entry staged below staging to the same place below target, each by one rename
// (a file the package names replaces the one there, read-only or not; a folder target lacks
// moves whole). What target holds besides stays. S_OK, or E_FAIL at the first entry that cannot
// be moved (those before it are in place).
win::HRESULT PutEntriesInPlace(const host::String& staging, const host::String& target);

}  // namespace kest
