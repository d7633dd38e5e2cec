#pragma once

// The library's module state: one per process, from process attach to process detach. It is
// the COM module (lock count, critical section, class table) plus the module that every
// message text is loaded from.

#include <span>
#include <string>

#include "platform/atl.h"
#include "platform/types.h"

namespace kest {

class Module : public win::atl::Module {
 public:
  // Process attach: keeps the class table, the instance and the type library id, registers the
  // library's own string table, and picks the language library for the user's language (or the
  // library itself when there is none).
  void ProcessAttach(std::span<win::atl::ObjectMapEntry> classes, win::HINSTANCE instance);
  // Process detach: frees the language library, releases the class objects, withdraws the
  // string table.
  void ProcessDetach();

  // The module every message text is loaded from: the language library, or the library itself;
  // NULL outside attach and detach.
  win::HMODULE LocalizedResourceModule() const;

 private:
  win::HMODULE localized_ = nullptr;
};

// The one module of the library (never destroyed: it outlives every static object that may
// still release an object at unload).
Module& TheModule();

inline win::HMODULE LocalizedResourceModule() { return TheModule().LocalizedResourceModule(); }

// The message text of id: from the language library; a text it lacks comes from the library's
// own table. "" when neither has it.
std::u16string LoadMessage(win::UINT id);

}  // namespace kest
