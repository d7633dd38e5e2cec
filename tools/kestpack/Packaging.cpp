/*
 * Carries a packaging verb from its command-line options to its exit status. ReadPackagingRequest
 * comes first: it fills the PackagingRequest, whose absolute paths and option set the later steps
 * rely on. CheckPackagingInputs then looks at the paths without changing anything on disk, so that
 * a bad one is named before any work starts. RunPackagingCall creates the packaging object, sets
 * the accessors on it, and runs the verb's call through RunTrackedCall. The upload flag reaches
 * through all of this: it relaxes the check of the output folder, and it makes a failed run look
 * for leftovers in the temporary folder.
 */
#include "tools/kestpack/Packaging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/com/ErrorInfo.h"
#include "host/com/Object.h"
#include "host/objects/Arrays.h"
#include "host/objects/json/JSON.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "tools/kestpack/Interrupt.h"
#include "tools/kestpack/OptionTable.h"
#include "tools/kestpack/OptionValues.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Progress.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// Turns a UTF-16 path into the UTF-8 one that the file system calls take. Text for the user goes
// through Shown instead, which escapes control characters.
fs::path Native(const std::u16string& path) { return fs::path(win::ToUtf8(path)); }
std::string Shown(const std::u16string& path) { return Printable(path); }

// The bits are tested in this order and the first one set names the kind, so kProjectKind |
// kMapKind would read as project packages. A kind with none of the tested bits falls through to
// offline maps, so a new kind needs its own line above that return.
const char* KindNoun(unsigned kind) {
  if (kind & kProjectKind) return "project packages";
  if (kind & kMapKind) return "map packages";
  if (kind & kLayerKind) return "layer packages";
  if (kind & kLocatorKind) return "locator packages";
  if (kind & kTaskKind) return "task and deep-learning packages";
  if (kind & kTileKind) return "tile packages";
  if (kind & kServiceDefinitionKind) return "service-definition item files";
  return "offline maps";
}

bool EndsWithIgnoreCase(const std::u16string& text, const char* suffix) {
  return win::EndsWithIgnoreCase(text, win::FromUtf8(suffix));
}

win::HRESULT SetProperty(host::IPropertySet* set, const char* name, const win::VARIANT& value) {
  return set->SetProperty(win::FromUtf8(name).c_str(), value);
}

