// The cancel tracker's scripting (stop at the k-th question, answer a value other than
// VARIANT_TRUE, fail) and the step progressor's records, also under calls from several threads
// as the archive library makes them.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/objects/TrackCancel.h"
#include "platform/com.h"

namespace {

using namespace win;
using host::ProgressEvent;

// Puts the same question several times and returns the answers in order. Each answer starts at
// 12345, which no script uses, so a call that succeeds without writing its result shows up in the
// comparison.
std::vector<VARIANT_BOOL> Ask(host::ITrackCancel* tracker, int times) {
  std::vector<VARIANT_BOOL> answers;
  for (int i = 0; i < times; ++i) {
    VARIANT_BOOL answer = 12345;
    EXPECT_EQ(tracker->Continue(&answer), S_OK);
    answers.push_back(answer);
  }
  return answers;
}

// VARIANT_TRUE is -1, not 1, which is why a plain 1 can serve below as an answer that is neither T
// nor F.
constexpr VARIANT_BOOL T = VARIANT_TRUE, F = VARIANT_FALSE;

TEST(CancelTracker, UnscriptedItGoesOnUntilCancelledAndAgainAfterReset) {
  ComPtr<host::ITrackCancel> tracker;
  ASSERT_EQ(CoCreate(host::CLSID_CancelTracker, &tracker), S_OK);
  EXPECT_EQ(Ask(tracker.get(), 2), (std::vector<VARIANT_BOOL>{T, T}));
  // Asked twice after Cancel, because the stop has to last and not be used up by the first
  // question.
  tracker->Cancel();
  EXPECT_EQ(Ask(tracker.get(), 2), (std::vector<VARIANT_BOOL>{F, F}));
  tracker->Reset();
  EXPECT_EQ(Ask(tracker.get(), 1), (std::vector<VARIANT_BOOL>{T}));
}

TEST(CancelTracker, ScriptsAnswerByQuestionNumber) {
  struct Case {
    const char* name;
    // A plain function pointer is enough since none of the lambdas captures anything.
    void (*script)(host::CancelTracker*);
    std::vector<VARIANT_BOOL> answers;
  } cases[] = {
      {"stop at the third question, and stay stopped",
       [](host::CancelTracker* t) { t->StopAtQuestion(3); },
       {T, T, F, F}},
      {"a value other than VARIANT_TRUE reaches the caller as it is",
       [](host::CancelTracker* t) { t->AnswerFrom(2, 1); },
       {T, 1, 1, 1}},
      {"a one-off answer", [](host::CancelTracker* t) { t->AnswerAt(2, F); }, {T, F, T, T}},
      {"a one-off answer inside a standing one",
       [](host::CancelTracker* t) {
         // From question 1 on the answer is 1. The one-off answer overrides question 3 alone, and
         // the standing one resumes at question 4.
         t->AnswerFrom(1, 1);
         t->AnswerAt(3, T);
       },
       {1, 1, T, 1}},
      {"stop at the first question", [](host::CancelTracker* t) { t->StopAtQuestion(1); }, {F, F, F, F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker for each case, since question numbers count from the tracker's first
    // question, which is number 1.
    auto tracker = host::MakeObject<host::CancelTracker>();
    c.script(tracker.get());
    EXPECT_EQ(Ask(tracker.get(), 4), c.answers);
    // Questions answered with a stop are counted as well.
    EXPECT_EQ(tracker->QuestionCount(), 4);
  }
}

TEST(CancelTracker, AScriptedFailureLeavesTheAnswerAlone) {
  auto tracker = host::MakeObject<host::CancelTracker>();
  tracker->FailFrom(2, E_OUTOFMEMORY);
  VARIANT_BOOL answer = 0;
  EXPECT_EQ(tracker->Continue(&answer), S_OK);
  EXPECT_EQ(answer, T);
  // A marker value: if the failing call wrote any answer, 77 would be gone.
  answer = 77;
  EXPECT_EQ(tracker->Continue(&answer), E_OUTOFMEMORY);
  EXPECT_EQ(answer, 77);
}

TEST(CancelTracker, TheSecondInterfaceIsOptionalAndRecordsItsCalls) {
  auto tracker = host::MakeObject<host::CancelTracker>();
  ComPtr<host::ITrackCancelUI> ui;
  ASSERT_EQ(tracker->QueryInterface(ui.put()), S_OK);
  ui->SetCancelEnabled(FALSE);
  EXPECT_EQ(tracker->CancelEnabledCalls(), (std::vector<BOOL>{FALSE}));
  // Switched off only after ui was obtained, so the test covers a tracker with the interface and
  // one without it on the same object.
  tracker->SetOffersCancelUI(false);
  ComPtr<host::ITrackCancelUI> none;
  EXPECT_EQ(tracker->QueryInterface(none.put()), E_NOINTERFACE);
}

TEST(CancelTracker, HandsOutTheProgressorItWasGivenAsAStepProgressor) {
  auto tracker = host::MakeObject<host::CancelTracker>();
  ComPtr<host::IProgressor> progressor;
  // No progressor is reported as S_FALSE with a null pointer. That is a success code, so a caller
  // has to look at the pointer before using it.
  EXPECT_EQ(tracker->get_Progressor(progressor.put()), S_FALSE);
  EXPECT_FALSE(progressor);
  auto step = host::MakeObject<host::StepProgressor>();
  tracker->putref_Progressor(step.get());
  ASSERT_EQ(tracker->get_Progressor(progressor.put()), S_OK);
  EXPECT_TRUE(progressor.As<host::IStepProgressor>());
  // A plain progressor: the same display without the step interface.
  step->SetOffersStepInterface(false);
  // As yields an empty pointer when the object refuses the interface. The switch also affects the
  // progressor already handed out, since it is the same object.
  EXPECT_FALSE(progressor.As<host::IStepProgressor>());
  EXPECT_TRUE(progressor.As<host::IProgressor>());
}

TEST(StepProgressor, RecordsEveryCallInOrderAndKeepsThePositionInRange) {
  auto p = host::MakeObject<host::StepProgressor>();
  // With a range of 100 and a step of 60 the position goes 0, 60, then 120 cut back to 100.
  p->put_MaxRange(100);
  p->put_StepValue(60);
  p->put_Position(0);
  p->Show();
  p->put_Message(u"Compressing package");
  p->Step();
  p->Step();  // 120 is beyond the range
  p->Hide();
  LONG position = -1;
  p->get_Position(&position);
  EXPECT_EQ(position, 100);
  EXPECT_FALSE(p->Visible());
  auto events = p->Events();
  std::vector<ProgressEvent::Kind> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  using K = ProgressEvent::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::MaxRange, K::StepValue, K::Position, K::Show, K::Message, K::Step, K::Step,
                                  K::Hide}));
  // Entries 5 and 6 are the two steps. A step records the position it reached, not the size of the
  // step, so the second holds the clamped 100.
  EXPECT_EQ(events[5].value, 60);
  EXPECT_EQ(events[6].value, 100);
  EXPECT_EQ(p->Messages(), (std::vector<std::u16string>{u"Compressing package"}));
}

