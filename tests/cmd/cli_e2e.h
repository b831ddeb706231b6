// Shared by the command-line end-to-end tests: the texts of the two kinds of
// report, and a state directory with a current host stored.
#pragma once

#include "support/tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tavrin::test {

// The two standard-error lines of a usage failure.
inline std::string usage_lines(const std::string& message) {
    return "tavrin: " + message + "\nrun `tavrin help` for usage\n";
}

// The standard-error line of a failure with its kind word.
inline std::string failure_line(const std::string& kind, const std::string& message) {
    return "tavrin: error " + kind + ": " + message + "\n";
}

// The failure of a host name without a record.
inline std::string no_such_host(const std::string& name) {
    return "no such host '" + name + "'; add it with `tavrin host add " + name + " user@server`";
}

// Words bracketed one by one, so that a failed comparison shows their bounds.
inline std::string show(const std::vector<std::string>& args) {
    std::string r;
    for (const auto& a : args) r += "[" + a + "]";
    return r;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    ASSERT_TRUE(f.good()) << path;
}

// A state directory whose current host is `name` (no record is stored for it,
// so every line routed there fails with "no such host" before any connection).
struct home_with_host {
    temp_dir home;
    explicit home_with_host(const std::string& name = "prod") {
        write_file(home.path + "/current-host", name + "\n");
    }
    const std::string& path() const { return home.path; }
};

}  // namespace tavrin::test
