// What /proc tells about processes and sockets: whether a process lives, the
// listening sockets of a port and the descriptors of a process.
#include "runtime/loop.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace rt {

namespace {

constexpr const char* kListenState = "0A";

void add_listening(const char* table, int port, std::vector<uint64_t>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (state != kListenState) continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (static_cast<int>(local_port) == port && inode != 0) inodes.push_back(inode);
    }
}

}  // namespace

bool stat_text_alive(std::string_view stat) {
    // The command name sits in parentheses and may itself hold ")".
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] != 'Z';
}

task<bool> pid_alive(int pid) {
    if (pid <= 0) co_return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    int fd = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    // An entry we may not read is still a process.
    if (fd < 0) co_return ::access(dir.c_str(), F_OK) == 0;
    std::string stat;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stat.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    co_return stat_text_alive(stat);
}

std::vector<uint64_t> listening_socket_inodes(int port) {
    std::vector<uint64_t> inodes;
    add_listening("/proc/net/tcp", port, inodes);
    add_listening("/proc/net/tcp6", port, inodes);
    return inodes;
}

bool process_holds_socket(int pid, const std::vector<uint64_t>& inodes) {
    if (pid <= 0 || inodes.empty()) return false;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    char target[PATH_MAX];
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string link = dir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view t(target, static_cast<size_t>(n));
        constexpr std::string_view prefix = "socket:[";
        if (!t.starts_with(prefix) || !t.ends_with(']')) continue;
        uint64_t inode = std::strtoull(std::string(t.substr(prefix.size())).c_str(), nullptr, 10);
        for (uint64_t want : inodes)
            if (want == inode) found = true;
        if (found) break;
    }
    ::closedir(d);
    return found;
}

}  // namespace rt

namespace rt {

std::optional<uint64_t> process_start_ticks(int pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name sits in parentheses and may itself hold ")" or blanks;
    // the fields counted here all follow the last ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    if (!(fields >> state) || state == "Z" || state == "X") return std::nullopt;
    // Field 3 was the state; the start time is field 22.
    std::string skipped;
    for (int field = 4; field < 22; ++field)
        if (!(fields >> skipped)) return std::nullopt;
    uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

}  // namespace rt
