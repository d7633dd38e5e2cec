/*
 * Names a temporary file after the process that owns it, so that replacement and cleanup can work
 * without a shared registry. ReplaceFileWhole gets an empty file from CreatePrivateFile, lets the
 * caller fill it by path, then renames it over the target. RemoveAbandonedPrivateFiles is the
 * separate sweep for what is left when a process dies between those steps; it relies on the owner
 * tag in the name.
 */
#include "archive/PrivateFiles.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "platform/fileapi.h"
#include "platform/hresult.h"
#include "platform/owner.h"
#include "platform/system.h"

namespace kest {

namespace {

std::u16string Join(const std::u16string& folder, std::u16string_view name) {
  std::u16string out = folder;
  while (out.size() > 1 && (out.back() == u'/' || out.back() == u'\\')) out.pop_back();
  // "/tmp//" and "x" give "/tmp/x"; the root "/" survives the trimming and gets no second slash,
  // and an empty folder leaves the bare name.
  if (!out.empty() && out.back() != u'/') out += u'/';
  out.append(name);
  return out;
}

std::u16string RandomHex() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
  return std::u16string(text, text + 8);
}

}  // namespace

std::u16string CreatePrivateFile(const std::u16string& folder, std::u16string_view prefix) {
  const std::u16string owner = win::OwnerTag(win::CurrentProcessOwner());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::u16string path = Join(folder, std::u16string(prefix) + owner + u"-" + RandomHex());
    win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                        win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != win::INVALID_HANDLE_VALUE) {
      win::CloseHandle(file);
      return path;
    }
    // Only a name collision is worth another random name; any other error would recur. No call
    // follows the failed creation, so the caller can still read its error.
    if (win::GetLastError() != win::ERROR_FILE_EXISTS && win::GetLastError() != win::ERROR_ALREADY_EXISTS) break;
  }
  return {};
}

void RemoveAbandonedPrivateFiles(const std::u16string& folder, std::u16string_view prefix) {
  if (folder.empty()) return;
  for (const std::u16string& path : win::OrphanedEntries(folder, prefix)) {
    win::DWORD attributes = win::GetFileAttributesW(path.c_str());
    if (attributes == win::INVALID_FILE_ATTRIBUTES ||
        (attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)))
      continue;
    win::DeleteFileW(path.c_str());
  }
}

win::HRESULT ReplaceFileWhole(const std::u16string& path,
                              const std::function<win::HRESULT(const std::u16string&)>& write) {
  std::u16string folder = path;
  size_t slash = folder.find_last_of(u"/\\");
  // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".". Staying in the target's folder
  // keeps the rename within one file system.
  folder = slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : folder.substr(0, slash);
  const std::u16string temporary = CreatePrivateFile(folder, kFileTempPrefix);
  if (temporary.empty()) return win::HResultFromLastError();
  win::HRESULT hr = write(temporary);
  if (win::SUCCEEDED(hr) && !win::MoveFileExW(temporary.c_str(), path.c_str(), win::MOVEFILE_REPLACE_EXISTING))
    hr = win::HResultFromLastError();
  // hr already holds the rename's error, so this deletion cannot overwrite it.
  if (win::FAILED(hr)) win::DeleteFileW(temporary.c_str());
  return hr;
}

}  // namespace kest
