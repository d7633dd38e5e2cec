// info and unpack: what a host does with a package it is given. The package helper is created by
// class id through the registry; when the component is not registered, its own class object is
// asked, as a host that knows the component's file would.

#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/C7ZipReader.h"
#include "host/baldrin/BString.h"
#include "host/com/ErrorInfo.h"
#include "host/com/Object.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/oleauto.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/Interrupt.h"
#include "tools/kestpack/Output.h"
#include "tools/kestpack/Packaging.h"
#include "tools/kestpack/Progress.h"

namespace kestpack {
namespace {

namespace fs = std::filesystem;

// Answers two questions about a package, what its item file says and where its main files land
// after unpacking, by driving a package helper object. Both commands first check the argument,
// then create the helper, then clear the old error description and call the helper inside an
// InterruptScope. After the call, a failure is worded from its code and, for a local file, from
// what WhatTheFileIs finds in it. Field lines and folder lines are gathered in a string first and
// go to standard output once the helper's part has succeeded.
constexpr win::HRESULT kDiskFull = static_cast<win::HRESULT>(win::ERROR_DISK_FULL);

// What the package reader reads: package files and item files, by extension.
constexpr const char* kReadExtensions[] = {
    ".ppkx", ".tptx", ".mpkx", ".mpk", ".mmpk", ".mspk", ".lpkx", ".lpk", ".tpkx", ".tpk", ".vtpk", ".slpk",
    ".gpkx", ".gpk", ".gcpk", ".pkinfo", ".pkinfoq2", ".pkinfodv", ".pkinfosp", ".pkinfope", ".pkinfoBasemap",
    ".pkinfoBasemapdv", ".pkinfoBasemapsp", ".pkinfoBasemappe",
};

bool IsUrl(const std::string& text) { return text.find("://") != std::string::npos; }

// Falls back to the library's own class object for one code alone, REGDB_E_CLASSNOTREG. Success
// and other failures of the registry route are returned unchanged, so a registered component that
// fails to start is reported as such.
win::HRESULT CreatePackageHelper(win::ComPtr<kest::IPackageHelperX>* helper) {
  win::HRESULT hr = win::CoCreate(kest::CLSID_PackageHelperX, helper);
  if (hr != win::REGDB_E_CLASSNOTREG) return hr;
  win::HMODULE library = win::LoadLibraryW(SystemLibraryPath().c_str());
  // hr still holds REGDB_E_CLASSNOTREG here and at the next check, so a missing library or entry
  // point is reported as "not registered".
  if (!library) return hr;
  auto getClassObject =
      reinterpret_cast<win::DllGetClassObjectFn>(win::GetProcAddress(library, "DllGetClassObject"));
  if (!getClassObject) return hr;
  win::ComPtr<win::IClassFactory> factory;
  hr = getClassObject(kest::CLSID_PackageHelperX, win::IID_IClassFactory, factory.put_void());
  if (win::FAILED(hr)) return hr;
  // The library stays loaded for the rest of the process.
  return factory->CreateInstance(nullptr, kest::IID_IPackageHelperX, helper->put_void());
}

// The package argument as it is handed on: a URL as it is, a path absolute and checked to be an
// existing file the reader reads. "" when it may go on, else what is wrong (with *hr).
std::string CheckPackageArgument(const std::string& argument, std::u16string* path, win::HRESULT* hr) {
  // A URL has no local file to test, so neither existence nor extension is checked and *hr stays
  // as the caller set it.
  if (IsUrl(argument)) {
    *path = win::FromUtf8(argument);
    return "";
  }
  *path = AbsolutePath(argument);
  std::string why;
  // IsExistingFile is given hr and why to fill in, so its own code and text go back to the caller.
  if (!IsExistingFile(*path, "package", hr, &why)) return why;
  // Compares the end of the whole path, ignoring case, so "A.PPKX" passes. The longer .pkinfo
  // forms need entries of their own because "x.pkinfosp" does not end with ".pkinfo".
  for (const char* extension : kReadExtensions)
    if (win::EndsWithIgnoreCase(*path, win::FromUtf8(extension))) return "";
  *hr = win::E_INVALIDARG;
  return "not a package or item file (its extension is none of theirs): " + Printable(*path);
}

// Why a local file the reader refused is no package, when that can be told from the file.
std::string WhatTheFileIs(const std::u16string& path) {
  // Goes from the cheapest test to the dearest and returns "" when no cause was found. The
  // error_code overloads keep file system trouble from throwing while another failure is being
  // reported; a failed file_size yields the largest value, not 0, so it is not taken for an empty
  // file.
  std::error_code ec;
  const fs::path native(win::ToUtf8(path));
  if (!fs::is_regular_file(native, ec)) return "";
  if (fs::file_size(native, ec) == 0) return "the file is empty, not a package: " + Printable(path);
  const std::string extension = native.extension().string();
  // Must come before the archive is opened: an item file is no archive and would otherwise be
  // called "not a 7z or zip archive". The prefix test covers all the .pkinfo variants at once.
  if (win::StartsWithIgnoreCase(win::FromUtf8(extension), u".pkinfo")) return "not a readable item file: " + Printable(path);
  kestSevenZip::C7ZipReader reader;
  host::BString bpath(path);
  // Without a working reader nothing can be said about the file, so no cause is given.
  if (reader.Initialize(nullptr) != win::S_OK) return "";
  if (reader.Open(bpath.get()) != win::S_OK) return "not a 7z or zip archive: " + Printable(path);
  if (!reader.ContainsItem(u"kestinfo/item.pkinfo"))
    return "the archive holds no item file (kestinfo/item.pkinfo): " + Printable(path);
  return "";
}

// Takes the length from the BSTR itself, so embedded nulls stay in the text. A null BSTR has
// length 0 and gives an empty text.
std::string Text(win::BSTR text) { return Printable(std::u16string_view(text ? text : u"", win::SysStringLen(text))); }

// A type not listed, VT_EMPTY included, gives "", so RunInfo still prints the field's line with
// nothing after the colon.
std::string ValueText(const win::VARIANT& value) {
  switch (value.vt) {
    case win::VT_BSTR: return Text(value.bstrVal);
    case win::VT_I4: return std::to_string(value.lVal);
    case win::VT_I8: return std::to_string(value.llVal);
    default: return "";
  }
}

// Reads positional[0] unchecked: the verb's minimum of one argument guarantees it.
int RunInfo(const Invocation& in) {
  std::u16string path;
  win::HRESULT hr = win::S_OK;
  std::string why = CheckPackageArgument(in.positional[0], &path, &hr);
  if (!why.empty()) {
    PrintFailure("info", hr, why);
    return kExitFailed;
  }
  win::ComPtr<kest::IPackageHelperX> helper;
  hr = CreatePackageHelper(&helper);
  if (win::FAILED(hr) || !helper) {
    PrintFailure("info", hr, "cannot create the package helper (is the component registered? 'kestpack register')");
    return kExitFailed;
  }
  // The order here is the order of the printed lines; id is what GetPackageProperty is asked for,
  // and field is the label before the colon.
  static const struct {
    win::LONG id;
    const char* field;
  } kFields[] = {
      {0, "id"},      {1, "version"}, {2, "pkinfolocation"}, {3, "created"},        {4, "name"},
      {5, "type"},    {6, "size"},    {7, "unpacked"},       {8, "packagelocation"},
  };
  host::BString bpath(path);
  // Collected until the last field has been read, so a failure at, say, id 5 prints none of the
  // five lines before it.
  std::string lines;
  host::ClearErrorDescription();
  for (const auto& f : kFields) {
    win::VARIANT value;
    win::VariantInit(&value);
    {
      // The scope ends before the result is looked at; Interrupted() is asked afterwards to choose
      // the exit status.
      InterruptScope scope;
      hr = helper->GetPackageProperty(bpath.get(), f.id, &value);
    }
    if (win::FAILED(hr)) {
      // The failure path leaves the loop early, so the value is cleared here as well as at the
      // loop's end.
      win::VariantClear(&value);
      PrintFailure("info", hr, FailureText(hr, IsUrl(in.positional[0]) ? "" : WhatTheFileIs(path)));
      return Interrupted() ? InterruptedExitStatus() : kExitFailed;
    }
    lines += std::string(f.field) + ": " + ValueText(value) + "\n";
    win::VariantClear(&value);
  }
  std::fputs(lines.c_str(), stdout);

  // A package on disk: its entries as the archive names them.
  win::LONG kind = 0;
  helper->GetPackageKind(bpath.get(), &kind);
  // An item file has no entries and a URL has no local archive to open, so for both the field
  // lines are the complete answer.
  if (kind == kest::kPackageKindItemFile || IsUrl(in.positional[0])) return kExitDone;
  kestSevenZip::C7ZipReader reader;
  hr = reader.Initialize(nullptr);
  if (hr == win::S_OK) hr = reader.Open(bpath.get());
  if (hr != win::S_OK) {
    // The reader may return a code that is not S_OK and yet no failure, such as S_FALSE; E_FAIL
    // then stands in so that the message carries a failure code. The field lines are already
    // printed by now.
    PrintFailure("info", win::FAILED(hr) ? hr : win::E_FAIL, "cannot list the entries of " + Printable(path));
    return kExitFailed;
  }
  std::string entries;
  for (const std::u16string& entry : reader.GetItemPaths()) entries += "entry: " + Printable(entry) + "\n";
  std::fputs(entries.c_str(), stdout);
  return kExitDone;
}

int RunUnpack(const Invocation& in) {
  std::u16string path;
  win::HRESULT hr = win::S_OK;
  std::string why = CheckPackageArgument(in.positional[0], &path, &hr);
  if (!why.empty()) {
    PrintFailure("unpack", hr, why);
    return kExitFailed;
  }
  std::u16string root;
  if (in.positional.size() == 2) {
    root = AbsolutePath(in.positional[1]);
    std::error_code ec;
    fs::path native(win::ToUtf8(root));
    // A folder that does not exist yet is accepted; just an existing path of another kind is
    // refused, before any download or extraction starts.
    if (fs::exists(native, ec) && !fs::is_directory(native, ec)) {
      PrintFailure("unpack", win::HRESULT_FROM_WIN32(win::ERROR_DIRECTORY), "not a folder: " + Printable(root));
      return kExitFailed;
    }
  }
  win::ComPtr<kest::IPackageHelperX> helper;
  hr = CreatePackageHelper(&helper);
  if (win::FAILED(hr) || !helper) {
    PrintFailure("unpack", hr, "cannot create the package helper (is the component registered? 'kestpack register')");
    return kExitFailed;
  }
  const bool display = ShowsProgress(in.quiet);
  auto transfer = host::MakeObject<TransferDisplay>(display, "downloading");
  if (display) {
    // "\r" goes back to the start of the line and "\033[K" erases what follows the text. The flush
    // shows the line at once, since it has no newline.
    std::fprintf(stderr, "\runpacking %s\033[K", Printable(fs::path(win::ToUtf8(path)).filename().string()).c_str());
    std::fflush(stderr);
  }
  host::BString bpath(path);
  // folder goes in as the wanted root, null leaving the choice to the helper, and comes back as
  // the folder to print. By COM's in/out rule a callee that replaces the string frees the old one,
  // so this function frees whatever the variable holds after the call, once on each path.
  win::BSTR folder = root.empty() ? nullptr : win::SysAllocStringLen(root.data(), static_cast<win::UINT>(root.size()));
  win::LONG reserved = 0;
  win::LONG count = 0;
  host::ClearErrorDescription();
  {
    InterruptScope scope;
    hr = helper->UnpackPackage(bpath.get(), nullptr, transfer.get(), &reserved, &folder, &count);
  }
  if (display) {
    transfer->Finish();
    // Finish clears what the transfer display drew; the "unpacking" line was written directly
    // above, so it is erased here too.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  // The component reports a full disk as a positive code; for a person it is a failure.
  if (hr != win::S_OK) {
    win::SysFreeString(folder);
    // Asked before any failure text is built, because a stopped unpack also returns something
    // other than S_OK and would otherwise be explained as a bad package.
    if (Interrupted()) {
      host::ClearErrorDescription();
      PrintError("unpack interrupted: nothing was unpacked");
      return InterruptedExitStatus();
    }
    // kDiskFull is the bare Win32 code 112, which FAILED would take for success; hence the test
    // against S_OK above and the exact comparison here. The package is not inspected in that case.
    std::string text = FailureText(hr, hr == kDiskFull ? "the disk is full" : WhatTheFileIs(path));
    // Extraction may run out of room in the target or in the temporary folder, so both are offered
    // to DiskFullNote; without a FOLDER argument the temporary folder alone is.
    std::vector<std::u16string> places;
    if (!root.empty()) places.push_back(root);
    places.push_back(win::TempFolder());
    std::string full = DiskFullNote(places);
    if (!full.empty()) text += "; " + full;
    PrintFailure("unpack", hr, text);
    return kExitFailed;
  }
  std::string out = "folder: " + Text(folder) + "\n";
  win::SysFreeString(folder);
  // GetMainFile is asked on the same helper that did the unpack, with indexes below the count it
  // returned. An index that fails adds no line; freeing a null BSTR does nothing.
  for (win::LONG i = 0; i < count; ++i) {
    win::BSTR file = nullptr;
    if (win::SUCCEEDED(helper->GetMainFile(i, &file))) out += "main file: " + Text(file) + "\n";
    win::SysFreeString(file);
  }
  std::fputs(out.c_str(), stdout);
  return kExitDone;
}

}  // namespace

// Built on the first call and shared afterwards. The two 1s are the least and the most positional
// arguments.
const Verb& InfoVerb() {
  static const Verb verb{
      "info",
      "PACKAGE-OR-ITEM-FILE",
      "the item-file fields of a package or item file, then the package's entries",
      "Prints one \"field: value\" line per field of the package's item file (id, version,\n"
      "pkinfolocation, created, name, type, size, unpacked, packagelocation), then one\n"
      "\"entry: NAME\" line per archive entry. Control characters in what the package holds are\n"
      "printed as escapes (\\n, \\x1b, ...).\n",
      {},
      1,
      1,
      &RunInfo};
  return verb;
}

// Takes one or two arguments, which is why RunUnpack reads positional[0] freely but tests the size
// before positional[1].
const Verb& UnpackVerb() {
  static const Verb verb{
      "unpack",
      "PACKAGE-OR-ITEM-FILE [FOLDER]",
      "unpack a package (or the portal package of an item file) and list its main files",
      "Unpacks into FOLDER/<name>_<6 hex digits>/ (the host's unpacking location without FOLDER)\n"
      "and prints \"folder: <the release folder of the main files>\" and one \"main file: PATH\"\n"
      "line each. An earlier complete unpack of the same package is reused. An item file's package\n"
      "is downloaded first (with the signed-in user's token).\n",
      {},
      1,
      2,
      &RunUnpack};
  return verb;
}

}  // namespace kestpack
