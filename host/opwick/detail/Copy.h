#pragma once

// Internal to the host library: copying a file or a folder tree for the consolidation services.

#include <functional>
#include <string>

#include "platform/hresult.h"

namespace host::opwick {

// Copies a file, or a folder with everything below it, to target (which names the copy itself).
// Symbolic links are refused (HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)), never followed. An
// existing target file is replaced only when replace is true. poll, when given, is asked before
// every file; its failure ends the copy with that code. Failures come back as HRESULTs
// (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing source).
win::HRESULT CopyEntry(const std::u16string& source, const std::u16string& target, bool replace,
                       const std::function<win::HRESULT()>* poll);

}  // namespace host::opwick
