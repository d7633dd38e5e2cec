#pragma once

// Symbols of the platform layer that other libraries may call. Everything else is hidden:
// the 7-Zip library resolves its own Windows look-alike names through the global scope.
#define KEST_PLATFORM_API __attribute__((visibility("default")))
