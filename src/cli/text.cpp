#include "cli/text.h"

#include "cli/error.h"
#include "runtime/rt.h"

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

std::string shell_join(const std::vector<std::string>& words) {
    std::string r;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) r.push_back(' ');
        r += shell_quote(words[i]);
    }
    return r;
}

std::string hex_encode(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    // Sized once and written by index: relayed output runs through here a
    // frame at a time.
    std::string r(data.size() * 2, '\0');
    char* out = r.data();
    for (char c : data) {
        auto b = static_cast<unsigned char>(c);
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
    }
    return r;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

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

std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::string r(text.size() / 2, '\0');
    char* out = r.data();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        *out++ = static_cast<char>(hi << 4 | lo);
    }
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
