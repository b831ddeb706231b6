// UTF-8 checks and repair. Text from files, children and sockets may hold
// broken sequences; we replace them the standard way (each maximal ill-formed
// subpart becomes one U+FFFD), and measure widths in UTF-16 code units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rt::utf8 {

// One step through a byte string: the length of the well-formed character
// that starts at `pos`, or of the maximal ill-formed subpart there (`ok` false).
struct unit {
    size_t len;
    bool ok;
};
unit next(std::string_view s, size_t pos);

bool valid(std::string_view s);

// The text with every maximal ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view s);

// Length in UTF-16 code units. Meant for valid UTF-8; each ill-formed subpart
// counts as the one U+FFFD it would become.
size_t utf16_len(std::string_view s);

}  // namespace rt::utf8
