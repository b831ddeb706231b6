/*
 * Turns a command line's words into an Args of positionals, flag values, switches and the words
 * after "--", and parses the text of single values. parse_args maps each flag through
 * canonical_flag, splits "--key=value" with split_assignment and reads a switch's value with
 * bool_flag_value. Lookups afterwards use the long names, since those are the keys stored. Besides
 * the Args, parsing can change one piece of shared state, json_mode. Malformed input either raises
 * Usage, which ends the parse with no partial result, or comes back as nullopt for the caller to
 * word the error.
 */
#include "cli/args.h"

#include "cli/error.h"
#include "cli/output.h"

#include <algorithm>
#include <limits>

namespace tavrin {

namespace {

bool declared(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text, so it must not outlive it. Text of blanks alone
// ends up empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string Args::arg(size_t index, std::string_view what) const {
    if (index >= positionals.size()) throw Usage("missing " + std::string(what));
    return positionals[index];
}

// The last occurrence wins: "--tail 5 --tail 7" answers "7". An empty value, as from "--tail=", is
// still a value and not nullopt.
std::optional<std::string> Args::value(std::string_view name) const {
    auto it = values.find(std::string(name));
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

// Keeps the occurrences in the order typed, for flags that may be repeated.
std::vector<std::string> Args::all_values(std::string_view name) const {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

bool Args::has(std::string_view flag) const { return flags.count(std::string(flag)) != 0; }

FlagSpec with_common(const std::vector<std::string>& values, const std::vector<std::string>& bools) {
    FlagSpec spec;
    spec.values.assign(kCommonValues.begin(), kCommonValues.end());
    spec.values.insert(spec.values.end(), values.begin(), values.end());
    spec.bools.assign(kCommonBools.begin(), kCommonBools.end());
    spec.bools.insert(spec.bools.end(), bools.begin(), bools.end());
    return spec;
}

// Only one-letter names are mapped; a letter without a case comes back unchanged, and so does a
// longer name. Declared flag lists must therefore hold the long forms, or "-y" would be looked up
// as "yes" and refused.
std::string canonical_flag(std::string_view name) {
    if (name.size() == 1) {
        switch (name[0]) {
            case 'y': return "yes";
            case 'f': return "follow";
            case 'e': return "env";
            case 'p': return "parents";
            case 'r': return "recursive";
            case 'q': return "quiet";
            case 'h': return "help";
            case 'o': return "output";
            case 'c': return "count";
        }
    }
    return std::string(name);
}

Args parse_args(const std::vector<std::string>& words, const std::vector<std::string>& value_flags,
                const std::vector<std::string>& bool_flags) {
    Args a;
    bool separated = false;
    // A flag that is neither a declared bool nor a value flag: json is taken
    // anyway (it switches JSON output on); anything else is refused.
    // `value` is what followed "=", none for the bare flag; "no"-like values
    // leave the flag unset.
    // Messages name the flag as it was typed ("-f", not the "follow" it
    // stands for), so the user finds the word on the line.
    auto set_bool_or_refuse = [&](const std::string& name, std::string_view typed,
                                  std::optional<std::string_view> value) {
        // A value comes only with the long form: `typed` is "--" and the key.
        bool on = !value || bool_flag_value(typed.substr(2), *value);
        // A no-like value erases the entry, so "-f --follow=no" ends with the flag unset: the last
        // word decides.
        if (declared(bool_flags, name)) {
            if (on)
                a.flags[name] = true;
            else
                a.flags.erase(name);
        } else if (name == "json") {
            // Kept outside Args: a command that does not declare json finds nothing under that
            // name in flags.
            if (on) json_mode = true;
        } else {
            throw Usage("unknown flag " + std::string(typed));
        }
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // From here on even words that look like flags are kept verbatim.
        if (separated) {
            a.rest.push_back(w);
            continue;
        }
        if (w == "--") {
            separated = true;
            continue;
        }
        // A lone "-" and an empty word are positionals, not flags.
        if (w.size() < 2 || w[0] != '-') {
            a.positionals.push_back(w);
            continue;
        }
        bool is_long = w[1] == '-';
        std::string_view body = std::string_view(w).substr(is_long ? 2 : 1);
        if (is_long) {
            // Only the long form splits at "=". A body such as "=x" has no key, so it falls
            // through and is looked up whole. Short flags are not bundled either: "-yf" is the
            // single name "yf".
            if (auto kv = split_assignment(body)) {
                std::string name = canonical_flag(kv->first);
                if (declared(value_flags, name))
                    a.values[name].push_back(std::move(kv->second));
                else
                    set_bool_or_refuse(name, "--" + kv->first, kv->second);
                continue;
            }
        }
        std::string name = canonical_flag(body);
        // A long flag looks among the value flags first, a short one among the bools.
        bool take_value = declared(value_flags, name) && (is_long || !declared(bool_flags, name));
        if (take_value) {
            // The next word is taken whatever it looks like, so a value may begin with "-", and a
            // "--" here is the value rather than the separator.
            if (i + 1 >= words.size()) throw Usage(w + " needs a value");
            a.values[name].push_back(words[++i]);
        } else {
            set_bool_or_refuse(name, w, std::nullopt);
        }
    }
    return a;
}

Args parse_args(const std::vector<std::string>& words, const FlagSpec& spec) {
    return parse_args(words, spec.values, spec.bools);
}

// Matching is case-sensitive; `flag` serves only the message.
bool bool_flag_value(std::string_view flag, std::string_view value) {
    if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
    if (value == "0" || value == "false" || value == "no" || value == "off") return false;
    throw Usage("bad value '" + std::string(value) + "' for --" + std::string(flag));
}

// The size check also keeps begin() + 1 from passing the end of an empty list.
std::vector<std::string> rest_tail(const std::vector<std::string>& words) {
    if (words.size() < 2) return {};
    return std::vector<std::string>(words.begin() + 1, words.end());
}

// Splits at the first "=", so "A=b=c" gives "A" and "b=c", and "A=" gives an empty value. An empty
// key is no assignment.
std::optional<std::pair<std::string, std::string>> split_assignment(std::string_view text) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    return std::make_pair(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
}

std::pair<std::string, std::string> parse_assignment(std::string_view flag, std::string_view text) {
    if (auto kv = split_assignment(text)) return std::move(*kv);
    throw Usage("--" + std::string(flag) + " expects KEY=VALUE, got '" + std::string(text) + "'");
}

// Sums number-and-unit terms: "1h30m" is 3600 + 1800 = 5400. A number without a unit, possible
// only at the end, counts in `bare_unit`, so "90" with 60 is also 5400. Signs, inner blanks and
// capital units give nullopt.
std::optional<int64_t> parse_duration(std::string_view text, int64_t bare_unit) {
    constexpr int64_t kMaxNumber = 100000000000;
    std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    int64_t sum = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;  // a unit needs digits before it
        int64_t number = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            number = number * 10 + (s[i] - '0');
            // Checked at each digit, so the next multiplication by ten cannot overflow.
            if (number > kMaxNumber) return std::nullopt;
        }
        int64_t unit = bare_unit;
        if (i < s.size()) {
            switch (s[i]) {
                case 's': unit = 1; break;
                case 'm': unit = 60; break;
                case 'h': unit = 3600; break;
                case 'd': unit = 86400; break;
                case 'w': unit = 604800; break;
                default: return std::nullopt;
            }
            ++i;
        }
        int64_t term = 0;
        if (__builtin_mul_overflow(number, unit, &term) || __builtin_add_overflow(sum, term, &sum))
            return std::nullopt;
    }
    return sum;
}

// Takes a sign, then an optional 0x, 0o or 0b prefix in either case, then digits with single
// underscores between them: "0x1F" is 31 and "1_000" is 1000. A leading zero alone does not mean
// octal: "010" is 10.
std::optional<int32_t> parse_int32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
        if (base != 10) s.remove_prefix(2);
    }
    // Runs after the prefix is cut, so "0x" and "0x_1" are refused too.
    if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
    int64_t magnitude = 0;
    char previous = 0;
    for (char c : s) {
        if (c == '_') {
            if (previous == '_') return std::nullopt;
            previous = c;
            continue;
        }
        previous = c;
        // A character that is no digit maps to `base`, which the next check refuses along with
        // digits too large for the base.
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : base;
        if (digit >= base) return std::nullopt;
        magnitude = magnitude * base + digit;
        // Lets 2147483648 through, because its negative is the lowest int32; the check after the
        // sign is applied refuses the positive one.
        if (magnitude > (int64_t{1} << 31)) return std::nullopt;  // beyond 32 bits either way
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

// Accepts the same spellings as parse_int32, so "0x50" is port 80. The range is named only when
// the text was a number that fits 32 bits.
int parse_port(std::string_view text) {
    std::optional<int32_t> v = parse_int32(text);
    if (!v) throw Usage("bad port '" + std::string(text) + "'");
    if (*v < 1 || *v > 65535) throw Usage("bad port '" + std::string(text) + "' (1-65535)");
    return *v;
}

}  // namespace tavrin
