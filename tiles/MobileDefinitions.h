#pragma once

// The mobile definitions of a mobile map or mobile scene package: beside every staged map
// document ("<name>.mapx", at any depth of the stage) its definition "<name>.mmap" (a mobile
// map) or "<name>.mscene" (a mobile scene). The multi-map builder calls
// CreateMobileMapDefinitions after its consolidation and before the item files and the
// compression; CreateServiceItems (tiles/ServiceItems.h) writes each map's service items on
// the way.

#include <cstdint>
#include <set>

#include "host/plotvane/MobileMap.h"
#include "platform/oleauto.h"
#include "tiles/ServiceItems.h"

namespace kest {

// For every staged map document, in the order CollectMapxFiles gives them: upgrades it to the
// current document version, gives each layer and standalone table a service id unique within
// the package, saves it back over the ".mapx", writes its service items, and writes its
// definition with the exporter's JSON. isScene chooses the mobile scene export and the
// extension "mscene". S_OK with *warnings := the exporter's warnings of all maps, appended in
// map order (possibly ""); on failure *warnings is not written. E_POINTER for a NULL warnings;
// E_FAIL when the stage holds no ".mapx", for a ".mapx" that does not read as JSON and when no
// CIM repository can be made; the failure of loading, saving or rewriting a map document or of
// writing a definition (an export that gives nothing fails that write). A failure of the
// service items does not stop the definitions. Definitions written for earlier maps stay.
win::HRESULT CreateMobileMapDefinitions(const char16_t* stageLocation, win::VARIANT_BOOL isScene, win::BSTR* warnings);

// Gives every member of the collection (a layer, a standalone table, and the members of a
// layer with members of its own) a service id that no other member of the call has: an id it
// carries stays while it is free, a missing (-1) or taken one becomes the lowest counter value
// not yet used (the counter only grows). A NULL collection does nothing.
void AssignUniqueIds(host::IMapMemberCollection* members, int32_t* nextId, std::set<int32_t>* usedIds);

// Gives every member whose id has an entry in layerGdbServiceItemWorkspace that text as its
// service item workspace. A NULL collection does nothing.
void ApplyIdStrings(host::IMapMemberCollection* members, const LayerGdbServiceItemWorkspace& layerGdbServiceItemWorkspace);

}  // namespace kest
