#pragma once

// The library's entry points are its only exported symbols (see exports.map).
#define KEST_MODULE_API __attribute__((visibility("default")))
