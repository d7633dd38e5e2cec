/*
 * Reads, checks and writes the JSON documents and handles the file references inside them.
 * LoadDocument settles a document's kind from its extension and its "type" member, and fills a
 * Document whose folder is the base for its relative references. ForEachReference is the one walk
 * that knows where references sit; RebaseReferences runs it to resolve each relative path against
 * the old folder and express it from the new one. A document moving to another folder therefore
 * has to be rebased before SaveJson writes it, since SaveJson stores paths as they stand.
 */
#include "host/plotvane/detail/DocumentJson.h"

#include <filesystem>

#include "host/baldrin/File.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/XmlNamespaceUtil.h"
#include "host/com/ErrorInfo.h"
#include "host/objects/json/Members.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host::docs {
namespace {

namespace fs = std::filesystem;

struct KindName {
  Kind kind;
  const char* type;
};
// Serves both directions, TypeText and KindFromTypeText, so each kind needs one row with its own
// text. Kind::Unknown has no row: it maps to "" and unlisted text maps to it.
constexpr KindName kKinds[] = {
    {Kind::Project, "KestProject"},       {Kind::Map, "KestMap"},         {Kind::MapService, "KestMapService"},
    {Kind::LayerFile, "KestLayerFile"},   {Kind::Toolbox, "KestToolbox"}, {Kind::Locator, "KestLocator"},
    {Kind::Analysis, "KestAnalysis"},
};

fs::path Native(std::u16string_view path) { return fs::path(win::NativePath(std::u16string(path).c_str())); }

std::u16string FromNative(const fs::path& p) { return win::FromNativePath(p.string()); }

// Passes on the object that holds "path", not the string, so a visitor can rewrite the member in
// place. Anything without a string "path" is skipped silently.
void VisitHolder(Json& holder, const std::function<void(Json&)>& visit) {
  if (holder.is_object() && holder.contains("path") && holder["path"].is_string()) visit(holder);
}

}  // namespace

std::u16string U16(const std::string& utf8) { return win::FromUtf8(utf8); }
std::string U8(std::u16string_view text) { return win::ToUtf8(text); }

std::u16string StringMember(const Json& object, const char* name) {
  return U16(host::MemberOr(object, name, std::string()));
}

Kind KindFromPath(std::u16string_view path) {
  String ext = FileSystemPath(path).GetExtension();
  static const struct {
    const char16_t* ext;
    Kind kind;
  } table[] = {
      {u".tprx", Kind::Project},        {u".mapx", Kind::Map},          {u".msd", Kind::MapService},
      {u".mxd", Kind::Map},
      {u".lyrx", Kind::LayerFile},      {u".ttbx", Kind::Toolbox},      {u".tbx", Kind::Toolbox},
      {u".loc", Kind::Locator},         {u".huffmodel", Kind::Analysis}, {u".sdcx", Kind::Analysis},
      {u".variablelist", Kind::Analysis}, {u".sgprofile", Kind::Analysis}, {u".sgtargetgroup", Kind::Analysis},
  };
  // Case is ignored, so ".MAPX" is a map as well. An extension missing from the table gives
  // Unknown, which LoadDocument takes as no opinion rather than as an error.
  for (const auto& row : table)
    if (ext.EqualsNoCase(row.ext)) return row.kind;
  return Kind::Unknown;
}

const char* TypeText(Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.type;
  return "";
}

// Exact, case-sensitive match, unlike the extension lookup: "kestmap" is Unknown.
Kind KindFromTypeText(const std::string& type) {
  for (const auto& k : kKinds)
    if (type == k.type) return k.kind;
  return Kind::Unknown;
}

// Layer files count here although LayerFileOf writes them with a top-level "layers" list and no
// "maps".
bool HoldsMaps(Kind kind) {
  return kind == Kind::Project || kind == Kind::Map || kind == Kind::MapService || kind == Kind::LayerFile;
}