TEST(StepProgressor, ConcurrentCallsAreAllRecordedWhole) {
  auto p = host::MakeObject<host::StepProgressor>();
  auto tracker = host::MakeObject<host::CancelTracker>();
  tracker->putref_Progressor(p.get());
  // Has to exceed the 8 * 2000 = 16000 steps taken below. At the limit the position would stop
  // rising and the check for one higher each time would fail.
  p->put_MaxRange(1000000);
  p->put_StepValue(1);
  // Drops the two events from the setup above, leaving just steps and messages to count.
  p->ClearEvents();
  // Atomic because the listener is called from the worker threads.
  std::atomic<int> listened{0};
  p->SetListener([&](const ProgressEvent&) { ++listened; });

  constexpr int kThreads = 8, kCalls = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop changes it while the threads run. The objects captured
    // by reference outlive the threads because of the join below.
    threads.emplace_back([&, t] {
      // Seven characters plus one digit make the 8 that each message is checked for. A single
      // digit limits this to 10 threads.
      std::u16string text = u"worker " + std::u16string(1, static_cast<char16_t>(u'0' + t));
      for (int i = 0; i < kCalls; ++i) {
        p->Step();
        p->put_Message(text.c_str());
        VARIANT_BOOL keepGoing = 0;
        tracker->Continue(&keepGoing);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(p->StepCount(), kThreads * kCalls);
  EXPECT_EQ(tracker->QuestionCount(), kThreads * kCalls);
  LONG position = 0;
  p->get_Position(&position);
  EXPECT_EQ(position, kThreads * kCalls);
  auto events = p->Events();
  // One step and one message per round: 2 * 8 * 2000 = 32000 events. The questions to the tracker
  // are not recorded here.
  ASSERT_EQ(events.size(), static_cast<size_t>(2 * kThreads * kCalls));
  EXPECT_EQ(listened.load(), 2 * kThreads * kCalls);
  // The steps were recorded in the order they took effect: each records a position one higher.
  LONG last = 0;
  int messages = 0;
  for (const auto& e : events) {
    if (e.kind == ProgressEvent::Kind::Step) {
      // Holds only if moving the position and recording it are one indivisible action. Otherwise
      // two threads could record in the wrong order or the same position twice. Messages may fall
      // anywhere in between and do not affect last.
      EXPECT_EQ(e.value, last + 1);
      last = e.value;
    } else {
      ASSERT_EQ(e.kind, ProgressEvent::Kind::Message);
      ASSERT_EQ(e.text.size(), 8u);  // never a torn text
      ++messages;
    }
  }
  EXPECT_EQ(messages, kThreads * kCalls);
}

}  // namespace
