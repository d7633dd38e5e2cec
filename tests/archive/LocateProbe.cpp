// Prints where the archive layer would look for the 7-Zip library when run from its own folder,
// and how many registry keys the search opened. The library-search tests copy it into prepared
// folder layouts, since the first candidates are found beside the running program.

#include <cstdio>

#include "archive/C7ZipBase.h"
#include "platform/testhooks.h"
#include "platform/text.h"

int main() {
  std::u16string path = kestSevenZip::C7ZipBase::LocateLibrary();
  std::printf("%s\n%d\n", win::ToUtf8(path).c_str(), win::hooks::CallCount("RegOpenKeyExW"));
  return 0;
}
