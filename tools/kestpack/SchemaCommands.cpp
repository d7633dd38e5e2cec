// schema LAYER-FILE... FOLDER and rebuild FOLDER [DATABASE]: the schemas of layers written as a
// schema package (a folder: its index "Connection.lut", the schema document and layer files), and
// such a package rebuilt, empty, into a new or given geodatabase. The manager object is created
// by class id through the registry, as for every verb.

#include <cstdint>
#include <filesystem>
#include <set>
#include <system_error>

#include "host/baldrin/BString.h"
#include "host/baldrin/KestOSDir.h"
#include "host/com/ErrorInfo.h"
#include "host/com/Object.h"
#include "host/geodatabase/Datasets.h"
#include "host/layers/MELayer.h"
#include "host/plotvane/CIM.h"
#include "host/plotvane/LayerInterfaces.h"
#include "host/plotvane/MapX.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/Interrupt.h"
#include "tools/kestpack/LayerFiles.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;
using win::ComPtr;

// Paths travel through this code as UTF-16, as the host and COM calls want them. They pass through
// UTF-8 here before std::filesystem sees them, and FromUtf8 is the way back.
fs::path Native(const std::u16string& path) { return fs::path(win::ToUtf8(path)); }

// The entries of a folder (and of its "GSLayers"), relative, to tell what a failed call added.
std::set<fs::path> FolderEntries(const fs::path& folder) {
  // A set, so that two snapshots can be compared by lookup: what the second holds and the first
  // lacks has been added in between. Each path keeps the folder's own spelling as its prefix, so
  // both snapshots must be taken with the same folder value.
  std::set<fs::path> out;
  std::error_code ec;
  // An unreadable or missing folder sets ec and gives the end iterator, so the result is then an
  // empty set, not an error. The loop steps with increment(ec) because the plain ++ would throw.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
  // The constructor sets ec anew, so a failure in the first loop does not carry over. "GSLayers"
  // itself is already an entry of the first loop when it exists; this one adds what lies directly
  // in it, one level deep.
  for (fs::directory_iterator it(folder / "GSLayers", ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path());
  return out;
}

bool Contains(const fs::path& folder, const fs::path& file) {
  return file.parent_path().lexically_normal() == folder.lexically_normal() ||
         file.parent_path().lexically_normal() == (folder / "GSLayers").lexically_normal();
}

// Works in three stages: it checks every argument and opens the layer files, makes the folder and
// calls the manager, then reports or cleans up. Making the folder comes after the checks and after
// the manager is created, so that an early return from those needs no cleanup here.
int RunSchema(const Invocation& in) {
  const std::u16string folder = AbsolutePath(in.positional.back());
  std::string why;
  win::HRESULT hr = win::S_OK;
  std::vector<std::u16string> files;
  // The last positional is the folder, all before it are layer files. The verb asks for at least
  // two positionals, so back() is valid and at least one file is listed.
  for (size_t i = 0; i + 1 < in.positional.size(); ++i) {
    files.push_back(AbsolutePath(in.positional[i]));
    if (!IsInputFile(files.back(), "layer file", {".lyrx"}, "layer file (.lyrx)", &hr, &why))
      return Failed("schema", hr, why);
  }
  std::optional<kest::kestTerrixVersion> release;
  // Digits only, and at most nine of them: the largest value is then 999999999, which stoul takes
  // without throwing and which fits in 32 bits. A sign, a space or an empty text is a usage error,
  // not a failure of the call.
  if (const std::string* v = in.Last("--release")) {
    if (v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos)
      return UsageError(SchemaVerb(),
                        "--release takes a release code (a whole number such as 370), not \"" + Printable(*v) + "\"");
    release = static_cast<kest::kestTerrixVersion>(std::stoul(*v));
  }
  if (win::FAILED(hr = CheckOutputFolder(folder, &why))) return Failed("schema", hr, why);
  // The package's layer files are written into the folder and its "GSLayers" under the layers'
  // names: an input there could be written over.
  for (const std::u16string& f : files)
    if (Contains(Native(folder), Native(f)))
      return Failed("schema", win::E_INVALIDARG,
                    "the layer file lies where the package's layer files are written: " + Printable(f));

  std::vector<ComPtr<host::IMELayer>> layers;
  for (const std::u16string& f : files) {
    // Cleared before each file, so that a description left by an earlier call is not reported as
    // the reason this one does not open.
    host::ClearErrorDescription();
    if (win::FAILED(hr = LayerFileLayers(f, &layers)))
      return Failed("schema", hr, FailureText(hr, "the layer file does not open: " + Printable(f)));
  }
  ComPtr<kest::IFeatureDefinitionPackageManagerX> manager;
  hr = win::CoCreateInstance(kest::CLSID_FeatureDefinitionPackageManagerX, nullptr, win::CLSCTX_ALL,
                             kest::IID_IFeatureDefinitionPackageManagerX, manager.put_void());
  if (win::FAILED(hr))
    return Failed("schema", hr,
                  "cannot create the schema package object (is the component registered? 'kestpack register')");

  std::error_code ec;
  const fs::path native = Native(folder);
  // Remembered before the folder is made, because the cleanup depends on it: a folder made here is
  // removed whole, a folder that was there loses only its new entries.
  const bool made = !fs::exists(native, ec);
  // create_directory makes one level only, so a missing parent ends here with the path-not-found
  // code.
  if (made && !fs::create_directory(native, ec))
    return Failed("schema", win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND),
                  "cannot make the folder " + Printable(folder));
  // Must be taken before the call, with the same path the cleanup uses. For a folder just made it
  // is empty and not consulted.
  const std::set<fs::path> before = FolderEntries(native);
  auto list = host::MakeObject<LayerList>(layers);
  // An option not given becomes a default-constructed BString, one given becomes its text, even
  // when that is empty.
  auto text = [&](const char* flag) {
    return in.Has(flag) ? host::BString(win::FromUtf8(*in.Last(flag))) : host::BString();
  };
  host::BString out(folder), name = text("--name"), description = text("--description"), category = text("--category"),
                             tags = text("--tags");
  // RunTrackedCall supplies the tracker through which the running call can be stopped. The
  // BStrings and the list are locals of this function, since the lambda captures them by reference
  // and passes on raw pointers.
  hr = RunTrackedCall(in.quiet, [&](host::ITrackCancel* tracker) {
    return manager->CreateFeatureDefinitionPackage(out.get(), list.get(), name.get(), description.get(), category.get(),
                                                   tags.get(), win::VARIANT_FALSE, release.value_or(370), nullptr,
                                                   nullptr, tracker);
  });
  // Compared with S_OK and not tested with SUCCEEDED: S_FALSE is a success code too, but here it
  // means the call stopped early, and its half-written package must go the way of a failed one.
  if (hr == win::S_OK) {
    std::printf("packaged %s\n", Printable(folder).c_str());
    return kExitDone;
  }
  // What the call wrote stays after a stop or a failure; kestpack takes away what it added.
  if (made) {
    // Errors of the removal go into ec and are not reported, so the exit status and message stay
    // those of the call itself.
    fs::remove_all(native, ec);
  } else {
    // Only names are compared, so an entry that was there before is left in place. When the call
    // added "GSLayers", that folder sorts before the entries below it and is removed first;
    // remove_all on the paths then gone does nothing.
    for (const fs::path& entry : FolderEntries(native))
      if (!before.count(entry)) fs::remove_all(entry, ec);
  }
  // Interrupted() is asked before the HRESULT is reported, so a call that returns an error because
  // of the interrupt still counts as interrupted. S_FALSE without an interrupt prints the same
  // message but exits with kExitFailed, as there is no signal to base a status on.
  if (Interrupted() || hr == win::S_FALSE) {
    host::ClearErrorDescription();
    PrintError("schema interrupted: nothing was made");
    return Interrupted() ? InterruptedExitStatus() : kExitFailed;
  }
  std::string failure = FailureText(hr);
  // A full disk may be the real reason behind a general error code, so a note about it is appended
  // when there is one.
  std::string full = DiskFullNote({folder});
  if (!full.empty()) failure += "; " + full;
  return Failed("schema", hr, failure);
}

