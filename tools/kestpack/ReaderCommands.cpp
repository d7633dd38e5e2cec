// info and unpack: what a host does with a package it is given. The package helper is created by
// class id through the registry; when the component is not registered, its own class object is
// asked, as a host that knows the component's file would.

#include "tools/kestpack/ReaderCommands.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "archive/C7ZipReader.h"
#include "host/com/Object.h"
#include "host/objects/IPvnlInternetFileCallbackX.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/fileapi.h"
#include "platform/oleauto.h"
#include "platform/system.h"
#include "platform/text.h"

namespace kestpack {
namespace {

constexpr win::HRESULT kDiskFull = static_cast<win::HRESULT>(win::ERROR_DISK_FULL);

win::HRESULT CreatePackageHelper(win::ComPtr<kest::IPackageHelperX>* helper) {
  win::HRESULT hr = win::CoCreate(kest::CLSID_PackageHelperX, helper);
  if (hr != win::REGDB_E_CLASSNOTREG) return hr;
  win::HMODULE library = win::LoadLibraryW(SystemLibraryPath().c_str());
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

class Text {
 public:
  explicit Text(const std::string& utf8) {
    std::u16string text = win::FromUtf8(utf8);
    b_ = win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()));
  }
  ~Text() { win::SysFreeString(b_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator win::BSTR() const { return b_; }

 private:
  win::BSTR b_;
};

// One line per value: line breaks and tabs in a text become blanks.
std::string OneLine(const std::u16string& text) {
  std::string out = win::ToUtf8(text);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return out;
}

std::string ValueText(const win::VARIANT& value) {
  switch (value.vt) {
    case win::VT_BSTR:
      return OneLine(std::u16string(value.bstrVal ? value.bstrVal : u"", win::SysStringLen(value.bstrVal)));
    case win::VT_I4:
      return std::to_string(value.lVal);
    case win::VT_I8:
      return std::to_string(value.llVal);
    default:
      return "";
  }
}

// Download progress on a terminal.
class ProgressPrinter : public host::ComObject<ProgressPrinter, host::IPvnlInternetFileCallbackX> {
 public:
  win::HRESULT OnStart() override { return win::S_OK; }
  win::HRESULT OnFinish(win::VARIANT_BOOL) override {
    if (printed_) std::fputs("\n", stderr);
    printed_ = false;
    return win::S_OK;
  }
  win::HRESULT OnProgress(win::LONGLONG doneBytes, win::LONGLONG, win::LONGLONG,
                          win::VARIANT_BOOL* keepGoing) override {
    std::fprintf(stderr, "\rdownloading: %lld KiB", static_cast<long long>(doneBytes / 1024));
    printed_ = true;
    if (keepGoing) *keepGoing = win::VARIANT_TRUE;
    return win::S_OK;
  }
  void* QueryOther(win::REFIID) { return nullptr; }

 private:
  bool printed_ = false;
};

}  // namespace

int RunInfo(const Arguments& args) {
  if (args.size() != 1) {
    PrintError("info takes one package or item file");
    return 2;
  }
  win::ComPtr<kest::IPackageHelperX> helper;
  win::HRESULT hr = CreatePackageHelper(&helper);
  if (win::FAILED(hr) || !helper) {
    PrintError("cannot create PackageHelperX: " + HResultText(hr));
    return 1;
  }
  static const struct {
    win::LONG id;
    const char* field;
  } kFields[] = {
      {0, "id"},      {1, "version"}, {2, "pkinfolocation"}, {3, "created"},        {4, "name"},
      {5, "type"},    {6, "size"},    {7, "unpacked"},       {8, "packagelocation"},
  };
  Text path(args[0]);
  std::string lines;
  for (const auto& f : kFields) {
    win::VARIANT value;
    win::VariantInit(&value);
    hr = helper->GetPackageProperty(path, f.id, &value);
    if (win::FAILED(hr)) {
      win::VariantClear(&value);
      PrintError("cannot read " + args[0] + ": " + HResultText(hr));
      return 1;
    }
    lines += std::string(f.field) + ": " + ValueText(value) + "\n";
    win::VariantClear(&value);
  }
  std::fputs(lines.c_str(), stdout);

  // A package on disk: its entries as the archive names them.
  win::LONG kind = 0;
  helper->GetPackageKind(path, &kind);
  if (kind == kest::kPackageKindItemFile || !win::PathFileExistsW(static_cast<win::BSTR>(path))) return 0;
  kestSevenZip::C7ZipReader reader;
  if (reader.Initialize(nullptr) != win::S_OK || reader.Open(path) != win::S_OK) {
    PrintError("cannot list the entries of " + args[0]);
    return 1;
  }
  for (const std::u16string& entry : reader.GetItemPaths()) std::printf("entry: %s\n", OneLine(entry).c_str());
  return 0;
}

int RunUnpack(const Arguments& args) {
  if (args.empty() || args.size() > 2) {
    PrintError("unpack takes a package or item file and an optional folder");
    return 2;
  }
  win::ComPtr<kest::IPackageHelperX> helper;
  win::HRESULT hr = CreatePackageHelper(&helper);
  if (win::FAILED(hr) || !helper) {
    PrintError("cannot create PackageHelperX: " + HResultText(hr));
    return 1;
  }
  Text path(args[0]);
  std::u16string root = args.size() == 2 ? win::FromUtf8(args[1]) : std::u16string();
  win::BSTR folder = root.empty() ? nullptr : win::SysAllocStringLen(root.data(), static_cast<win::UINT>(root.size()));
  win::LONG reserved = 0;
  win::LONG count = 0;
  win::ComPtr<ProgressPrinter> progress;
  if (::isatty(2)) progress = host::MakeObject<ProgressPrinter>();
  hr = helper->UnpackPackage(path, nullptr, progress.get(), &reserved, &folder, &count);
  // The component reports a full disk as a positive code; for a person it is a failure.
  if (hr != win::S_OK) {
    win::SysFreeString(folder);
    PrintError("cannot unpack " + args[0] + ": " +
               (hr == kDiskFull ? std::string("the disk is full") : HResultText(hr)));
    return 1;
  }
  std::string out = "folder: " + OneLine(std::u16string(folder ? folder : u"", win::SysStringLen(folder))) + "\n";
  win::SysFreeString(folder);
  for (win::LONG i = 0; i < count; ++i) {
    win::BSTR file = nullptr;
    if (win::SUCCEEDED(helper->GetMainFile(i, &file)))
      out += "main file: " + OneLine(std::u16string(file ? file : u"", win::SysStringLen(file))) + "\n";
    win::SysFreeString(file);
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace kestpack
