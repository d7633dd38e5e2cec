#pragma once

// Remora's sharing and portal services.
//
// Settings (host/README.md): the global profile strings come from an INI file, $KEST_GLOBAL_PROFILE
// when set, else <local application data>/KEST/Settings/GlobalProfile.ini; the download and
// unpacking locations from its section [PackageLocations]; registry flags from
// HKCU\SOFTWARE\KEST\Settings.
//
// The portal-facing operations (UpdateCategories, CreateServiceDataURL, GetMessageConnection,
// GetPvnServerObjectAdmin) record what they were asked and are answered by the portal client
// (host/portal/). GetPvnServerObjectAdmin hands out a reference the caller releases.
//
// Hookable operations: "ServiceUtilities.InitializeSharingLogger", "ServiceUtilities.WriteJSONToFile".

#include <string>
#include <vector>

#include "host/baldrin/String.h"
#include "host/export.h"
#include "host/objects/json/JSON.h"
#include "host/remora/SharingLogger.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

struct IPvnServerObjectAdmin;  // the portal's administration object (host/portal/PortalAdmin.h)

// One request of a portal-facing operation, as it was asked.
struct PortalRequest {
  std::u16string operation;  // "UpdateCategories", ...
  std::vector<std::u16string> arguments;
};
KEST_HOST_API std::vector<PortalRequest> RecordedPortalRequests();
KEST_HOST_API void ClearRecordedPortalRequests();

class KEST_HOST_API ServiceUtilities {
 public:
  // Reads the job's "SharingInfo.json". A well-formed file is one JSON object with a non-empty
  // text "jobId" and, when present, a plain file name "logFile" (no folder part, no "." or "..",
  // no character a file name cannot hold). Then info (when given) is filled, the log file
  // (logFile, else "SharingLog.txt", beside the information file) is opened for appending, the
  // logger is connected to it and the result is true. Otherwise the logger and info stay as they
  // were and the result is false.
  static bool InitializeSharingLogger(const char16_t* infoFile, CSharingLogger& logger, SharingInfo* info);

  // The value of key in [section] of the settings file (names ignore case; the value is trimmed),
  // or defaultValue when the file, the section or the key is missing.
  static String GetGlobalProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue);
  // The settings file's path.
  static String GlobalProfilePath();

  static win::HRESULT UpdateCategories(const char16_t* portalUrl, const char16_t* itemId, const char16_t* categoriesJson);
  static bool CreateServiceDataURL(const char16_t* portalUrl, const char16_t* itemText, win::BSTR* dataUrl,
                                   win::BSTR* itemUrl);
  static bool GetMessageConnection(const char16_t* portalUrl, const char16_t* text, win::IUnknown** connection);
  static IPvnServerObjectAdmin* GetPvnServerObjectAdmin(win::HWND window);

  // The root folder of a location type: "LocationTypeUnpacking" (<local application data>/KEST/
  // Packages), "LocationTypeUnpackingPPKX" (<...>/KEST/ProjectPackages), "LocationTypeDownload"
  // (<...>/KEST/Downloads), unless [PackageLocations] of the settings file names another folder
  // for the type. No trailing separator; nothing is created. E_POINTER for a NULL out,
  // E_INVALIDARG for another type, E_FAIL when no local application data folder is known.
  static win::HRESULT GetDownloadAndUnpackingLocation(const char16_t* locationType, win::BSTR* path);

  // The JSON object a file holds (UTF-8, a byte order mark allowed); NULL when the file cannot
  // be read or holds no JSON object.
  static win::ComPtr<IJSONObject> ReadJSONFile(const char16_t* path);
  // Writes the object (indented UTF-8) to path, replacing the file as a whole.
  static win::HRESULT WriteJSONToFile(IJSONObject* object, const char16_t* path);

  // A per-user switch in HKCU\SOFTWARE\KEST\Settings: a REG_DWORD that is not 0, or a REG_SZ
  // "true" or "1" (ignoring case). False when missing.
  static bool CheckRegistryFlag(const char16_t* name);

  // Whether the file begins with the PNG signature (89 50 4E 47 0D 0A 1A 0A).
  static bool IsPNGFormat(const char16_t* path);

  // The version text of a release code: 3 "9.3"; 4 to 11 "10.0", "10.1", "10.3" ... "10.8";
  // 100 to 104 "11.0" to "11.4"; 200 to 209 "12.0" to "12.9"; 300 to 379 "13." and the code's
  // tens digit less 300 (370 gives "13.7"); any other code "13.7".
  static String kestTerrixVersion2String(uint32_t releaseCode);
};

}  // namespace host