// Where a layer's data is, from its definition's data connection: the workspace and dataset.
bool SourceOf(host::IMELayer* layer, std::u16string* workspace, std::u16string* dataset) {
  // Returns false for a null layer, a layer without a definition and a definition without a data
  // connection; group layers are expected to end here. The two outputs are written only when the
  // result is true.
  ComPtr<host::ICIMDefinition> definition;
  ComPtr<host::IDataConnection> connection;
  if (!layer || win::FAILED(layer->GetDefinition(definition.put())) || !definition ||
      host::MapX::GetDataConnectionFromDataElement(definition.get(), connection.put()) != win::S_OK || !connection)
    return false;
  host::BString w, d;
  // The results of these two calls are not checked, so true means that there is a connection, not
  // that both texts are filled. ListLayers therefore tests the dataset for empty as well.
  connection->get_WorkspacePath(w.put());
  connection->get_Dataset(d.put());
  *workspace = w.ToString().u16();
  *dataset = d.ToString().u16();
  return true;
}

// "layer PATH" per layer, depth first ("layer Transport/Roads: Roads_1" for a data layer).
void ListLayers(host::IMELayer* layer, const std::string& parent, std::string* lines) {
  // Appends this layer's line before descending, so a parent comes before its children. For a
  // group Transport with the layer Roads, the first call has the parent "" and writes "layer
  // Transport"; the child gets the parent "Transport/" and writes "layer Transport/Roads",
  // followed by its dataset.
  auto properties = ComPtr<host::IMELayer>(layer).As<host::ILayerProperties>();
  host::BString name;
  if (properties) properties->get_Name(name.put());
  // The name is made printable here, once. The path handed down as the parent is thus already
  // printable and must not be converted again.
  const std::string path = parent + Printable(name.ToString().u16());
  std::u16string workspace, dataset;
  *lines += "layer " + path;
  if (SourceOf(layer, &workspace, &dataset) && !dataset.empty()) *lines += ": " + Printable(dataset);
  *lines += "\n";
  auto group = ComPtr<host::IMELayer>(layer).As<host::ICompositeLayer>();
  // Stays 0 for a layer that is no group and when the count cannot be read, so the loop below is
  // then skipped.
  win::LONG count = 0;
  if (group) group->get_Count(&count);
  for (win::LONG i = 0; i < count; ++i) {
    ComPtr<host::IMELayer> child;
    // A child that cannot be fetched is left out of the listing without stopping it.
    if (win::SUCCEEDED(group->get_Layer(i, child.put())) && child) ListLayers(child.get(), path + "/", lines);
  }
}

