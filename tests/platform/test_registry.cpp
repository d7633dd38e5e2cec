// The registry: Windows semantics (names ignoring case, exact value bytes, error codes,
// enumeration order), the file on disk (read back, hand-written, corrupt), other processes
// writing at the same time, and the test hooks.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/testhooks.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

using Bytes = std::vector<BYTE>;

// Writes each UTF-16 unit low byte first, as the registry stores text, whatever the byte order of
// the host. With the NUL, u"abc" gives 8 bytes, 61 00 62 00 63 00 00 00; without it, 6.
Bytes TextBytes(std::u16string_view text, bool withNul = true) {
  Bytes b;
  // The view carries its own length, so NULs inside the text are kept. The 8 units of "one\0two\0"
  // plus the added NUL make 18 bytes, which ends the list with the double NUL of REG_MULTI_SZ.
  for (char16_t c : text) {
    b.push_back(static_cast<BYTE>(c & 0xFF));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  if (withNul) b.insert(b.end(), {0, 0});
  return b;
}

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // Two copies would close the same handle twice, so a Key stays the single owner of its handle.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Closes what the Key holds before it hands out the address, so one Key can serve several calls
  // in a row without leaking. The member is null until a call fills it, which lets a test check
  // that a failed call left no handle. Never pass the same Key's get() as the root of that call:
  // it would be closed before the call runs.
  HKEY* put() {
    if (h_) RegCloseKey(h_);
    h_ = nullptr;
    return &h_;
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Asks for full access unless told otherwise, while Open asks only for reading. A test that writes
// through an opened key has to pass the access itself.
LSTATUS Create(HKEY root, const char16_t* path, Key* key, REGSAM access = KEY_ALL_ACCESS,
               DWORD* disposition = nullptr) {
  return RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, key->put(), disposition);
}

LSTATUS Open(HKEY root, const char16_t* path, Key* key, REGSAM access = KEY_READ) {
  return RegOpenKeyExW(root, path, 0, access, key->put());
}

// The size is in bytes, not characters. For an empty vector data() may be null, so the cases
// without bytes also check that a null pointer with size 0 is accepted.
LSTATUS Set(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Hands over the DWORD as it lies in memory. On a little-endian host 2 is stored as 02 00 00 00,
// the form the tests compare with.
LSTATUS SetDword(HKEY key, const char16_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Type and bytes of a value, read with the two-call pattern.
LSTATUS Get(HKEY key, const char16_t* name, DWORD* type, Bytes* data) {
  // The first call passes no buffer and only fetches type and size. If it fails, its status is
  // returned at once and the caller's data stays as it was.
  DWORD bytes = 0;
  LSTATUS s = RegQueryValueExW(key, name, nullptr, type, nullptr, &bytes);
  if (s != 0) return s;
  // The filler makes a gap visible: a byte that the second call counts but does not write would
  // stay 0xCC and fail the comparison.
  data->assign(bytes, 0xCC);
  // Here bytes goes in as the room available and comes out as the size of the value, and the
  // vector is then cut to that size. For an empty value it goes in as 0.
  s = RegQueryValueExW(key, name, nullptr, type, data->data(), &bytes);
  data->resize(bytes);
  return s;
}

std::u16string EnumKey(HKEY key, DWORD index, LSTATUS* status) {
  // A Windows key name has at most 255 characters, so 256 leaves room for the NUL.
  char16_t name[256];
  DWORD chars = 256;
  *status = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
  // On success chars holds the length without the NUL, so the string is built from a count and not
  // by searching for the end.
  return *status == 0 ? std::u16string(name, chars) : std::u16string();
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
  std::vector<std::u16string> names;
  LSTATUS s = 0;
  // Asks for index 0, 1, 2 and so on until a call fails. This gives a full list only while nothing
  // adds or removes subkeys during the walk.
  for (DWORD i = 0;; ++i) {
    std::u16string n = EnumKey(key, i, &s);
    if (s != 0) break;
    names.push_back(n);
  }
  // The loop ends on any error, so the status is checked here. Otherwise a failure halfway through
  // would pass for a shorter list.
  EXPECT_EQ(s, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  return names;
}

// The same walk as SubkeyNames, over values. A name of 256 characters or more would not fit the
// buffer, end the loop early and fail the status check after it.
std::vector<std::u16string> ValueNames(HKEY key) {
  std::vector<std::u16string> names;
  LSTATUS s = 0;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD chars = 256;
    s = RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (s != 0) break;
    names.emplace_back(name, chars);
  }
  EXPECT_EQ(s, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  return names;
}

// Reads the variable anew on each call, so the result follows a test that changes the folder. The
// variable has to be set, as a path cannot be built from a null pointer.
fs::path RegistryDir() { return fs::path(std::getenv("KEST_REGISTRY_DIR")); }

// Copies the registry files into a new folder and points the registry there, so that the next
// call reads everything back from the files alone.
void ReopenFromCopy() {
  // The old folder has to be taken before the variable is changed at the end, because RegistryDir
  // would then name the new one.
  fs::path from = RegistryDir();
  // The process id keeps test programs that run side by side apart, and the random number
  // separates several copies made by one process.
  fs::path to = kest::test::ScratchRoot() / ("copy-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.path().extension() == ".kreg") fs::copy_file(entry.path(), to / entry.path().filename());
  ::setenv("KEST_REGISTRY_DIR", to.c_str(), 1);
}

constexpr LSTATUS kOk = 0;
// Error codes are unsigned DWORDs while the calls return a signed LSTATUS. Converting first lets
// EXPECT_EQ compare two values of the same type.
constexpr LSTATUS L(DWORD code) { return static_cast<LSTATUS>(code); }

// Each test starts with an empty registry of its own, also when the program runs all at once.
class Registry : public testing::Test {
 protected:
  // Hooks are cleared before the new registry is set up, so a failure planned earlier cannot hit
  // this test's own calls.
  void SetUp() override {
    hooks::ResetAll();
    kest::test::UseFreshRegistry();
  }
  // Runs also after a failed ASSERT has left the test body early, so planned failures do not
  // outlive the test that set them.
  void TearDown() override { hooks::ResetAll(); }
};

}  // namespace

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirCase) {
  Key k;
  DWORD disposition = 0;
  // One call creates all the levels of the path that do not exist yet. The disposition speaks of
  // the last level, MixedCase.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Kest\\MixedCase", &k, KEY_ALL_ACCESS, &disposition), kOk);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetDword(k.get(), u"DebugLog", 1), kOk);
  ASSERT_EQ(SetDword(k.get(), u"DEBUGLOG", 2), kOk);  // the same value

  Key again;
  // The same path in other spelling has to find the first key. If case mattered, this would create
  // a second key and report REG_CREATED_NEW_KEY.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"SOFTWARE\\KEST\\mixedcase", &again, KEY_ALL_ACCESS, &disposition), kOk);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  Key opened;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"software\\kest\\MIXEDCASE", &opened), kOk);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Get(opened.get(), u"debuglog", &type, &data), kOk);
  EXPECT_EQ(type, REG_DWORD);
  // The write under DEBUGLOG replaced the 1 with 2, and a third spelling reads it back.
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));

  // The first spelling of each name stays.
  EXPECT_EQ(ValueNames(opened.get()), std::vector<std::u16string>{u"DebugLog"});
  Key kest;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"SOFTWARE\\KEST", &kest), kOk);
  // The parent was opened in capitals, yet the listing shows the spelling given at creation, and
  // just one entry.
  EXPECT_EQ(SubkeyNames(kest.get()), std::vector<std::u16string>{u"MixedCase"});
  // Separators at either end or doubled are tolerated.
  Key loose;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"\\Software\\\\Kest\\MixedCase\\", &loose), kOk);
  // The roots are separate.
  Key other;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Kest", &other), L(ERROR_FILE_NOT_FOUND));
}

