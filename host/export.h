#pragma once

// Symbols of the host layer that other libraries may call; everything else is hidden.
#define KEST_HOST_API __attribute__((visibility("default")))
