#include "engine/tar_gate.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tavrin {

namespace {

constexpr size_t kBlock = 512;
// GNU long names hold one path; PATH_MAX is 4096 on Linux.
constexpr uint64_t kLongTextMax = 65536;
// The names of link members are kept to judge later members by; a stream
// that would make this grow past it is not one tar -c writes for a user's
// tree.
constexpr size_t kLinkBytesMax = 64u << 20;

uint64_t padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::string_view field(std::string_view block, size_t at, size_t len) {
    std::string_view f = block.substr(at, len);
    size_t nul = f.find('\0');
    return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Where a field may hold GNU tar's base-256 form: GNU tar writes it for a
// size, owner or time too large for the octal digits (a negative time too).
enum class Base256 { no, positive, any };

// A numeric field in the one form GNU tar writes it, so that the unpacking
// tar reads the value judged here: octal digits from the field's first byte,
// then a NUL or a space, then nothing but NULs and spaces; or, where allowed,
// base 256 (a first byte of 0x80, or 0xff for a negative value, which is
// answered as 0). Anything else is refused, leading blanks and NULs included:
// GNU tar skips one leading NUL and then blanks, so a field that another
// reading takes as 100 it may take as 0, and the bytes judged here as a
// member's data would be read there as headers.
std::optional<uint64_t> number(std::string_view block, size_t at, size_t len, Base256 base256 = Base256::no) {
    std::string_view f = block.substr(at, len);
    auto first = static_cast<unsigned char>(f[0]);
    if (first & 0x80) {
        if (first == 0xff && base256 == Base256::any) return 0;
        if (first != 0x80 || base256 == Base256::no) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 1; i < f.size(); ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(f[i]);
        }
        return v;
    }
    size_t i = 0;
    uint64_t v = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v >> 60) return std::nullopt;
        v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    }
    // At least one digit, and the terminator inside the field.
    if (i == 0 || i == f.size()) return std::nullopt;
    for (; i < f.size(); ++i)
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    return v;
}

// Every numeric field GNU tar reads for the kinds of member let through.
bool numbers_plain(std::string_view block) {
    return number(block, 100, 8) && number(block, 108, 8, Base256::positive) &&
           number(block, 116, 8, Base256::positive) && number(block, 124, 12, Base256::positive) &&
           number(block, 136, 12, Base256::any);
}

bool checksum_ok(std::string_view block) {
    std::optional<uint64_t> stored = number(block, 148, 8);
    if (!stored) return false;
    uint64_t sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        bool in_field = i >= 148 && i < 156;
        auto u = static_cast<unsigned char>(in_field ? ' ' : block[i]);
        sum += u;
        signed_sum += static_cast<signed char>(in_field ? ' ' : block[i]);
    }
    return *stored == sum || static_cast<int64_t>(*stored) == signed_sum;
}

// A member name for a message: the bytes as they came, cut short.
std::string shown(std::string_view name) {
    std::string s(name.substr(0, 200));
    if (name.size() > 200) s += "...";
    return s;
}

}  // namespace

TarGate::TarGate(std::string top) : top_(std::move(top)) {}

void TarGate::check_path(std::string_view path, std::string_view what) const {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto refuse = [&](std::string_view why) {
        throw TarRefused(std::string(what) + " '" + shown(path) + "' " + std::string(why));
    };
    if (p.empty()) refuse("has no name");
    if (p.front() == '/') refuse("is an absolute name");
    std::string_view rest = p;
    size_t depth = 0;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // "." names the top only where the top is the folder the stream was
        // packed from ("tar -C dir ."); anywhere else it is not a plain path.
        bool top_dot = depth == 0 && part == "." && top_ == ".";
        if (part.empty() || (part == "." && !top_dot) || part == "..") refuse("is not a plain path");
        if (depth == 0 && part != top_) refuse("lies outside the item asked for");
        ++depth;
        if (slash == std::string_view::npos) break;
        // Every folder on the way must be a real one: a link made by an
        // earlier member would carry the rest of the path anywhere.
        if (links_.contains(std::string(p.substr(0, static_cast<size_t>(part.data() - p.data()) + part.size()))))
            refuse("lies under a symbolic link");
        rest = rest.substr(slash + 1);
    }
    if (links_.contains(std::string(p))) refuse("replaces a symbolic link");
}