// Stores every case once, then runs the same check twice: on the live registry and on a copy of
// its files. A case that passes first and fails second was lost in writing or parsing the file.
TEST_F(Registry, ValuesKeepTypeAndBytesExactlyInMemoryAndOnDisk) {
  struct Case {
    const char* what;
    const char16_t* name;
    DWORD type;
    Bytes data;
  };
  // Type and size are independent here: a REG_DWORD of 2 bytes, a REG_SZ of 3 bytes and the type
  // number 4711 must all come back unchanged, not padded, cut or rejected. The odd names and lone
  // surrogates test the quoting in the file.
  const std::vector<Case> cases = {
      {"text with its NUL", u"Text", REG_SZ, TextBytes(u"C:\\Program Files\\kest")},
      {"text without a NUL", u"NoNul", REG_SZ, TextBytes(u"abc", false)},
      {"text of odd size", u"Odd", REG_SZ, {0x41, 0x00, 0x42}},
      {"empty text", u"EmptyText", REG_SZ, {}},
      {"expandable text", u"Expand", REG_EXPAND_SZ, TextBytes(u"%HOME%\\x")},
      {"multi text", u"Multi", REG_MULTI_SZ, TextBytes(std::u16string(u"one\0two\0", 8))},
      {"quotes, escapes, controls, non-ASCII", u"Hard \"name\" \\ \n", REG_SZ,
       TextBytes(u"say \"hi\"\\\t\r\n\u00e9\u4e2d\U0001F600\u007f")},
      {"lone surrogates", u"\xD800lone", REG_SZ, TextBytes(std::u16string{u'a', 0xDC00, u'b', 0xD83D})},
      {"dword", u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"dword of the wrong size", u"ShortDword", REG_DWORD, {1, 2}},
      {"qword", u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80}},
      {"binary with NULs", u"Binary", REG_BINARY, {0, 0xFF, 0, 0x7F, 0x80, 0x0A}},
      {"no type, no bytes", u"None", REG_NONE, {}},
      {"unknown type", u"Unknown", 4711, {9, 8, 7}},
      {"the default value", u"", REG_SZ, TextBytes(u"default")},
  };

  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Values", &k), kOk);
  for (const auto& c : cases) ASSERT_EQ(Set(k.get(), c.name, c.type, c.data), kOk) << c.what;

  // An ASSERT inside the lambda leaves only the lambda. If the first check fails, the test still
  // goes on to reopen the files and check those.
  auto check = [&](const char* when) {
    // Each run opens the key anew, so the second run has to find the path in the copied folder.
    Key r;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Values", &r), kOk) << when;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(when) + ": " + c.what);
      DWORD type = 0;
      Bytes data;
      ASSERT_EQ(Get(r.get(), c.name, &type, &data), kOk);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(data, c.data);
    }
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(r.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              kOk);
    // The count catches what the reads by name cannot: an extra value that no case asks for.
    EXPECT_EQ(values, cases.size());
  };
  check("in memory");
  ReopenFromCopy();
  check("read back from the file");
  // NULL names the default value as "" does.
  Key r;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Values", &r), kOk);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Get(r.get(), nullptr, &type, &data), kOk);
  EXPECT_EQ(data, TextBytes(u"default"));
}

