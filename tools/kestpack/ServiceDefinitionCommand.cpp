// sd-info STAGE: the item files of a service definition written into the staging folder a host
// prepared for it ("kestinfo/item.pkinfo", "kestinfo/iteminfo.xml", the thumbnail).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host/baldrin/BString.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/Variant.h"
#include "host/com/ErrorInfo.h"
#include "host/objects/picture/Picture.h"
#include "platform/com.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// Serves only to read the options of the request. The call itself is made in Run and not through
// RunPackagingCall, because the target is a folder that already exists and no package file is
// made.
const PackageKind kServiceDefinition{"sd-info", kServiceDefinitionKind, "service definition", ".sd", nullptr, nullptr,
                                     false};

// The one map or service document below the stage (its item files left out): "" when there is
// none or more than one, with *found the count.
std::u16string FindDocument(const fs::path& stage, size_t* found) {
  std::u16string document;
  *found = 0;
  std::error_code ec;
  // Goes through the whole tree below the stage, since the document may lie in a subfolder.
  for (fs::recursive_directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    // Only a "kestinfo" directly in the stage is left out; one deeper down is searched like any
    // folder. Skipping the entry alone would still descend into it, so the recursion has to be
    // switched off before the next increment.
    if (it.depth() == 0 && it->path().filename() == "kestinfo") {
      it.disable_recursion_pending();
      continue;
    }
    const std::u16string path = win::FromUtf8(it->path().string());
    if (it->is_regular_file(ec) &&
        (win::EndsWithIgnoreCase(path, u".msd") || win::EndsWithIgnoreCase(path, u".mapx"))) {
      // A later match replaces an earlier one, which does no harm as the path is returned only
      // when the count is 1. With two matches the result is empty and *found is 2, from which Run
      // words its message.
      ++*found;
      document = path;
    }
  }
  return *found == 1 ? document : std::u16string();
}

// StringFromGUID2 writes the id in braces and returns the number of characters with the
// terminator, 39 for a GUID, or 0 when the buffer is too small. The text is then 38 characters
// long, and substr(1, 36) takes off the braces. An empty result means that no id could be made.
std::u16string NewItemId() {
  win::GUID guid{};
  char16_t text[64] = {};
  if (win::FAILED(win::CoCreateGuid(&guid)) || win::StringFromGUID2(guid, text, 64) <= 2) return u"";
  std::u16string braced(text);
  return braced.substr(1, braced.size() - 2);
}