// The folders directly below the temporary folder, where a package that is to be uploaded is
// assembled in a private folder of its own.
std::set<fs::path> TemporaryFolders() {
  std::set<fs::path> out;
  std::error_code ec;
  // The error_code forms keep an unreadable temporary folder from throwing: the walk ends and the
  // folders found so far are returned. Symbolic links are left out, so a link to a folder
  // elsewhere is not listed.
  for (fs::directory_iterator it(Native(win::TempFolder()), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.insert(it->path());
  return out;
}

}  // namespace

const char kPackagingHelp[] =
    "--option NAME=VALUE sets an option of the packaging call by its name (docs/options.md lists\n"
    "them with their types and defaults): switches take true or false, release lists a\n"
    "bracketed list such as [4,370], numbers and texts their value. A name the component does\n"
    "not read is warned about and passed on as given.\n"
    "\n"
    "Release codes (--release, Versions): 3 v93, 4 v10, 5 v101, 6 to 11 v103 to v108, 100 p1,\n"
    "101 p11, 102 and 103 p12, 104 p14 (mobile) or p12, 200 to 209 p20; any other code, among\n"
    "them the current release 370, p30.\n"
    "\n"
    "An existing package at PACKAGE is replaced by the new one once it is complete. Signed-in\n"
    "user and token for --upload come from KEST_PORTAL_URL, KEST_PORTAL_USER and\n"
    "KEST_PORTAL_TOKEN_FILE (docs/settings.md); no option takes a token.\n";

std::vector<OptionSpec> PackagingOptionSpecs(const PackageKind& kind) {
  std::vector<OptionSpec> specs = {
      {"--option", "NAME=VALUE", "an option of the packaging call (repeatable)"},
      {"--user-data", "FILE", "a file of the user to include (repeatable)"},
      {"--thumbnail", "FILE", "the item's thumbnail image"},
      {"--summary", "TEXT", "the item's summary"},
      {"--tags", "TEXT", "the item's tags"},
      {"--description", "TEXT", "the item's description"},
      {"--credits", "TEXT", "the item's credits"},
      {"--use-limitations", "TEXT", "the item's use limitations"},
      {"--portal-title", "TEXT", "the portal item's title"},
      {"--release", "RELEASE", "the release code written to the item file"},
      {"--upload", nullptr, "upload the package to the signed-in portal and print the item id"},
      {"--portal", "URL", "the portal to upload to (must be the signed-in one)"},
      {"--user", "NAME", "the user to upload as (must be the signed-in one)"},
      {"--folder", "ID", "the portal folder of the item"},
      {"--groups", "IDS", "the portal groups to share with (comma-separated)"},
      {"--categories", "JSON", "the portal categories, a JSON array"},
      {"--public", nullptr, "share the item with everyone"},
      {"--share-organization", nullptr, "share the item with the organisation"},
  };
  // Position 2 puts --template right after --option and --user-data. This has to run before the
  // removal below, which can take --user-data out and shift the positions.
  if (kind.templateNoun) specs.insert(specs.begin() + 2, {"--template", nullptr, "make a template instead"});
  // A flag that stands for an option is offered only where the kind reads that option.
  static const std::pair<const char*, const char*> kOptionOf[] = {
      {"--user-data", "UserData"}, {"--upload", "SaveToTerrixOnline"}, {"--portal", "TargetURL"},
      {"--user", "UserName"},      {"--folder", "ServerFolderItemID"},
  };
  // The options named in kOptionOf must be in the option table, since the result of the lookup is
  // dereferenced directly. The lambda copies the flag with flag = flag because C++17 does not let
  // a lambda capture a structured binding by its plain name.
  for (const auto& [flag, option] : kOptionOf)
    if (!(FindPackagingOption(option)->kinds & kind.kind))
      specs.erase(std::remove_if(specs.begin(), specs.end(),
                                 [flag = flag](const OptionSpec& s) { return std::string(s.name) == flag; }),
                  specs.end());
  return specs;
}

std::string ReadPackagingRequest(const Invocation& in, const PackageKind& kind, const std::string& package,
                                 PackagingRequest* out) {
  // Made absolute here once, so that the later checks, the call and the printed result all speak
  // of the same path.
  out->package = AbsolutePath(package);
  if (win::FAILED(win::CoCreate(host::CLSID_PropertySet, &out->options)) || !out->options)
    return "cannot create the option set";
  host::IPropertySet* set = out->options.get();
  PackagingRequest::Accessors& a = out->accessors;

  // Options are applied in the order given and the first bad one ends the reading, which leaves
  // *out partly filled. A caller must not use the request after a non-empty result.
  for (const ParsedOption& o : in.options) {
    const std::string name = o.spec->name;
    const std::string& v = o.value;
    if (name == "--option") {
      std::string key, text;
      if (!SplitOption(v, &key, &text)) return "--option takes NAME=VALUE, not " + Printable(v);
      const PackagingOption* known = FindPackagingOption(key);
      win::VARIANT value;
      win::VariantInit(&value);
      win::HRESULT hr;
      // An unknown name has no type in the table, so OptionValue has only the text to go by when
      // it chooses the value's type. A known name goes through TypedOptionValue, which can refuse
      // text that does not fit.
      if (!known) {
        PrintWarning("the component reads no option " + Printable(key) + " (docs/options.md lists them); passed on");
        hr = OptionValue(text, &value);
      } else {
        // User files are collected from --user-data and stored as one array after the loop. A text
        // value under the same name would compete with that array, so it is refused here.
        if (known->type == OptionType::Files && win::EqualsIgnoreCase(win::FromUtf8(key), u"UserData"))
          return "--option UserData takes files: give each with --user-data FILE";
        hr = TypedOptionValue(known->type, text, &value);
        if (win::FAILED(hr)) {
          win::VariantClear(&value);
          return "--option " + std::string(known->name) + " takes " + ExpectedForm(known->type) + ", not " +
                 (text.empty() ? std::string("an empty value") : "\"" + Printable(text) + "\"");
        }
        if (!(known->kinds & kind.kind))
          PrintWarning(std::string("the option ") + known->name + " is not read by " + KindNoun(kind.kind) +
                       "; passed on");
        // From here on the table's spelling stands in for the typed one, so that the comparisons
        // below and the name in the option set do not depend on how the user wrote it.
        key = known->name;
        // These three are also kept in the request, because the path checks and the run depend on
        // them. The last word wins: --upload followed by --option SaveToTerrixOnline=false leaves
        // upload false. boolVal is read without a look at vt, so the option table has to type all
        // three as switches.
        if (key == "UseProvidedStagingFolder") out->createsOutputFolder = value.boolVal == win::VARIANT_TRUE;
        if (key == "TemplateOutput") out->templateOutput = value.boolVal == win::VARIANT_TRUE;
        if (key == "SaveToTerrixOnline") out->upload = value.boolVal == win::VARIANT_TRUE;
      }
      if (win::SUCCEEDED(hr)) hr = SetProperty(set, key.c_str(), value);
      // Cleared before hr is looked at, so that the error return below releases the value too.
      win::VariantClear(&value);
      if (win::FAILED(hr)) return "cannot set the option " + Printable(key) + ": " + HResultText(hr);
    } else if (name == "--user-data") {
      out->userData.push_back(AbsolutePath(v));
    } else if (name == "--template") {
      out->templateOutput = true;
      SetProperty(set, "TemplateOutput", *host::Variant(true).get());
    } else if (name == "--upload") {
      out->upload = true;
      SetProperty(set, "SaveToTerrixOnline", *host::Variant(true).get());
    } else if (name == "--portal" || name == "--user" || name == "--folder") {
      // Texts whatever they look like: a user named "1234" stays a text.
      const char* key = name == "--portal" ? "TargetURL" : name == "--user" ? "UserName" : "ServerFolderItemID";
      SetProperty(set, key, *host::Variant(win::FromUtf8(v).c_str()).get());
    } else if (name == "--release") {
      // Limiting the text to 1 to 9 digits means std::stoul cannot throw: the largest value,
      // 999999999, also fits in 32 bits. "370" passes; "-1" and "4.5" fail on their characters,
      // "1234567890" on its length. The empty text needs its own test, because find_first_not_of
      // finds nothing wrong with it.
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return "--release takes a release code (a whole number such as 370), not \"" + Printable(v) + "\"";
      a.release = static_cast<kest::kestTerrixVersion>(std::stoul(v));
    } else if (name == "--thumbnail") {
      a.thumbnail = AbsolutePath(v);
    } else if (name == "--categories") {
      win::ComPtr<host::IJSONObject> holder;
      win::ComPtr<host::IJSONArray> list;
      // Parsed here only to report a bad value as a usage error before any work. The parsed array
      // is dropped and the text kept; SetAccessors wraps and parses it again in the same way, so
      // the two places must stay alike.
      std::u16string json = u"{\"categories\": " + win::FromUtf8(v) + u"}";
      if (win::FAILED(win::CoCreate(host::CLSID_JSONObject, &holder)) || win::FAILED(holder->Parse(json.c_str())) ||
          win::FAILED(holder->GetArray(u"categories", list.put())) || !list)
        return "--categories takes a JSON array, such as '[\"/Categories/Water\"]'";
      a.categories = v;
    } else if (name == "--public") {
      a.isPublic = true;
    } else if (name == "--share-organization") {
      a.shareWithOrganization = true;
    } else {
      // The remaining flags differ only in where their text goes, so the chain picks the slot and
      // one assignment fills it. A flag that matches none of them, such as one of the verb's own,
      // gives nullptr and is passed over. An empty text still fills the slot, which is not the
      // same as leaving the flag out.
      std::optional<std::string>* text = name == "--summary"           ? &a.summary
                                         : name == "--tags"            ? &a.tags
                                         : name == "--groups"          ? &a.groups
                                         : name == "--description"     ? &a.description
                                         : name == "--credits"         ? &a.credits
                                         : name == "--use-limitations" ? &a.useLimitations
                                         : name == "--portal-title"    ? &a.portalTitle
                                                                       : nullptr;
      if (text) *text = v;
    }
  }

  // Without --user-data the property is not set at all, rather than set to an empty array.
  if (!out->userData.empty()) {
    win::ComPtr<host::IStringArray> files;
    if (win::FAILED(win::CoCreate(host::CLSID_StringArray, &files)) || !files) return "cannot create the file list";
    for (const std::u16string& f : out->userData) files->Add(f.c_str());
    win::VARIANT value;
    win::VariantInit(&value);
    value.vt = win::VT_UNKNOWN;
    // Detach hands the array's reference to the variant, and VariantClear below gives it up. Using
    // get() here would release the same reference twice.
    value.punkVal = files.Detach();
    win::HRESULT hr = SetProperty(set, "UserData", value);
    win::VariantClear(&value);
    if (win::FAILED(hr)) return "cannot set the user data: " + HResultText(hr);
  }
  return "";
}

int Failed(const std::string& verb, win::HRESULT hr, const std::string& text) {
  PrintFailure(verb, hr, text);
  return kExitFailed;
}

bool IsExistingFile(const std::u16string& path, const std::string& role, win::HRESULT* hr, std::string* why) {
  struct stat st {};
  // ENOTDIR counts as missing as well: it is what stat gives for "a.txt/b" when a.txt is a file.
  // Any other failure, such as a parent folder that may not be searched, becomes access denied.
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(win::ToUtf8(path).c_str(), &st) != 0) {
    *hr = win::HRESULT_FROM_WIN32(errno == ENOENT || errno == ENOTDIR ? win::ERROR_FILE_NOT_FOUND
                                                                       : win::ERROR_ACCESS_DENIED);
    *why = role + " not found: " + Shown(path);
    if (errno != ENOENT && errno != ENOTDIR) *why = role + " cannot be read: " + Shown(path);
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  *hr = win::E_INVALIDARG;
  *why = role + (S_ISDIR(st.st_mode) ? " is a folder, not a file: " : " is not a regular file: ") + Shown(path);
  return false;
}

bool IsInputFile(const std::u16string& path, const std::string& role, const std::vector<const char*>& extensions,
                 const std::string& what, win::HRESULT* hr, std::string* why) {
  // Existence is tested before the extension, so a mistyped path is reported as not found and not
  // as the wrong type. An empty list of extensions refuses every file.
  if (!IsExistingFile(path, role, hr, why)) return false;
  for (const char* extension : extensions)
    if (EndsWithIgnoreCase(path, extension)) return true;
  *hr = win::E_INVALIDARG;
  *why = "not a " + what + ": " + Shown(path);
  return false;
}

namespace {

// A folder without write permission is read-only, for root too (as the platform holds it).
bool IsReadOnlyFolder(const fs::path& folder, const struct stat& st) {
  // The mode bits are tested on their own because access() grants root writing whatever the mode:
  // a folder of mode 0555 gives 0555 & 0222 = 0 and is read-only for root too. access() covers the
  // rest, such as a 0755 folder owned by somebody else. X_OK is asked for because making an entry
  // in a folder also needs search permission.
  return (st.st_mode & 0222) == 0 || ::access(folder.c_str(), W_OK | X_OK) != 0;
}

}  // namespace

win::HRESULT CheckOutputFolder(const std::u16string& folder, std::string* why) {
  const fs::path native = Native(folder);
  struct stat st {};
  if (::stat(native.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *why = "the output folder is a file: " + Shown(folder);
      return win::HRESULT_FROM_WIN32(win::ERROR_DIRECTORY);
    }
    if (IsReadOnlyFolder(native, st)) {
      *why = "the output folder is read-only: " + Shown(folder);
      return win::E_ACCESSDENIED;
    }
    return win::S_OK;
  }
  // Reached when stat fails on the folder itself. Only the direct parent is looked at, since just
  // one level may be made: for /out/a/b with /out/a missing, the answer is ERROR_PATH_NOT_FOUND
  // even if /out exists.
  const fs::path parent = native.parent_path();
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the folder the output folder is to be made in does not exist: " + Printable(parent.string());
    return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
  }
  if (IsReadOnlyFolder(parent, st)) {
    *why = "the output folder cannot be made in a read-only folder: " + Printable(parent.string());
    return win::E_ACCESSDENIED;
  }
  return win::S_OK;
}

