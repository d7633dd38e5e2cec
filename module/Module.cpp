/*
 * Keeps the one module object and finds message texts through it. ProcessAttach chooses the
 * resource module that LoadMessage reads first, and ProcessDetach undoes that choice before the
 * string table is withdrawn.
 */
#include "module/Module.h"

#include <new>

#include "host/baldrin/KESTLocale.h"
#include "kestGeoprocessing.h"
#include "module/Strings.h"
#include "platform/resources.h"
#include "platform/system.h"

namespace kest {

Module& TheModule() {
  alignas(Module) static unsigned char storage[sizeof(Module)];
  // Building the object in raw static storage means no destructor is queued for it at exit.
  static Module* module = new (storage) Module();
  return *module;
}

namespace {
// Makes the module current for the library's objects as soon as the library is loaded.
[[maybe_unused]] Module& g_module = TheModule();
}  // namespace

void Module::ProcessAttach(std::span<win::atl::ObjectMapEntry> classes, win::HINSTANCE instance) {
  Init(classes, instance, LIBID_kestGeoprocessing);
  for (win::atl::ObjectMapEntry& e : classes)
    if (e.ObjectMain) e.ObjectMain(true);
  win::DisableThreadLibraryCalls(instance);
  // Registered before the language library is sought, since the library itself may become the
  // source of texts.
  win::RegisterStringTable(instance, kStringTable, kStringTableSize);
  win::HMODULE language = host::KESTLocale::LoadLocalizedRes(instance);
  if (!language) {
    localized_ = instance;
  } else {
    localized_ = language;
    SetResourceInstance(language);
  }
}

void Module::ProcessDetach() {
  win::HINSTANCE resources = ResourceInstance();
  localized_ = nullptr;
  // The resource instance is set back before the language library is freed, so it never refers to
  // an unloaded module. When both are the same, there is nothing to free.
  if (resources && resources != ModuleInstance()) {
    SetResourceInstance(ModuleInstance());
    win::FreeLibrary(resources);
  }
  Term();
  win::UnregisterStringTable(ModuleInstance());
}

win::HMODULE Module::LocalizedResourceModule() const { return localized_; }

std::u16string LoadMessage(win::UINT id) {
  Module& module = TheModule();
  std::u16string text;
  win::HMODULE localized = module.LocalizedResourceModule();
  if (localized && win::LoadStringText(localized, id, &text)) return text;
  // Skipped when the first lookup already searched the library itself.
  if (module.ModuleInstance() && localized != module.ModuleInstance() &&
      win::LoadStringText(module.ModuleInstance(), id, &text))
    return text;
  // Before attach (code linked into a test program) the table is still ours.
  if (const char16_t* builtIn = BuiltInString(id)) return builtIn;
  return {};
}

}  // namespace kest
