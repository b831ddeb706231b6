// Shared by the store tests: a private state directory per test, and plain
// file helpers that do not go through the code under test.
#pragma once

#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tavrin::test {

inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Each test gets its own state directory (not created up front).
class StoreTest : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string home = tmp.path + "/state";
    scoped_env env{"TAVRIN_HOME", home.c_str()};

    std::string at(const std::string& rel) const { return home + "/" + rel; }
};

}  // namespace tavrin::test
