// The COM class library of platform/atl.h on a small class of the test's own: object creation
// and its failure paths, aggregation, the cached class factory and the module's lock count,
// tear-offs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/atl.h"

namespace {

// nothrow allocations fail while this is set: the creators must answer E_OUTOFMEMORY.
std::atomic<bool> g_failNothrowNew{false};

}  // namespace

// Replaces the nothrow form for the whole program, so the flag also reaches allocations made
// inside the creators under test. Failure has to be a null return, because the function is
// noexcept. A size of 0 is asked for as 1 byte, since malloc(0) may return null and would then
// look like exhausted memory.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNothrowNew) return nullptr;
  return std::malloc(size ? size : 1);
}
// The language calls this form when a constructor throws out of a nothrow new expression; an
// ordinary delete uses the forms below.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
// The plain forms must match the nothrow ones, since objects made with either are deleted alike.
void* operator new(std::size_t size) {
  // The flag is not looked at here, so strings, vectors and other plain allocations keep working
  // while nothrow ones fail.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using win::HRESULT;
using win::IUnknown;

struct IWidget : IUnknown {
  KEST_IID(0x5D1B0C2E, 0x1111, 0x4A4A, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07)
  virtual HRESULT Poke() = 0;
};
struct IGadget : IUnknown {
  KEST_IID(0x5D1B0C2E, 0x2222, 0x4A4A, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08)
  virtual HRESULT Ping() = 0;
};
// Widget does not list this interface among its bases, so a request for it can only be met through
// QueryOther.
struct ITearOffPart : IUnknown {
  KEST_IID(0x5D1B0C2E, 0x3333, 0x4A4A, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x09)
  virtual HRESULT Owner(void** owner) = 0;
};
// An interface of the outer object only.
struct IOuterOnly : IUnknown {
  KEST_IID(0x5D1B0C2E, 0x4444, 0x4A4A, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A)
};

// The key that ties the entry in g_objects to the GetClassObject calls in the tests.
constexpr win::CLSID kWidgetClass{0x5D1B0C2E, 0x9999, 0x4A4A, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B}};

int g_live = 0;             // widgets alive
HRESULT g_finalConstruct;   // what FinalConstruct answers
int g_constructorThrows;    // 0 no, 1 bad_alloc, 2 another exception

class Widget;

// Made by Widget::QueryOther for its one interface. It keeps a reference on the widget, so the
// widget lives as long as any of its tear-offs.
class WidgetTearOff final : public win::atl::TearOff<WidgetTearOff, Widget, ITearOffPart> {
 public:
  explicit WidgetTearOff(Widget* owner) : TearOff(owner) {}
  HRESULT Owner(void** owner) override {
    *owner = owner_;
    return win::S_OK;
  }
};

// IWidget and IGadget are answered from the base list; other ids go to QueryOther. The globals
// above steer construction, so one class serves both the successful and the failing creations.
class Widget : public win::atl::ObjectImpl<Widget, IWidget, IGadget> {
 public:
  Widget() {
    if (g_constructorThrows == 1) throw std::bad_alloc();
    if (g_constructorThrows == 2) throw std::runtime_error("broken");
    // Counted last: the destructor does not run for an object whose constructor threw, so an
    // earlier increment would never be taken back.
    ++g_live;
  }
  ~Widget() { --g_live; }
  HRESULT FinalConstruct() { return g_finalConstruct; }
  HRESULT Poke() override { return win::S_OK; }
  // Differs from Poke's answer, so a caller can tell that the call really landed in IGadget's
  // method.
  HRESULT Ping() override { return win::S_FALSE; }
  // Nothing is cached here: two requests for ITearOffPart make two tear-offs, each with its own
  // address.
  HRESULT QueryOther(win::REFIID iid, void** out) {
    if (iid == ITearOffPart::kIID) return WidgetTearOff::Create(this, out);
    return win::E_NOINTERFACE;
  }
};