bool LiesWithin(const std::u16string& inner, const std::u16string& outer) {
  // Compares whole components, not characters: /a/b holds /a/b/c, but not /a/bc, which a text
  // prefix test would accept. The comparison is lexical only, so symbolic links are not followed.
  const fs::path i = Native(inner).lexically_normal(), o = Native(outer).lexically_normal();
  auto [end, ignored] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
  // end is the first component of outer that inner does not share. Having reached the end of outer
  // means containment. The second case is an outer with a trailing slash: /a/b/ ends in an empty
  // component, which differs from the c of /a/b/c and must not count.
  return end == o.end() || (std::next(end) == o.end() && end->empty());
}

std::optional<bool> GivenSwitch(host::IPropertySet* options, const char* name) {
  host::Variant value;
  // Keeps "not given" apart from "given as false", so that a caller can apply its own default. A
  // null option set, a failed lookup and a value of another type all count as not given.
  if (!options || win::FAILED(options->GetProperty(win::FromUtf8(name).c_str(), value.put())) || !value.Is(win::VT_BOOL))
    return std::nullopt;
  return value.get()->boolVal != win::VARIANT_FALSE;
}

win::HRESULT SetOption(host::IPropertySet* options, const char* name, const win::VARIANT& value) {
  return SetProperty(options, name, value);
}

