/*
 * Turns single lines of the wire into values and values back into lines, keeping no state between
 * calls. The readers parse a line as JSON and check the type of each member they use, so odd input
 * becomes an empty or default result, not an exception for bad JSON. Payload frames take a second
 * road: they are written and recognised as plain text around hex, without the JSON parser or
 * writer. Both roads must keep to the same compact shape, since a frame written here has to read
 * the same on either.
 */
#include "remote/wire.h"

#include "cli/text.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrin {

namespace {

// Parsing with an error code makes bad JSON an empty optional instead of an exception. The line
// must hold one complete value: text after it, other than white space, is an error too.
std::optional<boost::json::value> parse_json(std::string_view line) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> read_token_line(std::string_view line) {
    std::optional<boost::json::value> v = parse_json(line);
    if (!v) return std::nullopt;
    const boost::json::object* o = v->if_object();
    if (!o) return std::string();
    const boost::json::value* token = o->if_contains("token");
    if (!token || !token->is_string()) return std::string();
    const boost::json::string& s = token->get_string();
    // Copied by pointer and length, so a NUL inside the token survives to be compared by
    // `tokens_equal`.
    return std::string(s.data(), s.size());
}

std::optional<ArgvLine> read_argv_line(std::string_view line) {
    std::optional<boost::json::value> v = parse_json(line);
    if (!v) return std::nullopt;
    ArgvLine r;
    const boost::json::object* o = v->if_object();
    if (!o) return r;
    if (const boost::json::value* argv = o->if_contains("argv"); argv && argv->is_array()) {
        for (const boost::json::value& e : argv->get_array()) {
            // Elements that are not strings are dropped and the rest close up: ["a",1,"b"] gives
            // the two words "a" and "b".
            if (const boost::json::string* s = e.if_string()) r.argv.emplace_back(s->data(), s->size());
        }
    }
    if (const boost::json::value* in = o->if_contains("stdin"); in && in->is_bool())
        r.stdin_open = in->get_bool();
    if (const boost::json::value* id = o->if_contains("id"); id && id->is_string())
        r.id = std::string(id->get_string().data(), id->get_string().size());
    // The mere presence of "argv", whatever its type, makes the line a command request and leaves
    // `interrupts` empty.
    if (const boost::json::value* of = o->if_contains("interrupts"); of && of->is_string() && !o->contains("argv"))
        r.interrupts = std::string(of->get_string().data(), of->get_string().size());
    return r;
}

std::string interrupts_frame_line(std::string_view id) {
    boost::json::object frame;
    frame["interrupts"] = id;
    return frame_line(frame);
}

namespace {

struct SignalName {
    int sig;
    std::string_view name;
};
// Read in both directions, signal to name and name to signal, so both ends agree as long as they
// share this table.
constexpr SignalName kInterrupts[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};

}  // namespace

std::string interrupt_frame_line(int sig) {
    std::string_view name = "INT";
    for (const SignalName& s : kInterrupts)
        if (s.sig == sig) name = s.name;
    return "\n{\"interrupt\":\"" + std::string(name) + "\"}\n";
}

InputLine read_input_line(std::string_view line) {
    std::optional<boost::json::value> v = parse_json(line);
    if (!v) return {InputLine::cut, {}};
    const boost::json::object* o = v->if_object();
    if (!o) return {};
    if (const boost::json::value* i = o->if_contains("interrupt"); i && i->is_string()) {
        InputLine r{InputLine::interrupt, {}, SIGINT};
        for (const SignalName& s : kInterrupts)
            if (i->get_string() == s.name) r.signal = s.sig;
        return r;
    }
    if (o->contains("eof")) return {InputLine::end, {}};
    const boost::json::value* in = o->if_contains("in");
    if (!in || !in->is_string()) return {};
    const boost::json::string& text = in->get_string();
    std::optional<std::string> bytes = hex_decode(std::string_view(text.data(), text.size()));
    // Empty payloads are skipped here, which keeps the promise that a data line holds at least one
    // byte.
    if (!bytes || bytes->empty()) return {};
    return {InputLine::data, std::move(*bytes)};
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    // Differing bits are gathered with OR and never cleared, so the loop has no early exit that
    // would tell where the first mismatch lies.
    unsigned char diff = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return diff == 0;
}

int saturated_int32(const boost::json::value& v) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    if (v.is_int64()) return static_cast<int>(std::clamp<int64_t>(v.get_int64(), lo, hi));
    // Compared as unsigned, because a value above the int64 range would turn negative if converted
    // first.
    if (v.is_uint64()) return v.get_uint64() > static_cast<uint64_t>(hi) ? static_cast<int>(hi) : static_cast<int>(v.get_uint64());
    double d = v.get_double();
    // NaN has to go before the range tests: it compares false with both bounds and would reach the
    // final cast, which is undefined for it. The bounds likewise catch infinities and large values
    // before that cast, so 3e9 gives 2147483647, while -2.9 gives -2.
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d <= static_cast<double>(lo)) return static_cast<int>(lo);
    if (d >= static_cast<double>(hi)) return static_cast<int>(hi);
    return static_cast<int>(d);
}

std::string frame_line(const boost::json::object& frame) {
    std::string text = boost::json::serialize(frame);
    text.push_back('\n');
    return text;
}

namespace {

// The key is written as it stands, so it must contain nothing that JSON would have to escape.
void append_frame(std::string& lines, std::string_view key, std::string_view bytes) {
    lines.append("{\"").append(key).append("\":\"");
    hex_encode_append(lines, bytes);
    lines.append("\"}\n");
}

}  // namespace

std::string payload_frame_line(std::string_view key, std::string_view bytes) {
    std::string line;
    // Two hex digits per byte plus 8 for the fixed characters and line feed: key "out" with 2
    // bytes takes 3 + 4 + 8 = 15.
    line.reserve(key.size() + bytes.size() * 2 + 8);
    append_frame(line, key, bytes);
    return line;
}

void append_payload_frames(std::string& lines, std::string_view key, std::string_view bytes) {
    // Rounded up: 40000 bytes make 3 frames, of 16384, 16384 and 7232 bytes. Empty input makes
    // none, unlike `payload_frame_line`, which still writes one frame.
    const size_t frames = (bytes.size() + kOutputChunk - 1) / kOutputChunk;
    lines.reserve(lines.size() + bytes.size() * 2 + frames * (key.size() + 8));
    for (size_t at = 0; at < bytes.size(); at += kOutputChunk) append_frame(lines, key, bytes.substr(at, kOutputChunk));
}

bool append_payload_frame_bytes(std::string& out, std::string_view line, std::string_view key) {
    const size_t head = key.size() + 5;  // {"key":"
    // The length test comes first, so that the later `substr` calls stay in range and the opening
    // quote cannot double as the closing one. For "out" `head` is 8, and the shortest accepted
    // line is the 10 characters {"out":""}. The line is expected without its line feed.
    if (line.size() < head + 2 || line.substr(0, 2) != "{\"" || line.substr(2, key.size()) != key ||
        line.substr(2 + key.size(), 3) != "\":\"" || line.substr(line.size() - 2) != "\"}")
        return false;
    // A line with further members can pass the tests above, such as {"in":"61","x":"y"}; the
    // quotes left in the middle are not hex, so it is refused here.
    return hex_decode_append(out, line.substr(head, line.size() - head - 2));
}

std::optional<std::string> payload_frame_bytes(std::string_view line, std::string_view key) {
    std::string bytes;
    if (!append_payload_frame_bytes(bytes, line, key)) return std::nullopt;
    return bytes;
}

}  // namespace tavrin