// A minimal outer object that aggregates a widget.
class Outer final : public IOuterOnly {
 public:
  // IUnknown has to be answered here and not passed on, or the aggregate would show the inner
  // object's identity instead of the outer one's. Ids unknown to both end in E_NOINTERFACE.
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    if (iid == win::IID_IUnknown || iid == IOuterOnly::kIID) {
      *out = static_cast<IOuterOnly*>(this);
      AddRef();
      return win::S_OK;
    }
    return inner ? inner->QueryInterface(iid, out) : win::E_NOINTERFACE;
  }
  win::ULONG AddRef() override { return ++refs; }
  win::ULONG Release() override { return --refs; }  // lives on the stack
  // Stays null until a test has the widget created into it. It is a raw pointer with no destructor
  // behind it, so the test must release it itself.
  IUnknown* inner = nullptr;
  // Starts at 1 for the stack variable itself; a test that gives back all it took sees 1 again.
  win::ULONG refs = 1;
};

win::atl::Module g_module;
// Pairs the class id with the function that makes its factory and the one that makes its objects.
// The last entry has no class id and closes the table.
win::atl::ObjectMapEntry g_objects[] = {
    {&kWidgetClass, nullptr, &win::atl::CreateClassFactory, &win::atl::CreateObjectInstance<Widget>, nullptr, nullptr,
     nullptr},
};

// Puts the shared globals back to their harmless values and starts the module anew for each test,
// so the counts can be checked as absolute numbers.
class AtlTest : public testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    g_finalConstruct = win::S_OK;
    g_constructorThrows = 0;
    g_module.Init(g_objects, nullptr, win::GUID_NULL);
  }
  void TearDown() override {
    // Cleared here as well as in the tests, because a failed ASSERT leaves a test early and would
    // otherwise let allocations fail in the following ones.
    g_failNothrowNew = false;
    g_module.Term();
  }
  static win::LONG Locks() { return g_module.GetLockCount(); }
};

TEST_F(AtlTest, PlainObjectLocksTheModuleWhileItLives) {
  ASSERT_EQ(win::atl::CurrentModule(), &g_module);
  IWidget* w = nullptr;
  ASSERT_EQ(win::atl::CreateObjectInstance<Widget>(nullptr, IWidget::kIID, reinterpret_cast<void**>(&w)), win::S_OK);
  EXPECT_EQ(g_live, 1);
  EXPECT_EQ(Locks(), 1);
  IGadget* g = nullptr;
  ASSERT_EQ(w->QueryInterface(IGadget::kIID, reinterpret_cast<void**>(&g)), win::S_OK);
  EXPECT_EQ(g->Ping(), win::S_FALSE);
  // One identity whichever interface it is asked through.
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  w->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(&u1));
  g->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(&u2));
  EXPECT_EQ(u1, u2);
  u1->Release();
  u2->Release();
  g->Release();
  // u1, u2 and g are already given back, so this is the last reference: the count reaches 0 and
  // the destructor takes g_live from 1 to 0.
  EXPECT_EQ(w->Release(), 0u);
  EXPECT_EQ(g_live, 0);
  EXPECT_EQ(Locks(), 0);
}

