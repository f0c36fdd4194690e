#include "logger/file_rotator.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/result_matchers.h"
#include "test_support.h"

namespace logger {
namespace {

using logger_test::ReadFile;
using logger_test::ScratchDir;
using logger_test::WriteFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands still until a test moves it. The rotator sees changes made after it was built, so the
// clock must outlive it; as a fixture member it outlasts the rotators local to a test body. The
// wall time starts at the real present, which keeps it comparable with the modification times the
// file system sets.
class FakeClock final : public RotatorClock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override { return mono; }
  std::chrono::system_clock::time_point Wall() const override { return wall; }
  std::chrono::steady_clock::time_point mono{};
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Splits the time into whole seconds and the nanoseconds left over, once for the access time and
  // once for the modification time. This holds for times from 1970 on; an earlier one would give a
  // negative remainder, which utimensat refuses.
  const timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                             {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileRotatorTest : public ::testing::Test {
 protected:
  // The default age of 1000 hours keeps age out of play, so tests that pass just a size rotate on
  // size alone.
  std::unique_ptr<FileRotator> Make(int64_t max_size, platform::Duration max_age = 1000h) {
    return NewFileRotator(base_, max_size, max_age, clock_);
  }
  // Writes and expects success.
  void Put(FileRotator& r, const std::string& line) {
    const auto result = r.Write(line);
    ASSERT_FALSE(result.error) << result.error->message();
    ASSERT_EQ(result.written, line.size());
  }
  std::string Numbered(int n) const { return fmt::format("{}.{}", base_, n); }

  // Must stay ahead of base_, whose initialiser uses it; members are initialised in the order they
  // are declared.
  ScratchDir dir_;
  std::string base_ = dir_ / "exporter.log";
  FakeClock clock_;
};

TEST_F(FileRotatorTest, RotatesAfterTheLineThatPassesMaxSize) {
  auto r = Make(10);
  EXPECT_FALSE(fs::exists(base_)) << "made before the first line";
  Put(*r, "12345678\n");  // 9
  Put(*r, "abc\n");       // 13: passes 10 but still goes in
  EXPECT_FALSE(fs::exists(Numbered(1)));
  // The file now holds 13 bytes, over the limit of 10, so it is moved away before this line is
  // written.
  Put(*r, "next\n");
  EXPECT_EQ(ReadFile(Numbered(1)), "12345678\nabc\n");
  EXPECT_EQ(ReadFile(base_), "next\n");
}

TEST_F(FileRotatorTest, AFileOfExactlyMaxSizeIsNotRotated) {
  auto r = Make(9);
  Put(*r, "12345678\n");
  // The file holds 9 bytes and the limit is 9, so this line still goes in. That makes 11, and the
  // line after it rotates.
  Put(*r, "x\n");
  EXPECT_EQ(ReadFile(base_), "12345678\nx\n");
  Put(*r, "y\n");
  EXPECT_EQ(ReadFile(base_), "y\n");
}

TEST_F(FileRotatorTest, ACreatedFileAgesOnTheMonotonicClock) {
  auto r = Make(1 << 20, 1h);
  Put(*r, "a\n");
  clock_.wall += 48h;  // the wall clock does not count for a file made here
  clock_.mono += 1h;   // exactly maxAge: not yet
  Put(*r, "b\n");
  EXPECT_FALSE(fs::exists(Numbered(1)));
  // One nanosecond past the hour is enough, since the age has to exceed the limit and not just
  // reach it.
  clock_.mono += 1ns;
  Put(*r, "c\n");
  EXPECT_EQ(ReadFile(Numbered(1)), "a\nb\n");
  EXPECT_EQ(ReadFile(base_), "c\n");
  // Measured from the first file's creation this would be an hour and a half and would rotate;
  // measured from the second file's it is 30 minutes.
  clock_.mono += 30min;  // the new file's age starts at its creation
  Put(*r, "d\n");
  EXPECT_EQ(ReadFile(base_), "c\nd\n");
}

TEST_F(FileRotatorTest, AFileFoundAtStartIsAppendedToAndCounted) {
  struct Case {
    std::string name;
    size_t old_size;
    std::chrono::system_clock::duration age;
    bool rotated;
  };
  const Case cases[] = {
      {"small and young", 5, 10min, false},
      {"exactly max size", 10, 10min, false},
      {"over max size", 11, 10min, true},
      {"exactly max age by mtime", 5, 1h, false},
      {"older than max age by mtime", 5, 1h + 1us, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(base_);
    fs::remove(Numbered(1));
    const std::string old(c.old_size, 'o');
    WriteFile(base_, old);
    // Has to follow WriteFile, which would set the modification time to the present again. The age
    // of a found file is the wall time minus this time.
    SetMtime(base_, clock_.wall - c.age);
    auto r = Make(10, 1h);
    clock_.mono += 100h;  // monotonic time does not age a found file
    Put(*r, "new\n");
    if (c.rotated) {
      EXPECT_EQ(ReadFile(Numbered(1)), old);
      EXPECT_EQ(ReadFile(base_), "new\n");
    } else {
      EXPECT_FALSE(fs::exists(Numbered(1)));
      EXPECT_EQ(ReadFile(base_), old + "new\n");
    }
  }
}

TEST_F(FileRotatorTest, NumbersMoveUpByOneKeepingGaps) {
  WriteFile(base_, "base");
  WriteFile(Numbered(1), "one");
  WriteFile(Numbered(3), "three");
  // With a limit of 0 a base file with any content is over it, so the first line rotates.
  auto r = Make(0);
  Put(*r, "new\n");
  EXPECT_EQ(ReadFile(base_), "new\n");
  // The moves are 3 to 4, 1 to 2 and base to 1. Going from the highest number down keeps a file
  // from landing on one that has yet to move.
  EXPECT_EQ(ReadFile(Numbered(1)), "base");
  EXPECT_EQ(ReadFile(Numbered(2)), "one");
  EXPECT_FALSE(fs::exists(Numbered(3)));
  EXPECT_EQ(ReadFile(Numbered(4)), "three");
}

TEST_F(FileRotatorTest, KeepsFourNumberedFilesAndNeverTouchesFive) {
  for (int n = 1; n <= 5; ++n) WriteFile(Numbered(n), fmt::format("old {}", n));
  auto r = Make(0);
  for (int i = 0; i <= 6; ++i) Put(*r, fmt::format("line {}\n", i));  // six rotations
  EXPECT_EQ(ReadFile(base_), "line 6\n");
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(ReadFile(Numbered(n)), fmt::format("line {}\n", 6 - n));
  EXPECT_EQ(ReadFile(Numbered(5)), "old 5");
  // The base file, numbers 1 to 4 and the untouched number 5 make six, so rotation leaves no stray
  // files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 6);
}

TEST_F(FileRotatorTest, AFailedRotationLosesItsLineAndTheNextLineRetries) {
  // The limit of 0 makes each line after the first try to rotate, and rotating has to clear number
  // 4 first.
  auto r = Make(0);
  Put(*r, "first\n");
  // A directory that cannot be deleted in place of number 4.
  fs::create_directories(Numbered(4) + "/keep");

  // The descriptor number the rotator had is free again and likely reused
  // here; nothing the rotator does may close or write it.
  const std::string other = dir_ / "other";
  int fd = -1;
  for (int i = 0; i < 2; ++i) {
    const auto result = r->Write("lost\n");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "remove " + Numbered(4) + ": Directory not empty");
    EXPECT_EQ(result.written, 0u);
    // Opened after the first failure, when a descriptor the rotator has closed is free; open hands
    // out the lowest free number. The second round then shows whether the rotator still uses the
    // old number.
    if (fd < 0) fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
  }
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "another file's descriptor was closed";
  ::close(fd);
  EXPECT_EQ(ReadFile(other), "");
  // The failed rotation left the base file in place with its content, and neither lost line
  // reached it.
  EXPECT_EQ(ReadFile(base_), "first\n");

  // Once the trouble is gone, the next line rotates and is written.
  fs::remove_all(Numbered(4));
  Put(*r, "back\n");
  EXPECT_EQ(ReadFile(Numbered(1)), "first\n");
  EXPECT_EQ(ReadFile(base_), "back\n");
}

TEST_F(FileRotatorTest, ABaseFileRemovedByAnotherProgramIsStartedAfresh) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    // "first\n" is 6 bytes and does not pass the limit; "gone\n" takes the file to 11, so the next
    // line has to rotate just when the base file is missing.
    auto r = Make(6);
    Put(*r, "first\n");
    Put(*r, "gone\n");  // into the open file, which is about to vanish
    if (moved) {
      fs::rename(base_, dir_ / "elsewhere");
    } else {
      fs::remove(base_);
    }
    Put(*r, "fresh\n");  // rotates: the base name is no longer there
    EXPECT_EQ(ReadFile(base_), "fresh\n");
    // There was no base file to move, so the missing file is not an error and no number is used
    // up.
    EXPECT_FALSE(fs::exists(Numbered(1)));
    Put(*r, "x\n");
    // "fresh\n" and "x\n" make 8 bytes, over 6, which shows that counting began again with the new
    // file.
    Put(*r, "next\n");  // an ordinary rotation again
    EXPECT_EQ(ReadFile(Numbered(1)), "fresh\nx\n");
    EXPECT_EQ(ReadFile(base_), "next\n");
  }
}

// Another tool empties the file (copytruncate, `truncate -s 0`): the next line
// goes to the start, not behind a run of zero bytes at the old offset.
TEST_F(FileRotatorTest, LinesAfterAnOutsideTruncateStartTheFile) {
  // The three ways the rotator can come to hold its open file. Each has to append at the current
  // end of the file, not at an offset remembered from earlier writes.
  const struct {
    const char* how_opened;
    std::optional<std::string> found;  // the file at start, if any
  } cases[] = {
      {"created by the first line", std::nullopt},
      {"found at start", "old\n"},
      {"created by a rotation", std::string(101, 'o')},  // over the limit: rotated first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how_opened);
    fs::remove(base_);
    fs::remove(Numbered(1));
    if (c.found) WriteFile(base_, *c.found);
    auto r = Make(100);
    // 20 bytes, or 24 with the old line, stay under 100, so the line after the truncate goes to
    // the same open file and does not rotate.
    Put(*r, "before the truncate\n");
    ASSERT_EQ(::truncate(base_.c_str(), 0), 0);
    const auto result = r->Write("after\n");
    ASSERT_FALSE(result.error) << result.error->message();
    EXPECT_EQ(ReadFile(base_), "after\n");
  }
}

// An outside rotation tool moves the file away and asks for a reopen: the
// lines before it stay in the moved file, the next line starts the base file
// anew, and the size limit counts from there.
TEST_F(FileRotatorTest, ReopenAfterAnOutsideRenameStartsTheBaseFileAgain) {
  auto r = Make(12);
  r->Reopen();  // nothing open yet: the first line still opens the file
  Put(*r, "before\n");
  fs::rename(base_, dir_ / "exporter.log-outside");
  Put(*r, "late\n");  // still the open file, now under its new name
  r->Reopen();
  Put(*r, "after\n");
  EXPECT_EQ(ReadFile(dir_ / "exporter.log-outside"), "before\nlate\n");
  EXPECT_EQ(ReadFile(base_), "after\n");
  Put(*r, "1234567\n");  // 14 bytes: passes 12, no rotation yet
  EXPECT_FALSE(fs::exists(Numbered(1)));
  // A base file that is back in place by the reopen is appended to.
  r->Reopen();
  Put(*r, "again\n");
  EXPECT_EQ(ReadFile(Numbered(1)), "after\n1234567\n") << "over the limit: rotated first";
  EXPECT_EQ(ReadFile(base_), "again\n");
}

TEST_F(FileRotatorTest, CloseLeavesTheFileHeld) {
  auto r = Make(1 << 20);
  EXPECT_TRUE(r->Close().has_value()) << "nothing open yet";
  Put(*r, "a\n");
  EXPECT_TRUE(r->Close().has_value());
  const auto again = r->Close();
  EXPECT_THAT(again, platform::testing::HasError("close " + base_ + ": file already closed"));
}

TEST_F(FileRotatorTest, MakesAMissingDirectoryWithParents) {
  // The directory modes checked below depend on the umask, so it is fixed at 022 here. It belongs
  // to the whole process and is put back right after construction, which is also when the
  // directories are made.
  const mode_t old_mask = ::umask(022);
  const std::string path = dir_ / "a/b/c/exporter.log";
  auto r = NewFileRotator(path, 100, 1h, clock_);
  ::umask(old_mask);
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / d).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_FALSE(fs::exists(path));
  Put(*r, "x\n");
  EXPECT_EQ(ReadFile(path), "x\n");
}

