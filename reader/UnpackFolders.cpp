/*
 * Keeps one small text record beside each unpack folder and uses that same file as the folder's
 * lock. Acquire comes first, because Read and Write work on the descriptor it opened and fail
 * without it; Release drops the lock and may remove the record. Code that only wants to look goes
 * through ReadUnpackRecord and then compares the result with the folder as it now stands. Staged
 * files are put in place in two passes: CanPutEntriesInPlace looks for clashes and changes
 * nothing, PutEntriesInPlace moves and relies on that answer.
 */
#include "reader/UnpackFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"
#include "reader/Md5.h"
#include "reader/ReaderFiles.h"

namespace kest {
namespace {

constexpr char kRecordHeader[] = "kest-unpack 1";
// Limit of one read. The id takes two characters per UTF-8 byte, so one of about 2000 bytes still
// fits; a record cut inside its id lacks the folder line and does not parse.
constexpr size_t kRecordMaxBytes = 4096;

host::String Join(const host::String& parent, const host::String& name) {
  return host::FileSystemPath(parent).Joined(name.u16()).GetPathString();
}

std::string RecordPath(const host::String& root, const host::String& name) {
  return win::NativePath(Join(root, UnpackRecordName(name)).c_str());
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xC3 shifts to 12 and not to a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts just what Hex writes, lower-case digits in pairs: "4b" gives 4 * 16 + 11 = 75. After a
// failure *bytes may hold the part already decoded.
bool Unhex(const std::string& text, std::string* bytes) {
  if (text.size() % 2) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// The id is kept as the hex of its UTF-8 bytes, so that no text of an item file can make a line
// of the record.
std::string Format(const UnpackRecord& record) {
  // Id "ab" in folder 5/77, complete, gives the lines "kest-unpack 1", "id 6162", "folder 5 77"
  // and "complete 1".
  std::ostringstream out;
  out << kRecordHeader << "\nid " << Hex(win::ToUtf8(record.id.u16())) << "\nfolder " << record.device << " "
      << record.inode << "\ncomplete " << (record.complete ? 1 : 0) << "\n";
  return out.str();
}

// Expects the keys in the order Format writes them and sets *record only when all of them check
// out. The empty text of a record just created already fails at the header.
bool Parse(const std::string& text, UnpackRecord* record) {
  std::istringstream in(text);
  std::string header, key, idHex;
  if (!std::getline(in, header) || header != kRecordHeader) return false;
  UnpackRecord read;
  int complete = -1;
  if (!(in >> key >> idHex) || key != "id") return false;
  if (!(in >> key >> read.device >> read.inode) || key != "folder") return false;
  if (!(in >> key >> complete) || key != "complete" || (complete != 0 && complete != 1)) return false;
  std::string id;
  if (!Unhex(idHex, &id)) return false;
  read.id = win::FromUtf8(id);
  read.complete = complete == 1;
  *record = read;
  return true;
}

bool ReadAll(int fd, std::string* text) {
  char buffer[kRecordMaxBytes];
  ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n < 0) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

// lstat looks at the name itself, so a link put there does not pass for the file it leads to.
bool SameFile(int fd, const std::string& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

bool LockRetryingOnSignal(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

host::String UnpackRecordName(const host::String& name) { return u".kest-unpack-" + Md5HexOfUtf16(name.u16()); }

bool ReadUnpackRecord(const host::String& root, const host::String& name, UnpackRecord* record) {
  const std::string path = RecordPath(root, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  // The shared lock waits for a running unpack, so the gap between truncating and writing in Write
  // is not seen here.
  bool ok = LockRetryingOnSignal(fd, LOCK_SH) && ReadAll(fd, &text) && Parse(text, record);
  ::close(fd);
  return ok;
}

bool RecordIsFor(const UnpackRecord& record, const host::String& folder, const host::String& id) {
  uint64_t device = 0, inode = 0;
  return record.id == id && GetFolderIdentity(folder.c_str(), &device, &inode) && record.device == device &&
         record.inode == inode;
}

bool RecordHoldsComplete(const UnpackRecord& record, const host::String& folder, const host::String& id) {
  return record.complete && RecordIsFor(record, folder, id);
}

bool UnpackFolderLock::Acquire(const host::String& root, const host::String& name, bool* waited) {
  Release();
  if (waited) *waited = false;
  const std::string path = RecordPath(root, name);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      win::SetLastError(win::Win32ErrorFromErrno(errno));
      return false;
    }
    // The first try does not block; its refusal is the only sign that somebody else held the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK && waited) *waited = true;
      if (!LockRetryingOnSignal(fd, LOCK_EX)) {
        // Taken before close, which may change errno.
        win::SetLastError(win::Win32ErrorFromErrno(errno));
        ::close(fd);
        return false;
      }
    }
    // The holder before may have removed the record: only a lock on the file that still bears
    // the name counts.
    if (SameFile(fd, path)) {
      fd_ = fd;
      recordPath_ = path;
      folder_ = Join(root, name);
      return true;
    }
    ::close(fd);
  }
}

// Reads through the locked descriptor. ReadUnpackRecord would open the file anew, and its shared
// lock would wait for the exclusive one held here.
bool UnpackFolderLock::Read(UnpackRecord* record) const {
  std::string text;
  return fd_ >= 0 && ReadAll(fd_, &text) && Parse(text, record);
}

bool UnpackFolderLock::Write(const UnpackRecord& record) {
  if (fd_ < 0) return false;
  const std::string text = Format(record);
  // Truncating first leaves no tail of a longer old record. A process killed before the write
  // leaves an empty record, which does not parse and so vouches for no folder.
  if (::ftruncate(fd_, 0) != 0) return false;
  return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

void UnpackFolderLock::Release() {
  if (fd_ < 0) return;
  struct stat st {};
  // Still holding the lock: no other unpack can be between this test and the removal.
  if (!IsFolder(folder_.c_str()) || (::fstat(fd_, &st) == 0 && st.st_size == 0)) ::unlink(recordPath_.c_str());
  ::close(fd_);
  // Makes a second call, such as the destructor's, return at once.
  fd_ = -1;
}

bool CanPutEntriesInPlace(const host::String& staging, const host::String& target) {
  host::DirectoryCursor cursor(staging.c_str());
  while (cursor.Next()) {
    const host::String there = Join(target, cursor.GetName());
    const win::DWORD attributes = win::GetFileAttributesW(there.c_str());
    if (attributes == win::INVALID_FILE_ATTRIBUTES) continue;
    // A link does not count as a folder: a staged folder over one is refused, as its entries would
    // land where the link leads, while a staged file may replace it.
    const bool realFolder =
        (attributes & win::FILE_ATTRIBUTE_DIRECTORY) && !(attributes & win::FILE_ATTRIBUTE_REPARSE_POINT);
    if (cursor.IsDirectory()) {
      if (!realFolder || !CanPutEntriesInPlace(cursor.GetFullPath(), there)) return false;
    } else if (realFolder) {
      return false;
    }
  }
  // A walk that broke off has not seen every entry, so it counts as a clash.
  return !cursor.Failed();
}

// A folder present on both sides is merged by recursion, and its emptied staging copy stays behind
// for the caller.
win::HRESULT PutEntriesInPlace(const host::String& staging, const host::String& target) {
  host::DirectoryCursor cursor(staging.c_str());
  while (cursor.Next()) {
    const host::String from = cursor.GetFullPath();
    const host::String there = Join(target, cursor.GetName());
    const win::DWORD attributes = win::GetFileAttributesW(there.c_str());
    if (cursor.IsDirectory() && attributes != win::INVALID_FILE_ATTRIBUTES) {
      win::HRESULT hr = PutEntriesInPlace(from, there);
      if (win::FAILED(hr)) return hr;
      continue;
    }
    // The package names this file: its copy replaces the one there, also a read-only one.
    if (attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_READONLY) &&
        !(attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)))
      win::SetFileAttributesW(there.c_str(), win::FILE_ATTRIBUTE_NORMAL);
    // A folder gets no replace flag: nothing was there a moment ago, and if something has appeared
    // since, the move should fail.
    const win::DWORD flags = cursor.IsDirectory() ? 0 : win::MOVEFILE_REPLACE_EXISTING;
    if (!win::MoveFileExW(from.c_str(), there.c_str(), flags)) return win::E_FAIL;
  }
  return cursor.Failed() ? win::E_FAIL : win::S_OK;
}

}  // namespace kest
