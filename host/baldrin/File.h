#pragma once

// Files and folders of the host framework, built on the platform's Win32 calls (so that the
// platform's test hooks reach them). Paths accept "\" and "/". Nothing follows a symbolic link:
// walks list a link as a link, deletes remove the link itself, copies refuse it.
// Failures leave the platform's last error set (win::GetLastError).

#include <cstdint>
#include <vector>

#include "host/baldrin/String.h"
#include "host/baldrin/StringArray.h"
#include "host/export.h"
#include "platform/fileapi.h"
#include "platform/types.h"

namespace host {

// A file, folder or link of that name exists.
KEST_HOST_API bool FileExists(const char16_t* path);

// An open file, closed when the object goes.
class KEST_HOST_API File {
 public:
  File() = default;
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : h_(other.h_) { other.h_ = win::INVALID_HANDLE_VALUE; }
  File& operator=(File&& other) noexcept;

  enum class Mode {
    Read,       // existing file, reading
    Write,      // existing file, writing from its start, content kept
    Append,     // created when missing, writing at its end
    ReadWrite,  // existing file
  };

  // A new empty file for writing; an existing file is emptied (not appended to).
  bool Create(const char16_t* path);
  bool Open(const char16_t* path, Mode mode);
  void Close();
  bool IsOpen() const { return h_ != win::INVALID_HANDLE_VALUE; }

  // Reads up to bytes; *read (when given) receives the count, 0 at the end of the file.
  bool Read(void* buffer, win::DWORD bytes, win::DWORD* read);
  // Writes all bytes or fails.
  bool Write(const void* buffer, win::DWORD bytes);
  bool Write(std::string_view bytes) { return Write(bytes.data(), static_cast<win::DWORD>(bytes.size())); }
  bool Flush();
  bool Seek(int64_t offset, win::DWORD origin, int64_t* newPosition = nullptr);
  bool GetLength(uint64_t* length) const;
  win::HANDLE Handle() const { return h_; }

  // ---- whole files and folders ---------------------------------------------------------------
  // A file, folder or link of that name exists.
  static bool Exists(const char16_t* path) { return FileExists(path); }
  static bool IsDirectory(const char16_t* path);
  // The size of a file (not following a link); false when it does not exist or is a folder.
  static bool GetLengthEx(const char16_t* path, uint64_t* length);
  // The whole content; false when the file cannot be read.
  static bool ReadAll(const char16_t* path, std::string* bytes);
  // Creates or replaces a file with bytes.
  static bool WriteAll(const char16_t* path, std::string_view bytes);

  // Creates the folder with every missing level; true when it exists afterwards as a folder.
  static bool CreateDirectoryW(const char16_t* path);
  static bool CreateDirectory(const char16_t* path) { return CreateDirectoryW(path); }
  // Deletes the folder and everything below it, links as links. Goes on past an entry that
  // cannot be deleted (a read-only file, say) and returns false when anything remains, also
  // when the folder does not exist or is not a folder.
  static bool DeleteDirectory(const char16_t* path);
  // A file or a link; false for a folder.
  static bool Delete(const char16_t* path);

  // Copies one file (CopyFileW); an existing target is replaced when overwrite is true.
  static bool Copy(const char16_t* source, const char16_t* target, bool overwrite = true);
  // Copies every source (files, and folders with all they hold) into the folder target under
  // its own name, replacing what is there. flags are the shell's operation flags; the UI flags
  // have no meaning here and are accepted. True when everything was copied.
  static bool CopyFiles(const std::vector<String>& sources, const char16_t* target, win::HWND window,
                        win::DWORD flags);
  static bool CopyFiles(const StringArray& sources, const char16_t* target, win::HWND window, win::DWORD flags) {
    return CopyFiles(sources.Items(), target, window, flags);
  }

 private:
  win::HANDLE h_ = win::INVALID_HANDLE_VALUE;
};

// What the file system says about one path, taken once at construction (links not followed).
class KEST_HOST_API FileStat {
 public:
  explicit FileStat(const char16_t* path);

  bool Exists() const { return exists_; }
  bool IsDirectory() const;
  bool IsFile() const { return exists_ && !IsDirectory() && !IsLink(); }
  bool IsLink() const { return exists_ && (attributes_ & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  bool IsReadOnly() const { return exists_ && (attributes_ & win::FILE_ATTRIBUTE_READONLY) != 0; }
  win::DWORD GetAttributes() const { return exists_ ? attributes_ : win::INVALID_FILE_ATTRIBUTES; }
  // The size in bytes; 0 for a folder or a missing path.
  uint64_t GetFileSize64() const { return exists_ ? size_ : 0; }
  win::FILETIME GetLastWriteTime() const { return lastWrite_; }
  int64_t GetLastWriteUnixSeconds() const;

 private:
  bool exists_ = false;
  win::DWORD attributes_ = win::INVALID_FILE_ATTRIBUTES;
  uint64_t size_ = 0;
  win::FILETIME lastWrite_{0, 0};
};

// The entries of one folder, sorted by name ignoring case, without "." and "..". A link is
// reported as a link and never as a folder, so a walk that descends into IsDirectory() entries
// never leaves the tree.
//
//   DirectoryCursor cursor(folder);
//   while (cursor.Next()) { cursor.GetName(); cursor.GetFullPath(); cursor.IsDirectory(); }
class KEST_HOST_API DirectoryCursor {
 public:
  // pattern: "*" and "?" matched ignoring case, as FindFirstFileW.
  explicit DirectoryCursor(const char16_t* folder, const char16_t* pattern = u"*");
  ~DirectoryCursor();
  DirectoryCursor(const DirectoryCursor&) = delete;
  DirectoryCursor& operator=(const DirectoryCursor&) = delete;

  // Moves to the next entry; false at the end (or when the folder could not be listed:
  // Failed() tells, with the Win32 code in Error()).
  bool Next();
  bool Failed() const { return error_ != 0; }
  win::DWORD Error() const { return error_; }

  const String& GetName() const { return name_; }
  String GetFullPath() const;
  bool IsDirectory() const;
  bool IsLink() const { return (data_.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  bool IsFile() const { return !IsDirectory() && !IsLink(); }
  uint64_t GetSize() const;
  win::DWORD GetAttributes() const { return data_.dwFileAttributes; }

 private:
  String folder_;
  String pattern_;
  win::HANDLE find_ = win::INVALID_HANDLE_VALUE;
  bool started_ = false;
  bool done_ = false;
  win::DWORD error_ = 0;
  win::WIN32_FIND_DATAW data_{};
  String name_;
};

// The process's current folder. An object keeps the folder current at its construction and
// sets it back when it goes (as the builders do around the host's consolidation).
class KEST_HOST_API CurrentDirectory {
 public:
  CurrentDirectory() : saved_(Get()) {}
  ~CurrentDirectory() {
    if (!saved_.IsEmpty()) Set(saved_.c_str());
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  const String& Saved() const { return saved_; }

  // "" on failure.
  static String Get();
  static bool Set(const char16_t* path);

 private:
  String saved_;
};

}  // namespace host
