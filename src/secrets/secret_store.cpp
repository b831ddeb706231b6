/*
 * Keeps named secrets in one JSON file in the state folder and hands a chosen subset of them to a
 * box as an environment file. A read decodes the file into a SecretMap; a change holds the store's
 * lock while it loads, edits and saves the whole map. For delivery, a selection of names is looked
 * up in the map, the pairs found are checked and turned into NAME=value lines, and these go to a
 * private file that exists while the caller's body runs. The map is passed along as a value, so
 * the file and its lock are all that separate commands share.
 */
#include "secrets/secret_store.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "runtime/utf8.h"
#include "store/state_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace tavrin {

namespace json = boost::json;

namespace {

// The code units of a UTF-8 text as UTF-16 would hold them (an ill-formed
// sequence, which a store read as text never holds, counts as U+FFFD).
std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    // UTF-16 needs at most one unit per input byte (four bytes give two units), so this room is
    // enough.
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        rt::utf8::unit u = rt::utf8::next(s, pos);
        char32_t cp = 0xFFFD;
        if (u.ok) {
            auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
            // next() has already checked the bytes, so masking off the marker bits is enough here:
            // F0 9F 98 80 gives 0x1F600.
            switch (u.len) {
                case 1: cp = b(0); break;
                case 2: cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
                case 3: cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
                default:
                    cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                         (b(3) & 0x3Fu);
            }
        }
        // Code points above FFFF take a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper ten bits give D83D and lower ten DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        // The length is at least 1 even for an ill-formed sequence, so the loop always advances.
        pos += u.len;
    }
    return out;
}

// The file as it stands: none when it is there and does not read as a store;
// an empty map when it is absent.
rt::task<std::optional<SecretMap>> read_store() {
    TextFile f = co_await read_text_file(secrets_path());
    if (!f.present) co_return SecretMap{};
    if (!f.text) co_return std::nullopt;
    co_return decode_secrets(*f.text);
}

rt::task<void> make_home_dir() {
    try {
        co_await make_state_folder(tavrin_home());
    } catch (...) {
        // The write that follows reports the trouble.
        rt::rethrow_if_cancelled();
    }
}

}  // namespace

std::string secrets_path() { return path_join(tavrin_home(), "secrets.json"); }

std::string encode_secrets(const SecretMap& secrets) {
    json::object o;
    for (const auto& [name, value] : secrets) o[name] = value;
    return json::serialize(o);
}

// One member that is not a string rejects the whole text: {"A":"1","B":2} gives none, not A alone.
// A partial map would lose the other entries at the next save.
std::optional<SecretMap> decode_secrets(std::string_view text) {
    json::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    SecretMap out;
    for (const auto& member : v.get_object()) {
        if (!member.value().is_string()) return std::nullopt;
        text_map_set(out, std::string(member.key()), std::string(member.value().get_string()));
    }
    return out;
}

// An absent file loads as an empty store, but an unreadable one throws, so change_secrets stops
// before it could write over it.
rt::task<SecretMap> load_secrets() {
    auto store = co_await read_store();
    if (!store)
        throw Failed(1, "cannot read the secret store '" + secrets_path() + "'; it was left unchanged");
    co_return std::move(*store);
}

// Takes no lock itself; a change based on what was read belongs in change_secrets.
rt::task<void> save_secrets(SecretMap secrets) {
    std::string path = secrets_path();
    co_await make_home_dir();
    bool failed = false;
    try {
        co_await write_secret(path, encode_secrets(secrets));
    } catch (...) {
        // Cancellation leaves as itself; other errors become the one failure that names the path.
        rt::rethrow_if_cancelled();
        failed = true;
    }
    if (failed) throw Failed(1, "could not write " + path);
}

// The lock is taken before the load and lives until the save is done. Otherwise two commands could
// start from the same map, and the later save would drop the earlier one's change. If the callback
// throws, nothing is written.
rt::task<void> change_secrets(std::function<void(SecretMap&)> change) {
    rt::file_lock lock = co_await lock_state_file(secrets_path(), "the secret store is busy: another command is changing it; try again");
    SecretMap store = co_await load_secrets();
    change(store);
    co_await save_secrets(std::move(store));
}

rt::task<SecretMap> load_secrets_for_selection(const std::vector<std::string>& selection) {
    // With nothing selected the file is not read, so a damaged store cannot stop a command that
    // wants no secrets.
    if (selection.empty()) co_return SecretMap{};
    co_return co_await load_secrets();
}

// Length in UTF-16 units decides first, then the unit values: "Z" comes before "AA", and "AB"
// before "Ab".
bool secret_name_before(std::string_view a, std::string_view b) {
    std::u16string ua = to_utf16(a), ub = to_utf16(b);
    if (ua.size() != ub.size()) return ua.size() < ub.size();
    return ua < ub;
}

rt::task<std::vector<std::string>> secrets_names() {
    SecretMap store = co_await load_secrets();
    std::vector<std::string> names;
    names.reserve(store.size());
    for (auto& [name, value] : store) names.push_back(std::move(name));
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return secret_name_before(a, b); });
    co_return names;
}

// The limit of 64 counts bytes, and only ASCII letters, digits and underscores pass; a digit may
// come first.
bool valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Follows the order of the selection, not of the store, and keeps repeats. Names that are not
// stored are left out silently; unstored_secrets finds those.
SecretMap selected_secrets(const SecretMap& store, const std::vector<std::string>& selection) {
    SecretMap pairs;
    for (const auto& name : selection)
        if (const std::string* value = text_map_find(store, name)) pairs.emplace_back(name, *value);
    return pairs;
}

