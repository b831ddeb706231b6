// Small text helpers shared across the tool, the lookup of our own
// executable, and the built-in template names.
#pragma once

#include "runtime/rt.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The box templates, in the order the templates command lists them.
inline constexpr std::array<std::string_view, 8> kTemplateNames{
    "default", "ubuntu", "alpine", "node", "python", "go", "rust", "agent"};

// The text without leading and trailing blanks (space, tab, CR, LF).
std::string trim_space(std::string_view text);

// The text with ASCII capitals made small; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// 1-128 ASCII letters, digits or "_", not starting with a digit.
bool valid_env_key(std::string_view name);

// The path with the home directory shown as "~".
std::string display_home(std::string_view path);

// One single-quoted word for a POSIX shell; the shell reads back exactly the
// word, byte for byte.
std::string shell_quote(std::string_view word);

// A word that begins with "-" (an option, to a command line's reader).
bool starts_with_dash(std::string_view word);
std::string shell_join(const std::vector<std::string>& words);
// The items joined with ", ", as messages list names.
std::string comma_list(const std::vector<std::string>& items);

// Lowercase hex, two digits per byte.
std::string hex_encode(std::string_view data);
// The same digits appended to `out`.
void hex_encode_append(std::string& out, std::string_view data);
// 2 x `bytes` lowercase hex digits of random bytes, for names no other run
// picks. Raises Failed(1, "cannot read random bytes") when the system gives none.
std::string random_hex(size_t bytes);
// Bytes of a hex text (either case); none for an odd length or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view text);
// The bytes of a hex text appended to `out`; false, with `out` as it was,
// where hex_decode gives none.
bool hex_decode_append(std::string& out, std::string_view text);

// The program to start to run this tool again (the daemon, the commands it
// runs for clients, port forwarders): an absolute path, or "/proc/self/exe".
rt::task<std::string> self_exe();

// The choice behind self_exe, given the resolved /proc/self/exe (none when
// that failed) and the value of PATH. Touches the file system.
std::string choose_self_exe(const std::optional<std::string>& resolved,
                            const std::optional<std::string>& path_env);

}  // namespace tavrin