TEST_F(Registry, QueryReportsTheSizeNeeded) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Sizes", &k), kOk);
  // Five characters and the NUL make 6 units of 2 bytes, hence the 12 in the checks below.
  ASSERT_EQ(Set(k.get(), u"Text", REG_SZ, TextBytes(u"hello")), kOk);  // 12 bytes

  BYTE small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  DWORD bytes = sizeof small, type = 0;
  // A buffer of 4 bytes is too small for 12. The call fails but still reports the type and the
  // full size, so a caller can allocate and try again.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Text", nullptr, &type, small, &bytes), L(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, 12u);
  EXPECT_EQ(type, REG_SZ);

  bytes = 0;
  // Without a data buffer this is a size query and succeeds, although bytes goes in as 0.
  // ERROR_MORE_DATA is kept for a buffer that is there but too small.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Text", nullptr, nullptr, nullptr, &bytes), kOk);
  EXPECT_EQ(bytes, 12u);

  BYTE exact[12];
  // Room for exactly the value is enough; no spare bytes are asked for.
  bytes = sizeof exact;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Text", nullptr, nullptr, exact, &bytes), kOk);
  EXPECT_EQ(Bytes(exact, exact + 12), TextBytes(u"hello"));

  // Only the type, and only whether it exists.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Text", nullptr, &type, nullptr, nullptr), kOk);
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Missing", nullptr, nullptr, nullptr, nullptr), L(ERROR_FILE_NOT_FOUND));
  // A buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Text", nullptr, nullptr, exact, nullptr), L(ERROR_INVALID_PARAMETER));
}

