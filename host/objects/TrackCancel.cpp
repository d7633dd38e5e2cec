/*
 * Implements a progress display that logs what it was asked and a cancel tracker whose answers can
 * be scripted. Changes to the progressor's message, visibility, range, step and position go
 * through Apply, which updates the state and the log in one locked step and then tells the
 * listener. The tracker numbers its questions and answers from the cancel flag first, then the
 * scripted rules, then VARIANT_TRUE. Each object has one non-recursive mutex, so code run while it
 * is held must not call back into a locking method of the same object.
 */
#include "host/objects/TrackCancel.h"

#include <algorithm>

#include "host/com/ClassRegistry.h"
#include "host/objects/detail/Util.h"

namespace host {

// ---- StepProgressor ------------------------------------------------------------------------

StepProgressor::StepProgressor() = default;

// While the switch is off only the IStepProgressor id is refused; IProgressor is still answered,
// so the object passes for a plain progressor. Pointers handed out earlier keep working.
win::HRESULT StepProgressor::QueryInterface(win::REFIID iid, void** out) {
  if (iid == win::uuidof<IStepProgressor>()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!offersStep_) {
      if (out) *out = nullptr;
      return out ? win::E_NOINTERFACE : win::E_POINTER;
    }
  }
  return ComObject::QueryInterface(iid, out);
}

void StepProgressor::SetOffersStepInterface(bool offers) {
  std::lock_guard<std::mutex> lock(mutex_);
  offersStep_ = offers;
}

// The class lists only IStepProgressor with ComObject, so the id of its base interface is matched
// here. No reference is added at this point.
void* StepProgressor::QueryOther(win::REFIID iid) {
  if (iid == win::uuidof<IProgressor>()) return static_cast<IProgressor*>(this);
  return nullptr;
}

// The event is passed to mutate by reference before it is logged, so a change can write its
// outcome into it, as Step does.
template <class Mutate>
win::HRESULT StepProgressor::Apply(ProgressEvent event, Mutate&& mutate) {
  std::function<void(const ProgressEvent&)> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mutate(event);
    events_.push_back(event);
    // Calling a copy keeps the function alive if SetListener replaces it meanwhile; the old
    // listener may therefore still get an event just after being replaced. With several threads,
    // listener calls may also arrive in another order than the log.
    listener = listener_;
  }
  // Outside the lock: a listener may well call back into the progressor.
  if (listener) listener(event);
  return win::S_OK;
}

win::HRESULT StepProgressor::put_Message(win::LPCOLESTR message) {
  return Apply(ProgressEvent{ProgressEvent::Kind::Message, detail::Text(message), 0},
               [this](ProgressEvent& e) { message_ = e.text; });
}

win::HRESULT StepProgressor::get_Message(win::BSTR* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  return detail::OutBstr(message_, message);
}

win::HRESULT StepProgressor::Show() {
  return Apply(ProgressEvent{ProgressEvent::Kind::Show, {}, 0}, [this](ProgressEvent&) { visible_ = true; });
}

win::HRESULT StepProgressor::Hide() {
  return Apply(ProgressEvent{ProgressEvent::Kind::Hide, {}, 0}, [this](ProgressEvent&) { visible_ = false; });
}

win::HRESULT StepProgressor::put_MinRange(win::LONG value) {
  return Apply(ProgressEvent{ProgressEvent::Kind::MinRange, {}, value}, [this, value](ProgressEvent&) {
    min_ = value;
    // std::clamp needs a lower bound no greater than the upper one, and the two ends are set
    // separately. From 0..100 at position 0, setting the minimum to 200 clamps to 200..200 and
    // moves the position to 200; a later maximum of 500 leaves it there.
    position_ = std::clamp(position_, min_, std::max(max_, min_));
  });
}

win::HRESULT StepProgressor::get_MinRange(win::LONG* value) {
  if (!value) return win::E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *value = min_;
  return win::S_OK;
}

win::HRESULT StepProgressor::put_MaxRange(win::LONG value) {
  return Apply(ProgressEvent{ProgressEvent::Kind::MaxRange, {}, value}, [this, value](ProgressEvent&) {
    max_ = value;
    position_ = std::clamp(position_, min_, std::max(max_, min_));
  });
}

win::HRESULT StepProgressor::get_MaxRange(win::LONG* value) {
  if (!value) return win::E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *value = max_;
  return win::S_OK;
}

win::HRESULT StepProgressor::put_StepValue(win::LONG value) {
  return Apply(ProgressEvent{ProgressEvent::Kind::StepValue, {}, value}, [this, value](ProgressEvent&) { step_ = value; });
}

win::HRESULT StepProgressor::get_StepValue(win::LONG* value) {
  if (!value) return win::E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *value = step_;
  return win::S_OK;
}

win::HRESULT StepProgressor::put_Position(win::LONG value) {
  // The log keeps the value asked for, not the clamped one: 150 in a range of 0..100 is logged as
  // 150 while the position becomes 100.
  return Apply(ProgressEvent{ProgressEvent::Kind::Position, {}, value},
               [this, value](ProgressEvent&) { position_ = std::clamp(value, min_, std::max(max_, min_)); });
}

win::HRESULT StepProgressor::get_Position(win::LONG* value) {
  if (!value) return win::E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *value = position_;
  return win::S_OK;
}

