#pragma once

// The independent checker: archives as the 7z command reads them, and folder trees as the file
// system holds them, for tests that check what the system wrote.

#include <filesystem>
#include <set>
#include <string>

namespace kest::test {

// The path in single quotes for the shell.
std::string ShellQuote(const std::filesystem::path& path);

// Whether `7z t` accepts the archive.
bool SevenZipAccepts(const std::filesystem::path& archive);
// The entry names of an archive as 7z lists them ("/" between parts), files only; empty and
// *ok false when 7z cannot read it.
std::set<std::string> ArchiveFileNames(const std::filesystem::path& archive, bool* ok = nullptr);
// "7z" or "zip", as 7z reports the archive's type; "" when unknown.
std::string ArchiveType(const std::filesystem::path& archive);
// `7z x` of the archive into folder; whether it succeeded.
bool ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Every path below root, relative, folders with a trailing "/"; empty when root is no folder.
std::set<std::string> TreeOf(const std::filesystem::path& root);
// The entries of folder (names only); empty when it is missing.
std::set<std::string> EntriesOf(const std::filesystem::path& folder);

}  // namespace kest::test
