/*
 * Decides from a job's options whether its progress goes to a sharing logger, and writes the
 * entries when it does. SetUpSharingContext resets the state kept on the Bundlewright and fills it
 * again for known callers; sharingContextOn then gates both logging methods, which do nothing
 * until an initialising method has turned it on.
 */
#include "engine/Bundlewright.h"
#include "engine/HostServices.h"
#include "host/baldrin/Variant.h"

namespace kest {

namespace {

// Options of a sharing job, each only with its own type.
bool ReadText(host::IPropertySet* options, const char16_t* key, host::BString* out) {
  host::Variant value;
  // On failure out is left untouched, so the caller's earlier value serves as the default.
  if (win::FAILED(options->GetProperty(key, value.put())) || !value.Is(win::VT_BSTR)) return false;
  *out = value.get()->bstrVal;
  return true;
}

void SetUpSharingContext(Bundlewright& b, host::IPropertySet* options, win::BSTR packagePath) {
  // Reset before any early return, so a job that does not qualify cannot log under the previous
  // job's names.
  b.isSubService = false;
  b.sharingContextOn = false;
  b.serviceName = u"";
  b.serviceTitle = u"";
  b.sharingLogger.Reset();
  if (!options || !packagePath) return;

  host::BString callingModule;
  if (!ReadText(options, u"CallingModule", &callingModule)) return;
  host::String caller = callingModule.ToString();
  if (!caller.EqualsNoCase(u"GPStageServiceFunction") && !caller.EqualsNoCase(u"SharingService")) return;

  host::String infoFile;
  host::BString folder;
  if (ReadText(options, u"SharingFolder", &folder))
    infoFile = host::FileSystemPath(folder.ToString()).Joined(u"SharingInfo.json").GetPathString();
  // Without a logger the context stays off and the service fields stay at their reset values; the
  // caller is not told.
  if (!hostservices::InitializeSharingLogger(infoFile, b.sharingLogger)) return;

  host::Variant subService;
  if (win::SUCCEEDED(options->GetProperty(u"IsSubService", subService.put())) && subService.Is(win::VT_BOOL))
    b.isSubService = subService.get()->boolVal == win::VARIANT_TRUE;
  ReadText(options, u"ServiceName", &b.serviceName);
  ReadText(options, u"ServiceTitle", &b.serviceTitle);
  // Set last, so that an enabled context implies an initialised logger.
  b.sharingContextOn = true;
}

}  // namespace

void Bundlewright::InitializeSharingContext(host::IPropertySet* options, win::BSTR path) {
  SetUpSharingContext(*this, options, path);
  // Evaluated whether or not the context came on. Only "true", in any letter case, sets
  // deletePackageFile; InitializeMapSharingContext leaves that field alone.
  host::String value = hostservices::GetGlobalProfileString(u"Sharing", u"DeleteSDFileAfterUploading", u"true");
  deletePackageFile = value.EqualsNoCase(u"true");
}

void Bundlewright::InitializeMapSharingContext(host::IPropertySet* options, win::BSTR path) {
  SetUpSharingContext(*this, options, path);
}

void Bundlewright::LogSharingEntry(win::LONG status, uint32_t code, const char16_t* source, const char16_t* detail,
                                   bool flag, win::LONG entryType) {
  if (!sharingContextOn) return;
  // The service name is passed on for a sub-service only; other jobs log with an empty name.
  const char16_t* name = isSubService ? serviceName.c_str() : u"";
  sharingLogger.Log(name, entryType, status, code, detail, flag, source);
}

void Bundlewright::LogSharingText(win::LONG status, const char16_t* text, const char16_t* source, bool flag,
                                  win::LONG entryType) {
  if (!sharingContextOn) return;
  const char16_t* name = isSubService ? serviceName.c_str() : u"";
  sharingLogger.Log(name, entryType, status, text, nullptr, flag, source);
}

}  // namespace kest
