#pragma once

// What a packaging run leaves on the object that the next run must not take for its own.

namespace kest {

class Bundlewright;

// Puts the state of a run that is not set through the accessors back to what a new object holds:
// the item description, the content items and input documents (new empty arrays), the thumbnail
// picture, the extent, the map viewing mode, the spatial reference name, the modified time, the
// scale range, the compact tile layout (unless keepTileLayout: the tile builders set it
// themselves), whether the output folder was created, the staging folder and the tracker. The
// accessors' values (the texts, thumbnail path, groups, categories, release) stay, as does the
// record of the last staging folder that could not be made.
void ResetRunState(Bundlewright& bundle, bool keepTileLayout = false);

}  // namespace kest
