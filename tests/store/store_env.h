// Shared by the store tests: a private state directory per test, and plain
// file helpers that do not go through the code under test.
#pragma once

#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A pid that named a process a moment ago and names none now.
inline int reaped_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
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