// Each row sets the globals for one way to fail, then checks the code, the cleared pointer and
// that neither object nor module lock is left over.
TEST_F(AtlTest, FailedCreationsDestroyTheObjectAndGiveNoPointer) {
  struct Case {
    const char* what;
    HRESULT finalConstruct;
    int constructorThrows;
    bool nothrowFails;
    const win::IID* iid;
    HRESULT expected;
  } cases[] = {
      {"final construction fails", win::E_ACCESSDENIED, 0, false, &IWidget::kIID, win::E_ACCESSDENIED},
      {"interface not offered", win::S_OK, 0, false, &IOuterOnly::kIID, win::E_NOINTERFACE},
      {"constructor runs out of memory", win::S_OK, 1, false, &IWidget::kIID, win::E_OUTOFMEMORY},
      {"constructor throws something else", win::S_OK, 2, false, &IWidget::kIID, win::E_UNEXPECTED},
      {"no memory for the object", win::S_OK, 0, true, &IWidget::kIID, win::E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_finalConstruct = c.finalConstruct;
    g_constructorThrows = c.constructorThrows;
    g_failNothrowNew = c.nothrowFails;
    // A non-null start value shows that the creator itself writes null on failure, and does not
    // merely leave the pointer as it was.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(win::atl::CreateObjectInstance<Widget>(nullptr, *c.iid, &out), c.expected);
    g_failNothrowNew = false;
    EXPECT_EQ(out, nullptr);
    // In the first two rows the constructor completes, so g_live goes 0, 1, 0; in the other three
    // it never leaves 0.
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(Locks(), 0);
  }
  EXPECT_EQ(win::atl::CreateObjectInstance<Widget>(nullptr, IWidget::kIID, nullptr), win::E_POINTER);
}

TEST_F(AtlTest, AggregatedObjectDelegatesToItsOuterObject) {
  Outer outer;
  void* out = nullptr;
  // An aggregated object must be asked for IUnknown.
  EXPECT_EQ(win::atl::CreateObjectInstance<Widget>(&outer, IWidget::kIID, &out), win::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_live, 0);

  ASSERT_EQ(win::atl::CreateObjectInstance<Widget>(&outer, win::IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
            win::S_OK);
  EXPECT_EQ(Locks(), 1);
  EXPECT_EQ(outer.refs, 1u);  // the inner object holds no reference on its outer one

  IWidget* w = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IWidget::kIID, reinterpret_cast<void**>(&w)), win::S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the interface handed out counts on the outer object
  IOuterOnly* viaInner = nullptr;
  ASSERT_EQ(w->QueryInterface(IOuterOnly::kIID, reinterpret_cast<void**>(&viaInner)), win::S_OK);
  EXPECT_EQ(viaInner, static_cast<IOuterOnly*>(&outer));
  IUnknown* identity = nullptr;
  w->QueryInterface(win::IID_IUnknown, reinterpret_cast<void**>(&identity));
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  viaInner->Release();
  w->Release();
  // The count went 2 for w, 3 for viaInner and 4 for identity; the three releases bring it back to
  // 1.
  EXPECT_EQ(outer.refs, 1u);

  // The inner pointer came from the creation as IUnknown and counts on the widget itself, not on
  // the outer object, so this one release destroys the widget.
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(g_live, 0);
  EXPECT_EQ(Locks(), 0);
}

TEST_F(AtlTest, TearOffIsNewOnEveryRequestAndKeepsItsOwner) {
  IWidget* w = nullptr;
  ASSERT_EQ(win::atl::CreateObjectInstance<Widget>(nullptr, IWidget::kIID, reinterpret_cast<void**>(&w)), win::S_OK);
  ITearOffPart* t1 = nullptr;
  ITearOffPart* t2 = nullptr;
  ASSERT_EQ(w->QueryInterface(ITearOffPart::kIID, reinterpret_cast<void**>(&t1)), win::S_OK);
  ASSERT_EQ(w->QueryInterface(ITearOffPart::kIID, reinterpret_cast<void**>(&t2)), win::S_OK);
  EXPECT_NE(t1, t2);
  // Three references existed, w, t1 and t2; giving up the first leaves 2.
  EXPECT_EQ(w->Release(), 2u);  // the two tear-offs hold the widget
  IGadget* g = nullptr;
  // The tear-off does not offer IGadget itself and passes the request on to its widget.
  ASSERT_EQ(t1->QueryInterface(IGadget::kIID, reinterpret_cast<void**>(&g)), win::S_OK);
  g->Release();
  t1->Release();
  EXPECT_EQ(g_live, 1);
  t2->Release();
  EXPECT_EQ(g_live, 0);
  EXPECT_EQ(Locks(), 0);
}

TEST_F(AtlTest, CachedClassFactoryLocksTheModuleOnlyForClients) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(g_module.GetClassObject(kWidgetClass, win::IID_IClassFactory, nullptr), win::E_POINTER);
  EXPECT_EQ(g_module.GetClassObject(win::GUID_NULL, win::IID_IClassFactory, &out), win::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);

  win::IClassFactory* f1 = nullptr;
  win::IClassFactory* f2 = nullptr;
  ASSERT_EQ(g_module.GetClassObject(kWidgetClass, win::IID_IClassFactory, reinterpret_cast<void**>(&f1)), win::S_OK);
  ASSERT_EQ(g_module.GetClassObject(kWidgetClass, win::IID_IClassFactory, reinterpret_cast<void**>(&f2)), win::S_OK);
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(Locks(), 1);  // the clients' references, not the module's own
  f2->Release();
  // Two client references count as one module lock, held from the first of them until the last is
  // released.
  EXPECT_EQ(Locks(), 1);
  f1->Release();
  EXPECT_EQ(Locks(), 0);

  ASSERT_EQ(g_module.GetClassObject(kWidgetClass, win::IID_IClassFactory, reinterpret_cast<void**>(&f1)), win::S_OK);
  f1->LockServer(win::TRUE);
  f1->Release();
  EXPECT_EQ(Locks(), 1);
  // f1 was released above but still points to a live factory, because the module keeps its cached
  // reference until Term. The calls below rely on the same.
  f1->LockServer(win::FALSE);
  EXPECT_EQ(Locks(), 0);

  IWidget* w = nullptr;
  EXPECT_EQ(f1->CreateInstance(nullptr, IWidget::kIID, reinterpret_cast<void**>(&w)), win::S_OK);
  EXPECT_EQ(Locks(), 1);
  w->Release();
  Outer outer;
  EXPECT_EQ(f1->CreateInstance(&outer, IWidget::kIID, &out), win::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(Locks(), 0);
}

TEST_F(AtlTest, TermReleasesTheCachedClassObject) {
  win::IClassFactory* held = nullptr;
  ASSERT_EQ(g_module.GetClassObject(kWidgetClass, win::IID_IClassFactory, reinterpret_cast<void**>(&held)), win::S_OK);
  EXPECT_EQ(held->AddRef(), 3u);  // module, held, this one
  held->Release();
  g_module.Term();
  EXPECT_EQ(held->AddRef(), 2u);  // the module let go of its reference
  held->Release();
  held->Release();
  // Starts the module again, so that the Term in TearDown has a running module to end.
  g_module.Init(g_objects, nullptr, win::GUID_NULL);
  EXPECT_EQ(Locks(), 0);
}

TEST_F(AtlTest, NoMemoryForTheClassFactory) {
  g_failNothrowNew = true;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(g_module.GetClassObject(kWidgetClass, win::IID_IClassFactory, &out), win::E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  g_failNothrowNew = false;
  // Nothing was cached: the next request makes it.
  win::IClassFactory* f = nullptr;
  EXPECT_EQ(g_module.GetClassObject(kWidgetClass, win::IID_IClassFactory, reinterpret_cast<void**>(&f)), win::S_OK);
  f->Release();
}

TEST_F(AtlTest, ThreadsAskingAtOnceGetOneClassObject) {
  constexpr int kThreads = 8;
  std::vector<IUnknown*> got(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The index is captured by value, as the loop changes it. Each thread writes only its own slot
  // of got, which therefore needs no lock.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      g_module.GetClassObject(kWidgetClass, win::IID_IUnknown, reinterpret_cast<void**>(&got[i]));
    });
  go = true;
  // The slots may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (IUnknown* p : got) {
    EXPECT_EQ(p, got[0]);
    if (p) p->Release();
  }
}

}  // namespace