// The index of the package folder, found ignoring case.
std::u16string IndexOf(const fs::path& folder) {
  // Returns the path as spelled on disk, because on a case-sensitive file system the name
  // "Connection.lut" itself might not open what was found. A folder that cannot be read gives the
  // same empty result as one without an index.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (win::EqualsIgnoreCase(win::FromUtf8(it->path().filename().string()), u"Connection.lut") &&
        it->is_regular_file(ec))
      return win::FromUtf8(it->path().string());
  return u"";
}

// A new geodatabase at path (".gdb" a file geodatabase, ".geodatabase" a mobile one), opened.
win::HRESULT CreateDatabase(const fs::path& path, ComPtr<host::IDatasetWorkspace>* workspace) {
  // Every other ending gets a file geodatabase, so the caller has to check the path with
  // IsGeodatabasePath first.
  const bool mobile = win::EndsWithIgnoreCase(win::FromUtf8(path.string()), u".geodatabase");
  ComPtr<host::IGeodatabaseFactory> factory;
  win::HRESULT hr =
      win::CoCreate(mobile ? host::CLSID_MobileGeodatabaseFactory : host::CLSID_FileGeodatabaseFactory, &factory);
  // A success code without an object is turned into E_FAIL, so the caller can rely on FAILED
  // alone.
  if (win::FAILED(hr) || !factory) return win::FAILED(hr) ? hr : win::E_FAIL;
  ComPtr<host::IWorkspaceName> name;
  // The factory takes the parent folder and the name apart, while opening below takes the whole
  // path. If that opening fails, the database just made is still on disk; RunRebuild removes it.
  hr = factory->Create(win::FromUtf8(path.parent_path().string()).c_str(),
                       win::FromUtf8(path.filename().string()).c_str(), nullptr, nullptr, name.put());
  if (win::FAILED(hr)) return hr;
  return host::OpenGeodatabase(win::FromUtf8(path.string()).c_str(), workspace->put());
}

