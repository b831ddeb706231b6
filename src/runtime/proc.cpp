// What the kernel tells about processes and sockets: whether a process lives,
// the listening sockets of a port and the descriptors of a process.
#include "runtime/loop.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace rt {

namespace {

constexpr int kTcpListen = 10;  // the kernel's TCP_LISTEN state

// Runs of blanks and tabs count as one separator, so no piece is empty: "  0: 0100007F:1F90" gives
// "0:" and "0100007F:1F90". The pieces are views into `line`, whose text must outlive them.
std::vector<std::string_view> split_blank(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Accepts a string only when all of it is digits of `base`: a sign, a "0x" prefix, a blank or
// trailing text gives none, and so does a value that overflows 64 bits. `max_digits` also bounds
// the value: four hex digits cannot exceed 65535.
std::optional<uint64_t> number(std::string_view s, int base, size_t max_digits) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || s.size() > max_digits || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// One row of a /proc/net/tcp or tcp6 table. The kernel prints an address as
// 32-bit words in the machine's own byte order; copying each word's value
// back to memory gives the address bytes.
std::optional<std::pair<int, listening_socket>> parse_table_row(std::string_view line) {
    std::vector<std::string_view> f = split_blank(line);
    // Fields are used by position: 1 is the local address and port, 3 the state, 7 the uid, 9 the
    // inode. The table's heading line has enough words to pass this test, but its second word has
    // no colon, so it drops out just below.
    if (f.size() < 10) return std::nullopt;
    size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view addr = f[1].substr(0, colon);
    if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
    listening_socket row;
    // Two hex digits make one byte: 8 digits are the 4 bytes of IPv4, 32 the 16 bytes of IPv6.
    row.address_len = addr.size() / 2;
    for (size_t w = 0; w < addr.size() / 8; ++w) {
        std::optional<uint64_t> word = number(addr.substr(w * 8, 8), 16, 8);
        if (!word) return std::nullopt;
        uint32_t value = static_cast<uint32_t>(*word);
        // On a little-endian machine "0100007F" is the value 0x0100007F, stored as the bytes 7F 00
        // 00 01, which is 127.0.0.1.
        std::memcpy(row.address.data() + w * 4, &value, 4);
    }
    // Unlike the address, the port is printed as a plain number and needs no byte swap: "1F90" is
    // 8080.
    std::optional<uint64_t> port = number(f[1].substr(colon + 1), 16, 4);
    std::optional<uint64_t> state = number(f[3], 16, 2);
    std::optional<uint64_t> uid = number(f[7], 10, 10);
    std::optional<uint64_t> inode = number(f[9], 10, 20);
    // Ten decimal digits can exceed 32 bits, so the uid is checked before the cast below would cut
    // it.
    if (!port || !state || !uid || *uid > UINT32_MAX || !inode) return std::nullopt;
    row.port = static_cast<unsigned>(*port);
    row.uid = static_cast<unsigned>(*uid);
    row.inode = *inode;
    return std::pair{static_cast<int>(*state), row};
}

// The slower way, used when the diagnostics fail. A table that cannot be opened reads as empty and
// adds nothing, so the other family's listeners are still found.
std::vector<listening_socket> listeners_from_tables(int port) {
    std::vector<listening_socket> out;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(path);
        std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const listening_socket& s : tcp_table_listeners(table, port)) out.push_back(s);
    }
    return out;
}

