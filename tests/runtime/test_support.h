// Small helpers shared by the runtime's unit tests.
#pragma once

#include "runtime/rt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace rt::test {

inline std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
    return std::vector<std::string>(words.begin(), words.end());
}

// Gone, or a zombie that is not ours to reap.
inline bool pid_gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
}

// A fresh folder under /tmp, removed with everything in it (folders without
// permissions included) when the test program ends; a child the program
// forked that ends the same way leaves it alone.
inline std::string temp_dir() {
    struct made_here {
        std::vector<std::string> dirs;
        pid_t owner = ::getpid();
        ~made_here() {
            if (::getpid() != owner) return;
            for (const std::string& dir : dirs) rt::remove_whole_tree(dir);
        }
    };
    static made_here made;
    char tmpl[] = "/tmp/tavrin-rt-XXXXXX";
    if (!::mkdtemp(tmpl)) return {};
    made.dirs.push_back(tmpl);
    return tmpl;
}

// The kind of tree a Go module cache is, made by the calling account under
// `tree`: a file in a folder without write permission, in one without any
// permission, in one without write permission, and a link to the folder
// `outside`. Failures are left to the caller's checks of the outcome.
inline void make_read_only_tree(const std::string& tree, const std::string& outside) {
    std::error_code ec;
    std::filesystem::create_directories(tree + "/mod/pkg@v1/sub", ec);
    std::ofstream(tree + "/mod/pkg@v1/sub/f.go") << "package f\n";
    std::filesystem::create_directory_symlink(outside, tree + "/mod/pkg@v1/link", ec);
    ::chmod((tree + "/mod/pkg@v1/sub").c_str(), 0555);
    ::chmod((tree + "/mod/pkg@v1").c_str(), 0);
    ::chmod((tree + "/mod").c_str(), 0500);
}

}  // namespace rt::test
