// What the key file does that only a Unix system shows: a FIFO in its place, and the
// chains of symbolic links through which container platforms hand secrets over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "key_file_fixture.h"

namespace {

using APIKeyFileUnixOnly = KeyFileTest;

TEST_F(APIKeyFileUnixOnly, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&fifo] {
    return load({{"DNS_KESTRAN_API_KEY_FILE", fifo}});
  });
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A reader blocked in open() waits for a writer: become one, so the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    loading.wait();
    FAIL() << "loadConfig waited for a writer on the FIFO";
  }
  const auto cfg = loading.get();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "read DNS_KESTRAN_API_KEY_FILE: not a regular file");
}

TEST_F(APIKeyFileUnixOnly, SymbolicLinksAreFollowed) {
  // The layout of a mounted secret: key -> ..data/key, ..data -> a versioned directory.
  std::filesystem::create_directory(dir_ / "v1");
  write("v1/key", "linked-key-77\n");
  std::filesystem::create_directory_symlink("v1", dir_ / "..data");
  std::filesystem::create_symlink("..data/key", dir_ / "key");
  std::filesystem::create_symlink("nowhere", dir_ / "dangling");
  std::filesystem::create_symlink("v1", dir_ / "to-directory");

  const std::string read = "read DNS_KESTRAN_API_KEY_FILE: ";
  const struct {
    std::string name, wantKey, wantError;
  } cases[] = {
      {"key", "linked-key-77", ""},
      {"dangling", "", read + "no such file or directory"},
      {"to-directory", "", read + "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cfg = load({{"DNS_KESTRAN_API_KEY_FILE", path(c.name)}});
    if (c.wantError.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(cfg.value().APIKey, c.wantKey);
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.wantError);
    }
  }
}

}  // namespace
