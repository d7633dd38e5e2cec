/*
 * Keeps a path as one normalised string and answers questions about it by searching for the last
 * "/". Text enters through Normalize, so the other methods look for a single kind of separator and
 * need to treat only the root specially. The editing methods change the object in place and return
 * it, which allows chained calls. Only Exists, IsDirectory and IsFile touch the disk.
 */
#include "host/baldrin/FileSystemPath.h"

#include "platform/fileapi.h"

namespace host {

String FileSystemPath::Normalize(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size());
  size_t i = 0;
  // Two leading separators mark a network path and stay two.
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // The loop below swallows the whole leading run, so "\\\srv\\a" becomes "//srv/a".
    out = u"//";
    while (i < path.size() && IsSeparator(path[i])) ++i;
  }
  for (; i < path.size(); ++i) {
    char16_t c = path[i];
    if (IsSeparator(c)) {
      if (out.empty() || out.back() != u'/') out.push_back(u'/');
    } else {
      out.push_back(c);
    }
  }
  return String(std::move(out));
}

FileSystemPath::FileSystemPath(const char16_t* path) {
  if (path) p_ = Normalize(path);
}

FileSystemPath::FileSystemPath(std::u16string_view path) : p_(Normalize(path)) {}

int32_t FileSystemPath::RootLength() const {
  // Tested first because a network path also counts as absolute.
  if (IsNetworkStyle()) return 2;
  return IsAbsolute() ? 1 : 0;
}

int32_t FileSystemPath::NameStart() const {
  int32_t last = p_.ReverseFind(u'/');
  return last < 0 ? 0 : last + 1;
}

String FileSystemPath::GetPath(bool withSeparator) const {
  int32_t last = p_.ReverseFind(u'/');
  if (last < 0) return String();
  int32_t root = RootLength();
  // The last separator belongs to the root here, as in "/a" (last 0, root 1), so the root is
  // returned whole. It already ends with a separator, whatever withSeparator says.
  if (last < root) return p_.Left(root);
  String folder = p_.Left(last);
  if (withSeparator) folder += u'/';
  return folder;
}

String FileSystemPath::GetFileName() const { return p_.Mid(NameStart()); }

namespace {

// Position of the extension's point in a file name, or -1.
int32_t ExtensionPoint(const String& name) {
  if (name == u"." || name == u"..") return -1;
  int32_t dot = name.ReverseFind(u'.');
  // A point at index 0 starts a hidden name, not an extension. "a." does have one, the lone ".".
  return dot <= 0 ? -1 : dot;
}

}  // namespace

String FileSystemPath::GetBaseName() const {
  String name = GetFileName();
  int32_t dot = ExtensionPoint(name);
  return dot < 0 ? name : name.Left(dot);
}

String FileSystemPath::GetExtension() const {
  String name = GetFileName();
  int32_t dot = ExtensionPoint(name);
  return dot < 0 ? String() : name.Mid(dot);
}

FileSystemPath& FileSystemPath::SetExtension(std::u16string_view extension) {
  String base = GetBaseName();
  // A path that ends with a separator has no name to extend and stays as it is.
  if (base.IsEmpty()) return *this;
  String ext(extension);
  if (!ext.IsEmpty() && ext[0] != u'.') ext = u"." + ext;
  p_ = p_.Left(NameStart()) + base + ext;
  return *this;
}

FileSystemPath& FileSystemPath::SetFileName(std::u16string_view name) {
  String n = Normalize(name);
  // The kept part already ends with its separator, so "/c" set on "/a/b" must lose its own to give
  // "/a/c".
  n.TrimLeft(u"/");
  p_ = p_.Left(NameStart()) + n;
  return *this;
}

FileSystemPath& FileSystemPath::Append(std::u16string_view part) {
  String add = Normalize(part);
  if (add.IsEmpty()) return *this;
  if (p_.IsEmpty()) {
    // Taken untrimmed, so an absolute part keeps its root; joined to a non-empty path it loses it:
    // "/data" and "/x" give "/data/x".
    p_ = add;
    return *this;
  }
  add.TrimLeft(u"/");
  if (!HasTrailingSeparator()) p_ += u'/';
  p_ += add;
  return *this;
}

FileSystemPath& FileSystemPath::AppendDirectory(std::u16string_view name) {
  Append(name);
  return AddTrailingSeparator();
}

bool FileSystemPath::HasTrailingSeparator() const { return !p_.IsEmpty() && p_[p_.size() - 1] == u'/'; }

FileSystemPath& FileSystemPath::AddTrailingSeparator() {
  if (!p_.IsEmpty() && !HasTrailingSeparator()) p_ += u'/';
  return *this;
}

FileSystemPath& FileSystemPath::RemoveTrailingSeparator() {
  // The length test protects "/" and "//", which would otherwise shrink to a different path.
  if (HasTrailingSeparator() && p_.GetLength() > RootLength()) p_ = p_.Left(p_.GetLength() - 1);
  return *this;
}

bool FileSystemPath::Exists() const { return !p_.IsEmpty() && win::PathFileExistsW(p_.c_str()); }

bool FileSystemPath::IsDirectory() const {
  if (p_.IsEmpty()) return false;
  win::DWORD a = win::GetFileAttributesW(p_.c_str());
  // A link fails this test and the one in IsFile, so both can be false for a path that exists.
  return a != win::INVALID_FILE_ATTRIBUTES && (a & win::FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

bool FileSystemPath::IsFile() const {
  if (p_.IsEmpty()) return false;
  win::DWORD a = win::GetFileAttributesW(p_.c_str());
  return a != win::INVALID_FILE_ATTRIBUTES && !(a & win::FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace host