void TarGate::judge_header(std::string_view block, std::string& out) {
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
        // The end of the archive: the unpacking tar needs no more than this.
        out.append(2 * kBlock, '\0');
        state_ = State::ended;
        return;
    }
    if (!checksum_ok(block)) throw TarRefused("a header is damaged");
    std::string_view magic = block.substr(257, 6);
    bool gnu = magic == std::string_view("ustar ", 6);
    bool posix = magic == std::string_view("ustar\0", 6);
    if (!gnu && !posix) throw TarRefused("a header is not in the tar format");
    if (!numbers_plain(block)) throw TarRefused("a header has a number in a form tar does not write");
    std::optional<uint64_t> size = number(block, 124, 12, Base256::positive);
    if (!size) throw TarRefused("a header has a bad size");
    char type = block[156];

    if (type == 'L' || type == 'K') {
        if (*size == 0 || *size > kLongTextMax) throw TarRefused("a long name is too long");
        long_kind_ = type;
        long_size_ = *size;
        long_text_.clear();
        remaining_ = padded(*size);
        state_ = State::long_text;
        out.append(block);
        return;
    }

    std::string name;
    if (!long_name_.empty()) {
        name = std::exchange(long_name_, {});
    } else {
        std::string_view prefix = posix ? field(block, 345, 155) : std::string_view();
        name = prefix.empty() ? std::string(field(block, 0, 100))
                              : std::string(prefix) + "/" + std::string(field(block, 0, 100));
    }
    std::string link = long_link_.empty() ? std::string(field(block, 157, 100)) : std::exchange(long_link_, {});

    switch (type) {
        case '0':
        case '\0':
            check_path(name, "member");
            break;
        case '5':
        case '1':
        case '2':
            if (*size != 0) throw TarRefused("member '" + shown(name) + "' carries data it should not");
            check_path(name, "member");
            if (type == '1') check_path(link, "the hard link target");
            if (type == '2') {
                link_bytes_ += name.size() + 64;
                if (link_bytes_ > kLinkBytesMax) throw TarRefused("the stream holds too many links");
                std::string_view n = name;
                while (n.size() > 1 && n.back() == '/') n.remove_suffix(1);
                links_.insert(std::string(n));
            }
            break;
        default:
            throw TarRefused("member '" + shown(name) + "' is of a kind that is not copied");
    }
    out.append(block);
    remaining_ = type == '5' || type == '1' || type == '2' ? 0 : padded(*size);
    state_ = remaining_ ? State::data : State::header;
}

void TarGate::feed(std::string_view in, std::string& out) {
    while (!in.empty()) {
        switch (state_) {
            case State::ended:
                return;
            case State::data: {
                size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
                out.append(in.substr(0, n));
                in.remove_prefix(n);
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::header;
                break;
            }
            case State::long_text: {
                size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
                out.append(in.substr(0, n));
                long_text_.append(in.substr(0, n));
                in.remove_prefix(n);
                remaining_ -= n;
                if (remaining_ == 0) {
                    std::string text = long_text_.substr(0, static_cast<size_t>(long_size_));
                    size_t nul = text.find('\0');
                    if (nul != std::string::npos) text.resize(nul);
                    if (text.empty()) throw TarRefused("a long name is empty");
                    (long_kind_ == 'L' ? long_name_ : long_link_) = std::move(text);
                    long_text_.clear();
                    state_ = State::header;
                }
                break;
            }
            case State::header: {
                size_t n = std::min(kBlock - block_.size(), in.size());
                block_.append(in.substr(0, n));
                in.remove_prefix(n);
                if (block_.size() == kBlock) {
                    judge_header(block_, out);
                    block_.clear();
                }
                break;
            }
        }
    }
}

}  // namespace tavrin