TEST_F(Registry, ErrorCodesAsWindowsGivesThem) {
  Key parent, child;
  // Creating the deepest key also creates Errors and Parent, which the next line opens.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Errors\\Parent\\Child", &child), kOk);
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Errors\\Parent", &parent), kOk);

  Key missing;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Errors\\Nowhere", &missing), L(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.get(), nullptr);

  // Writes through a key opened for reading.
  Key readOnly;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Errors\\Parent", &readOnly, KEY_READ), kOk);
  EXPECT_EQ(SetDword(readOnly.get(), u"x", 1), L(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteValueW(readOnly.get(), u"x"), L(ERROR_ACCESS_DENIED));
  Key viaReadOnly;
  // The right to create is checked on the handle given as root, so asking for full access on the
  // new key does not help.
  EXPECT_EQ(Create(readOnly.get(), u"NewChild", &viaReadOnly), L(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Create(readOnly.get(), u"Child", &viaReadOnly), kOk);  // opening an existing one is not a write
  Key writable;
  // KEY_WRITE alone is enough to set and delete values; the handle needs no read access for that.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Errors\\Parent", &writable, KEY_WRITE), kOk);
  EXPECT_EQ(SetDword(writable.get(), u"x", 1), kOk);
  EXPECT_EQ(RegDeleteValueW(writable.get(), u"x"), kOk);
  EXPECT_EQ(RegDeleteValueW(writable.get(), u"x"), L(ERROR_FILE_NOT_FOUND));

  // A key with subkeys cannot be deleted; a missing one is not found.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Errors\\Parent"), L(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Errors\\Nowhere"), L(ERROR_FILE_NOT_FOUND));

  // A handle whose key was deleted, even if a key of that name comes back.
  ASSERT_EQ(SetDword(child.get(), u"v", 7), kOk);
  // The name is relative to parent and in lower case, and still finds Child.
  ASSERT_EQ(RegDeleteKeyW(parent.get(), u"child"), kOk);
  // A handle stands for the key it was opened on, not for its path, so it does not recover once
  // that key is gone.
  EXPECT_EQ(SetDword(child.get(), u"v", 8), L(ERROR_KEY_DELETED));
  Key recreated;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Errors\\Parent\\Child", &recreated), kOk);
  DWORD type;
  Bytes data;
  EXPECT_EQ(Get(child.get(), u"v", &type, &data), L(ERROR_KEY_DELETED));
  // The key created again starts empty: the 7 written before the deletion does not come back.
  EXPECT_EQ(Get(recreated.get(), u"v", &type, &data), L(ERROR_FILE_NOT_FOUND));

  // Handles that are not, or no longer, open.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
  // A number that no open call returned must be turned down by closing and by writing alike.
  EXPECT_EQ(RegCloseKey(bogus), L(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SetDword(bogus, u"x", 1), L(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegCloseKey(nullptr), L(ERROR_INVALID_HANDLE));
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Errors", 0, KEY_READ, &closed), kOk);
  ASSERT_EQ(RegCloseKey(closed), kOk);
  // The variable still holds the old number after the close. A second close has to report it, and
  // so does using it as a root below.
  EXPECT_EQ(RegCloseKey(closed), L(ERROR_INVALID_HANDLE));
  Key fromClosed;
  EXPECT_EQ(Open(closed, u"Parent", &fromClosed), L(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), kOk);  // the roots stay open
}

TEST_F(Registry, EnumerationRunsInNameOrderIgnoringCase) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Order", &k), kOk);
  // Subkeys and values get the same six names in mixed order, so one expected list serves both
  // enumerations.
  for (const char16_t* name : {u"gamma", u"Beta", u"alpha", u"ALPHA2", u"_under", u"Zed"}) {
    Key sub;
    ASSERT_EQ(Create(k.get(), name, &sub), kOk);
    ASSERT_EQ(SetDword(k.get(), name, 1), kOk);
  }
  // Names compare as their upper-case forms, so "_" (after "Z") sorts last.
  const std::vector<std::u16string> expected = {u"alpha", u"ALPHA2", u"Beta", u"gamma", u"Zed", u"_under"};
  EXPECT_EQ(SubkeyNames(k.get()), expected);
  EXPECT_EQ(ValueNames(k.get()), expected);

  // A name buffer too small, counted in characters with the NUL.
  char16_t name[6];
  DWORD chars = 6;  // "ALPHA2" needs 7
  EXPECT_EQ(RegEnumKeyExW(k.get(), 1, name, &chars, nullptr, nullptr, nullptr, nullptr), L(ERROR_MORE_DATA));
  // The count is both input and output, so it is set again before each call and does not carry
  // over what the last one left in it.
  chars = 6;
  EXPECT_EQ(RegEnumValueW(k.get(), 1, name, &chars, nullptr, nullptr, nullptr, nullptr), L(ERROR_MORE_DATA));
  chars = 6;
  // "alpha" needs 5 characters and the NUL, exactly the 6 available. The count that comes back is
  // 5, without the NUL.
  EXPECT_EQ(RegEnumKeyExW(k.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(std::u16string(name, chars), u"alpha");

  // Value data through enumeration, with the size needed when it does not fit.
  ASSERT_EQ(Set(k.get(), u"alpha", REG_SZ, TextBytes(u"long text")), kOk);
  BYTE data[4];
  DWORD bytes = sizeof data, type = 0;
  chars = 6;
  // The name fits its 6 characters, so ERROR_MORE_DATA can only come from the 4-byte data buffer.
  // "long text" has 9 characters and a NUL, 20 bytes in all.
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &chars, nullptr, &type, data, &bytes), L(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, 20u);

  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxBytes = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxName,
                             &maxBytes, nullptr, nullptr),
            kOk);
  EXPECT_EQ(subKeys, 6u);
  // The longest names, "ALPHA2" and "_under", count 6 without the NUL, so a caller must add one
  // when sizing a buffer from this. The 20 bytes below are those of "long text"; the other values
  // have 4.
  EXPECT_EQ(maxSubKey, 6u);
  EXPECT_EQ(values, 6u);
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxBytes, 20u);
}

TEST_F(Registry, DeleteTreeRemovesEverythingBelow) {
  Key deep;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Tree\\A\\B\\C", &deep), kOk);
  ASSERT_EQ(SetDword(deep.get(), u"v", 1), kOk);
  Key tree;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Tree", &tree), kOk);
  ASSERT_EQ(SetDword(tree.get(), u"top", 1), kOk);

  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Tree\\A"), kOk);
  // The handle is on C, two levels below the deleted A. Deleting a tree ends the handles on every
  // level of it, not just on the top one.
  EXPECT_EQ(SetDword(deep.get(), u"v", 2), L(ERROR_KEY_DELETED));
  EXPECT_TRUE(SubkeyNames(tree.get()).empty());
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Tree\\A"), L(ERROR_FILE_NOT_FOUND));

  // NULL empties the key itself and keeps it.
  Key sub;
  ASSERT_EQ(Create(tree.get(), u"Again", &sub), kOk);
  // Both the subkey Again and the value top go, while the handle on Tree stays usable, as the
  // write at the end shows.
  EXPECT_EQ(RegDeleteTreeW(tree.get(), nullptr), kOk);
  EXPECT_TRUE(SubkeyNames(tree.get()).empty());
  EXPECT_TRUE(ValueNames(tree.get()).empty());
  EXPECT_EQ(SetDword(tree.get(), u"still", 1), kOk);
}

TEST_F(Registry, ReadsAHandWrittenFile) {
  kest::test::UseFreshRegistry();
  // Two spaces of indentation are one level, so Kest lies in Software and AtRoot, not indented,
  // belongs to the root. Ids, times and classes are optional. The é in Path appears once as an
  // escape and once as raw UTF-8; both have to read as the same character.
  kest::test::WriteFile(RegistryDir() / "HKEY_CURRENT_USER.kreg",
                        "# written by hand\n"
                        "kest-registry 1 next-id=3\n"
                        "\n"
                        "key \"Software\" id=1\n"
                        "  key \"Kest\"\n"
                        "    value \"DebugLog\" REG_DWORD dword:1\n"
                        "    value \"Path\" REG_EXPAND_SZ \"%HOME%\\\\kest \\u00e9\xc3\xa9\"\n"
                        "    value \"Blob\" REG_BINARY hex:00FF10\n"
                        "    value \"Big\" REG_QWORD qword:8589934592\n"
                        "    value \"Odd\" 77 \"x\"\n"
                        "  key \"With Class\" id=2 time=5 class=\"a class\"\n"
                        "value \"AtRoot\" REG_NONE hex:\n");
  Key k;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Kest", &k, KEY_ALL_ACCESS), kOk);
  struct Expected {
    const char16_t* name;
    DWORD type;
    Bytes data;
  };
  // Numbers in the file are decimal and become little-endian bytes: 8589934592 is 2 times 2^32, so
  // the fifth byte is 2. Quoted text gets its NUL when read, also under the unnamed type 77.
  for (const auto& e : std::vector<Expected>{
           {u"DebugLog", REG_DWORD, {1, 0, 0, 0}},
           {u"Path", REG_EXPAND_SZ, TextBytes(u"%HOME%\\kest \u00e9\u00e9")},
           {u"Blob", REG_BINARY, {0, 0xFF, 0x10}},
           {u"Big", REG_QWORD, {0, 0, 0, 0, 2, 0, 0, 0}},
           {u"Odd", 77, TextBytes(u"x")},
       }) {
    SCOPED_TRACE(kest::test::U8(e.name));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(k.get(), e.name, &type, &data), kOk);
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(data, e.data);
  }
  Key withClass;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\With Class", &withClass, KEY_ALL_ACCESS), kOk);
  char16_t cls[16];
  DWORD clsChars = 16;
  ASSERT_EQ(RegQueryInfoKeyW(withClass.get(), cls, &clsChars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            kOk);
  EXPECT_EQ(std::u16string(cls, clsChars), u"a class");
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"AtRoot", &type, &data), kOk);

  // The key written without an id keeps one handle valid across a change by this process,
  // and a new key does not collide with the ids in the file.
  Key fresh;
  // The file uses ids 1 and 2 and says next-id=3, while Kest has none. Kest and New both need ids
  // that differ from those and from each other.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\New", &fresh), kOk);
  EXPECT_EQ(SetDword(k.get(), u"After", 1), kOk);
  EXPECT_EQ(SetDword(withClass.get(), u"After", 1), kOk);
  EXPECT_EQ(SetDword(fresh.get(), u"After", 1), kOk);
  // The writes above made the registry save a file that began as hand-written. Reading the copy
  // shows that the saved form can be parsed and holds the new value.
  ReopenFromCopy();
  Key back;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Kest", &back), kOk);
  EXPECT_EQ(Get(back.get(), u"After", &type, &data), kOk);
}