namespace {

// What a document is called in a description.
const char* KindNoun(Kind kind) {
  switch (kind) {
    case Kind::Project: return "a project (.tprx)";
    case Kind::Map: return "a map (.mapx)";
    case Kind::MapService: return "a map service document (.msd)";
    case Kind::LayerFile: return "a layer file (.lyrx)";
    case Kind::Toolbox: return "a toolbox (.ttbx)";
    case Kind::Locator: return "a locator (.loc)";
    case Kind::Analysis: return "an analysis document";
    default: return "a document";
  }
}

// "line 1, column 36: unexpected end of input" from the JSON reader's message.
std::string WhereTheSyntaxFails(const std::string& message) {
  size_t at = message.find("parse error at ");
  if (at == std::string::npos) return "";
  std::string where = message.substr(at + 15);
  size_t colon = where.find(": ");
  if (colon == std::string::npos) return "";
  std::string what = where.substr(colon + 2);
  size_t dash = what.find(" - ");
  if (dash != std::string::npos) what = what.substr(dash + 3);
  size_t semicolon = what.find(';');
  if (semicolon != std::string::npos) what = what.substr(0, semicolon);
  return where.substr(0, colon) + ": " + what;
}

}  // namespace

// The checks run from cheap to specific so that each failure gets its own message: missing,
// folder, unreadable, empty, bad JSON, not an object, wrong kind. doc is written only after the
// last of them, so a failed load leaves it as it was.
win::HRESULT LoadDocument(std::u16string_view path, Document* doc) {
  if (path.empty()) return win::E_INVALIDARG;
  std::u16string p(path);
  // The path is taken to native form and back so that messages show it in one spelling.
  const std::u16string shown = FromNative(Native(p));
  if (!File::Exists(p.c_str()))
    return ReportError(win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND), u"document not found: " + shown);
  if (File::IsDirectory(p.c_str()))
    return ReportError(win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND), u"a folder, not a document: " + shown);
  std::string bytes;
  if (!File::ReadAll(p.c_str(), &bytes)) return ReportError(win::HResultFromLastError(), u"cannot read " + shown);
  const win::HRESULT kInvalid = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
  // Tested before parsing, because a file of nothing but white space would otherwise be reported
  // as a syntax error.
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos)
    return ReportError(kInvalid, u"the document is empty: " + shown);
  Json json;
  try {
    json = Json::parse(bytes);
  } catch (const Json::parse_error& e) {
    std::string where = WhereTheSyntaxFails(e.what());
    return ReportError(kInvalid, u"not a JSON document: " + shown + (where.empty() ? u"" : u" (" + U16(where) + u")"));
  } catch (const std::exception&) {
    return ReportError(kInvalid, u"not a JSON document: " + shown);
  }
  if (!json.is_object()) return ReportError(kInvalid, u"not a document (no JSON object): " + shown);
  Kind byExtension = KindFromPath(p);
  std::string typeText = json.value("type", std::string());
  Kind byType = KindFromTypeText(typeText);
  Kind kind = byType;
  if (byExtension == Kind::Analysis) {
    kind = Kind::Analysis;  // analysis documents are the host's own; any JSON object is one
  } else if (byType == Kind::Unknown) {
    // Outside analysis documents the "type" member is required, even when the extension is known.
    return ReportError(kInvalid, u"not a document of ours (its \"type\" is \"" + U16(typeText) + u"\"): " + shown);
  } else if (byExtension != Kind::Unknown && byExtension != byType) {
    // Only a known extension can contradict the type: a "KestMap" document named "a.json" loads as
    // a map, but named "a.lyrx" it is refused.
    return ReportError(kInvalid, u"the document is " + U16(KindNoun(byType)) + u", not " +
                                     U16(KindNoun(byExtension)) + u" as its extension says: " + shown);
  }
  doc->kind = kind;
  // The folder is taken from the normalised path, so "." and ".." are gone before references are
  // resolved against it.
  doc->path = FromNative(Native(p).lexically_normal());
  doc->folder = FileSystemPath(doc->path).GetPath(false).u16();
  doc->json = std::move(json);
  return win::S_OK;
}

void StampRelease(Json& json, uint32_t release) {
  json["version"] = XmlNamespaceUtil::GetJSONDocumentVersion(release).ToUtf8();
  json["release"] = release;
}