TEST_F(FileRotatorTest, OpenErrorsNameTheOperationPathAndReason) {
  fs::create_directory(dir_ / "adir");
  WriteFile(dir_ / "afile", "");
  struct Case {
    std::string path;
    std::string want;
  };
  // Construction reports none of these; the errors come out of Write. In the second case a plain
  // file stands where a directory is needed, so the stat fails before any open.
  const Case cases[] = {
      {dir_ / "adir", "open " + (dir_ / "adir") + ": Is a directory"},
      {dir_ / "afile/x.log", "stat " + (dir_ / "afile/x.log") + ": Not a directory"},
      {"", "open : No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = NewFileRotator(c.path, 100, 1h, clock_);
    for (int i = 0; i < 2; ++i) {  // each line tries again
      const auto result = r->Write("x\n");
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->message(), c.want);
    }
  }
}

TEST_F(FileRotatorTest, TheNextLineRetriesOpening) {
  const std::string path = dir_ / "later/exporter.log";
  auto r = NewFileRotator(path, 100, 1h, clock_);
  // Construction made this directory. Write does not make it again, so lines fail until something
  // else does.
  fs::remove(dir_ / "later");
  const auto result = r->Write("lost\n");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message(), "open " + path + ": No such file or directory");
  fs::create_directory(dir_ / "later");
  Put(*r, "kept\n");
  EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST_F(FileRotatorTest, AFailedWriteLeavesTheSizeUnchanged) {
  // Writes to /dev/full fail with "No space left on device", which gives a file that opens but
  // takes no bytes.
  fs::create_symlink("/dev/full", base_);
  // The device exists already, so its age comes from its modification time, which may be long
  // past. A limit of about 114 years keeps age from causing a rotation, leaving the size limit of
  // 0 as the one thing under test.
  auto r = NewFileRotator(base_, 0, std::chrono::hours(1'000'000), clock_);
  for (int i = 0; i < 2; ++i) {
    const auto result = r->Write("x\n");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "write " + base_ + ": No space left on device");
  }
  // Had the failed bytes been counted, the second line would have rotated.
  EXPECT_FALSE(fs::exists(Numbered(1)));
}

}  // namespace
}  // namespace logger