TEST_F(Registry, CorruptFileIsReportedAndNeverOverwritten) {
  // Each text breaks one rule of the format. 4294967296 is 2^32, one more than a DWORD can hold.
  // The raw NUL case passes its length, 31, because the string would otherwise end at the NUL.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"no header", "key \"A\" id=1\n"},
      {"unknown line", "kest-registry 1\nsomething\n"},
      {"unterminated name", "kest-registry 1\nkey \"A id=1\n"},
      {"bad indentation", "kest-registry 1\nkey \"A\" id=1\n     key \"B\" id=2\n"},
      {"duplicate id", "kest-registry 1\nkey \"A\" id=1\nkey \"B\" id=1\n"},
      {"same name twice", "kest-registry 1\nkey \"A\" id=1\nkey \"a\" id=2\n"},
      {"separator in a key name", "kest-registry 1\nkey \"A\\\\B\" id=1\n"},
      // A key no call could open by the name it is listed under.
      {"escaped NUL in a key name", "kest-registry 1\nkey \"A\\u0000B\" id=1\n"},
      {"raw NUL in a key name", std::string("kest-registry 1\nkey \"A\0B\" id=1\n", 31)},
      {"bad hex", "kest-registry 1\nvalue \"v\" REG_BINARY hex:0g\n"},
      {"dword out of range", "kest-registry 1\nvalue \"v\" REG_DWORD dword:4294967296\n"},
      {"bad escape", "kest-registry 1\nvalue \"v\\q\" REG_NONE hex:\n"},
      {"other version", "kest-registry 2\n"},
  };
  // Every text gets a new registry folder, so the state left by one case cannot decide the next.
  for (const auto& [what, text] : files) {
    SCOPED_TRACE(what);
    kest::test::UseFreshRegistry();
    fs::path file = RegistryDir() / "HKEY_CURRENT_USER.kreg";
    kest::test::WriteFile(file, text);
    Key k;
    // Opening, creating and writing all give ERROR_BADDB. Open does so even where the file has a
    // good line for A before the bad one, so a broken file is rejected as a whole.
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"A", &k), L(ERROR_BADDB));
    EXPECT_EQ(Create(HKEY_CURRENT_USER, u"New", &k), L(ERROR_BADDB));
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"v", 1), L(ERROR_BADDB));
    // Compares the whole file after the failed create and write. Saving a fresh, empty registry
    // over it would destroy data that could still be repaired by hand.
    EXPECT_EQ(kest::test::ReadFile(file), text);
    // The other roots are unaffected.
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"New", &k), kOk);
  }
}

