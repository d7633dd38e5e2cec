/*
 * Wraps Win32-style file calls: whole-file reads and writes, copying and deleting of folder trees,
 * file facts and directory listing. The tree functions share ForEachEntry and carry on past a
 * failed entry, reporting the failure at the end. Links are not treated as directories, so neither
 * deleting nor copying a tree descends into one. Failures come back as false or an empty text,
 * with details in the last error or, for DirectoryCursor, in its own error field.
 */
#include "host/baldrin/File.h"

#include <algorithm>
#include <string>

#include "host/baldrin/FileSystemPath.h"
#include "platform/hresult.h"
#include "platform/system.h"

namespace host {

namespace {

// 1 MiB, the largest piece ReadAll and WriteAll pass on at once; it fits a DWORD, so their casts
// from size_t lose nothing.
constexpr win::DWORD kChunk = 1u << 20;

bool IsDots(const char16_t* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

bool IsRealDirectory(win::DWORD attributes) {
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

String Join(const String& folder, const char16_t* name) {
  FileSystemPath p(folder);
  p.Append(name);
  return p.GetPathString();
}

// Calls f(name, attributes) for every entry of folder but "." and "..". False (last error set)
// when the folder cannot be listed.
template <class F>
bool ForEachEntry(const String& folder, F&& f) {
  win::WIN32_FIND_DATAW data{};
  String pattern = Join(folder, u"*");
  win::HANDLE find = win::FindFirstFileW(pattern.c_str(), &data);
  if (find == win::INVALID_HANDLE_VALUE) {
    win::DWORD e = win::GetLastError();
    // No match is an empty folder, not a failure to list it.
    return e == win::ERROR_FILE_NOT_FOUND || e == win::ERROR_NO_MORE_FILES;
  }
  bool listed = true;
  do {
    if (!IsDots(data.cFileName)) f(data.cFileName, data.dwFileAttributes);
  } while (win::FindNextFileW(find, &data));
  // Read before FindClose, which may change the last error. Only ERROR_NO_MORE_FILES means that
  // the listing reached its end.
  if (win::GetLastError() != win::ERROR_NO_MORE_FILES) listed = false;
  win::FindClose(find);
  return listed;
}

bool DeleteTree(const String& folder) {
  // Goes on past an entry that will not go, so that as much as possible is removed.
  bool ok = true;
  bool listed = ForEachEntry(folder, [&](const char16_t* name, win::DWORD attributes) {
    String child = Join(folder, name);
    // A link is removed as a link: DeleteFileW never touches its target. The entry is looked
    // at again just before descending, so a folder replaced by a link since the listing is not
    // walked through.
    bool folder = IsRealDirectory(attributes) && IsRealDirectory(win::GetFileAttributesW(child.c_str()));
    bool done = folder ? DeleteTree(child) : win::DeleteFileW(child.c_str()) != 0;
    // done is worked out before it is joined to ok, so one failure does not keep later entries
    // from being tried.
    ok = ok && done;
  });
  // Tried even after a failure. RemoveDirectoryW refuses a folder that still has entries, so a
  // remaining child also keeps its parents.
  bool removed = win::RemoveDirectoryW(folder.c_str()) != 0;
  return ok && listed && removed;
}

// Merges into a target that is already there: files of the same name are overwritten, others stay.
// A target that exists as a file passes this first test, and the copies into it then fail.
bool CopyTree(const String& source, const String& target) {
  if (!win::CreateDirectoryW(target.c_str(), nullptr) && win::GetLastError() != win::ERROR_ALREADY_EXISTS)
    return false;
  bool ok = true;
  bool listed = ForEachEntry(source, [&](const char16_t* name, win::DWORD attributes) {
    String from = Join(source, name);
    String to = Join(target, name);
    bool done;
    if (attributes & win::FILE_ATTRIBUTE_REPARSE_POINT)
      done = false;  // links are not copied (and never followed)
    else if (attributes & win::FILE_ATTRIBUTE_DIRECTORY)
      done = CopyTree(from, to);
    else
      done = win::CopyFileW(from.c_str(), to.c_str(), win::FALSE) != 0;
    ok = ok && done;
  });
  return ok && listed;
}

}  // namespace

bool FileExists(const char16_t* path) { return path && *path && win::PathFileExistsW(path); }

// ---- File ------------------------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    h_ = other.h_;
    other.h_ = win::INVALID_HANDLE_VALUE;
  }
  return *this;
}

// Empties a file that exists. Other processes may open it for reading while it is being written,
// but not for writing.
bool File::Create(const char16_t* path) {
  Close();
  if (!path) return false;
  h_ = win::CreateFileW(path, win::GENERIC_WRITE, win::FILE_SHARE_READ, nullptr, win::CREATE_ALWAYS,
                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
  return IsOpen();
}

// Whatever was open is closed first, even when path is NULL. Only Append creates a missing file;
// Write and ReadWrite need an existing one and keep its content, starting at offset 0.
bool File::Open(const char16_t* path, Mode mode) {
  Close();
  if (!path) return false;
  win::DWORD access = 0;
  win::DWORD disposition = win::OPEN_EXISTING;
  switch (mode) {
    case Mode::Read:
      access = win::GENERIC_READ;
      break;
    case Mode::Write:
      access = win::GENERIC_WRITE;
      break;
    case Mode::Append:
      access = win::GENERIC_WRITE;
      disposition = win::OPEN_ALWAYS;
      break;
    case Mode::ReadWrite:
      access = win::GENERIC_READ | win::GENERIC_WRITE;
      break;
  }
  h_ = win::CreateFileW(path, access, win::FILE_SHARE_READ, nullptr, disposition, win::FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  if (!IsOpen()) return false;
  // The position is set to the end once, here; a later Seek moves where Append writes. A file that
  // cannot be positioned is closed, so that a false result leaves nothing open.
  if (mode == Mode::Append && !Seek(0, win::FILE_END)) {
    Close();
    return false;
  }
  return true;
}

void File::Close() {
  if (IsOpen()) win::CloseHandle(h_);
  h_ = win::INVALID_HANDLE_VALUE;
}

// The end of the file is a success with *read at 0, which is how ReadAll knows to stop. On failure
// *read is 0 too.
bool File::Read(void* buffer, win::DWORD bytes, win::DWORD* read) {
  win::DWORD got = 0;
  bool ok = IsOpen() && win::ReadFile(h_, buffer, bytes, &got, nullptr);
  if (read) *read = ok ? got : 0;
  return ok;
}

bool File::Write(const void* buffer, win::DWORD bytes) {
  if (!IsOpen()) return false;
  const char* p = static_cast<const char*>(buffer);
  while (bytes > 0) {
    win::DWORD written = 0;
    if (!win::WriteFile(h_, p, bytes, &written, nullptr)) return false;
    // A write that succeeds without taking a byte would repeat this loop forever, so it is turned
    // into an error.
    if (written == 0) {
      win::SetLastError(win::ERROR_WRITE_FAULT);
      return false;
    }
    p += written;
    bytes -= written;
  }
  return true;
}

bool File::Flush() { return IsOpen() && win::FlushFileBuffers(h_); }

// newPosition is written only on success and may be NULL.
bool File::Seek(int64_t offset, win::DWORD origin, int64_t* newPosition) {
  win::LONGLONG pos = 0;
  if (!IsOpen() || !win::SetFilePointerEx(h_, offset, &pos, origin)) return false;
  if (newPosition) *newPosition = pos;
  return true;
}

bool File::GetLength(uint64_t* length) const {
  win::LONGLONG size = 0;
  if (!IsOpen() || !win::GetFileSizeEx(h_, &size)) return false;
  if (length) *length = static_cast<uint64_t>(size);
  return true;
}

bool File::IsDirectory(const char16_t* path) { return path && IsRealDirectory(win::GetFileAttributesW(path)); }

bool File::GetLengthEx(const char16_t* path, uint64_t* length) {
  if (!path || !length) return false;
  FileStat stat(path);
  if (!stat.IsFile()) return false;
  *length = stat.GetFileSize64();
  return true;
}

bool File::ReadAll(const char16_t* path, std::string* bytes) {
  if (!bytes) return false;
  File f;
  if (!f.Open(path, Mode::Read)) return false;
  // Read straight into the result, sized for the file (and one byte more, so that a file that
  // has not grown ends in the same pass); a chunk-sized buffer of its own would be cleared page
  // by page for every small file read.
  uint64_t length = 0;
  // A file of 10 bytes gives a step of 11: the first read fills 10, the second has room for 1 and
  // gets 0, and the loop ends without growing the buffer. A length that is unknown or at least 1
  // MiB starts with a full chunk.
  size_t step = f.GetLength(&length) && length < kChunk ? static_cast<size_t>(length) + 1 : kChunk;
  std::string out;
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      out.resize(filled + step);
      step = kChunk;
    }
    win::DWORD got = 0;
    const win::DWORD room = static_cast<win::DWORD>(std::min<size_t>(out.size() - filled, kChunk));
    if (!f.Read(out.data() + filled, room, &got)) return false;
    if (got == 0) break;
    filled += got;
  }
  // Cuts off the unused room. The caller's string is replaced only after this, so a failed read
  // leaves it as it was.
  out.resize(filled);
  *bytes = std::move(out);
  return true;
}

bool File::WriteAll(const char16_t* path, std::string_view bytes) {
  File f;
  if (!f.Create(path)) return false;
  while (!bytes.empty()) {
    // Split because Write takes a DWORD count, which a size_t may exceed; 2.5 MiB goes out as 1, 1
    // and 0.5 MiB.
    win::DWORD n = static_cast<win::DWORD>(std::min<size_t>(bytes.size(), kChunk));
    if (!f.Write(bytes.data(), n)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool File::CreateDirectoryW(const char16_t* path) {
  if (!path || !*path) {
    win::SetLastError(win::ERROR_INVALID_NAME);
    return false;
  }
  int r = win::SHCreateDirectoryExW(nullptr, path, nullptr);
  // SHCreateDirectoryExW returns its error code instead of leaving it as the last error, so it is
  // set here for the caller.
  if (r != static_cast<int>(win::ERROR_SUCCESS) && r != static_cast<int>(win::ERROR_ALREADY_EXISTS)) {
    win::SetLastError(static_cast<win::DWORD>(r));
    return false;
  }
  // "Already exists" may also mean a file of that name, or a link, and neither counts as the
  // folder asked for.
  if (!IsDirectory(path)) {
    win::SetLastError(win::ERROR_FILE_EXISTS);
    return false;
  }
  return true;
}

bool File::DeleteDirectory(const char16_t* path) {
  if (!path || !*path) {
    win::SetLastError(win::ERROR_INVALID_NAME);
    return false;
  }
  win::DWORD a = win::GetFileAttributesW(path);
  if (a == win::INVALID_FILE_ATTRIBUTES) return false;
  // DeleteTree does not check the folder it starts from, so a file or a link must be turned away
  // here.
  if (!IsRealDirectory(a)) {
    win::SetLastError(win::ERROR_DIRECTORY);
    return false;
  }
  return DeleteTree(FileSystemPath(path).RemoveTrailingSeparator().GetPathString());
}

bool File::Delete(const char16_t* path) { return path && win::DeleteFileW(path); }

bool File::Copy(const char16_t* source, const char16_t* target, bool overwrite) {
  if (!source || !target) return false;
  // CopyFileW's last argument means "fail if the target exists", the reverse of overwrite.
  return win::CopyFileW(source, target, overwrite ? win::FALSE : win::TRUE) != 0;
}

// Puts each source under target by its own last name, folders with all they hold. Of two files
// with the same name the later one replaces the earlier. A source that fails makes the result
// false, but the rest are still copied.
bool File::CopyFiles(const std::vector<String>& sources, const char16_t* target, win::HWND, win::DWORD) {
  if (!target || !*target || !CreateDirectoryW(target)) return false;
  String folder = FileSystemPath(target).RemoveTrailingSeparator().GetPathString();
  bool ok = true;
  for (const String& source : sources) {
    FileSystemPath from(source);
    from.RemoveTrailingSeparator();
    String name = from.GetFileName();
    // A path with no last name, such as a root, gives nothing to call the copy.
    if (name.IsEmpty()) {
      ok = false;
      continue;
    }
    String to = Join(folder, name.c_str());
    win::DWORD a = win::GetFileAttributesW(from.c_str());
    if (a == win::INVALID_FILE_ATTRIBUTES || (a & win::FILE_ATTRIBUTE_REPARSE_POINT))
      ok = false;
    else if (a & win::FILE_ATTRIBUTE_DIRECTORY)
      ok = CopyTree(from.GetPathString(), to) && ok;
    else
      ok = (win::CopyFileW(from.c_str(), to.c_str(), win::FALSE) != 0) && ok;
  }
  return ok;
}

// ---- FileStat ----------------------------------------------------------------------------------

FileStat::FileStat(const char16_t* path) {
  if (!path || !*path) return;
  win::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!win::GetFileAttributesExW(path, win::GetFileExInfoStandard, &data)) return;
  exists_ = true;
  attributes_ = data.dwFileAttributes;
  // The size comes in two halves: high 1 and low 5 make 4294967301 bytes.
  size_ = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  lastWrite_ = data.ftLastWriteTime;
  // IsDirectory reads exists_ and attributes_, so both must be set before this line.
  if (IsDirectory()) size_ = 0;
}

bool FileStat::IsDirectory() const { return exists_ && IsRealDirectory(attributes_); }

int64_t FileStat::GetLastWriteUnixSeconds() const { return win::FileTimeToUnixSeconds(lastWrite_); }

// ---- DirectoryCursor ---------------------------------------------------------------------------

DirectoryCursor::DirectoryCursor(const char16_t* folder, const char16_t* pattern)
    : folder_(FileSystemPath(folder).RemoveTrailingSeparator().GetPathString()),
      pattern_(pattern && *pattern ? pattern : u"*") {}

DirectoryCursor::~DirectoryCursor() {
  if (find_ != win::INVALID_HANDLE_VALUE) win::FindClose(find_);
}

// The first call opens the search and later ones advance it. Once done_ is set, by the end or by
// an error, further calls return false without touching the search again. error_ is set only for a
// real failure, so an empty folder or a normal end leaves it alone.
bool DirectoryCursor::Next() {
  while (!done_) {
    bool got;
    if (!started_) {
      started_ = true;
      if (folder_.IsEmpty()) {
        error_ = win::ERROR_PATH_NOT_FOUND;
        done_ = true;
        return false;
      }
      find_ = win::FindFirstFileW(Join(folder_, pattern_.c_str()).c_str(), &data_);
      got = find_ != win::INVALID_HANDLE_VALUE;
      if (!got) {
        win::DWORD e = win::GetLastError();
        if (e != win::ERROR_FILE_NOT_FOUND && e != win::ERROR_NO_MORE_FILES) error_ = e ? e : win::ERROR_PATH_NOT_FOUND;
      }
    } else {
      got = win::FindNextFileW(find_, &data_) != 0;
      if (!got) {
        win::DWORD e = win::GetLastError();
        if (e != win::ERROR_NO_MORE_FILES) error_ = e ? e : win::ERROR_READ_FAULT;
      }
    }
    if (!got) {
      done_ = true;
      name_.Empty();
      return false;
    }
    // started_ is already true, so the next round goes on to FindNextFileW instead of opening the
    // search again.
    if (IsDots(data_.cFileName)) continue;
    name_ = String(data_.cFileName);
    return true;
  }
  return false;
}

// Means an entry only after Next has returned true, since the end of the listing empties name_.
String DirectoryCursor::GetFullPath() const { return Join(folder_, name_.c_str()); }

bool DirectoryCursor::IsDirectory() const { return IsRealDirectory(data_.dwFileAttributes); }

uint64_t DirectoryCursor::GetSize() const {
  if (IsDirectory()) return 0;
  return (static_cast<uint64_t>(data_.nFileSizeHigh) << 32) | data_.nFileSizeLow;
}

// ---- CurrentDirectory --------------------------------------------------------------------------

String CurrentDirectory::Get() {
  std::u16string buffer(512, u'\0');
  // Another thread may change the directory between two calls, so a size that was enough a moment
  // ago may not be now; after four tries the result is empty.
  for (int attempt = 0; attempt < 4; ++attempt) {
    win::DWORD n = win::GetCurrentDirectoryW(static_cast<win::DWORD>(buffer.size()), buffer.data());
    if (n == 0) return String();
    // On success n leaves out the NUL; when the buffer is too small it is the size needed with the
    // NUL. A directory of 600 characters first gives 601, the buffer grows to 602, and the second
    // call gives 600.
    if (n < buffer.size()) {
      buffer.resize(n);
      return String(std::move(buffer));
    }
    buffer.assign(n + 1, u'\0');
  }
  return String();
}

bool CurrentDirectory::Set(const char16_t* path) { return path && win::SetCurrentDirectoryW(path); }

}  // namespace host