win::HRESULT CheckPackagingInputs(const PackagingRequest& request, const PackageKind& kind,
                                  const std::vector<std::u16string>& inputs, std::string* why) {
  win::HRESULT hr = win::S_OK;
  const std::u16string& package = request.package;
  const fs::path native = Native(package);
  std::error_code ec;

  // The package path: the kind's extension, a name before it, no folder.
  const bool asTemplate = request.templateOutput && kind.templateNoun;
  // The template extension applies only where the kind has a template form. For other kinds
  // templateOutput makes no difference here, even if --option TemplateOutput=true has set it.
  const char* extension = asTemplate ? kind.templateExtension : kind.extension;
  if (!EndsWithIgnoreCase(package, extension)) {
    *why = std::string("a ") + (asTemplate ? kind.templateNoun : kind.noun) + " must end in " + extension;
    // A template's extension without the template switch most likely means a forgotten --template,
    // so the message mentions it. templateNoun is tested first because a kind without templates
    // need not have a templateExtension.
    if (kind.templateNoun && !asTemplate && EndsWithIgnoreCase(package, kind.templateExtension))
      *why += std::string(" (--template makes a ") + kind.templateNoun + ")";
    *why += kind.readBack ? ", or the package cannot be read back: " + Shown(package) : ": " + Shown(package);
    return win::E_INVALIDARG;
  }
  // The extension is known to match by now, so only the length is left to compare: ".ppkx" has 5
  // characters against 5 and is refused, "a.ppkx" has 6 and passes.
  if (native.filename().string().size() <= std::string(extension).size()) {
    *why = "the package has no name before its extension: " + Shown(package);
    return win::E_INVALIDARG;
  }
  if (fs::is_directory(native, ec)) {
    *why = "the package path is a folder: " + Shown(package);
    return win::E_INVALIDARG;
  }

  // Its folder, unless the call makes it or the package is only assembled somewhere else.
  const fs::path folder = native.parent_path();
  // An upload is assembled in the temporary folder, so the folder in the package path may be
  // missing or read-only. With UseProvidedStagingFolder that no longer holds: a missing folder is
  // still accepted, because the call makes it, but an existing one must be writable.
  const bool assembledElsewhere = request.upload && !request.createsOutputFolder;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (!request.createsOutputFolder && !assembledElsewhere) {
      *why = "the output folder does not exist: " + Printable(folder.string()) +
             " (--option UseProvidedStagingFolder=true creates it)";
      return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    *why = "the output folder is not a folder: " + Printable(folder.string());
    return win::HRESULT_FROM_WIN32(win::ERROR_PATH_NOT_FOUND);
  } else if (!assembledElsewhere && IsReadOnlyFolder(folder, st)) {
    *why = "the output folder is read-only: " + Printable(folder.string());
    return win::E_ACCESSDENIED;
  }

  // No input may become the package.
  struct stat packageStat {};
  const bool packageExists = ::stat(native.c_str(), &packageStat) == 0;
  for (const std::u16string& input : inputs) {
    struct stat inputStat {};
    // Two tests, because each misses cases the other finds. The normal form of the path works even
    // while no package exists yet. Device and inode recognise the same file under another name,
    // such as a symbolic or hard link to the existing package.
    bool same = Native(input).lexically_normal() == native.lexically_normal();
    if (packageExists && ::stat(Native(input).c_str(), &inputStat) == 0)
      same = same || (inputStat.st_dev == packageStat.st_dev && inputStat.st_ino == packageStat.st_ino);
    if (same) {
      *why = "the package would replace one of the inputs: " + Shown(input);
      return win::E_INVALIDARG;
    }
  }

  // These come after the package path, so a wrong package path is reported before a missing
  // thumbnail. IsExistingFile fills hr and *why.
  if (request.accessors.thumbnail && !IsExistingFile(*request.accessors.thumbnail, "thumbnail", &hr, why)) return hr;
  for (const std::u16string& file : request.userData)
    if (!IsExistingFile(file, "user-data file", &hr, why)) return hr;
  return win::S_OK;
}