win::HRESULT SaveJson(const Json& json, std::u16string_view path, uint32_t release, std::u16string_view versionText) {
  if (path.empty()) return win::E_INVALIDARG;
  // The stamp goes on a copy; the caller's JSON keeps its own version and release.
  Json out = json;
  StampRelease(out, release);
  // Has to follow StampRelease, which would overwrite the given text. "release" keeps the number
  // in either case.
  if (!versionText.empty()) out["version"] = U8(versionText);
  std::string text = out.dump(2) + "\n";
  std::u16string target(path);
  // Writing beside the target and then moving over it means a failed write leaves the existing
  // file whole. The shared folder also keeps the move on one volume.
  std::u16string temp = target + u".kestsave";
  if (!File::WriteAll(temp.c_str(), text)) {
    // The error is read before the clean-up, since DeleteFileW may set a new last error.
    win::HRESULT hr = win::HResultFromLastError();
    win::DeleteFileW(temp.c_str());
    return hr;
  }
  if (!win::MoveFileExW(temp.c_str(), target.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    win::HRESULT hr = win::HResultFromLastError();
    win::DeleteFileW(temp.c_str());
    return hr;
  }
  return win::S_OK;
}

// The path sits at a different depth in each list: under "dataSource" in definitions, under
// "script" in tools, in the entry itself for items and files. A new place for references must be
// added here, or RebaseReferences will miss it. Visitors may change the holder but must not add or
// remove list entries during the walk.
void ForEachReference(Json& json, const std::function<void(Json&)>& visit) {
  if (!json.is_object()) return;
  for (const char* list : {"definitions", "items", "tools", "files"}) {
    auto it = json.find(list);
    if (it == json.end() || !it->is_array()) continue;
    for (Json& entry : *it) {
      if (!entry.is_object()) continue;
      if (std::string(list) == "definitions") {
        auto ds = entry.find("dataSource");
        if (ds != entry.end()) VisitHolder(*ds, visit);
      } else if (std::string(list) == "tools") {
        auto script = entry.find("script");
        if (script != entry.end()) VisitHolder(*script, visit);
      } else {
        VisitHolder(entry, visit);
      }
    }
  }
  auto tb = json.find("defaultToolbox");
  if (tb != json.end()) VisitHolder(*tb, visit);
}

// Judged by spelling alone, so a drive path such as "C:\data" counts as absolute on every
// platform.
bool IsAbsoluteReference(std::u16string_view path) {
  if (path.empty()) return false;
  if (path[0] == u'/' || path[0] == u'\\') return true;
  return path.size() >= 2 && path[1] == u':' &&
         ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// An empty reference stays empty instead of turning into the folder itself. Nothing here asks
// whether the target exists.
std::u16string ResolveReference(std::u16string_view folder, std::u16string_view reference) {
  if (reference.empty()) return u"";
  fs::path ref = Native(reference);
  std::u16string r = IsAbsoluteReference(reference) ? FromNative(ref.lexically_normal())
                                                    : FromNative((Native(folder) / ref).lexically_normal());
  // A folder named with a trailing separator is the same folder.
  while (r.size() > 1 && r.back() == u'/') r.pop_back();
  // Keep a network path's two leading separators, which lexical normalisation would fold.
  if (IsAbsoluteReference(reference) && FileSystemPath(reference).IsNetworkStyle() && !FileSystemPath(r).IsNetworkStyle())
    r = u"/" + r;
  return r;
}

std::u16string RelativeReference(std::u16string_view folder, std::u16string_view path) {
  fs::path base = Native(folder).lexically_normal();
  fs::path target = Native(path).lexically_normal();
  fs::path rel = target.lexically_relative(base);
  // No relative form exists, for instance when only one of the two paths is absolute; the path
  // goes back as it was given.
  if (rel.empty()) return std::u16string(path);
  // Sharing nothing but the root: a relative path would only climb to it; keep the absolute one.
  auto b = base.begin();
  // The first component is the root, so both iterators step past it and the next ones are
  // compared. From "/p/a", "/p/data/r.csv" becomes "../data/r.csv"; from "/p/a", "/srv/r.csv"
  // differs at once and stays absolute.
  auto t = target.begin();
  if (b != base.end()) ++b;
  if (t != target.end()) ++t;
  if (b != base.end() && t != target.end() && *b != *t) return std::u16string(path);
  return FromNative(rel);
}

void RebaseReferences(Document& doc, std::u16string_view newFolder) {
  std::u16string oldFolder = doc.folder;
  ForEachReference(doc.json, [&](Json& holder) {
    std::u16string ref = U16(holder["path"].get<std::string>());
    if (ref.empty() || IsAbsoluteReference(ref)) return;
    std::u16string abs = ResolveReference(oldFolder, ref);
    holder["path"] = U8(RelativeReference(newFolder, abs));
  });
  doc.folder = std::u16string(newFolder);
}

}  // namespace host::docs
