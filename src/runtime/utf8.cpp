#include "runtime/utf8.h"

#include <cstdint>
#include <cstring>

namespace rt::utf8 {

namespace {

// The well-formed byte sequences: for each lead byte, how many continuation
// bytes follow and the allowed range of the first one (the others are 80..BF).
struct lead_rule {
    int tail;
    unsigned char lo, hi;
};

lead_rule rule_for(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing past U+10FFFF
    return {-1, 0, 0};                      // 80..C1, F5..FF: never a lead
}

}  // namespace

unit next(std::string_view s, size_t pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {1, true};
    lead_rule r = rule_for(b);
    if (r.tail < 0) return {1, false};
    size_t i = pos + 1;
    for (int k = 0; k < r.tail; ++k, ++i) {
        if (i >= s.size()) return {i - pos, false};
        auto c = static_cast<unsigned char>(s[i]);
        unsigned char lo = k == 0 ? r.lo : 0x80;
        unsigned char hi = k == 0 ? r.hi : 0xBF;
        if (c < lo || c > hi) return {i - pos, false};
    }
    return {i - pos, true};
}

bool valid(std::string_view s) {
    // Outputs are mostly ASCII: such runs are passed eight bytes at a time.
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    for (size_t i = 0; i < s.size();) {
        while (i + 8 <= s.size()) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & kHighBits) break;
            i += 8;
        }
        if (i >= s.size()) break;
        unit u = next(s, i);
        if (!u.ok) return false;
        i += u.len;
    }
    return true;
}

std::string lossy(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string r;
    r.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        unit u = next(s, i);
        if (u.ok)
            r.append(s.substr(i, u.len));
        else
            r.append("\xEF\xBF\xBD");
        i += u.len;
    }
    return r;
}

size_t utf16_len(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        unit u = next(s, i);
        n += (u.ok && u.len == 4) ? 2 : 1;
        i += u.len;
    }
    return n;
}

}  // namespace rt::utf8