namespace {

// The setter is passed as a member pointer, so that one helper serves the text properties. A value
// that was not given returns S_OK without touching the object, while an empty text is handed on.
win::HRESULT SetText(win::HRESULT (kest::IBundlewright::*setter)(win::BSTR), kest::IBundlewright* object,
                     const std::optional<std::string>& value) {
  if (!value) return win::S_OK;
  host::BString text(win::FromUtf8(*value));
  return (object->*setter)(text.get());
}

// Each step runs only while hr is still a success, so the first refusal is what the caller gets
// and the setters after it are not called. The two sharing flags are only ever set to true; when
// they were not asked for, the object keeps its own default.
win::HRESULT SetAccessors(kest::IBundlewright* b, const PackagingRequest::Accessors& a) {
  win::HRESULT hr = win::S_OK;
  if (a.thumbnail) {
    host::BString path(*a.thumbnail);
    hr = b->put_ThumbnailPath(path.get());
  }
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Summary, b, a.summary);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Tags, b, a.tags);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_GroupIDs, b, a.groups);
  if (win::SUCCEEDED(hr) && a.categories) {
    // Parsed as the member of an object: the host's JSON reader takes whole objects.
    win::ComPtr<host::IJSONObject> holder;
    win::ComPtr<host::IJSONArray> list;
    std::u16string json = u"{\"categories\": " + win::FromUtf8(*a.categories) + u"}";
    hr = win::CoCreate(host::CLSID_JSONObject, &holder);
    if (win::SUCCEEDED(hr)) hr = holder->Parse(json.c_str());
    if (win::SUCCEEDED(hr)) hr = holder->GetArray(u"categories", list.put());
    if (win::SUCCEEDED(hr)) hr = b->put_Categories(list.get());
  }
  if (win::SUCCEEDED(hr) && a.isPublic) hr = b->put_IsPublic(win::VARIANT_TRUE);
  if (win::SUCCEEDED(hr) && a.shareWithOrganization) hr = b->put_SecondShareFlag(win::VARIANT_TRUE);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Description, b, a.description);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Credits, b, a.credits);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_UseLimitations, b, a.useLimitations);
  if (win::SUCCEEDED(hr) && a.release) hr = b->put_PackageVersion(*a.release);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_PortalTitle, b, a.portalTitle);
  return hr;
}

