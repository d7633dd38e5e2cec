#pragma once

// Staging folders carry the process that made them (a small file at their top, kStageOwnerFileName),
// so that the folders of a run that was killed can be told from those of a run still working,
// and removed by a later run.

#include "host/baldrin/String.h"

namespace kest {

// Writes this process as the owner of the staging folder; false when the mark cannot be made
// (the folder is then never taken for another run's leftover).
bool MarkStageFolder(const host::String& folder);
// Removes the mark again, when it is this process's.
void UnmarkStageFolder(const host::String& folder);
// Deletes every folder directly in parent whose mark names an owner that is gone.
void RemoveAbandonedStageFolders(const host::String& parent);
// True for the mark at the top of the staging folder stage.
bool IsStageOwnerFile(const host::String& stage, const host::String& path);

}  // namespace kest