// The listening TCP sockets of one address family on `port`, from the
// kernel's socket diagnostics; none when they cannot answer (a kernel without
// them, a family it does not have).
std::optional<std::vector<listening_socket>> diag_listeners(int family, int port) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    // Closes the socket on whichever of the many returns below is taken.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_it{fd};
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = static_cast<uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states, not a state number: bit 10 alone asks for listening
    // sockets.
    ask.req.idiag_states = 1u << kTcpListen;
    ask.req.id.idiag_sport = htons(static_cast<uint16_t>(port));
    // The address keeps port id zero, which in netlink means the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t sent = ::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent == static_cast<ssize_t>(sizeof ask)) break;
        if (sent < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
    std::vector<listening_socket> out;
    alignas(nlmsghdr) char buf[16384];
    // The answer to a dump may span several datagrams, each with several messages. Only NLMSG_DONE
    // shows that the list is complete; a failure before it discards what was gathered, so the
    // caller never takes a partial list for a full one.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return out;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            // The length is checked before the payload is read as an inet_diag_msg, so a short
            // message is skipped rather than read past its end.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Compares with the full `port`, not the 16 bits sent in the request: 70000 goes out
            // as 4464, and the sockets of 4464 are dropped here.
            if (m->idiag_state != kTcpListen || ntohs(m->id.idiag_sport) != port) continue;
            listening_socket s;
            s.address_len = m->idiag_family == AF_INET ? 4 : 16;
            // The diagnostics give the address in network byte order already, so it is copied as
            // it is, without the word conversion the tables need.
            std::memcpy(s.address.data(), m->id.idiag_src, s.address_len);
            s.port = static_cast<unsigned>(port);
            s.uid = m->idiag_uid;
            s.inode = m->idiag_inode;
            out.push_back(s);
        }
    }
}

}  // namespace

// Only a visible state Z (a zombie) counts as dead; text too short to show a state counts as
// alive. The state is two places after the last ")": in "42 (a) b) Z 1" that is the Z.
bool stat_text_alive(std::string_view stat) {
    // The command name sits in parentheses and may itself hold ")".
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] != 'Z';
}

// A zombie keeps its /proc entry until its parent reaps it, so the entry's existence alone does
// not decide; the state in its stat text does.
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

// Lines that do not parse are skipped, and a last line without a newline is still read. The
// results hold copied values, so `table` need only live through the call.
std::vector<listening_socket> tcp_table_listeners(std::string_view table, int port) {
    std::vector<listening_socket> out;
    while (!table.empty()) {
        size_t nl = table.find('\n');
        std::string_view line = table.substr(0, nl);
        table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
        std::optional<std::pair<int, listening_socket>> row = parse_table_row(line);
        if (row && row->first == kTcpListen && row->second.port == static_cast<unsigned>(port))
            out.push_back(row->second);
    }
    return out;
}

std::vector<listening_socket> listening_sockets(int port) {
    // The tables list every socket of the machine, connections and those in
    // TIME_WAIT included, and cost milliseconds on a busy one; the
    // diagnostics walk the listening sockets only.
    std::vector<listening_socket> all;
    for (int family : {AF_INET, AF_INET6}) {
        std::optional<std::vector<listening_socket>> some = diag_listeners(family, port);
        // The tables cover both families, so their result replaces anything already gathered;
        // adding to it would list the first family's sockets twice.
        if (!some) return listeners_from_tables(port);
        all.insert(all.end(), some->begin(), some->end());
    }
    return all;
}

// Gives the inode list that process_holds_socket takes. Inode 0 names no socket a descriptor could
// point to, so it is left out.
std::vector<uint64_t> listening_socket_inodes(int port) {
    std::vector<uint64_t> inodes;
    for (const listening_socket& s : listening_sockets(port))
        if (s.inode != 0) inodes.push_back(s.inode);
    return inodes;
}

// False also when the descriptor directory cannot be opened, because the process is gone or
// belongs to another user; false therefore does not prove that the process lacks the socket.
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
        // A descriptor may be closed between the listing and this call; its link then fails to
        // read and is passed over.
        if (n <= 0) continue;
        std::string_view t(target, static_cast<size_t>(n));
        constexpr std::string_view prefix = "socket:[";
        if (!t.starts_with(prefix) || !t.ends_with(']')) continue;
        // For "socket:[12345]" the text left is "12345]", and strtoull stops at the bracket.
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