// Finds the package's index, opens or makes the target database, lets the manager extract into it,
// then prints the database and its layers. The variable made follows the target through all this:
// only a database this run created may be deleted after a failure.
int RunRebuild(const Invocation& in) {
  const std::u16string argument = AbsolutePath(in.positional[0]);
  const fs::path native = Native(argument);
  std::error_code ec;
  std::u16string index;
  if (fs::is_directory(native, ec)) {
    index = IndexOf(native);
  } else if (fs::is_regular_file(native, ec)) {
    // A file is accepted when its own folder holds an index. The file given is then passed on
    // itself, not the index; the index only proves that this is a package.
    index = IndexOf(native.parent_path()).empty() ? u"" : argument;
  } else {
    return Failed("rebuild", win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND),
                  "schema package not found: " + Printable(argument));
  }
  if (index.empty())
    return Failed("rebuild", win::E_INVALIDARG,
                  "not a schema package (it holds no Connection.lut): " + Printable(argument));

  ComPtr<host::IDatasetWorkspace> workspace;
  std::u16string database;
  bool made = false;
  if (in.positional.size() == 2) {
    database = AbsolutePath(in.positional[1]);
    if (!host::IsGeodatabasePath(database.c_str()))
      return Failed("rebuild", win::E_INVALIDARG,
                    "a geodatabase is a .gdb folder or a .geodatabase file: " + Printable(database));
    win::HRESULT hr;
    host::ClearErrorDescription();
    // Whether the path exists decides between opening and making. An existing database keeps made
    // at false, so no failure below deletes it.
    if (fs::exists(Native(database), ec)) {
      hr = host::OpenGeodatabase(database.c_str(), workspace.put());
      if (win::FAILED(hr))
        return Failed("rebuild", hr, FailureText(hr, "the geodatabase does not open: " + Printable(database)));
    } else {
      std::string why;
      // CheckOutputFolder can pass although the parent is not a directory, hence the second test.
      // In that case hr is no failure and why is empty, so both the code and the message have a
      // fallback.
      if (win::FAILED(hr = CheckOutputFolder(win::FromUtf8(Native(database).parent_path().string()), &why)) ||
          !fs::is_directory(Native(database).parent_path(), ec))
        return Failed("rebuild", win::FAILED(hr) ? hr : win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND),
                      why.empty() ? "the geodatabase's folder does not exist: " + Printable(database) : why);
      hr = CreateDatabase(Native(database), &workspace);
      made = true;
      if (win::FAILED(hr)) {
        // Nothing existed at this path a moment ago, so whatever lies there now is a leftover of
        // the attempt.
        fs::remove_all(Native(database), ec);
        return Failed("rebuild", hr, FailureText(hr, "the geodatabase cannot be made: " + Printable(database)));
      }
    }
  }

  ComPtr<kest::IFeatureDefinitionPackageManagerX> manager;
  win::HRESULT hr = win::CoCreateInstance(kest::CLSID_FeatureDefinitionPackageManagerX, nullptr, win::CLSCTX_ALL,
                                          kest::IID_IFeatureDefinitionPackageManagerX, manager.put_void());
  if (win::FAILED(hr))
    return Failed("rebuild", hr,
                  "cannot create the schema package object (is the component registered? 'kestpack register')");
  // Without a target the new database is the one that appears in the documents folder's data folder.
  const fs::path defaultFolder = Native(host::KestOSDir::GetDocumentsDir().u16()) / "Dovlin" / "Data";
  // Taken before the extraction, as the manager does not tell where it put a new database. If the
  // data folder does not exist yet, the snapshot is empty and everything found there later counts
  // as new.
  const std::set<fs::path> before = database.empty() ? FolderEntries(defaultFolder) : std::set<fs::path>();
  host::BString file(index);
  ComPtr<host::IArray> references;
  ComPtr<host::IStringArray> referencePaths;
  ComPtr<host::IEnumMELayer> layers;
  host::ClearErrorDescription();
  // Without a DATABASE argument the workspace is null, which leaves the making of a database to
  // the manager.
  hr = manager->ExtractFeatureDefinitionPackage(file.get(), workspace.get(), nullptr, references.put(),
                                                referencePaths.put(), layers.put());
  // This function's hold on the database is dropped before the files may be removed below;
  // deleting a database still held open could leave parts of it or lock files behind.
  workspace = nullptr;
  if (win::FAILED(hr)) {
    if (made) fs::remove_all(Native(database), ec);
    return Failed("rebuild", hr, FailureText(hr));
  }
  // The lines are collected first and printed last, so that the "database" line comes before them.
  std::string lines;
  if (layers) {
    layers->Reset();
    ComPtr<host::IMELayer> layer;
    while (layers->Next(layer.put()) == win::S_OK && layer) ListLayers(layer.get(), "", &lines);
  }
  // The comparison with the earlier snapshot, limited to names ending in ".gdb", so that other
  // files appearing in the folder are not taken for the database. When none is found, no
  // "database" line is printed.
  if (database.empty())
    for (const fs::path& entry : FolderEntries(defaultFolder))
      if (!before.count(entry) && win::EndsWithIgnoreCase(win::FromUtf8(entry.string()), u".gdb"))
        database = win::FromUtf8(entry.string());
  if (!database.empty()) std::printf("database %s\n", Printable(database).c_str());
  std::fputs(lines.c_str(), stdout);
  return kExitDone;
}

}  // namespace

