#pragma once

// Win32 file, folder and path calls with Windows semantics over POSIX.
//
// Paths: "\" and "/" are both separators in every path given; files on disk use "/".
// Read-only is the absence of every write bit and is honoured even for root: such a file can be
// neither opened for writing, replaced nor deleted (ERROR_ACCESS_DENIED). Hidden is a name that
// begins with ".". Symbolic links are never followed by a listing, a copy, a delete or a write:
// they are reported with FILE_ATTRIBUTE_REPARSE_POINT and never as folders.
// Every call sets the thread's last error on failure.

#include <string>

#include "platform/export.h"
#include "platform/hresult.h"
#include "platform/types.h"

namespace win {

inline constexpr DWORD MAX_PATH = 260;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;  // opens a folder (for times)
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;  // accepted; a rename is complete when it returns

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;

// ---- handles ---------------------------------------------------------------------------------
// share and security are accepted and ignored, except that a path the test hooks mark as locked
// fails with ERROR_SHARING_VIOLATION. Opening for writing never follows a symbolic link.
KEST_PLATFORM_API HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                                     DWORD disposition, DWORD flags, HANDLE templateFile);
KEST_PLATFORM_API BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* read, void* overlapped);
KEST_PLATFORM_API BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* written, void* overlapped);
KEST_PLATFORM_API BOOL CloseHandle(HANDLE handle);
KEST_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, LONGLONG* size);
KEST_PLATFORM_API BOOL SetFilePointerEx(HANDLE file, LONGLONG move, LONGLONG* newPosition, DWORD method);
KEST_PLATFORM_API BOOL SetEndOfFile(HANDLE file);
KEST_PLATFORM_API BOOL FlushFileBuffers(HANDLE file);
KEST_PLATFORM_API BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
KEST_PLATFORM_API BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                                   const FILETIME* lastWrite);

// ---- files and folders ---------------------------------------------------------------------
KEST_PLATFORM_API BOOL DeleteFileW(LPCWSTR path);        // files (and symbolic links) only
KEST_PLATFORM_API BOOL RemoveDirectoryW(LPCWSTR path);   // empty folders only (ERROR_DIR_NOT_EMPTY)
KEST_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR path, const SECURITY_ATTRIBUTES* security);  // one level
// Creates every missing level. ERROR_SUCCESS, ERROR_ALREADY_EXISTS (the folder exists),
// ERROR_FILE_EXISTS (a file is in the way), ERROR_PATH_NOT_FOUND, ERROR_BAD_PATHNAME, ...
KEST_PLATFORM_API int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
KEST_PLATFORM_API DWORD GetFileAttributesW(LPCWSTR path);  // does not follow a symbolic link
// Only READONLY has an effect, and only on files: a folder keeps its write bits (Windows' read-only
// flag does not stop files from being made in a folder). Clearing it gives the owner write back.
// A symbolic link is left alone.
KEST_PLATFORM_API BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
KEST_PLATFORM_API BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, void* info);

// Copies one file (a symbolic link as source gives ERROR_NOT_SUPPORTED); failIfExists gives
// ERROR_FILE_EXISTS; a read-only target is not replaced (ERROR_ACCESS_DENIED). The copy keeps
// the source's modification time and read-only attribute.
KEST_PLATFORM_API BOOL CopyFileW(LPCWSTR source, LPCWSTR target, BOOL failIfExists);
// Renames (or, with MOVEFILE_COPY_ALLOWED, copies across file systems) a file or folder; links
// are moved as links. An existing target without MOVEFILE_REPLACE_EXISTING gives
// ERROR_ALREADY_EXISTS; a folder is never replaced (ERROR_ACCESS_DENIED); another file system
// without MOVEFILE_COPY_ALLOWED gives ERROR_NOT_SAME_DEVICE.
KEST_PLATFORM_API BOOL MoveFileExW(LPCWSTR source, LPCWSTR target, DWORD flags);
KEST_PLATFORM_API BOOL MoveFileW(LPCWSTR source, LPCWSTR target);

// ---- listing -------------------------------------------------------------------------------
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
// pattern: a folder followed by a name pattern with "*" and "?" ("dir\*", "dir\*.lut"), matched
// ignoring case. Entries come sorted by name ignoring case, "." and ".." first (as Windows gives
// them for "*"). Names longer than MAX_PATH - 1 are skipped. ERROR_FILE_NOT_FOUND when nothing
// matches, ERROR_PATH_NOT_FOUND for a missing folder.
KEST_PLATFORM_API HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
KEST_PLATFORM_API BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);  // ERROR_NO_MORE_FILES at the end
KEST_PLATFORM_API BOOL FindClose(HANDLE find);

// ---- paths ---------------------------------------------------------------------------------
KEST_PLATFORM_API BOOL PathFileExistsW(LPCWSTR path);  // a file, folder or link of that name exists
// Shell rules on a buffer of MAX_PATH characters: exactly one separator between the parts;
// FALSE when the result would not fit.
KEST_PLATFORM_API BOOL PathAppendW(LPWSTR path, LPCWSTR more);
KEST_PLATFORM_API BOOL PathIsUNCW(LPCWSTR path);  // begins with two separators
// DRIVE_REMOTE for a network path (design: NFS, SMB/CIFS or a FUSE network mount per statfs, or
// two leading separators), DRIVE_FIXED for another existing path, DRIVE_NO_ROOT_DIR otherwise.
KEST_PLATFORM_API UINT GetDriveTypeW(LPCWSTR root);
// The user's private temporary folder ($TMPDIR/kest-<uid>, else /tmp/kest-<uid>), created with
// mode 0700 and its owner checked; the text ends with a separator. 0 on failure.
KEST_PLATFORM_API DWORD GetTempPathW(DWORD chars, LPWSTR buffer);
// Creates a new empty file "<folder>/<prefix><hex>.tmp" (unique != 0 only formats, like Windows).
KEST_PLATFORM_API UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out);
KEST_PLATFORM_API DWORD GetFullPathNameW(LPCWSTR path, DWORD chars, LPWSTR buffer, LPWSTR* filePart);
KEST_PLATFORM_API DWORD GetCurrentDirectoryW(DWORD chars, LPWSTR buffer);
KEST_PLATFORM_API BOOL SetCurrentDirectoryW(LPCWSTR path);
// Free bytes available to the caller, total bytes, total free bytes; each may be NULL.
// The test hooks may replace the free figures.
KEST_PLATFORM_API BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULONGLONG* freeToCaller, ULONGLONG* total,
                                           ULONGLONG* totalFree);

// ---- std::u16string helpers over the same rules --------------------------------------------
// The native form of a path ("\" -> "/"), in UTF-8, for the few places that call POSIX directly.
KEST_PLATFORM_API std::string NativePath(LPCWSTR path);
KEST_PLATFORM_API std::u16string FromNativePath(const std::string& path);
// The existing path that matches `path` when each component is compared ignoring case; the
// exact path when it exists; empty when none does. For places that rely on Windows' case rules.
KEST_PLATFORM_API std::u16string FindPathIgnoringCase(LPCWSTR path);
// The user's private temporary folder as GetTempPathW gives it.
KEST_PLATFORM_API std::u16string TempFolder();

}  // namespace win
