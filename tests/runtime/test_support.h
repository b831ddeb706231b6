// Small helpers shared by the runtime's unit tests.
#pragma once

#include <cstdlib>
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

inline std::string temp_dir() {
    char tmpl[] = "/tmp/tavrin-rt-XXXXXX";
    return mkdtemp(tmpl);
}

}  // namespace rt::test
