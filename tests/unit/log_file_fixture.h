// A fresh directory per log-file test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/config.h"

// Gives each test an empty directory named after it, created before the test body and removed
// after, with helpers that read a file back byte for byte and build a Config in which only the log
// path is set.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("requestlog_test.") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run may have left under the same name.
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

  settings::Config configFor(const std::string& logPath) {
    settings::Config cfg;
    cfg.LogPath = logPath;
    return cfg;
  }

  std::filesystem::path dir_;
};
