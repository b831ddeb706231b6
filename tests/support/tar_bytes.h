// Tar members written by hand, for streams that no honest tar writes: an
// absolute name, a ".." member, a path through a link. GNU headers with a
// correct checksum, so only the member itself can be the reason a reader
// refuses it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace tavrin::test {

// The header's checksum field as GNU tar writes it: six octal digits, NUL, space.
inline void tar_sum(std::string& h) {
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    h.replace(148, 7, std::string(buf, 6) + '\0');
}

inline std::string tar_header(const std::string& name, char type, size_t size, const std::string& link = "") {
    std::string h(512, '\0');
    h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    auto octal = [&](size_t at, size_t width, unsigned long long v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
        h.replace(at, width - 1, buf);
    };
    octal(100, 8, type == '5' ? 0755 : 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 1700000000);
    h[156] = type;
    h.replace(157, std::min<size_t>(link.size(), 100), link.substr(0, 100));
    h.replace(257, 8, std::string("ustar  \0", 8));
    tar_sum(h);
    return h;
}

// `header` with the bytes at `at` replaced by `field` and its checksum made
// right again: a field written otherwise than tar writes it.
inline std::string with_field(std::string header, size_t at, const std::string& field) {
    header.replace(at, field.size(), field);
    tar_sum(header);
    return header;
}

inline std::string tar_padded(const std::string& data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// One member: a GNU long-name block first when the name does not fit.
inline std::string tar_member(const std::string& name, char type, const std::string& data = "",
                              const std::string& link = "") {
    std::string out;
    if (name.size() >= 100) out += tar_header("././@LongLink", 'L', name.size() + 1) + tar_padded(name + '\0');
    return out + tar_header(name, type, data.size(), link) + tar_padded(data);
}

inline std::string tar_end() { return std::string(1024, '\0'); }

}  // namespace tavrin::test
