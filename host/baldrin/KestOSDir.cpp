/*
 * Works out the user's folders from environment settings, using the password database when HOME is
 * no help. The data and documents lookups try their own settings first and then build on
 * GetHomeDir, so they come back empty when neither source gives a path.
 */
#include "host/baldrin/KestOSDir.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "host/baldrin/FileSystemPath.h"
#include "platform/fileapi.h"
#include "platform/system.h"

namespace host {

namespace {

// A folder setting counts only when it is an absolute path (as the XDG rules say).
String AbsoluteSetting(const char* name) {
  std::u16string value = win::GetEnvironmentText(name);
  // A relative value such as "data" is treated as unset, which sends the caller on to its next
  // source.
  if (value.empty() || !FileSystemPath::IsSeparator(value.front())) return String();
  return String(std::move(value));
}

}  // namespace

String KestOSDir::GetHomeDir() {
  String home = AbsoluteSetting("HOME");
  if (!home.IsEmpty()) return FileSystemPath(home).RemoveTrailingSeparator().GetPathString();
  // getpwuid_r stores the strings that entry points to in this buffer, so it has to stay alive
  // while pw_dir is read. A record too big for it makes the call fail, and the result is then
  // empty.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return FileSystemPath(win::FromNativePath(found->pw_dir)).RemoveTrailingSeparator().GetPathString();
  return String();
}

String KestOSDir::GetTempPathW() {
  String folder(win::TempFolder());
  if (folder.IsEmpty()) return folder;
  return FileSystemPath(folder).AddTrailingSeparator().GetPathString();
}

String KestOSDir::GetAppDataLocalDir(std::u16string_view subfolder) {
  String base = AbsoluteSetting("KEST_LOCALAPPDATA");
  if (base.IsEmpty()) base = AbsoluteSetting("XDG_DATA_HOME");
  if (base.IsEmpty()) {
    String home = GetHomeDir();
    if (home.IsEmpty()) return String();
    base = FileSystemPath(home).Append(u".local/share").GetPathString();
  }
  FileSystemPath p(base);
  p.Append(subfolder);
  // Trimming after the append also removes a separator that subfolder ended with.
  return p.RemoveTrailingSeparator().GetPathString();
}

String KestOSDir::GetDocumentsDir() {
  String documents = AbsoluteSetting("KEST_DOCUMENTS");
  if (documents.IsEmpty()) {
    String home = GetHomeDir();
    if (home.IsEmpty()) return String();
    documents = FileSystemPath(home).Append(u"Documents").GetPathString();
  }
  return FileSystemPath(documents).RemoveTrailingSeparator().GetPathString();
}

}  // namespace host