TEST_F(Registry, ChangesByAnotherProcessAreSeen) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Shared", &k), kOk);
  ASSERT_EQ(SetDword(k.get(), u"v", 1), kOk);
  Key doomed;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Shared\\Doomed", &doomed), kOk);

  // The parent already holds k and doomed and has used them. After the fork it must notice changes
  // that were made only through the files.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY key = nullptr;
    // The chain stops at the first call that fails. The result travels in the exit code, because a
    // failed gtest check in the child would not reach the parent. _exit skips the cleanup that
    // belongs to the parent's copy of the program.
    bool ok = RegOpenKeyExW(HKEY_CURRENT_USER, u"Shared", 0, KEY_ALL_ACCESS, &key) == 0 &&
              SetDword(key, u"v", 2) == 0 && SetDword(key, u"fromChild", 3) == 0 && RegDeleteKeyW(key, u"Doomed") == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting first guarantees that the child has finished all its changes before the parent reads.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  DWORD type;
  Bytes data;
  ASSERT_EQ(Get(k.get(), u"v", &type, &data), kOk);
  // The parent wrote 1 itself, so an answer from stale memory would show 1 instead of the child's
  // 2.
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
  ASSERT_EQ(Get(k.get(), u"fromChild", &type, &data), kOk);
  EXPECT_EQ(data, (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(SetDword(doomed.get(), u"x", 1), L(ERROR_KEY_DELETED));
}

TEST_F(Registry, ProcessesWritingAtTheSameTimeLoseNothing) {
  constexpr int kProcesses = 4;
  // Four writers with 150 rounds each put 600 values into Race and 150 into each Own key. A writer
  // that saved over another's change would leave fewer.
  constexpr int kWrites = 150;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child first closes its copy of the write end. The read returns only when no process
    // holds that end any more, so a child that kept it would wait for itself.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate: all start together
      // Failures are counted rather than ending the loop, so a writer goes on competing with the
      // others after an error.
      int failures = 0;
      std::u16string own = u"Own" + kest::test::U16(std::to_string(p));
      for (int i = 0; i < kWrites; ++i) {
        HKEY key = nullptr;
        // Everyone writes into one key, and each also into a key of its own.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0) {
          ++failures;
          continue;
        }
        // The name holds process and round, as in p2_7, so no two writes aim at the same value and
        // each one must survive.
        std::u16string name = u"p" + kest::test::U16(std::to_string(p) + "_" + std::to_string(i));
        // Rounds stay below 1000, so each number tells its writer: process 2 in round 7 stores
        // 2007.
        if (SetDword(key, name.c_str(), static_cast<DWORD>(p * 1000 + i)) != 0) ++failures;
        HKEY sub = nullptr;
        if (RegCreateKeyExW(key, own.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != 0 ||
            SetDword(sub, name.c_str(), static_cast<DWORD>(i)) != 0)
          ++failures;
        if (sub) RegCloseKey(sub);
        RegCloseKey(key);
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // The parent closes the write end before it waits. The other way round, the children would stay
  // at the gate and this wait would never end.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process failed";
  }

  Key race;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Race", &race), kOk);
  EXPECT_EQ(ValueNames(race.get()).size(), static_cast<size_t>(kProcesses * kWrites));
  for (int p = 0; p < kProcesses; ++p) {
    Key own;
    ASSERT_EQ(Open(race.get(), (u"Own" + kest::test::U16(std::to_string(p))).c_str(), &own), kOk);
    EXPECT_EQ(ValueNames(own.get()).size(), static_cast<size_t>(kWrites));
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = u"p" + kest::test::U16(std::to_string(p) + "_" + std::to_string(i));
      DWORD type;
      Bytes data;
      ASSERT_EQ(Get(race.get(), name.c_str(), &type, &data), kOk) << p << "_" << i;
      // Builds the number the writer stored and compares its bytes, so a value that exists but
      // holds another writer's data is caught too.
      DWORD v = static_cast<DWORD>(p * 1000 + i);
      EXPECT_EQ(data, Bytes(reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4));
    }
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(RegistryDir()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(Registry, HookMakesTheNthCallFail) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Hooked", &k), kOk);
  // No value has been set in this test before, so 2 means the write of "second". The one after it
  // works again: the failure strikes once.
  hooks::FailNthCall("RegSetValueExW", 2, ERROR_WRITE_FAULT);
  EXPECT_EQ(SetDword(k.get(), u"first", 1), kOk);
  EXPECT_EQ(SetDword(k.get(), u"second", 2), L(ERROR_WRITE_FAULT));
  EXPECT_EQ(SetDword(k.get(), u"third", 3), kOk);
  // A call failed by the hook changes nothing, so "second" is not in the list.
  EXPECT_EQ(ValueNames(k.get()), (std::vector<std::u16string>{u"first", u"third"}));

  hooks::FailNthCall("RegOpenKeyExW", 1, ERROR_ACCESS_DENIED);
  Key opened;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Hooked", &opened), L(ERROR_ACCESS_DENIED));
  // put() set the handle to null, and the failed open did not fill it.
  EXPECT_EQ(opened.get(), nullptr);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Hooked", &opened), kOk);

  hooks::FailEveryCall("RegQueryValueExW", ERROR_CANTREAD);
  DWORD type;
  Bytes data;
  // Get already fails in its size query and returns there. Unlike FailNthCall, this failure
  // repeats until ResetAll.
  EXPECT_EQ(Get(k.get(), u"first", &type, &data), L(ERROR_CANTREAD));
  EXPECT_EQ(Get(k.get(), u"first", &type, &data), L(ERROR_CANTREAD));
  hooks::ResetAll();
  EXPECT_EQ(Get(k.get(), u"first", &type, &data), kOk);
  // The successful Get alone makes two calls, one for the size and one for the data, so this holds
  // whether or not ResetAll also clears the count.
  EXPECT_GE(hooks::CallCount("RegQueryValueExW"), 2);
}

TEST_F(Registry, FolderComesFromTheEnvironmentOnEveryCall) {
  fs::path config = kest::test::ScratchRoot() / "xdg";
  fs::path home = kest::test::ScratchRoot() / "home";
  struct Case {
    const char* what;
    bool registryDir, xdg;
    fs::path expected;
  };
  // The rows show the order of precedence. HOME is set in all of them and XDG_CONFIG_HOME in the
  // first two, so each row proves that its variable wins over those that follow.
  const std::vector<Case> cases = {
      {"KEST_REGISTRY_DIR", true, true, kest::test::ScratchRoot() / "explicit"},
      {"XDG_CONFIG_HOME", false, true, config / "kest" / "registry"},
      {"HOME", false, false, home / ".config" / "kest" / "registry"},
  };
  // Made in the folder from SetUp, before the loop moves the registry elsewhere, to have a handle
  // that belongs to none of the folders below.
  Key before;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Before", &before), kOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registryDir)
      ::setenv("KEST_REGISTRY_DIR", (kest::test::ScratchRoot() / "explicit").c_str(), 1);
    else
      ::unsetenv("KEST_REGISTRY_DIR");
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Here", &k), kOk);
    // Creating a key is enough to write the file of its root, so the file's place shows which
    // folder the call chose.
    EXPECT_TRUE(fs::exists(c.expected / "HKEY_LOCAL_MACHINE.kreg"));
    // A handle from another folder names no key here.
    EXPECT_EQ(SetDword(before.get(), u"x", 1), L(ERROR_KEY_DELETED));
  }
}
