// A language library as a translator would ship it: a string table with some of the system
// library's ids, registered for this library's own module while it is loaded.

#include "platform/resources.h"
#include "platform/system.h"

namespace {

const win::StringTableEntry kTexts[] = {
    {109, u"Paket wird vorbereitet"},
    {112, u"Paket wird abgeschlossen"},
    {118, u"Punkt"},
    {133, u"%d Byte"},
};

win::HMODULE ThisLibrary() {
  static const char anchor = 0;
  return win::ModuleFromAddress(&anchor);
}

class Registration {
 public:
  Registration() { win::RegisterStringTable(ThisLibrary(), kTexts, sizeof(kTexts) / sizeof(kTexts[0])); }
  ~Registration() { win::UnregisterStringTable(ThisLibrary()); }
};

Registration g_registration;

}  // namespace
