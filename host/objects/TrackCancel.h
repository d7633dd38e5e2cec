#pragma once

// The host's cancel tracker (ITrackCancel) and its progressors (IProgressor, IStepProgressor).
// Both are thread-safe: the archive library and the transfer threads call them from their own
// threads.
//
// The concrete classes are exported so that tests and the command-line host can script the
// tracker (stop at the k-th question, answer a value other than VARIANT_TRUE, fail) and read
// what the step progressor was asked, in order. Created by class id they start unscripted: the
// tracker answers VARIANT_TRUE until Cancel, and has no progressor until one is set.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/com/Object.h"
#include "host/export.h"
#include "host/objects/Guids.h"
#include "platform/oleauto.h"

namespace host {

// A progress display: a message, shown or hidden.
struct IProgressor : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0020)
  virtual win::HRESULT put_Message(win::LPCOLESTR message) = 0;
  virtual win::HRESULT get_Message(win::BSTR* message) = 0;
  virtual win::HRESULT Show() = 0;
  virtual win::HRESULT Hide() = 0;
};

// A progress bar over a range: Step adds the step value to the position, which stays within
// [MinRange, MaxRange]. The range starts as 0..100, the step value as 1, the position as 0.
struct IStepProgressor : IProgressor {
  KEST_HOST_OBJECT_IID(0x0021)
  virtual win::HRESULT put_MinRange(win::LONG value) = 0;
  virtual win::HRESULT get_MinRange(win::LONG* value) = 0;
  virtual win::HRESULT put_MaxRange(win::LONG value) = 0;
  virtual win::HRESULT get_MaxRange(win::LONG* value) = 0;
  virtual win::HRESULT put_StepValue(win::LONG value) = 0;
  virtual win::HRESULT get_StepValue(win::LONG* value) = 0;
  virtual win::HRESULT put_Position(win::LONG value) = 0;
  virtual win::HRESULT get_Position(win::LONG* value) = 0;
  virtual win::HRESULT Step() = 0;
};

// The caller's cancel tracker. Continue answers whether the work may go on (VARIANT_TRUE) or
// must stop; Cancel makes every later answer VARIANT_FALSE until Reset.
struct ITrackCancel : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0022)
  virtual win::HRESULT Continue(win::VARIANT_BOOL* keepGoing) = 0;
  virtual win::HRESULT Cancel() = 0;
  virtual win::HRESULT Reset() = 0;
  // S_OK with a new reference, or S_FALSE with NULL when the tracker has no progressor.
  virtual win::HRESULT get_Progressor(IProgressor** progressor) = 0;
  virtual win::HRESULT putref_Progressor(IProgressor* progressor) = 0;
};

// The tracker's optional second interface: whether the user may cancel from the display. The
// uploader switches it off (FALSE) when an upload starts.
struct ITrackCancelUI : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x0023)
  virtual win::HRESULT SetCancelEnabled(win::BOOL enabled) = 0;
};

inline constexpr win::CLSID CLSID_CancelTracker = detail::HostObjectClassId(0x0020);
inline constexpr win::CLSID CLSID_StepProgressor = detail::HostObjectClassId(0x0021);

// One call made on a step progressor.
struct ProgressEvent {
  enum class Kind { Message, Show, Hide, Step, MinRange, MaxRange, StepValue, Position };
  Kind kind;
  std::u16string text;  // Message
  win::LONG value = 0;  // the value set; for Step, the position after the step
};

class KEST_HOST_API StepProgressor final : public ComObject<StepProgressor, IStepProgressor> {
 public:
  StepProgressor();

  // Answers IStepProgressor only while SetOffersStepInterface allows it (a tracker whose
  // progressor is a plain one).
  win::HRESULT QueryInterface(win::REFIID iid, void** out) override;
  template <class I>
  win::HRESULT QueryInterface(I** out) {
    return QueryInterface(win::uuidof<I>(), reinterpret_cast<void**>(out));
  }
  void SetOffersStepInterface(bool offers);

