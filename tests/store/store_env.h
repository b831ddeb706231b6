// Shared by the store tests: a private state directory per test, a way to run
// one store coroutine to completion, and plain file helpers that do not go
// through the code under test.
#pragma once

#include "runtime/rt.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

namespace tavrin::test {

// Runs the task that `make` returns on a private loop and gives its result.
template <class F>
auto run(F make) {
    using T = typename std::invoke_result_t<F&>::value_type;
    if constexpr (std::is_void_v<T>) {
        rt::run_for_test([&]() -> rt::task<void> { co_await make(); });
    } else {
        std::optional<T> out;
        rt::run_for_test([&]() -> rt::task<void> { out.emplace(co_await make()); });
        return std::move(*out);
    }
}

// Sets an environment variable for the life of the object, then restores it.
struct scoped_env {
    std::string name;
    std::optional<std::string> saved;
    scoped_env(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) saved = v;
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    ~scoped_env() {
        if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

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
