// What the request log does that only a Unix system shows: file modes under the
// umask, an open of the path as given after a lexical clean-up of its directory, a
// device that refuses the write, and a termination signal during the write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "log_file_fixture.h"
#include "requestlog/log.h"

// g++ 12 at -O3 sees a false overlap when a literal is assigned to a string field
// here, inlined, and warns (-Wrestrict).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace {

using namespace std::chrono;
using LogFileUnixTest = LogFileTest;

TEST_F(LogFileUnixTest, CreatesTheFileWithMode0644UnderTheUmask) {
  const std::string path = (dir_ / "x.log").string();
  requestlog::logJSON(configFor(path), requestlog::requestStartTemplate());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "x.log").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(LogFileUnixTest, FullDeviceIsSilent) {
  requestlog::logJSON(configFor("/dev/full"), requestlog::requestStartTemplate());
}

TEST_F(LogFileUnixTest, DirectoryIsCleanedLexicallyButTheFileOpenedAsGiven) {
  // "a/.." is dropped from the directory to make, so "a" never exists and the open of
  // the path as given then fails: the line is lost, silently.
  requestlog::logJSON(configFor((dir_ / "a" / ".." / "b" / "x.log").string()),
                      requestlog::requestStartTemplate());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "b"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b" / "x.log"));
}

TEST_F(LogFileUnixTest, TerminationSignalDuringTheWriteWaitsForTheWholeLine) {
  const std::string path = (dir_ / "x.log").string();
  auto ev = requestlog::requestErrorTemplate();
  ev.Timestamp = "T";
  ev.Error.assign(std::size_t{8} << 20, 'e');  // long enough that writing it takes a while

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    requestlog::logJSON(configFor(path), ev);
    ::_exit(0);
  }
  // As soon as the line starts to reach the file, the writer is told to stop.
  std::uintmax_t seen = 0;
  for (const auto deadline = steady_clock::now() + seconds(30);
       seen == 0 && steady_clock::now() < deadline;) {
    std::error_code ec;
    seen = std::filesystem::file_size(path, ec);
    if (ec) seen = 0;
    std::this_thread::sleep_for(microseconds(20));
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  const std::string line = requestlog::encodeEvent(ev) + "\n";
  const std::string written = readFile(path);
  EXPECT_TRUE(written == line) << "wrote " << written.size() << " of " << line.size() << " bytes; "
                               << seen << " when told to stop";
  if (seen < line.size()) {  // the signal came during the write: it acted after it
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

}  // namespace
