#pragma once

// The user's folders.
//   temporary:               a private per-user folder ($TMPDIR/kest-<uid>, mode 0700, owner
//                            checked), as the platform gives it; ends with a separator.
//   local application data:  $KEST_LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
//   documents:               $KEST_DOCUMENTS, else ~/Documents.
// The environment is read on every call. Nothing is created except the temporary folder.

#include "host/baldrin/String.h"
#include "host/export.h"

namespace host {

class KEST_HOST_API KestOSDir {
 public:
  // "" when the folder is not usable.
  static String GetTempPathW();
  // The local application data folder joined with subfolder ("KEST\Package" gives
  // <folder>/KEST/Package); no trailing separator; "" when no folder can be found.
  static String GetAppDataLocalDir(std::u16string_view subfolder = u"");
  static String GetDocumentsDir();
  // The user's home folder: $HOME, else the password database; "" when none.
  static String GetHomeDir();
};

}  // namespace host