  win::HRESULT put_Message(win::LPCOLESTR message) override;
  win::HRESULT get_Message(win::BSTR* message) override;
  win::HRESULT Show() override;
  win::HRESULT Hide() override;
  win::HRESULT put_MinRange(win::LONG value) override;
  win::HRESULT get_MinRange(win::LONG* value) override;
  win::HRESULT put_MaxRange(win::LONG value) override;
  win::HRESULT get_MaxRange(win::LONG* value) override;
  win::HRESULT put_StepValue(win::LONG value) override;
  win::HRESULT get_StepValue(win::LONG* value) override;
  win::HRESULT put_Position(win::LONG value) override;
  win::HRESULT get_Position(win::LONG* value) override;
  win::HRESULT Step() override;

  // What was asked, in call order (across threads, in the order the calls took the lock).
  std::vector<ProgressEvent> Events() const;
  std::vector<std::u16string> Messages() const;  // every message set, in order
  int StepCount() const;
  bool Visible() const;
  void ClearEvents();
  // Called after every recorded call, outside the progressor's lock (the command-line host
  // draws its progress bar with it). Pass an empty function to stop.
  void SetListener(std::function<void(const ProgressEvent&)> listener);

  void* QueryOther(win::REFIID iid);

 private:
  template <class Mutate>
  win::HRESULT Apply(ProgressEvent event, Mutate&& mutate);

  mutable std::mutex mutex_;
  std::u16string message_;
  win::LONG min_ = 0, max_ = 100, step_ = 1, position_ = 0;
  bool visible_ = false;
  bool offersStep_ = true;
  std::vector<ProgressEvent> events_;
  std::function<void(const ProgressEvent&)> listener_;
};

// ITrackCancelUI is answered only while SetOffersCancelUI allows it, hence not in the list.
class KEST_HOST_API CancelTracker final : public ComObject<CancelTracker, ITrackCancel>, public ITrackCancelUI {
 public:
  CancelTracker();
  ~CancelTracker() override;

  win::HRESULT QueryInterface(win::REFIID iid, void** out) override { return ComObject::QueryInterface(iid, out); }
  template <class I>
  win::HRESULT QueryInterface(I** out) {
    return QueryInterface(win::uuidof<I>(), reinterpret_cast<void**>(out));
  }
  win::ULONG AddRef() override { return ComObject::AddRef(); }
  win::ULONG Release() override { return ComObject::Release(); }

  win::HRESULT Continue(win::VARIANT_BOOL* keepGoing) override;
  win::HRESULT Cancel() override;
  win::HRESULT Reset() override;
  win::HRESULT get_Progressor(IProgressor** progressor) override;
  win::HRESULT putref_Progressor(IProgressor* progressor) override;
  win::HRESULT SetCancelEnabled(win::BOOL enabled) override;

  // Scripting, for tests. Questions are the calls of Continue, counted from 1 since the tracker
  // was made. From the k-th question on, Continue answers `answer` (VARIANT_FALSE: stop; any
  // other value, such as 1, reaches the caller as it is).
  void AnswerFrom(int k, win::VARIANT_BOOL answer);
  void StopAtQuestion(int k) { AnswerFrom(k, win::VARIANT_FALSE); }
  // Only the k-th question answers `answer`; the others are unchanged.
  void AnswerAt(int k, win::VARIANT_BOOL answer);
  // From the k-th question on, Continue fails with hr (and leaves *keepGoing untouched).
  void FailFrom(int k, win::HRESULT hr);
  int QuestionCount() const;
  // Whether QueryInterface answers ITrackCancelUI (true after construction).
  void SetOffersCancelUI(bool offers);
  // The values given to ITrackCancelUI::SetCancelEnabled, in order.
  std::vector<win::BOOL> CancelEnabledCalls() const;

  void* QueryOther(win::REFIID iid);

 private:
  struct Rule {
    int from;
    bool once;
    bool fail;
    win::VARIANT_BOOL answer;
    win::HRESULT hr;
  };

  mutable std::mutex mutex_;
  int questions_ = 0;
  bool cancelled_ = false;
  bool offersUI_ = true;
  std::vector<Rule> rules_;
  std::vector<win::BOOL> cancelEnabledCalls_;
  IProgressor* progressor_ = nullptr;  // one reference held
};

}  // namespace host