// What a failed call kept: the staging folder it could not make, and a package assembled for an
// upload in a new folder of the temporary folder, with its staging folder beside it (the upload's
// target check, for one, ends the call leaving both).
void PrintKept(kest::IBundlewright* bundle, const PackagingRequest& request, const std::set<fs::path>& before) {
  std::error_code ec;
  host::BString failed;
  // Compared with S_OK and not tested with SUCCEEDED, so another success code such as S_FALSE
  // prints nothing.
  if (bundle->get_FailedStageLocation(failed.put()) == win::S_OK && !failed.ToString().IsEmpty())
    PrintError("the staging folder that could not be made: " + Printable(failed.ToString().u16()));
  // This return is needed for more than speed: without an upload no snapshot is taken, before is
  // empty, and every temporary folder would look new.
  if (!request.upload) return;
  const std::string name = Native(request.package).filename().string();
  for (const fs::path& folder : TemporaryFolders()) {
    // Both conditions are needed. Another program may have made a folder there during the call, so
    // a new folder counts only if it holds a file with the package's name.
    if (before.count(folder) || !fs::is_regular_file(folder / name, ec)) continue;
    PrintError("the package is kept: " + Printable((folder / name).string()));
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) PrintError("the staging folder is kept: " + Printable(it->path().string()));
  }
}

}  // namespace