// Checks the stage, settles the document, the package name and the id, sets the options, and only
// then creates the packaging object and makes the one call that writes. Each return before that
// call leaves the stage as it was found.
int Run(const Invocation& in) {
  const std::u16string stage = AbsolutePath(in.positional[0]);
  // Only --option goes through the shared reader: the texts below are options of this call.
  PackagingRequest request;
  std::string error = ReadPackagingRequest(in, kServiceDefinition, in.positional[0], &request);
  if (!error.empty()) return UsageError(SdInfoVerb(), error);
  // A plain pointer into the request, which owns the property set and has to live until the call
  // below is done.
  host::IPropertySet* options = request.options.get();

  std::string why;
  win::HRESULT hr = win::S_OK;
  struct stat st {};
  const fs::path native(win::ToUtf8(stage));
  // Three tests in this order, so that a missing folder, a file and a folder without write access
  // each get their own message.
  if (::stat(native.c_str(), &st) != 0)
    return Failed("sd-info", win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND),
                  "the staging folder does not exist: " + Printable(stage));
  if (!S_ISDIR(st.st_mode))
    return Failed("sd-info", win::HRESULT_FROM_WIN32(win::ERROR_DIRECTORY),
                  "the staging folder is a file: " + Printable(stage));
  // The mode bits are tested as well as access() because access() grants root nearly everything.
  // With mode 0555, 0555 & 0222 is 0 and the folder is refused even for root; with 0755 it is 0200
  // and access() decides for the current user. X_OK is needed because creating entries in a folder
  // takes search permission too.
  if ((st.st_mode & 0222) == 0 || ::access(native.c_str(), W_OK | X_OK) != 0)
    return Failed("sd-info", win::E_ACCESSDENIED, "the staging folder is read-only: " + Printable(stage));

  std::u16string document;
  // A document given by name may lie anywhere and is checked by its ending. Without one the stage
  // must hold exactly one candidate, as a choice between several would be arbitrary.
  if (const std::string* given = in.Last("--document")) {
    document = AbsolutePath(*given);
    if (!IsInputFile(document, "document", {".msd", ".mapx"}, "map or map service document (.mapx, .msd)", &hr, &why))
      return Failed("sd-info", hr, why);
  } else {
    size_t found = 0;
    document = FindDocument(native, &found);
    if (document.empty())
      return Failed("sd-info", win::E_INVALIDARG,
                    (found == 0 ? std::string("no map or map service document (.mapx, .msd) in ")
                                : std::to_string(found) + " map or map service documents in ") +
                        Printable(stage) + ": name the service's with --document");
  }
  std::u16string package;
  // The default puts the name beside the stage, not in it: for the stage /w/stage and the document
  // /w/stage/p/Roads.mapx it is /w/Roads.sd. The path need not exist, since the item files only
  // describe it.
  if (const std::string* given = in.Last("--package")) {
    package = AbsolutePath(*given);
  } else {
    package = win::FromUtf8(
        (native.parent_path() / (win::ToUtf8(host::FileSystemPath(document).GetBaseName().u16()) + ".sd")).string());
  }
  // The ending ".sd" alone is 3 characters long, so a file name of 3 or fewer has nothing before
  // it: ".sd" is refused, "a.sd" passes.
  if (!win::EndsWithIgnoreCase(package, u".sd") || fs::path(win::ToUtf8(package)).filename().string().size() <= 3)
    return Failed("sd-info", win::E_INVALIDARG, "a service definition must be named NAME.sd: " + Printable(package));
  std::u16string id = NewItemId();
  // Replaces the new id even when the option's text is empty, so an empty --id is refused below
  // and not silently swapped for a new one. A failure to make a new id matters only when no --id
  // is given.
  if (const std::string* given = in.Last("--id")) id = win::FromUtf8(*given);
  if (id.empty()) return Failed("sd-info", win::E_INVALIDARG, "the item id is empty");

  // These options are set after those read from --option, so for the same name the value set here
  // comes last.
  SetOption(options, "PackageStageBase", *host::Variant(stage.c_str()).get());
  SetOption(options, "PackageID", *host::Variant(id.c_str()).get());
  static const std::pair<const char*, const char*> kTexts[] = {
      {"--summary", "PackageSummary"},         {"--tags", "PackageTags"},
      {"--description", "PackageDescription"}, {"--credits", "PackageCredits"},
      {"--use-limitations", "PackageAccess"},  {"--type-keywords", "PackageTypeKeywords"},
      {"--portal-title", "PackagePvnTitle"},
  };
  // A flag that is not given leaves its option untouched, while one given with an empty text still
  // sets it.
  for (const auto& [flag, option] : kTexts)
    if (const std::string* text = in.Last(flag))
      SetOption(options, option, *host::Variant(win::FromUtf8(*text).c_str()).get());
  if (const std::string* file = in.Last("--thumbnail")) {
    const std::u16string thumbnail = AbsolutePath(*file);
    // Only existence is checked here; whether the file is a usable picture is decided by loading
    // it, not by its ending.
    if (!IsExistingFile(thumbnail, "thumbnail", &hr, &why)) return Failed("sd-info", hr, why);
    win::ComPtr<host::IHostPicture> picture;
    hr = win::CoCreate(host::CLSID_HostPicture, &picture);
    // Loading is tried only on an object that was created, so hr keeps the first error. The test
    // below covers both steps and a success code without an object.
    if (win::SUCCEEDED(hr) && picture) hr = picture->LoadFromFile(thumbnail.c_str());
    if (win::FAILED(hr) || !picture)
      return Failed("sd-info", win::FAILED(hr) ? hr : win::E_FAIL,
                    "not a PNG or JPEG picture: " + Printable(thumbnail));
    // The cast picks the Variant constructor for an interface pointer. The local picture is
    // released at the end of this block, so the option needs a reference of its own to keep it
    // alive until the call.
    SetOption(options, "PackageThumbnail", *host::Variant(static_cast<win::IUnknown*>(picture.get())).get());
  }

  win::ComPtr<kest::IBundlewright> bundle;
  hr = win::CoCreateInstance(kest::CLSID_Bundlewright, nullptr, win::CLSCTX_ALL, kest::IID_IBundlewright,
                             bundle.put_void());
  if (win::FAILED(hr))
    return Failed("sd-info", hr,
                  "cannot create the packaging object (is the component registered? 'kestpack register')");
  host::ClearErrorDescription();
  const fs::path info = native / "kestinfo";
  std::error_code ec;
  // Has to be asked before the call, which may create the folder. Afterwards old item files could
  // not be told from new ones, and the cleanup would not know whether the folder may go.
  const bool infoExisted = fs::exists(info, ec);
  host::BString documentPath(document), packagePath(package);
  hr = bundle->CreateServiceDefinitionItemInfo(documentPath.get(), packagePath.get(), options);
  if (win::FAILED(hr)) {
    // What the call wrote before it failed stays; item files of this call alone go again.
    if (!infoExisted) fs::remove_all(info, ec);
    std::string text = FailureText(hr);
    std::string full = DiskFullNote({stage});
    if (!full.empty()) text += "; " + full;
    return Failed("sd-info", hr, text);
  }
  std::printf("item files %s\n", Printable(info.string()).c_str());
  // Printed even when it came from --id, so a script can read the id from the same place in both
  // cases.
  std::printf("item id %s\n", Printable(id).c_str());
  return kExitDone;
}

}  // namespace