// Each missing name appears once, at its first mention: X, B, X with only B stored gives X.
std::vector<std::string> unstored_secrets(const SecretMap& store, const std::vector<std::string>& selection) {
    std::vector<std::string> names;
    for (const auto& name : selection)
        if (!text_map_find(store, name) && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    return names;
}

rt::task<void> warn_unstored_secrets(const SecretMap& store, const std::vector<std::string>& selection) {
    for (const std::string& name : unstored_secrets(store, selection)) {
        std::string text = "tavrin: warning: no secret '" + name + "' is stored; the box does not get it";
        // The name goes into the command unquoted, so the hint is given only for names without
        // spaces or shell characters.
        if (valid_secret_name(name)) text += " (store it with `tavrin secrets set " + name + "`)";
        co_await warn_line(std::move(text));
    }
}

std::vector<std::string> secret_names(const SecretMap& pairs) {
    std::vector<std::string> names;
    names.reserve(pairs.size());
    for (const auto& pair : pairs) names.push_back(pair.first);
    return names;
}

// Checks nothing: a line feed in a value would begin another line. Text meant for a box goes
// through secret_env_content, which checks first.
std::string secret_lines(const SecretMap& pairs) {
    std::string text;
    for (const auto& [name, value] : pairs) {
        text += name;
        text += '=';
        text += value;
        text += '\n';
    }
    return text;
}

// For TOKEN, 5 + 2 bytes are taken and 65529 remain. A name that fills the line by itself gives 0
// instead of wrapping below zero.
size_t max_secret_value_bytes(std::string_view name) {
    constexpr size_t kEngineLineBytes = 65536;  // the line and its line feed
    size_t taken = name.size() + 2;             // the name, "=" and the LF
    return taken < kEngineLineBytes ? kEngineLineBytes - taken : 0;
}

std::optional<std::string> multi_line_secret_value(std::string_view value) {
    // A line feed would start a line of its own in the file; a carriage
    // return is a line's end to some of its readers (the engines' line
    // scanner drops one at the end of a line), so the box might not get the
    // value as stored.
    if (value.find('\n') != std::string_view::npos)
        return std::string("the value holds a line feed; ").append(kOneLineRule);
    if (value.find('\r') != std::string_view::npos)
        return std::string("the value holds a carriage return; ").append(kOneLineRule);
    return std::nullopt;
}

// Returns the reason for refusal, or none when the value fits; a value of exactly the maximum size
// passes. The reasons give names and sizes but not the value itself, as they end up in error
// messages.
std::optional<std::string> undeliverable_secret_value(std::string_view name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        return std::string("the value holds a NUL byte, which no environment variable can carry");
    if (std::optional<std::string> why = multi_line_secret_value(value)) return why;
    size_t most = max_secret_value_bytes(name);
    if (value.size() > most)
        return "the value is " + std::to_string(value.size()) + " bytes; the engines take at most " +
               std::to_string(most) + " bytes for " + std::string(name) + " (NAME=value within a 64 KiB line)";
    return std::nullopt;
}

// Every pair is checked before any text is built, so one bad pair refuses the whole set.
std::string secret_env_content(const SecretMap& pairs) {
    for (const auto& [name, value] : pairs) {
        // The engine splits the file at line feeds and takes "#" lines as
        // comments; a name of the set rule and a value without LF, CR or NUL
        // always read back as exactly one variable, and one that fits the
        // engines' line scanner reaches the box at all.
        if (!valid_secret_name(name))
            throw Failed(1, "secret '" + name + "' cannot be passed to the box's environment: "
                            "its name is not a variable name");
        if (std::optional<std::string> why = undeliverable_secret_value(name, value))
            throw Failed(1, "secret '" + name + "' cannot be passed to the box's environment: " + *why);
    }
    return secret_lines(pairs);
}

// None means there is no file at all, not an empty one. The content is built before staging, so a
// refused pair leaves nothing on disk.
rt::task<std::optional<std::string>> write_secret_env_file(SecretMap pairs) {
    if (pairs.empty()) co_return std::nullopt;
    std::string content = secret_env_content(pairs);
    co_return co_await stage_private_file(".env-", std::move(content), "could not stage the secret environment");
}

rt::task<void> with_secret_env_file(
    std::vector<std::string> selection,
    std::function<rt::task<void>(std::optional<std::string> env_file)> body,
    std::vector<std::string>* delivered) {
    SecretMap store = co_await load_secrets_for_selection(selection);
    SecretMap pairs = selected_secrets(store, selection);
    // The names are copied before the pairs are moved away, and are set even if staging then
    // fails.
    if (delivered) *delivered = secret_names(pairs);
    std::optional<std::string> path = co_await write_secret_env_file(std::move(pairs));
    std::exception_ptr error;
    // The error is held until the file is removed, then thrown on, so the secrets do not stay on
    // disk after a failed or cancelled body. The body must be finished with the file when it
    // completes.
    try {
        co_await body(path);
    } catch (...) {
        error = std::current_exception();
    }
    if (path) remove_private_file(*path);
    if (error) std::rethrow_exception(error);
}

// The caller owns the returned path and must hand it to remove_private_file. The folder is made
// first because the file goes into it, and old files are cleared before the new one exists.
rt::task<std::string> stage_private_file(std::string prefix, std::string data, std::string failure) {
    std::string digits = random_hex(8);
    co_await make_home_dir();
    co_await remove_stale_staging(prefix, "");
    std::string path = path_join(tavrin_home(), prefix + digits);
    std::string why;
    // Mode 0600 lets only the owner read and write the file.
    bool written = co_await create_staging_file(path, std::move(data), 0600, &why);
    if (!written) throw Failed(1, failure + ": " + why);
    co_return path;
}

void remove_private_file(const std::string& path) noexcept { remove_staging_file(path); }

}  // namespace tavrin
