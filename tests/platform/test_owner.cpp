// Owners of partial files: their tags, and whether the owner may still live.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/owner.h"
#include "tests/support/TestEnv.h"

using win::ProcessOwner;

namespace {

// A child process that lives until killed (or ends at once).
pid_t Child(bool stay) {
  pid_t pid = ::fork();
  // The child never returns to the test. It leaves through _exit, which skips the exit handlers
  // and buffered output it inherited from the parent.
  if (pid == 0) {
    if (stay) ::pause();
    ::_exit(0);
  }
  return pid;
}

}  // namespace

TEST(Owner, TagsReadBackAndRefuseOtherTexts) {
  // The tag holds the process id and start time in decimal and the last field as eight lower-case
  // hex digits, so 0x00ab12cd keeps its leading zeros.
  const ProcessOwner owner{4711, 1234567890123ull, 0x00ab12cdu};
  const std::u16string tag = win::OwnerTag(owner);
  EXPECT_EQ(tag, u"4711-1234567890123-00ab12cd");
  ProcessOwner read;
  size_t length = 0;
  // A tag may be followed by other text. The returned length tells the caller where the tag ends.
  ASSERT_TRUE(win::ParseOwnerTag(tag + u"-rest", &read, &length));
  EXPECT_EQ(read, owner);
  EXPECT_EQ(length, tag.size());
  // The texts lack a field, have an empty or wrong one, or give hex digits that are too few or in
  // upper case. The last id, 99999999999, does not fit 32 bits.
  for (const char16_t* bad : {u"", u"4711", u"4711-12", u"4711-12-abc", u"x-1-00000000", u"4711--00000000",
                              u"4711-12-ABCDEF12", u"99999999999-1-00000000"})
    EXPECT_FALSE(win::ParseOwnerTag(bad, &read)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
}

TEST(Owner, OnlyAnOwnerThatIsCertainlyGoneCountsAsGone) {
  const ProcessOwner self = win::CurrentProcessOwner();
  ASSERT_EQ(self.pid, static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self.startTicks, 0u);

  const pid_t living = Child(true);
  ProcessOwner child;
  ASSERT_TRUE(win::ProcessOwnerOf(static_cast<uint32_t>(living), &child));
  const pid_t ended = Child(false);
  // Ended but not yet waited for: still listed, and gone all the same.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its id stays listed and cannot
  // pass to another process before the waitpid below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  ProcessOwner zombie;
  ASSERT_TRUE(win::ProcessOwnerOf(static_cast<uint32_t>(ended), &zombie));

  struct Case {
    const char* label;
    ProcessOwner owner;
    bool mayLive;
  };
  // An owner is gone if its id is unused or now has another start time. That can be judged only
  // within the same space: the last two rows differ in that field alone, and the foreign one must
  // count as possibly alive.
  const Case cases[] = {
      {"this process", self, true},
      {"a living child", child, true},
      {"an ended child not yet waited for", zombie, false},
      {"this id with another start time", {self.pid, self.startTicks + 1, self.space}, false},
      {"an id no process has", {0x3FFFFFF0u, 1, self.space}, false},
      {"an id of another machine or pid namespace", {0x3FFFFFF0u, 1, self.space ^ 1u}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(win::OwnerMayLive(c.owner), c.mayLive) << c.label;

  ::kill(living, SIGKILL);
  ::waitpid(living, nullptr, 0);
  ::waitpid(ended, nullptr, 0);
  // The child has been killed and reaped, so the values saved while it lived now describe an owner
  // that is gone.
  EXPECT_FALSE(win::OwnerMayLive(child));
  EXPECT_FALSE(win::ProcessOwnerOf(static_cast<uint32_t>(living), &child));
}

TEST(Owner, OrphanedEntriesAreThoseOfGoneOwnersWithTheExactPrefix) {
  kest::test::TempDir dir;
  ProcessOwner gone = win::CurrentProcessOwner();
  // Only the id changes. The space has to stay that of this process, or the owner would count as
  // possibly alive and nothing would be listed.
  gone.pid = 0x3FFFFFF0u;
  const std::string goneTag = kest::test::U8(win::OwnerTag(gone));
  const std::string ownTag = kest::test::U8(win::OwnerTag(win::CurrentProcessOwner()));
  // Of these names only the first qualifies. The second has a living owner, the third differs in
  // case, the fourth has no tag and the fifth has another prefix. The directory made below
  // qualifies too.
  const std::vector<std::string> names = {".kest-part-" + goneTag + "-1.part", ".kest-part-" + ownTag + "-2.part",
                                         ".KEST-PART-" + goneTag + "-3.part", ".kest-part-notatag.part",
                                         ".kest-other-" + goneTag + "-4"};
  for (const std::string& name : names)
    kest::test::WriteFile(dir / name, "x");
  std::filesystem::create_directories(dir / (".kest-part-" + goneTag + "-5"));
  std::vector<std::u16string> orphans = win::OrphanedEntries(dir.u16(), u".kest-part-");
  // Directory listings come in no fixed order, so the result is sorted before it is compared.
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(orphans, (std::vector<std::u16string>{dir.u16() + kest::test::U16("/.kest-part-" + goneTag + "-1.part"),
                                                  dir.u16() + kest::test::U16("/.kest-part-" + goneTag + "-5")}));
  // A missing directory gives an empty list and not an error.
  EXPECT_TRUE(win::OrphanedEntries(dir.u16() + u"/missing", u".kest-part-").empty());
}

TEST(Owner, AChildMadeByForkIsAnOwnerOfItsOwn) {
  const ProcessOwner parent = win::CurrentProcessOwner();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent asked for its owner before the fork, so a value remembered from then would carry
    // the parent's id and fail here. The exit code brings the answer back, since a failed
    // expectation in the child would not reach the parent.
    const ProcessOwner child = win::CurrentProcessOwner();
    ::_exit(child.pid == static_cast<uint32_t>(::getpid()) && !(child == parent) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(win::CurrentProcessOwner(), parent);
}
