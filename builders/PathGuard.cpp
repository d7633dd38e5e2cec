/*
 * Path checks and list helpers that compare on absolute text first and ask the disk second.
 * LiesWithin and SameFile both pass their arguments through AbsolutePath, whose empty result means
 * "cannot tell" and makes them answer false. NamesAnInput runs SameFile over a list, which the two
 * Append functions can fill.
 */
#include "builders/PathGuard.h"

#include <sys/stat.h>

#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/File.h"
#include "platform/fileapi.h"

namespace kest {

host::String AbsolutePath(const host::String& path) {
  if (path.IsEmpty()) return {};
  std::vector<char16_t> buffer(path.GetLength() + 4096);
  win::DWORD n = win::GetFullPathNameW(path.c_str(), static_cast<win::DWORD>(buffer.size()), buffer.data(), nullptr);
  // GetFullPathNameW returns 0 on failure and the size it needs when the buffer is too small, so
  // neither value is a usable length.
  if (n == 0 || n >= buffer.size()) return {};
  std::u16string out(buffer.data(), n);
  while (out.size() > 1 && out.back() == u'/') out.pop_back();
  return host::String(out);
}

bool LiesWithin(const host::String& inner, const host::String& outer) {
  std::u16string i = AbsolutePath(inner).u16(), o = AbsolutePath(outer).u16();
  if (i.empty() || o.empty()) return false;
  // The separator keeps siblings apart: "/data/outer/" does not start with "/data/out/". Both
  // sides get one, so a folder lies within itself.
  if (o.back() != u'/') o += u'/';
  if (i.back() != u'/') i += u'/';
  return i.compare(0, o.size(), o) == 0;
}

bool SameFile(const host::String& a, const host::String& b) {
  const host::String fa = AbsolutePath(a), fb = AbsolutePath(b);
  if (fa.IsEmpty() || fb.IsEmpty()) return false;
  if (fa == fb) return true;
  // Identity on disk: a link or a hard link is the same file under another name.
  struct stat sa, sb;
  // Both files must exist here; an output not yet written can match by its text alone.
  return ::stat(win::NativePath(fa.c_str()).c_str(), &sa) == 0 && ::stat(win::NativePath(fb.c_str()).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool NamesAnInput(const host::String& output, const std::vector<host::String>& inputs) {
  for (const host::String& input : inputs)
    if (!input.IsEmpty() && SameFile(output, input)) return true;
  return false;
}

void AppendFolderFiles(const host::String& folder, std::vector<host::String>* out) {
  host::DirectoryCursor cursor(folder.c_str());
  while (cursor.Next()) {
    if (cursor.IsDirectory())
      AppendFolderFiles(cursor.GetFullPath(), out);
    else if (cursor.IsFile())
      out->push_back(cursor.GetFullPath());
  }
}

void AppendStringArray(host::IStringArray* list, std::vector<host::String>* out) {
  win::LONG count = 0;
  if (!list || win::FAILED(list->get_Count(&count))) return;
  for (win::LONG i = 0; i < count; ++i) {
    host::BString text;
    // An element that cannot be read is skipped and the rest are still appended.
    if (win::SUCCEEDED(list->get_Element(i, text.put()))) out->push_back(text.ToString());
  }
}

}  // namespace kest
