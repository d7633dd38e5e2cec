// The geoprocessing tool "CompressFileGeodatabaseData": rewrites a geodatabase's SQLite file
// without its free pages (VACUUM), optionally refreshing its statistics (ANALYZE).

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/com/Object.h"
#include "host/geodatabase/FeatureWorkspace.h"
#include "host/geodatabase/Geodatabase.h"
#include "host/geodatabase/detail/Catalog.h"
#include "host/gptools/detail/GPToolParts.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/com.h"

namespace host {
namespace {

using win::ComPtr;
using win::HRESULT;

// Registers a geoprocessing tool that compacts a geodatabase where it lies. A static registrar
// gives the tool's name and maker function to the tool registry while the module's statics are
// being initialised. Execute reads its parameters by position, asks the tracker whether to go on,
// resolves the SQLite file and then runs the SQL through a workspace. The outcome is reported
// twice, as a message and as the HRESULT.
constexpr const char16_t* kToolName = u"CompressFileGeodatabaseData";

// The SQLite file of a geodatabase: the file itself, or a file geodatabase's data file.
HRESULT DataFileOf(const std::u16string& workspace, std::u16string* file) {
  // A path that has the folder form but is not a directory is taken as the SQLite file itself.
  if (gdb::IsFileGeodatabasePath(workspace) && File::IsDirectory(workspace.c_str()))
    *file = FileSystemPath(workspace).Joined(gdb::kFileGeodatabaseData).GetPathString().u16();
  else
    *file = workspace;
  if (!FileStat(file->c_str()).IsFile()) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
  return win::S_OK;
}

HRESULT Compress(const std::u16string& file, bool analyze) {
  ComPtr<IFeatureWorkspace> opened;
  KEST_TRY(OpenFeatureWorkspace(file.c_str(), opened.put()));
  auto workspace = opened.As<IWorkspace>();
  if (!workspace) return win::E_NOINTERFACE;
  // ANALYZE runs first, so its failure returns before the file is rewritten.
  if (analyze) KEST_TRY(workspace->ExecuteSQL(u"ANALYZE"));
  // SQLite refuses VACUUM inside an open transaction, so none may be open on this connection here.
  return workspace->ExecuteSQL(u"VACUUM");
}

class CompressTool final : public ComObject<CompressTool, IGPTool> {
 public:
  HRESULT get_Name(win::BSTR* name) override { return detail::OutBstr(kToolName, name); }
  HRESULT get_ParameterInfo(IArray** parameters) override {
    if (!parameters) return win::E_POINTER;
    *parameters = nullptr;
    ComPtr<IArray> list;
    KEST_TRY(win::CoCreate(CLSID_Array, &list));
    for (auto& p : params_) list->Add(p.get());
    *parameters = list.Detach();
    return win::S_OK;
  }
  HRESULT Execute(IArray* parameters, ITrackCancel* tracker, IGPMessages* messages) override {
    KEST_HOST_HOOK("CompressFileGeodatabaseData.Execute");
    std::u16string workspace, analyze = u"false";
    if (!gptools::ParameterText(parameters, 0, &workspace)) return win::E_INVALIDARG;
    gptools::ParameterText(parameters, 1, &analyze);
    // The only cancel check: once Compress has started, it runs to its end.
    if (tracker) {
      win::VARIANT_BOOL go = win::VARIANT_TRUE;
      if (win::FAILED(tracker->Continue(&go)) || go != win::VARIANT_TRUE) return win::E_ABORT;
    }
    std::u16string file;
    HRESULT hr = DataFileOf(workspace, &file);
    // Only the exact text "true" turns ANALYZE on; "True" or "1" does not.
    if (win::SUCCEEDED(hr)) hr = Compress(file, analyze == u"true");
    if (win::FAILED(hr)) {
      gptools::AddMessage(messages, kGPMessageError, u"Failed to compress " + workspace + u".");
      return hr;
    }
    gptools::AddMessage(messages, kGPMessageInformative, u"Compressed " + workspace + u".");
    return win::S_OK;
  }

 private:
  // The order must match the indexes 0 and 1 that Execute reads.
  ComPtr<IGPParameter> params_[2] = {gptools::MakeParameter(u"in_data", u"Workspace"),
                                     gptools::MakeParameter(u"analyze", u"Boolean")};
};

HRESULT MakeCompressTool(IGPTool** tool) { return MakeObjectAs<CompressTool>(tool); }

struct Registrar {
  Registrar() { gptools::RegisterTool(kToolName, &MakeCompressTool); }
} registrar;

}  // namespace
}  // namespace host
