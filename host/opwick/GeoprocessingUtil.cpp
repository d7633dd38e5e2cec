#include "host/opwick/GeoprocessingUtil.h"

#include <string>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/objects/Arrays.h"
#include "host/objects/Hooks.h"
#include "host/objects/Names.h"
#include "host/opwick/detail/Copy.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace host {

using win::HRESULT;

HRESULT GeoprocessingUtil::CreateDirectoryW(const char16_t* folder) {
  KEST_HOST_HOOK("GeoprocessingUtil.CreateDirectoryW");
  if (!folder || !*folder) return win::E_INVALIDARG;
  int rc = win::SHCreateDirectoryExW(nullptr, folder, nullptr);
  if (rc == static_cast<int>(win::ERROR_SUCCESS) || rc == static_cast<int>(win::ERROR_ALREADY_EXISTS)) return win::S_OK;
  return win::HRESULT_FROM_WIN32(static_cast<win::DWORD>(rc));
}

namespace {

// The paths of a file-name list; false when the list cannot be read.
bool ListPaths(win::IUnknown* names, std::vector<std::u16string>* out) {
  win::ComPtr<IStringArray> texts;
  if (win::SUCCEEDED(names->QueryInterface(IStringArray::kIID, texts.put_void()))) {
    win::LONG n = 0;
    if (win::FAILED(texts->get_Count(&n))) return false;
    for (win::LONG i = 0; i < n; ++i) {
      BString p;
      if (win::FAILED(texts->get_Element(i, p.put()))) return false;
      out->emplace_back(p.view());
    }
    return true;
  }
  win::ComPtr<IArray> objects;
  if (win::FAILED(names->QueryInterface(IArray::kIID, objects.put_void()))) return false;
  win::LONG n = 0;
  if (win::FAILED(objects->get_Count(&n))) return false;
  for (win::LONG i = 0; i < n; ++i) {
    win::ComPtr<win::IUnknown> e;
    if (win::FAILED(objects->get_Element(i, e.put())) || !e) return false;
    BString p;
    if (auto f = e.As<IFileName>()) {
      if (win::FAILED(f->get_Path(p.put()))) return false;
    } else if (auto d = e.As<IDocumentName>()) {
      if (win::FAILED(d->get_Path(p.put()))) return false;
    } else {
      return false;
    }
    out->emplace_back(p.view());
  }
  return true;
}

}  // namespace

HRESULT GeoprocessingUtil::CopyFiles(win::IUnknown* names, const char16_t* target, win::DWORD) {
  KEST_HOST_HOOK("GeoprocessingUtil.CopyFiles");
  if (!names || !target || !*target) return win::E_INVALIDARG;
  std::vector<std::u16string> paths;
  if (!ListPaths(names, &paths)) return win::E_INVALIDARG;
  HRESULT hr = CreateDirectoryW(target);
  if (win::FAILED(hr)) return hr;
  HRESULT first = win::S_OK;
  for (const auto& p : paths) {
    FileSystemPath from(p);
    from.RemoveTrailingSeparator();
    String name = from.GetFileName();
    HRESULT one;
    if (name.IsEmpty()) {
      one = win::E_INVALIDARG;
    } else {
      FileSystemPath to(target);
      to.Append(name.u16());
      one = opwick::CopyEntry(from.GetPathString().u16(), to.GetPathString().u16(), /*replace=*/true, nullptr);
    }
    if (win::FAILED(one) && win::SUCCEEDED(first)) first = one;
  }
  return first;
}

HRESULT GeoprocessingUtil::TestFileSystemInvalidCharacters(const char16_t* path) {
  if (!path) return win::S_OK;
  for (const char16_t* c = path; *c; ++c) {
    if (*c < 0x20) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_NAME);
    switch (*c) {
      case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*':
        return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_NAME);
      default:
        break;
    }
  }
  return win::S_OK;
}

}  // namespace host
