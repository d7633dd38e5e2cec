#pragma once

// Fixtures of the package reader tests: a helper object made as its class factory makes it,
// packages staged and compressed at run time (item files as the item-file writer writes them),
// hand-written item files, a recording download client and the per-user switch of downloads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/com/Object.h"
#include "host/objects/IPvnlInternetFileCallbackX.h"
#include "reader/PackageHelperX.h"

namespace kest::reader_test {

namespace fs = std::filesystem;

// A package helper object with one reference.
class Helper {
 public:
  Helper();
  IPackageHelperX* operator->() const { return p_.get(); }
  IPackageHelperX* get() const { return p_.get(); }
  PackageHelperState& State() const;

 private:
  win::ComPtr<IPackageHelperX> p_;
};

// A BSTR of ours for the length of a call (NULL for nullptr).
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::u16string& text);
  explicit Bstr(const fs::path& path);
  ~Bstr();
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator win::BSTR() const { return p_; }

 private:
  win::BSTR p_ = nullptr;
};

// What a staged package holds.
struct SampleSpec {
  std::string fileName = "City.ppkx";  // its base name is the item's name
  std::u16string id = u"3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  std::u16string type = u"Project Package";
  bool use7z = true;
  bool itemFile = true;  // kestinfo/item.pkinfo
  bool itemInfo = true;  // kestinfo/iteminfo.xml and its thumbnail folder
  std::u16string summary = u"Old town";
  std::u16string description = u"Streets & parks";
  std::u16string tags = u"city,old town";
  std::u16string credits = u"City of Portwell";
  std::u16string useLimitations = u"Free to use";
  // Staged files (also "kestinfo/item.pkinfo" and the like) made read-only before compressing.
  std::set<std::string> readOnly;
  // Relative path -> content; a name ending in "/" is an empty folder.
  std::map<std::string, std::string> files = {
      {"p30/City.tprx", "{\"type\": \"KestProject\"}"},
      {"commondata/roads.geojson", "{\"type\": \"FeatureCollection\", \"features\": []}"},
      {"commondata/userdata/readme.txt", "read me"},
  };
};

// Stages spec below folder/stage-<n> and compresses it into folder/spec.fileName with the
// package writer. The package's path.
fs::path MakeSamplePackage(const fs::path& folder, const SampleSpec& spec = SampleSpec());

// The text of an item file with these elements, in order, below "pkinfo" (a value of nullopt
// writes an empty element).
std::string PkinfoXml(const std::vector<std::pair<std::string, std::optional<std::string>>>& elements);

// The host's unpacking location for the type (as the reader asks for it).
fs::path UnpackRoot(const std::u16string& type);

// KeepDownloadFile of the current user: a REG_DWORD, a REG_SZ text, or removed (nullopt).
void SetKeepDownloadFile(std::optional<win::DWORD> value);
void SetKeepDownloadFileText(const std::u16string& text);

// One unpack through slot 4 and what it handed out.
struct UnpackResult {
  win::HRESULT hr = win::E_UNEXPECTED;
  std::u16string folder;
  win::LONG count = -1;
  std::vector<std::u16string> mainFiles;
  win::LONG reserved = 0;
};
UnpackResult Unpack(const Helper& helper, const fs::path& path, const std::u16string& root = u"",
                    host::IPvnlInternetFileCallbackX* callback = nullptr, const std::u16string& fallbackId = u"");

// Every file and folder below root as relative paths, folders with a trailing "/".
std::set<std::string> Tree(const fs::path& root);

// What an unpack or a download left in root besides its results: the hidden entries other than
// the record beside each unpack folder there.
std::set<std::string> Leftovers(const fs::path& root);

// The owner tag of a process that certainly no longer runs (an id no process has, on this
// machine), for partial files that a killed run would have left.
std::u16string GoneOwnerTag();
// This process's owner tag.
std::u16string OwnTag();

// Records what a download told its client; can stop at the n-th progress report or leave its
// flag as it was.
class RecordingClient : public host::ComObject<RecordingClient, host::IPvnlInternetFileCallbackX> {
 public:
  win::HRESULT OnStart() override;
  win::HRESULT OnFinish(win::VARIANT_BOOL ok) override;
  win::HRESULT OnProgress(win::LONGLONG doneBytes, win::LONGLONG secondsLeft, win::LONGLONG bytesPerSecond,
                          win::VARIANT_BOOL* keepGoing) override;
  void* QueryOther(win::REFIID) { return nullptr; }

  int stopAtProgress = 0;  // 0: never
  bool leaveFlagUnset = false;
  std::atomic<int> starts{0};
  std::atomic<int> finishes{0};
  std::atomic<int> progress{0};
  std::atomic<win::VARIANT_BOOL> lastFinish{0};
  std::atomic<win::LONGLONG> lastDone{0};
};

std::u16string U16(const fs::path& path);
std::string U8(const std::u16string& text);

}  // namespace kest::reader_test
