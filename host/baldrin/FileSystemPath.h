#pragma once

// A file-system path. Both "\" and "/" are separators in what it is given; it keeps the
// native "/" form. A run of separators counts as one and is kept as one, except the two
// leading separators of a network path ("//server/share"); joining never doubles a separator.
//
// The parts follow the Windows split: for "/data/My.Map.mpkx" the folder is "/data", the file
// name "My.Map.mpkx", the base name "My.Map" and the extension ".mpkx" (only the last point of
// the name counts; a name that only begins with a point, ".profile", has no extension).

#include <string_view>

#include "host/baldrin/String.h"
#include "host/export.h"

namespace host {

class KEST_HOST_API FileSystemPath {
 public:
  FileSystemPath() = default;
  FileSystemPath(const char16_t* path);  // NULL gives the empty path
  FileSystemPath(std::u16string_view path);
  FileSystemPath(const std::u16string& path) : FileSystemPath(std::u16string_view(path)) {}
  FileSystemPath(const String& path) : FileSystemPath(std::u16string_view(path.u16())) {}

  const String& GetPathString() const { return p_; }
  const char16_t* c_str() const { return p_.c_str(); }
  bool IsEmpty() const { return p_.IsEmpty(); }

  // The folder part: "" for a bare name; the root "/" (or "//") for a name at the root. With
  // withSeparator true it ends with exactly one separator (when not empty).
  String GetPath(bool withSeparator) const;
  // The last component ("" when the path ends with a separator).
  String GetFileName() const;
  String GetBaseName() const;
  // The extension with its point (".msd"), or "".
  String GetExtension() const;
  // Replaces whatever follows the last point of the file name, or appends when the name has
  // none; extension may be given with or without its point; "" removes the extension.
  FileSystemPath& SetExtension(std::u16string_view extension);
  FileSystemPath& SetFileName(std::u16string_view name);

  // Joins part (which may itself hold separators) with exactly one separator between.
  // An empty part changes nothing; an empty path becomes part.
  FileSystemPath& Append(std::u16string_view part);
  FileSystemPath& AppendFile(std::u16string_view name) { return Append(name); }
  // Appends and ends the result with a separator.
  FileSystemPath& AppendDirectory(std::u16string_view name);
  FileSystemPath Joined(std::u16string_view part) const {
    FileSystemPath r(*this);
    r.Append(part);
    return r;
  }

  // The containing folder (GetPath(false)).
  FileSystemPath GetParent() const { return FileSystemPath(GetPath(false)); }
  bool HasTrailingSeparator() const;
  FileSystemPath& AddTrailingSeparator();
  // Removes a trailing separator unless it is the root.
  FileSystemPath& RemoveTrailingSeparator();
  bool IsAbsolute() const { return !p_.IsEmpty() && p_[0] == u'/'; }
  // Begins with two separators.
  bool IsNetworkStyle() const { return p_.GetLength() >= 2 && p_[0] == u'/' && p_[1] == u'/'; }

  // On disk (through the platform; links are not followed).
  bool Exists() const;
  bool IsDirectory() const;
  bool IsFile() const;

  // The normalised form of any path text.
  static String Normalize(std::u16string_view path);
  static bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

  friend bool operator==(const FileSystemPath& a, const FileSystemPath& b) { return a.p_ == b.p_; }

 private:
  // Index of the first character of the last component.
  int32_t NameStart() const;
  // Length of the root prefix ("/" = 1, "//" = 2, none = 0).
  int32_t RootLength() const;

  String p_;
};

}  // namespace host
