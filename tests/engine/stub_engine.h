// A stand-in engine program for tests that need exact engine command lines or
// failures the real engine cannot produce. It is a small shell script named
// docker or podman in a temp folder put first on PATH (TAVRIN_RUNTIME names
// it). Each call appends its arguments, one per line, then a "--" line, to the
// file "calls". Answers come from files named after the verb ("image" and
// "container" verbs add their second word: "image-inspect"): <verb>.out is
// written to stdout, <verb>.err to stderr, <verb>.code is the exit status.
#pragma once

#include "runtime/rt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin::testing {

// Runs the task that `make` returns on a private loop and answers its value.
// `make` is a plain lambda that calls one operation, e.g.
// run_sync([&] { return container_state("dev"); }).
template <class F>
auto run_sync(F make) {
    using T = typename std::invoke_result_t<F>::value_type;
    if constexpr (std::is_void_v<T>) {
        rt::run_for_test([&]() -> rt::task<void> { co_await make(); });
    } else {
        std::optional<T> result;
        rt::run_for_test([&]() -> rt::task<void> { result.emplace(co_await make()); });
        return std::move(*result);
    }
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class StubEngine {
public:
    // `engine`: "docker" or "podman". `install` false leaves the folder empty
    // and makes it the whole PATH, so no engine program is found at all.
    explicit StubEngine(std::string engine = "docker", bool install = true)
        : dir_(make_temp_dir()),
          path_("PATH", install ? dir_ + ":" + current_path() : dir_),
          runtime_("TAVRIN_RUNTIME", engine) {
        if (!install) return;
        std::string script = dir_ + "/" + engine;
        write_file(script,
                   "#!/bin/sh\n"
                   "d='" + dir_ + "'\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/calls\"\n"
                   "echo -- >> \"$d/calls\"\n"
                   "k=$1\n"
                   "case $1 in image|container) k=\"$1-$2\";; esac\n"
                   "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n"
                   "[ -f \"$d/$k.err\" ] && cat \"$d/$k.err\" >&2\n"
                   "[ -f \"$d/$k.code\" ] && exit \"$(cat \"$d/$k.code\")\"\n"
                   "exit 0\n");
        ::chmod(script.c_str(), 0755);
    }
    ~StubEngine() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    StubEngine(const StubEngine&) = delete;
    StubEngine& operator=(const StubEngine&) = delete;

    // The answer to calls whose verb is `verb`.
    void answer(const std::string& verb, int code, const std::string& out = "",
                const std::string& err = "") {
        write_file(dir_ + "/" + verb + ".code", std::to_string(code) + "\n");
        write_file(dir_ + "/" + verb + ".out", out);
        write_file(dir_ + "/" + verb + ".err", err);
    }

    // Every call so far, each as its argument list.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> all;
        std::istringstream in(read_file(dir_ + "/calls"));
        std::vector<std::string> current;
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                all.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return all;
    }

    // The only call so far (a test failure when there is not exactly one).
    std::vector<std::string> only_call() const {
        auto all = calls();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? std::vector<std::string>{} : all.back();
    }

    void clear_calls() { std::filesystem::remove(dir_ + "/calls"); }

    const std::string& dir() const { return dir_; }

private:
    static std::string current_path() {
        const char* path = std::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    std::string dir_;
    ScopedEnv path_;
    ScopedEnv runtime_;
};

}  // namespace tavrin::testing
