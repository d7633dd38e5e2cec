#pragma once

namespace win::detail {

// Empties the calling thread's error object slot (CoUninitialize does, as on Windows).
void ReleaseThreadErrorInfo();

}  // namespace win::detail