// Exactly one positional, the stage, which Run reads without checking the count. Document, package
// and id are options because each has a default.
const Verb& SdInfoVerb() {
  static const Verb verb{
      "sd-info",
      "STAGE [OPTIONS]",
      "write the item files of a service definition into its prepared staging folder",
      "Writes STAGE/kestinfo/item.pkinfo and iteminfo.xml (and the thumbnail) for the service's\n"
      "document (--document; else the one .mapx or .msd below STAGE): item type \"Service\n"
      "Definition\", named after --package (else <document's name>.sd beside STAGE), with the\n"
      "item id --id (else a new one). The texts given replace the document's metadata; one not\n"
      "given empties its field (the title stays the metadata's unless --portal-title gives one);\n"
      "--type-keywords a,b adds two type keywords after the kind's. Nothing is staged, compressed or\n"
      "uploaded. Prints \"item files STAGE/kestinfo\" and \"item id ID\".\n",
      {{"--option", "NAME=VALUE", "an option of the call (repeatable; docs/options.md)"},
       {"--document", "FILE", "the service's map or map service document"},
       {"--package", "NAME.sd", "the service definition the item files describe"},
       {"--id", "ID", "the item id (else a new one)"},
       {"--summary", "TEXT", "the item's summary"},
       {"--tags", "TEXT", "the item's tags"},
       {"--description", "TEXT", "the item's description"},
       {"--credits", "TEXT", "the item's credits"},
       {"--use-limitations", "TEXT", "the item's use limitations"},
       {"--type-keywords", "LIST", "type keywords to add, comma-separated"},
       {"--portal-title", "TEXT", "the item's title"},
       {"--thumbnail", "FILE", "the thumbnail picture (PNG or JPEG); else drawn from the layers"}},
      1,
      1,
      &Run};
  return verb;
}

}  // namespace kestpack
