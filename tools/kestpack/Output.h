#pragma once

// What kestpack prints. Results go to standard output; everything else to standard error after
// "kestpack: ". Text that comes from outside (a package's entry names and item files, a
// portal's answers, the descriptions of failures) goes through Printable first, so that it can
// neither send control sequences to the terminal nor break a line in two.

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kestpack {

// The text with every control character (U+0000 to U+001F, U+007F to U+009F) written as an
// escape: "\n", "\r", "\t", else "\xHH".
std::string Printable(std::u16string_view text);
std::string Printable(std::string_view utf8);

void PrintError(const std::string& message);    // "kestpack: <message>"
void PrintWarning(const std::string& message);  // "kestpack: warning: <message>"
std::string HResultText(win::HRESULT hr);       // "0x80004005"

// What a failure is said as: the description the failing object left in the thread's error
// object (taken), else fallback, else the host's error text for the code, else "error <code>".
std::string FailureText(win::HRESULT hr, const std::string& fallback = "");
// "kestpack: <verb> failed: <text> (0x8004A101)".
void PrintFailure(const std::string& verb, win::HRESULT hr, const std::string& text);

// "the disk holding <folder> is full (<n> bytes free)" for the first of the folders (or its
// nearest existing parent) whose disk has less free space than the packager's guard (5,000,000
// bytes); "" when none has.
std::string DiskFullNote(const std::vector<std::u16string>& folders);

// A path as kestpack hands it on: absolute and lexically normal ("a/./b/../c" is "a/c").
std::u16string AbsolutePath(const std::string& path);
std::string AbsolutePathText(const std::string& path);

}  // namespace kestpack
