// A new key pair: where it lands, what is told, and what a folder that
// cannot take it is left with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/key.hpp"
#include "deposit/keys.hpp"
#include "ui/reporter.hpp"
#include "support/testutil.hpp"

namespace vorbix::deposit {
namespace {

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(WriteKeyPair, WritesBothKeysAndTellsEachInItsTurn) {
  test::TempDir dir;
  test::make_dirs(dir / "keys");
  ui::BufferReporter report;
  // A folder named the long way round comes back in its canonical form.
  EXPECT_EQ(write_key_pair(dir / "keys/../keys/", report).folder, canonical(dir / "keys"));
  EXPECT_EQ(report.contents(), "Private key opgeslagen in " + (dir / "keys/../keys/private.key") +
                                   "\nPublic key opgeslagen in " +
                                   (dir / "keys/../keys/public.key") + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "keys/private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto private_key = crypto::key::read_private_key(dir / "keys/private.key");
  EXPECT_EQ(crypto::key::public_key_to_pem(private_key.get()), test::read_file(dir / "keys/public.key"));
}

// A folder the user may not write into: the pair fails with the system's
// error before anything is told, and the folder stays as it was. Root may
// write anywhere, so the pair is made in a child that gives up root first.
TEST(WriteKeyPair, IntoAReadOnlyFolderWritesAndTellsNothing) {
  test::TempDir dir;
  test::make_dirs(dir / "keys");
  ASSERT_EQ(::chmod((dir / "keys").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        ui::BufferReporter report;
        std::string error;
        try {
          write_key_pair(dir / "keys", report);
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::fprintf(stderr, "error: %s; told: %s\n", error.c_str(), report.contents().c_str());
        std::_Exit(error == "Permission denied" && report.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ASSERT_EQ(::chmod((dir / "keys").c_str(), 0755), 0);
  EXPECT_FALSE(test::exists(dir / "keys/private.key"));
  EXPECT_FALSE(test::exists(dir / "keys/public.key"));
}

// Another user's entry under either name, in a folder with the sticky bit
// where the user may not replace it: the pair fails before it is made,
// naming the entry and its owner, and nothing is told or left. The window's
// certificates tab writes through here too.
TEST(WriteKeyPair, AnotherUsersEntryFailsBeforeThePairIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant entries of another user";
  for (const char* name : {"private.key", "public.key"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    test::make_dirs(dir / "shared");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    const std::string planted = dir / (std::string("shared/") + name);
    ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    ASSERT_EQ(::chown(planted.c_str(), 1, 1), 0);  // daemon
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
          ui::BufferReporter report;
          const std::string error = test::error_of([&] { write_key_pair(dir / "shared", report); });
          std::fprintf(stderr, "error: %s; told: %s\n", error.c_str(), report.contents().c_str());
          const std::string expected = "'" + planted +
                                       "' is van een andere gebruiker (daemon) en kan in deze map "
                                       "niet door u vervangen worden; verwijder het of kies een "
                                       "andere map";
          std::_Exit(error == expected && report.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(test::listing(dir / "shared"), std::vector<std::string>{name});
  }
}

}  // namespace
}  // namespace vorbix::deposit
