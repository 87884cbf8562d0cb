// The request log's file on Unix: the permission bits of a new log, how the system
// resolves ".." in its path, and a termination signal in the middle of a write (fork and
// signals). Not part of the Windows build.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "requestlog/log.h"

namespace {

using namespace std::chrono;

class LogFileUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("requestlog_unix_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static settings::Config configFor(const std::string& logPath) {
    settings::Config cfg;
    cfg.LogPath = logPath;
    return cfg;
  }

  std::filesystem::path dir_;
};

TEST_F(LogFileUnixTest, NewLogIs0644LessTheUmask) {
  const std::filesystem::path path = dir_ / "b" / "x.log";
  requestlog::logJSON(configFor(path.string()), requestlog::requestStartTemplate());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

// Windows resolves ".." in a path lexically itself, so that there the open succeeds.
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
