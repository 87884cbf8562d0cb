// A fresh directory per key-file test, removed afterwards, and loadConfig run with
// a table of variables.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "settings/config.h"

class KeyFileTest : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::string, std::less<>>;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("settings_key_file_test.") + info->test_suite_name() + "." + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `bytes` to the file `name` in the test's directory; returns its path.
  std::string write(const std::string& name, std::string_view bytes) const {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path.string();
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // loadConfig against a broker URL and `env`.
  static base::Result<settings::Config> load(Env env) {
    env.emplace("DNS_KESTRAN_URL", "https://broker.test");
    return settings::loadConfig([&env](std::string_view name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
  }

  std::filesystem::path dir_;
};
