/*
 * Walks folder trees, picks free folder names, writes array data to disk and passes a data folder
 * down a layer tree. The two folder walks recurse through a directory cursor and share one
 * extension test, so they agree on what counts as a match. No state is kept between calls: results
 * go back through return values and reference parameters.
 */
#include "engine/FileUtilities.h"

#include <limits>

#include "host/baldrin/File.h"
#include "host/plotvane/CIM.h"
#include "module/Helpers.h"
#include "platform/fileapi.h"
#include "platform/text.h"

namespace kest {

namespace {

// The extension of a file name as the C runtime splits a path: from the last point, included.
std::u16string_view NameExtension(std::u16string_view name) {
  // "a.b.mmap" gives ".mmap", ".info" gives the whole name and "readme" gives an empty view. The
  // view points into the caller's string, so it must not outlive it.
  size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
}

bool HasExtension(const host::String& name, std::u16string_view extension) {
  return win::EqualsIgnoreCase(NameExtension(name.u16()), extension);
}

// Adds to total without resetting it, so the caller supplies the starting value. The recursion
// passes false for topLevel, which is what limits ".info" files to the starting folder.
void AddMobileContentSizes(const char16_t* folder, bool topLevel, uint64_t& total) {
  host::DirectoryCursor cursor(folder);
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      AddMobileContentSizes(cursor.GetFullPath().c_str(), false, total);
      continue;
    }
    if (!cursor.IsFile()) continue;
    const host::String& name = cursor.GetName();
    if (HasExtension(name, u".mmap") || HasExtension(name, u".mscene") || (topLevel && HasExtension(name, u".info")))
      total += host::FileStat(cursor.GetFullPath().c_str()).GetFileSize64();
  }
}

}  // namespace

bool AnyVersionInRange(host::IIntegerArray* versions) {
  if (!versions) return true;
  win::LONG count = 0;
  if (win::FAILED(versions->get_Count(&count))) return false;
  if (count <= 0) return true;
  for (win::LONG i = 0; i < count; ++i) {
    win::LONG code = 0;
    // An element that cannot be read is passed over, not treated as an error: codes 290 and 310
    // give true at the second one.
    if (win::SUCCEEDED(versions->get_Element(i, &code)) && code >= kFirstCurrentGenerationRelease &&
        code <= kCurrentRelease)
      return true;
  }
  return false;
}

void MakeUniqueDirectoryName(win::BSTR& path, uint32_t n) {
  if (!path || !DirectoryExists(path)) return;
  // Each candidate is built from this copy, so numbers replace each other: "Map1" is followed by
  // "Map2", not "Map12".
  const std::u16string base(path, win::SysStringLen(path));
  // A 64-bit counter: the names never wrap around to one tried before.
  for (uint64_t number = n;; ++number) {
    std::u16string candidate = base + win::UnsignedToText(number);
    if (DirectoryExists(candidate.c_str())) continue;
    // The new string is allocated before the old one is freed, so path still holds a valid string
    // when allocation fails.
    win::BSTR made = win::SysAllocString(candidate.c_str());
    if (!made) return;
    win::SysFreeString(path);
    path = made;
    return;
  }
}

bool FindFileRecursive(const char16_t* folder, const char16_t* extension, host::String& found) {
  if (!folder || !*folder || !extension) return false;
  host::DirectoryCursor cursor(folder);
  while (cursor.Next()) {
    if (cursor.IsDirectory()) {
      // The first match ends the walk at every level. A folder whose own name carries the
      // extension is entered, not returned, because the directory test comes first.
      if (FindFileRecursive(cursor.GetFullPath().c_str(), extension, found)) return true;
    } else if (cursor.IsFile() && HasExtension(cursor.GetName(), extension)) {
      found = cursor.GetFullPath();
      return true;
    }
  }
  return false;
}

bool WriteSafeArrayToFile(win::SAFEARRAY* bytes, const host::String& path) {
  if (!bytes || path.IsEmpty()) return false;
  // The whole data: the product of every dimension's element count, times the element size.
  uint64_t size = win::SafeArrayGetElemsize(bytes);
  for (win::UINT d = 0; d < bytes->cDims; ++d) size *= bytes->rgsabound[d].cElements;
  // WriteFile takes a 32-bit byte count. The check stands before CreateFileW because CREATE_ALWAYS
  // would already have emptied an existing file. A 3 by 4 array of 2-byte elements gives 24 bytes.
  if (size > std::numeric_limits<win::DWORD>::max()) return false;

  win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                      win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  void* data = nullptr;
  if (win::SUCCEEDED(win::SafeArrayAccessData(bytes, &data))) {
    win::DWORD written = 0;
    win::DWORD wanted = static_cast<win::DWORD>(size);
    // An array without data counts as written and leaves an empty file.
    ok = wanted == 0 || (data && win::WriteFile(file, data, wanted, &written, nullptr) && written == wanted);
    win::SafeArrayUnaccessData(bytes);
  }
  // CloseHandle stands first so that it runs even when ok is already false; the other order would
  // leak the handle.
  ok = win::CloseHandle(file) && ok;
  return ok;
}

void SetDataLayerFolderRecursive(host::IMELayer* layer, const win::BSTR& folder) {
  if (!layer) return;
  win::ComPtr<host::ICompositeLayer> group;
  if (win::SUCCEEDED(layer->QueryInterface(group.put())) && group) {
    win::LONG count = 0;
    if (win::SUCCEEDED(group->get_Count(&count))) {
      for (win::LONG i = 0; i < count; ++i) {
        win::ComPtr<host::IMELayer> child;
        if (win::SUCCEEDED(group->get_Layer(i, child.put())) && child) SetDataLayerFolderRecursive(child.get(), folder);
      }
    }
  }
  win::ComPtr<host::IDataLayer> data;
  // This is no alternative to the group branch: a layer that answers both interfaces passes the
  // folder to its children and then takes it itself.
  if (win::SUCCEEDED(layer->QueryInterface(data.put())) && data) data->put_DataFolder(folder);
}

void SumMobileContentSize(const char16_t* folder, bool topLevel, uint64_t& total) {
  uint64_t sum = 0;
  if (folder && *folder) AddMobileContentSizes(folder, topLevel, sum);
  total = sum;
}

}  // namespace kest
