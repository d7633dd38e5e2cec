// project PROJECT PACKAGE [OPTIONS]: what a host does to package a project: the packaging object
// created by class id through the registry, the accessors set, an option property set (always
// one, empty when no option is given) and a cancel tracker whose step progressor is drawn as a
// progress bar.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/baldrin/BString.h"
#include "host/baldrin/Variant.h"
#include "host/com/Object.h"
#include "host/objects/PropertySet.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/json/JSON.h"
#include "kestGeoprocessing.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/OptionValues.h"

namespace kestpack {
namespace {

// The step progressor as one line: a bar, the share done and the message. On a terminal the
// line is redrawn in place; otherwise a new line is printed when the message changes or the
// share grows by a tenth.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* out) : out_(out), interactive_(::isatty(::fileno(out)) != 0) {}

  void OnEvent(const host::ProgressEvent& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (e.kind) {
      case host::ProgressEvent::Kind::Message: message_ = win::ToUtf8(e.text); break;
      case host::ProgressEvent::Kind::MinRange: min_ = e.value; break;
      case host::ProgressEvent::Kind::MaxRange: max_ = e.value; break;
      case host::ProgressEvent::Kind::Position:
      case host::ProgressEvent::Kind::Step: position_ = e.value; break;
      default: return;
    }
    Draw();
  }

  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interactive_ && drawn_) std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  int Percent() const {
    if (max_ <= min_) return 0;
    long long share = (static_cast<long long>(position_) - min_) * 100 / (static_cast<long long>(max_) - min_);
    return static_cast<int>(std::clamp(share, 0LL, 100LL));
  }

  void Draw() {
    if (message_.empty()) return;
    int percent = Percent();
    if (!interactive_ && message_ == lastMessage_ && percent / 10 == lastPercent_ / 10) return;
    constexpr int kWidth = 30;
    int filled = percent * kWidth / 100;
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
    std::fprintf(out_, "%s%s %3d%% %s%s", interactive_ ? "\r" : "", bar.c_str(), percent, message_.c_str(),
                 interactive_ ? "\033[K" : "\n");
    std::fflush(out_);
    drawn_ = true;
    lastMessage_ = message_;
    lastPercent_ = percent;
  }

  std::mutex mutex_;
  std::FILE* out_;
  bool interactive_;
  bool drawn_ = false;
  std::string message_, lastMessage_;
  win::LONG min_ = 0, max_ = 100, position_ = 0;
  int lastPercent_ = -100;
};

struct Accessors {
  std::optional<std::string> thumbnail, summary, tags, groups, categories, description, credits, useLimitations,
      portalTitle;
  bool isPublic = false;
  bool shareWithOrganization = false;
  std::optional<kest::kestTerrixVersion> version;
};

struct Request {
  std::string project, package;
  std::vector<std::pair<std::string, std::string>> options;  // in the order given
  // Options that are texts whatever they look like (a user named "1234" stays a text).
  std::vector<std::pair<std::string, std::string>> textOptions;
  Accessors accessors;
};

void PrintProjectUsage() {
  std::fputs(
      "usage: kestpack project PROJECT PACKAGE [--option NAME=VALUE]... [--template]\n"
      "         [--thumbnail FILE] [--summary TEXT] [--tags TEXT] [--groups IDS] [--categories JSON]\n"
      "         [--public] [--description TEXT] [--credits TEXT] [--use-limitations TEXT]\n"
      "         [--version RELEASE] [--portal-title TEXT]\n"
      "         [--upload [--portal URL --user NAME] [--folder ID] [--share-organization]]\n",
      stderr);
}

// Parses the arguments; "" on success, else the reason.
std::string Parse(const Arguments& args, Request* r) {
  std::vector<std::string> positional;
  const std::vector<std::pair<const char*, std::optional<std::string> Accessors::*>> texts = {
      {"--thumbnail", &Accessors::thumbnail},     {"--summary", &Accessors::summary},
      {"--tags", &Accessors::tags},               {"--groups", &Accessors::groups},
      {"--categories", &Accessors::categories},   {"--description", &Accessors::description},
      {"--credits", &Accessors::credits},         {"--use-limitations", &Accessors::useLimitations},
      {"--portal-title", &Accessors::portalTitle},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&](std::string* value) {
      if (i + 1 >= args.size()) return false;
      *value = args[++i];
      return true;
    };
    std::string value;
    if (a == "--option") {
      std::string name, text;
      if (!next(&value) || !SplitOption(value, &name, &text)) return "--option takes NAME=VALUE";
      r->options.emplace_back(name, text);
    } else if (a == "--template") {
      r->options.emplace_back("TemplateOutput", "true");
    } else if (a == "--public") {
      r->accessors.isPublic = true;
    } else if (a == "--upload") {
      r->options.emplace_back("SaveToTerrixOnline", "true");
    } else if (a == "--share-organization") {
      r->accessors.shareWithOrganization = true;
    } else if (a == "--portal" || a == "--user" || a == "--folder") {
      if (!next(&value)) return a + " takes a value";
      const char* name = a == "--portal" ? "TargetURL" : a == "--user" ? "UserName" : "ServerFolderItemID";
      r->textOptions.emplace_back(name, value);
    } else if (a == "--version") {
      std::optional<int64_t> code;
      if (next(&value) && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
          value.size() <= 9)
        code = std::stoll(value);
      if (!code) return "--version takes a release code";
      r->accessors.version = static_cast<kest::kestTerrixVersion>(*code);
    } else if (auto found = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return a == t.first; });
               found != texts.end()) {
      if (!next(&value)) return a + " takes a value";
      r->accessors.*(found->second) = value;
    } else if (a.size() > 1 && a[0] == '-') {
      return "unknown option " + a;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return "project takes a project and a package path";
  r->project = positional[0];
  r->package = positional[1];
  return "";
}