std::vector<int> process_ids() {
    std::vector<int> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (auto* e = ::readdir(d)) {
        // Names such as "self" or "net" are not numbers and fall out here. The list is a snapshot:
        // a process in it may be gone by the time the caller looks at it.
        std::optional<uint64_t> pid = number(e->d_name, 10, 10);
        if (pid && *pid > 0 && *pid <= INT_MAX) pids.push_back(static_cast<int>(*pid));
    }
    ::closedir(d);
    return pids;
}

std::optional<std::string> descriptor_target(int pid, int fd) {
    if (pid <= 0 || fd < 0) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink cuts a long target without saying so, so a completely filled buffer may hold only
    // part of it and gives none.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return std::nullopt;
    return std::string(target, static_cast<size_t>(n));
}

namespace detail {

// The command name before the fields sits in parentheses and may itself hold
// ")" or blanks; every field counted follows the last ")".
std::optional<std::istringstream> stat_fields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The text starts with the blank before the state, which the stream's >> skips.
    return std::istringstream(stat.substr(close + 1));
}

}  // namespace detail

// The start time, in clock ticks since boot, tells a process from a later one that was given the
// same pid. Zombies and dead processes give none.
std::optional<uint64_t> process_start_ticks(int pid) {
    if (pid <= 0) return std::nullopt;
    std::optional<std::istringstream> found = detail::stat_fields(pid);
    if (!found) return std::nullopt;
    std::istringstream& fields = *found;
    std::string state;
    if (!(fields >> state) || state == "Z" || state == "X") return std::nullopt;
    // Field 3 was the state; the start time is field 22.
    std::string skipped;
    // Passes over the 18 fields from 4 to 21, which leaves the stream at field 22.
    for (int field = 4; field < 22; ++field)
        if (!(fields >> skipped)) return std::nullopt;
    uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

namespace {

// Adds the bytes passed through read and write calls, pipes and cached files included, not just
// disk traffic: "rchar: 100" and "wchar: 50" give 150. None means the counters could not be read,
// which differs from a total of 0.
std::optional<uint64_t> io_bytes(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    uint64_t total = 0;
    bool read_any = false;
    for (std::string name; in >> name;) {
        uint64_t value = 0;
        if (!(in >> value)) break;
        if (name == "rchar:" || name == "wchar:") {
            total += value;
            read_any = true;
        }
    }
    if (!read_any) return std::nullopt;
    return total;
}

std::optional<int> parent_of(int pid) {
    std::optional<std::istringstream> fields = detail::stat_fields(pid);
    std::string state;
    int ppid = 0;
    if (!fields || !(*fields >> state >> ppid)) return std::nullopt;
    return ppid;
}

}  // namespace

// Sums the I/O of the given processes and their descendants. A given pid whose counters cannot be
// read is left out along with its descendants, unless they are reached another way; none when that
// happens to all of them.
std::optional<uint64_t> tree_io_bytes(const std::vector<int>& pids) {
    std::optional<uint64_t> total;
    std::vector<int> tree;
    for (int pid : pids)
        if (std::optional<uint64_t> own = pid > 0 ? io_bytes(pid) : std::nullopt) {
            total = total.value_or(0) + *own;
            tree.push_back(pid);
        }
    if (!total) return std::nullopt;
    // Parent links are read once, before the walk. Processes already in `tree` are left out, so a
    // given pid that is also the child of another given pid is not counted again.
    std::vector<std::pair<int, int>> parents;  // (pid, parent)
    for (int other : process_ids())
        if (std::optional<int> ppid = parent_of(other); ppid && std::find(tree.begin(), tree.end(), other) == tree.end())
            parents.emplace_back(other, *ppid);
    // `tree` is also the queue and grows during the walk, hence the index and the size read anew
    // each round. With 10 given, 11 a child of 10 and 12 a child of 11, the first round adds 11
    // and the second 12.
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [child, parent] : parents)
            if (parent == tree[i]) {
                // A child joins the walk even when its counters cannot be read: it adds 0, but its
                // own children are still reached.
                tree.push_back(child);
                *total += io_bytes(child).value_or(0);
            }
    return total;
}

}  // namespace rt
