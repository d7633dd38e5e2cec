/*
 * Answers the package code's questions about a layer by querying its interfaces, and turns layer
 * names into free file paths. A query that fails gives a null pointer, "" or false instead of an
 * error code, so callers need no error handling. For paths, the text is first repaired into a
 * plain name and then numbered until no file has it.
 */
#include "schema/LayerAccess.h"

#include "host/baldrin/BString.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/plotvane/CIM.h"
#include "platform/fileapi.h"

namespace kest::schema {

win::ComPtr<host::ICIMLayerDefinition> LayerDefinitionOf(host::IMELayer* layer) {
  win::ComPtr<host::ICIMLayerDefinition> out;
  if (!layer) return out;
  if (win::SUCCEEDED(layer->QueryInterface(out.put())) && out) return out;
  out = nullptr;
  win::ComPtr<host::ICIMDefinition> definition;
  if (win::SUCCEEDED(layer->GetDefinition(definition.put())) && definition)
    definition->QueryInterface(out.put());
  return out;
}

host::String LayerName(host::IMELayer* layer) {
  host::BString text;
  if (auto d = LayerDefinitionOf(layer)) d->get_Name(text.put());
  return text.ToString();
}

host::String LayerDescription(host::IMELayer* layer) {
  host::BString text;
  if (auto d = LayerDefinitionOf(layer)) d->get_Description(text.put());
  return text.ToString();
}

bool IsGroupLayer(host::IMELayer* layer) {
  if (!layer) return false;
  win::ComPtr<host::ICompositeLayer> composite;
  win::ComPtr<host::IGroupLayer> group;
  return win::SUCCEEDED(layer->QueryInterface(composite.put())) && composite &&
         win::SUCCEEDED(layer->QueryInterface(group.put())) && group;
}

bool IsLayerObject(host::IMELayer* layer) {
  win::ComPtr<host::IDataLayer> data;
  return layer && win::SUCCEEDED(layer->QueryInterface(data.put())) && data;
}

bool Continues(host::ITrackCancel* tracker) {
  if (!tracker) return true;
  win::VARIANT_BOOL go = win::VARIANT_FALSE;
  // A failed call counts as a stop. VARIANT_TRUE is -1, so an answer of 1 stops the work as well.
  return win::SUCCEEDED(tracker->Continue(&go)) && go == win::VARIANT_TRUE;
}

namespace {

// The name as a file name the index can hold: what a file name cannot hold, and what XML cannot
// (a lone surrogate, U+FFFE, U+FFFF), becomes "_", so that the entry names the file written.
host::String RepairedName(const host::String& text) {
  std::u16string name = host::RepairFileName(text.u16()).u16();
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    // XML holds a surrogate only as part of a pair. D83D followed by DE00 is kept and both units
    // are passed over; D83D alone becomes "_".
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (high || low || c == 0xFFFE || c == 0xFFFF) name[i] = u'_';
  }
  return host::String(name);
}

}  // namespace

// Nothing is created here, so the path is free only until someone writes it: callers save the file
// before they ask for the next path.
host::String FreeFilePath(const host::String& folder, const host::String& text, const char16_t* extension) {
  const host::String name = RepairedName(text);
  // Only the first candidate. If it is taken, numbering starts again from the repaired name, so
  // "Roads" goes on to "Roads_1" and "Roads_2", never "Roads_1_2". An existing "roads.lyrx" also
  // blocks "Roads.lyrx".
  host::String path = host::GenerateFileName(folder.u16(), name.u16(), extension);
  // A package may be unpacked where names ignore case.
  for (int64_t n = 1; !win::FindPathIgnoringCase(path.c_str()).empty(); ++n)
    path = host::FileSystemPath(folder)
               .Joined((name + u"_" + host::String::FromInt(n) + extension).u16())
               .GetPathString();
  return path;
}

bool IsPlainFileName(const host::String& name) {
  // A name is plain when repairing it would change nothing.
  return !name.IsEmpty() && host::RepairFileName(name.u16()) == name;
}

}  // namespace kest::schema
