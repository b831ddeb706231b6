#include "cli/text.h"

#include "cli/error.h"
#include "runtime/rt.h"

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace tavrin {

bool valid_env_key(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    if (name[0] >= '0' && name[0] <= '9') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string display_home(std::string_view path) {
    const char* env = std::getenv("HOME");
    std::string home = (env && *env) ? env : "/root";
    if (path == home) return "~";
    if (path.size() > home.size() && path.substr(0, home.size()) == home && path[home.size()] == '/')
        return "~/" + std::string(path.substr(home.size() + 1));
    return std::string(path);
}

bool starts_with_dash(std::string_view word) { return !word.empty() && word.front() == '-'; }

std::string shell_quote(std::string_view word) {
    // Byte for byte: a word that is not UTF-8 (a file name in another
    // encoding) must reach the shell as the same bytes, or the command works
    // on another file.
    std::string r = "'";
    r.reserve(word.size() + 2);
    for (char c : word) {
        if (c == '\'')
            r.append("'\\''");
        else
            r.push_back(c);
    }
    r.push_back('\'');
    return r;
}

std::string comma_list(const std::vector<std::string>& items) {
    std::string r;
    for (const auto& item : items) {
        if (!r.empty()) r += ", ";
        r += item;
    }
    return r;
}

std::string shell_join(const std::vector<std::string>& words) {
    std::string r;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) r.push_back(' ');
        r += shell_quote(words[i]);
    }
    return r;
}

namespace {

// Relayed output crosses these a frame at a time, and the wire holds two
// digits per byte: both directions are written as plain arithmetic on one
// byte at a time, with no branch and no table, so that the compiler turns
// the loops into vector code.
inline uint8_t hex_digit(uint8_t nibble) {
    return static_cast<uint8_t>(nibble + '0' + (nibble > 9) * ('a' - '0' - 10));
}

// The value of a digit that passed hex_bad: '0'-'9' have 0 in bit 6, the
// letters of either case have 1 there and 1-6 in the low bits.
inline uint8_t hex_nibble(uint8_t c) { return static_cast<uint8_t>((c & 0xF) + 9 * (c >> 6)); }

inline uint8_t hex_bad(uint8_t c) {
    const uint8_t decimal = static_cast<uint8_t>(c - '0');
    const uint8_t letter = static_cast<uint8_t>((c | 0x20) - 'a');
    return static_cast<uint8_t>((decimal >= 10) & (letter >= 6));
}

}  // namespace

void hex_encode_append(std::string& out, std::string_view data) {
    const size_t at = out.size();
    out.resize(at + data.size() * 2);
    auto* to = reinterpret_cast<uint8_t*>(out.data() + at);
    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t i = 0; i < data.size(); ++i) {
        to[2 * i] = hex_digit(in[i] >> 4);
        to[2 * i + 1] = hex_digit(in[i] & 15);
    }
}

std::string hex_encode(std::string_view data) {
    std::string r;
    hex_encode_append(r, data);
    return r;
}

std::string trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(space);
    return std::string(text.substr(begin, end - begin + 1));
}

std::string ascii_lower(std::string_view text) {
    std::string low(text);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return low;
}

std::string random_hex(size_t bytes) {
    std::string data;
    try {
        data = rt::random_bytes(bytes);
    } catch (const std::system_error&) {
        throw Failed(1, "cannot read random bytes");
    }
    return hex_encode(data);
}

bool hex_decode_append(std::string& out, std::string_view text) {
    if (text.size() % 2) return false;
    const size_t n = text.size() / 2;
    const size_t at = out.size();
    out.resize(at + n);
    auto* to = reinterpret_cast<uint8_t*>(out.data() + at);
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    // Bad digits are gathered and judged once at the end.
    uint8_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t hi = in[2 * i], lo = in[2 * i + 1];
        bad |= hex_bad(hi) | hex_bad(lo);
        to[i] = static_cast<uint8_t>(hex_nibble(hi) << 4 | hex_nibble(lo));
    }
    if (bad) out.resize(at);
    return !bad;
}

std::optional<std::string> hex_decode(std::string_view text) {
    std::string r;
    if (!hex_decode_append(r, text)) return std::nullopt;
    return r;
}

std::string choose_self_exe(const std::optional<std::string>& resolved,
                            const std::optional<std::string>& path_env) {
    if (resolved && !resolved->empty() && (*resolved)[0] == '/') {
        if (rt::path_exists_now(*resolved)) return *resolved;
    }
    // Without /proc the tool is started again by its bare name, which means a
    // search of PATH. That search is done here, over absolute entries only, so
    // an empty or relative entry can never make a file of the working
    // directory run in our place.
    if (!resolved && path_env) {
        std::string_view p = *path_env;
        while (!p.empty()) {
            size_t colon = p.find(':');
            std::string_view dir = p.substr(0, colon);
            p = colon == std::string_view::npos ? std::string_view{} : p.substr(colon + 1);
            if (dir.empty() || dir[0] != '/') continue;
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate += "tavrin";
            if (rt::is_executable_file(candidate)) return candidate;
        }
    }
    return "/proc/self/exe";
}

namespace {

// The checks touch the file system: they run off the loop thread. The closure
// is made here, in a plain function: g++ 12 destroys a capturing lambda
// written inside a co_await expression twice.
rt::task<std::string> choose_self_exe_off_loop(std::optional<std::string> resolved,
                                               std::optional<std::string> path_env) {
    return rt::blocking([resolved = std::move(resolved), path_env = std::move(path_env)] {
        return choose_self_exe(resolved, path_env);
    });
}

}  // namespace

rt::task<std::string> self_exe() {
    std::optional<std::string> resolved;
    try {
        resolved = co_await rt::real_path("/proc/self/exe");
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::optional<std::string> path_env = rt::get_env("PATH");
    std::string exe = co_await choose_self_exe_off_loop(std::move(resolved), std::move(path_env));
    co_return exe;
}

}  // namespace tavrin
