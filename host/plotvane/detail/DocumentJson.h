#pragma once

// Internal to the host library: the documents' JSON form (host/README.md, "Documents and
// consolidation"), read and written with nlohmann's ordered JSON so that member order survives
// a round trip, and the references a document holds to files outside itself.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hresult.h"

namespace host::docs {

using Json = nlohmann::ordered_json;

enum class Kind { Unknown, Project, Map, MapService, LayerFile, Toolbox, Locator, Analysis };

// By the file name's extension, ignoring case.
Kind KindFromPath(std::u16string_view path);
// The "type" text of a kind ("KestMap", ...); "" for Unknown.
const char* TypeText(Kind kind);
Kind KindFromTypeText(const std::string& type);
// The kinds a map document opens: projects, maps, map services and layer files.
bool HoldsMaps(Kind kind);

struct Document {
  Kind kind = Kind::Unknown;
  std::u16string path;    // where it was read from (native form)
  std::u16string folder;  // its folder, against which relative references resolve
  Json json;
};

// Reads a document. HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such file (or it
// is a folder); HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when it is no JSON object or its "type"
// does not fit its extension (analysis documents and toolboxes of other forms excepted).
win::HRESULT LoadDocument(std::u16string_view path, Document* doc);
// Writes json to path, stamped with the release code and its document version text (or the
// given version text). The file is written to a temporary name beside it and renamed, so a
// failed write leaves any old file intact. Returns the platform's failure as an HRESULT.
win::HRESULT SaveJson(const Json& json, std::u16string_view path, uint32_t release,
                      std::u16string_view versionText = u"");
void StampRelease(Json& json, uint32_t release);

// Every object of the document whose "path" member names a file or folder outside it: the
// data sources of layer and table definitions, project items, the default toolbox, toolbox
// scripts, the files of a locator. The callback may change the member.
void ForEachReference(Json& json, const std::function<void(Json& holder)>& visit);

// True for a path that does not depend on a base folder ("/x", "//server/x", "C:\x").
bool IsAbsoluteReference(std::u16string_view path);
// The reference resolved against folder and normalised lexically (no "." or ".." left), in the
// native form. An absolute reference is only normalised. "" for an empty reference.
std::u16string ResolveReference(std::u16string_view folder, std::u16string_view reference);
// path relative to folder ("../data/x.csv"); both must be absolute and normalised. When the two
// share nothing but the root the result is the absolute path itself.
std::u16string RelativeReference(std::u16string_view folder, std::u16string_view path);
// Rewrites every relative reference of doc so that it resolves from newFolder as it did from
// doc.folder; absolute references are kept as written.
void RebaseReferences(Document& doc, std::u16string_view newFolder);

// Text helpers between the JSON's UTF-8 and the system's UTF-16.
std::u16string U16(const std::string& utf8);
std::string U8(std::u16string_view text);
std::u16string StringMember(const Json& object, const char* name);

}  // namespace host::docs
