// The one flag grammar of every command, and the small parsers that handlers
// apply to flag values (NAME=value, durations, ports).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// A parsed command line.
struct Args {
    std::vector<std::string> positionals;
    // Each value flag given, by canonical name: all its values in order.
    std::map<std::string, std::vector<std::string>> values;
    // Each bool flag given, by canonical name (always true).
    std::map<std::string, bool> flags;
    // The words after the first "--", untouched.
    std::vector<std::string> rest;

    // The positional at `index`; Usage "missing <what>" when there is none.
    std::string arg(size_t index, std::string_view what) const;
    // The last value of a value flag, none when it was not given.
    std::optional<std::string> value(std::string_view name) const;
    // Every value of a repeatable value flag, in order; empty when not given.
    std::vector<std::string> all_values(std::string_view name) const;
    // Whether a bool flag was given.
    bool has(std::string_view flag) const;
};

// The value flags and bool flags one command accepts.
struct FlagSpec {
    std::vector<std::string> values;
    std::vector<std::string> bools;
};

// Accepted by every command so that they never fail as unknown flags.
inline constexpr std::array<std::string_view, 1> kCommonValues{"output"};
inline constexpr std::array<std::string_view, 3> kCommonBools{"json", "help", "quiet"};

// The common flags followed by the command's own.
FlagSpec with_common(const std::vector<std::string>& values, const std::vector<std::string>& bools);

// Long name of a one-letter flag; any other name unchanged.
std::string canonical_flag(std::string_view name);

// Raises CliError Usage for unknown flags and value flags without a value.
// An undeclared json flag is accepted and switches JSON output on.
Args parse_args(const std::vector<std::string>& words, const std::vector<std::string>& value_flags,
                const std::vector<std::string>& bool_flags);
Args parse_args(const std::vector<std::string>& words, const FlagSpec& spec);

// The value of a bool flag written "--<flag>=<value>": "1", "true", "yes",
// "on" set it, "0", "false", "no", "off" leave it unset; anything else (the
// empty value included) is Usage "bad value '<value>' for --<flag>".
bool bool_flag_value(std::string_view flag, std::string_view value);

// The words without the first one.
std::vector<std::string> rest_tail(const std::vector<std::string>& words);

// NAME=value split at the first "="; none without "=" or with "=" first.
std::optional<std::pair<std::string, std::string>> split_assignment(std::string_view text);
// The same for the value of --<flag>; Usage when it is no assignment.
std::pair<std::string, std::string> parse_assignment(std::string_view flag, std::string_view text);

// "90", "1h30m", "2w": seconds, none when malformed or out of range. A final
// number without a unit counts `bare_unit` seconds each.
std::optional<int64_t> parse_duration(std::string_view text, int64_t bare_unit);

// The one reader of integer values on the command line (counts, limits,
// minutes, ports): an optional "+" or "-", then decimal digits, or "0x", "0o"
// or "0b" (either case) and digits of that base, a single "_" allowed between
// two digits; nothing trimmed. None for any other text and for a value
// outside the signed 32-bit range.
std::optional<int32_t> parse_int32(std::string_view text);

// A port number 1-65535 read with parse_int32; Usage otherwise.
int parse_port(std::string_view text);

}  // namespace tavrin