win::HRESULT RunTrackedCall(bool quiet, const std::function<win::HRESULT(host::ITrackCancel*)>& call) {
  auto tracker = host::MakeObject<InterruptibleTracker>();
  auto progressor = host::MakeObject<host::StepProgressor>();
  ProgressBar bar(ShowsProgress(quiet));
  progressor->SetListener([&bar](const host::ProgressEvent& e) { bar.OnEvent(e); });
  tracker->putref_Progressor(progressor.get());
  // Otherwise a description left by some earlier call could be taken for the reason of this one's
  // failure.
  host::ClearErrorDescription();
  win::HRESULT hr;
  {
    // The scope covers the call alone and ends before the display is taken down.
    InterruptScope scope;
    hr = call(tracker.get());
  }
  // The listener holds a reference to bar, a local, while the progressor may be kept alive by
  // others. It is therefore removed before bar goes away, and before Finish, so that no later
  // event draws the line again.
  progressor->SetListener({});
  bar.Finish();
  return hr;
}

int RunPackagingCall(const Invocation& in, const PackageKind& kind, const PackagingRequest& request,
                     const PackagingCall& call, const std::function<std::vector<std::u16string>()>& alsoMade) {
  win::ComPtr<kest::IBundlewright> bundle;
  win::HRESULT hr = win::CoCreateInstance(kest::CLSID_Bundlewright, nullptr, win::CLSCTX_ALL,
                                          kest::IID_IBundlewright, bundle.put_void());
  if (win::FAILED(hr)) {
    PrintFailure(kind.verb, hr, "cannot create the packaging object (is the component registered? 'kestpack register')");
    return kExitFailed;
  }
  hr = SetAccessors(bundle.get(), request.accessors);
  if (win::FAILED(hr)) {
    PrintFailure(kind.verb, hr, "the packaging object refused a property: " + FailureText(hr));
    return kExitFailed;
  }

  // Has to be taken before the call: PrintKept finds a kept package by what is new since this
  // snapshot.
  const std::set<fs::path> before = request.upload ? TemporaryFolders() : std::set<fs::path>();
  host::BString packagePath(request.package);
  // Capturing by reference works because RunTrackedCall runs the lambda before it returns, while
  // these locals still exist.
  hr = RunTrackedCall(in.quiet, [&](host::ITrackCancel* tracker) {
    return call(bundle.get(), packagePath.get(), request.options.get(), tracker);
  });

  if (win::FAILED(hr)) {
    // The signal is considered only after a failure, so a call that completed in spite of it is
    // reported as a success. Once a signal has come, any failure is put down to it, and the
    // description is dropped so that it cannot turn up in a later message.
    if (Interrupted()) {
      host::ClearErrorDescription();
      PrintError(std::string(kind.verb) + " interrupted: nothing was made");
      PrintKept(bundle.get(), request, before);
      return InterruptedExitStatus();
    }
    std::string text = FailureText(hr);
    // Both places are asked about, since the work may fill the temporary folder's disk and not the
    // one the package goes to. The note is added to the failure text and does not replace it.
    std::string full = DiskFullNote({win::FromUtf8(Native(request.package).parent_path().string()), win::TempFolder()});
    if (!full.empty()) text += "; " + full;
    PrintFailure(kind.verb, hr, text);
    PrintKept(bundle.get(), request, before);
    return kExitFailed;
  }
  // After an upload the package may live on only as the portal item.
  std::error_code ec;
  if (fs::exists(Native(request.package), ec)) std::printf("packaged %s\n", Shown(request.package).c_str());
  // Asked only after a successful call, so a verb can work out the paths from what the call
  // produced. The test keeps the default, an empty function, from being called, which would throw.
  if (alsoMade)
    for (const std::u16string& path : alsoMade())
      if (fs::exists(Native(path), ec)) std::printf("packaged %s\n", Shown(path).c_str());
  // The id is read from the same option set that was handed to the call. Without a text value
  // under that name nothing is printed, and the exit status stays kExitDone.
  host::Variant itemId;
  if (win::SUCCEEDED(request.options->GetProperty(u"PackageItemID", itemId.put())) && itemId.Is(win::VT_BSTR))
    std::printf("uploaded item %s\n", Printable(std::u16string_view(itemId.get()->bstrVal)).c_str());
  return kExitDone;
}

}  // namespace kestpack