// A path as the host hands it on: absolute (the system places its staging folder beside it).
std::u16string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return win::FromUtf8(ec ? path : absolute.lexically_normal().string());
}

win::HRESULT SetText(win::HRESULT (kest::IBundlewright::*setter)(win::BSTR), kest::IBundlewright* object,
                     const std::optional<std::string>& value) {
  if (!value) return win::S_OK;
  host::BString text(win::FromUtf8(*value));
  return (object->*setter)(text.get());
}

// The accessors, in slot order. "" on success, else the reason.
std::string SetAccessors(kest::IBundlewright* b, const Accessors& a) {
  win::HRESULT hr = win::S_OK;
  if (a.thumbnail) {
    host::BString path(AbsolutePath(*a.thumbnail));
    hr = b->put_ThumbnailPath(path.get());
  }
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Summary, b, a.summary);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Tags, b, a.tags);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_GroupIDs, b, a.groups);
  if (win::SUCCEEDED(hr) && a.categories) {
    // Parsed as the member of an object: the host's JSON reader takes whole objects.
    win::ComPtr<host::IJSONObject> holder;
    win::ComPtr<host::IJSONArray> list;
    std::u16string json = u"{\"categories\": " + win::FromUtf8(*a.categories) + u"}";
    if (win::FAILED(win::CoCreate(host::CLSID_JSONObject, &holder)) || win::FAILED(holder->Parse(json.c_str())) ||
        win::FAILED(holder->GetArray(u"categories", list.put())) || !list)
      return "--categories takes a JSON array";
    hr = b->put_Categories(list.get());
  }
  if (win::SUCCEEDED(hr) && a.isPublic) hr = b->put_IsPublic(win::VARIANT_TRUE);
  if (win::SUCCEEDED(hr) && a.shareWithOrganization) hr = b->put_SecondShareFlag(win::VARIANT_TRUE);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Description, b, a.description);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_Credits, b, a.credits);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_UseLimitations, b, a.useLimitations);
  if (win::SUCCEEDED(hr) && a.version) hr = b->put_PackageVersion(*a.version);
  if (win::SUCCEEDED(hr)) hr = SetText(&kest::IBundlewright::put_PortalTitle, b, a.portalTitle);
  return win::FAILED(hr) ? "setting a property failed: " + HResultText(hr) : "";
}

}  // namespace

int RunProject(const Arguments& args) {
  Request request;
  std::string error = Parse(args, &request);
  if (!error.empty()) {
    PrintError(error);
    PrintProjectUsage();
    return 2;
  }

  win::ComPtr<kest::IBundlewright> bundle;
  win::HRESULT hr =
      win::CoCreateInstance(kest::CLSID_Bundlewright, nullptr, win::CLSCTX_ALL, kest::IID_IBundlewright, bundle.put_void());
  if (win::FAILED(hr)) {
    PrintError("cannot create the packaging object (is the component registered?): " + HResultText(hr));
    return 1;
  }
  error = SetAccessors(bundle.get(), request.accessors);
  if (!error.empty()) {
    PrintError(error);
    return 2;
  }

  win::ComPtr<host::IPropertySet> options;
  hr = win::CoCreate(host::CLSID_PropertySet, &options);
  if (win::FAILED(hr)) {
    PrintError("cannot create the option set: " + HResultText(hr));
    return 1;
  }
  for (const auto& [name, text] : request.options) {
    win::VARIANT value;
    win::VariantInit(&value);
    hr = OptionValue(text, &value);
    if (win::SUCCEEDED(hr)) hr = options->SetProperty(win::FromUtf8(name).c_str(), value);
    win::VariantClear(&value);
    if (win::FAILED(hr)) {
      PrintError("cannot set the option " + name + ": " + HResultText(hr));
      return 1;
    }
  }
  for (const auto& [name, text] : request.textOptions) {
    host::Variant value(win::FromUtf8(text).c_str());
    hr = options->SetProperty(win::FromUtf8(name).c_str(), *value.get());
    if (win::FAILED(hr)) {
      PrintError("cannot set the option " + name + ": " + HResultText(hr));
      return 1;
    }
  }

  auto tracker = host::MakeObject<host::CancelTracker>();
  auto progressor = host::MakeObject<host::StepProgressor>();
  ProgressBar bar(stdout);
  progressor->SetListener([&bar](const host::ProgressEvent& e) { bar.OnEvent(e); });
  tracker->putref_Progressor(progressor.get());

  const std::u16string package = AbsolutePath(request.package);
  host::BString projectPath(AbsolutePath(request.project)), packagePath(package);
  hr = bundle->PackageProject(projectPath.get(), packagePath.get(), options.get(), tracker.get());
  progressor->SetListener({});
  bar.Finish();
  if (win::FAILED(hr)) {
    std::string message = "packaging failed: " + HResultText(hr);
    host::BString failed;
    if (bundle->get_FailedStageLocation(failed.put()) == win::S_OK)
      message += " (staging folder " + win::ToUtf8(failed.c_str()) + ")";
    PrintError(message);
    return 1;
  }
  // After an upload the package may live on only as the portal item.
  if (std::filesystem::is_regular_file(std::filesystem::path(win::ToUtf8(package))))
    std::printf("packaged %s\n", win::ToUtf8(package).c_str());
  host::Variant itemId;
  if (win::SUCCEEDED(options->GetProperty(u"PackageItemID", itemId.put())) && itemId.Is(win::VT_BSTR))
    std::printf("uploaded item %s\n", win::ToUtf8(itemId.get()->bstrVal).c_str());
  return 0;
}

}  // namespace kestpack
