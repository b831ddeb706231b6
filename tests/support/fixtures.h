// Small helpers shared by unit and end-to-end tests: running one coroutine of
// the program to its end, an environment variable set for a scope, whole-file
// reads and writes that do not go through the code under test, box records
// written where the store keeps them, elapsed time, processes found by their
// command lines, and processes waiting for a lock.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin::test {

// Runs the task that `make` returns on a private loop and gives its result.
// `make` is a plain lambda that calls one operation, e.g.
// run([&] { return container_state("dev"); }).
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
// No value (a null pointer or none) unsets it.
class scoped_env {
public:
    scoped_env(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    scoped_env(std::string name, const char* value)
        : scoped_env(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ~scoped_env() { set(old_); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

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

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the whole file, making its folder first.
inline void spit(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Where the store keeps a box's record in the state directory `home`.
inline std::string box_record_path(const std::string& home, const std::string& box) {
    return home + "/boxes/" + box + ".json";
}

// Writes the box's record into the state directory `home` as the store keeps it.
inline void save_record(const std::string& home, const BoxConfig& box) {
    spit(box_record_path(home, box.name), boost::json::serialize(box.to_json()));
}

// A folder in which nothing can be created, renamed or removed while the
// object lives: the file system's immutable attribute, which binds root too
// (tests run as root, where permission bits stop no write). Files already in
// it stay readable. `frozen` is false where the file system has no such
// attribute; a test then skips.
class frozen_dir {
public:
    explicit frozen_dir(std::string path) : path_(std::move(path)) { frozen = set(true); }
    ~frozen_dir() {
        if (frozen) set(false);
    }
    frozen_dir(const frozen_dir&) = delete;
    frozen_dir& operator=(const frozen_dir&) = delete;
    bool frozen = false;

private:
    bool set(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int attrs = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &attrs) == 0;
        if (ok) {
            attrs = on ? attrs | FS_IMMUTABLE_FL : attrs & ~FS_IMMUTABLE_FL;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &attrs) == 0;
        }
        ::close(fd);
        return ok;
    }
    std::string path_;
};

inline int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

inline std::vector<std::string> cmdline_words(int pid) {
    std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0, nul; start < cmd.size(); start = nul + 1) {
        nul = cmd.find('\0', start);
        if (nul == std::string::npos) nul = cmd.size();
        args.push_back(cmd.substr(start, nul - start));
    }
    return args;
}

// Pids of processes whose command line holds every word of `words` whole.
inline std::vector<int> pids_with_words(const std::vector<std::string>& words) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<std::string> args = cmdline_words(std::stoi(name));
        bool all = !args.empty();
        for (const auto& w : words) all = all && std::find(args.begin(), args.end(), w) != args.end();
        if (all) out.push_back(std::stoi(name));
    }
    return out;
}

// Whether the process waits for a lock another holder has: the kernel lists
// each blocked flock request in /proc/locks ("-> FLOCK ... <pid> ...").
inline bool waits_for_a_lock(int pid) {
    std::ifstream locks("/proc/locks");
    std::string line, want = " ";
    want.append(std::to_string(pid)).append(" ");
    while (std::getline(locks, line))
        if (line.find("-> FLOCK") != std::string::npos && line.find(want) != std::string::npos) return true;
    return false;
}

}  // namespace tavrin::test