// A function-local static is built on the first call and every caller gets the same object.
// RunSchema relies on the lower bound of 2 positionals, one layer file and the folder; there is no
// upper bound.
const Verb& SchemaVerb() {
  static const Verb verb{
      "schema",
      "LAYER-FILE... FOLDER [OPTIONS]",
      "write the schemas of the layers of layer files (.lyrx) as a schema package into FOLDER",
      "FOLDER (made when missing) receives the package: \"Connection.lut\" (its index), the schema\n"
      "document of the layers' geodatabases, a layer file per layer and the top-level layers in\n"
      "\"GSLayers\". No data is copied. A layer file given may not lie in FOLDER or its GSLayers,\n"
      "where the package's layer files are written. After a failure or an interrupt what the call\n"
      "added to FOLDER is taken away again. Prints \"packaged FOLDER\". 'kestpack rebuild' reads it.\n",
      {{"--name", "TEXT", "the package's name in its index"},
       {"--description", "TEXT", "the package's description"},
       {"--category", "TEXT", "the package's category"},
       {"--tags", "TEXT", "the package's tags"},
       {"--release", "RELEASE", "the release the layer files are written for (370)"}},
      2,
      SIZE_MAX,
      &RunSchema};
  return verb;
}

// One or two positionals: RunRebuild reads the first without a check and takes a count of 2 to
// mean that a DATABASE was given.
const Verb& RebuildVerb() {
  static const Verb verb{
      "rebuild",
      "FOLDER [DATABASE]",
      "rebuild a schema package's datasets, empty, and its layers on them",
      "FOLDER is a schema package folder (or a file in it). The datasets of its schema document\n"
      "are made, empty, in DATABASE (a .gdb folder or a .geodatabase file, made when missing; a\n"
      "name it holds already is given a new one, and the layers follow it), or without DATABASE in\n"
      "a new file geodatabase below the documents folder (docs/settings.md). Prints \"database PATH\"\n"
      "and one \"layer PATH\" line per rebuilt layer, depth first, with \": DATASET\" for a layer on\n"
      "data.\n",
      {},
      1,
      2,
      &RunRebuild};
  return verb;
}

}  // namespace kestpack