win::HRESULT StepProgressor::Step() {
  return Apply(ProgressEvent{ProgressEvent::Kind::Step, {}, 0}, [this](ProgressEvent& e) {
    // The sum is taken in 64 bits because position plus step can exceed a LONG; after clamping it
    // fits again. At position 95 with step 10 in 0..100, 105 becomes 100, and the event records
    // 100.
    int64_t next = static_cast<int64_t>(position_) + step_;
    position_ = static_cast<win::LONG>(std::clamp<int64_t>(next, min_, std::max(max_, min_)));
    e.value = position_;
  });
}

std::vector<ProgressEvent> StepProgressor::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::u16string> StepProgressor::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::u16string> messages;
  for (const auto& e : events_)
    if (e.kind == ProgressEvent::Kind::Message) messages.push_back(e.text);
  return messages;
}

int StepProgressor::StepCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                        [](const ProgressEvent& e) { return e.kind == ProgressEvent::Kind::Step; }));
}

bool StepProgressor::Visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}

// Messages and StepCount are computed from this log, so they start afresh too; message, range,
// position and visibility stay as they are.
void StepProgressor::ClearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void StepProgressor::SetListener(std::function<void(const ProgressEvent&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

// ---- CancelTracker -------------------------------------------------------------------------

CancelTracker::CancelTracker() = default;

CancelTracker::~CancelTracker() {
  if (progressor_) progressor_->Release();
}

// The cast matters: ITrackCancelUI is a second base with its own address inside the object, and
// the void pointer returned can't be adjusted later.
void* CancelTracker::QueryOther(win::REFIID iid) {
  if (iid == win::uuidof<ITrackCancelUI>()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offersUI_) return static_cast<ITrackCancelUI*>(this);
  }
  return nullptr;
}

win::HRESULT CancelTracker::Continue(win::VARIANT_BOOL* keepGoing) {
  if (!keepGoing) return win::E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  // Questions are counted even when the tracker is cancelled or a rule makes the call fail, so
  // rule numbers stay in step with the calls. A call with a null pointer is not counted.
  int question = ++questions_;
  // Cancel wins; otherwise the rule set last among those that apply decides, so that a one-off
  // answer can sit inside a standing one.
  const Rule* decisive = nullptr;
  // Later matches overwrite earlier ones. After AnswerFrom(3, VARIANT_FALSE) and then AnswerAt(5,
  // VARIANT_TRUE), questions 3 and 4 stop, 5 goes on and 6 stops again; made in the opposite
  // order, the standing rule would also win at 5.
  for (const Rule& rule : rules_)
    if (rule.once ? question == rule.from : question >= rule.from) decisive = &rule;
  if (cancelled_) {
    *keepGoing = win::VARIANT_FALSE;
    return win::S_OK;
  }
  if (decisive && decisive->fail) return decisive->hr;
  *keepGoing = decisive ? decisive->answer : win::VARIANT_TRUE;
  return win::S_OK;
}

win::HRESULT CancelTracker::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  return win::S_OK;
}

// Only the cancel flag is cleared. The question count and the rules stay, so a standing stop rule
// already reached still stops the next question.
win::HRESULT CancelTracker::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = false;
  return win::S_OK;
}

win::HRESULT CancelTracker::get_Progressor(IProgressor** progressor) {
  if (!progressor) return win::E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *progressor = progressor_;
  if (!progressor_) return win::S_FALSE;
  // The reference is added under the lock; otherwise putref_Progressor on another thread could
  // release the last one before the caller has its own.
  progressor_->AddRef();
  return win::S_OK;
}

win::HRESULT CancelTracker::putref_Progressor(IProgressor* progressor) {
  // The new reference is taken before the old one is dropped, so setting the same progressor again
  // can't destroy it. Null detaches the current one.
  if (progressor) progressor->AddRef();
  IProgressor* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = progressor_;
    progressor_ = progressor;
  }
  // Release may destroy the progressor and run its code, so it happens after the lock is given up.
  if (old) old->Release();
  return win::S_OK;
}

win::HRESULT CancelTracker::SetCancelEnabled(win::BOOL enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The value is only recorded; it has no effect on Cancel or on the answers of Continue.
  cancelEnabledCalls_.push_back(enabled);
  return win::S_OK;
}

void CancelTracker::AnswerFrom(int k, win::VARIANT_BOOL answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{k, false, false, answer, win::S_OK});
}

void CancelTracker::AnswerAt(int k, win::VARIANT_BOOL answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rules are matched by exact number here, so a k that has already been asked never fires.
  rules_.push_back(Rule{k, true, false, answer, win::S_OK});
}

void CancelTracker::FailFrom(int k, win::HRESULT hr) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The answer in a failing rule is a filler: Continue returns hr before reading it.
  rules_.push_back(Rule{k, false, true, win::VARIANT_FALSE, hr});
}

int CancelTracker::QuestionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return questions_;
}

void CancelTracker::SetOffersCancelUI(bool offers) {
  std::lock_guard<std::mutex> lock(mutex_);
  offersUI_ = offers;
}

std::vector<win::BOOL> CancelTracker::CancelEnabledCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelEnabledCalls_;
}

KEST_HOST_CLASS(CLSID_CancelTracker, CancelTracker)
KEST_HOST_CLASS(CLSID_StepProgressor, StepProgressor)

}  // namespace host
