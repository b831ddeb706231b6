/*
 * Turns the stored records into JSON objects and back, and holds the ordered text map and the name
 * rules they share. Writing goes through the enc helpers, and the order of the assignments in a
 * to_json becomes the key order, since a Boost.JSON object keeps insertion order. Reading goes the
 * other way: expect_object checks the shape, a Reader pulls the fields one by one, and its finish
 * must come last, as only there does an absent required key raise. A failed read throws
 * DecodeError, so the caller gets no half-filled record.
 */
#include "store/records.h"

#include "runtime/rt.h"

#include <boost/json.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace tavrin {

namespace json = boost::json;

// Scans from the front and stops at the first match, so the cost grows with the map; TextMapWriter
// is the way to set many keys.
void text_map_set(TextMap& map, std::string key, std::string value) {
    for (auto& kv : map) {
        if (kv.first == key) {
            kv.second = std::move(value);
            return;
        }
    }
    map.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the map's own storage: adding or removing entries may leave it dangling,
// so use or copy the value before changing the map.
const std::string* text_map_find(const TextMap& map, std::string_view key) {
    for (const auto& kv : map)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

// The index holds positions in the map and finds them through the keys the
// map itself holds, so no key is copied and a growing map moves nothing the
// index points into.
struct TextMapWriter::Index {
    // A stored position hashes as the text of its key, so a lookup by text lands in the same
    // bucket as the position it seeks. Both functors need is_transparent for find to accept a
    // string_view where the set holds size_t.
    struct Hash {
        using is_transparent = void;
        const TextMap* map;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
        size_t operator()(size_t at) const { return (*this)(std::string_view((*map)[at].first)); }
    };
    // The two key overloads bring a position or a text to the same view, so one template compares
    // any mix: positions with each other on insert, a text with a position on find.
    struct Equal {
        using is_transparent = void;
        const TextMap* map;
        std::string_view key(size_t at) const { return (*map)[at].first; }
        std::string_view key(std::string_view k) const { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const { return key(a) == key(b); }
    };
    // Both functors keep the address of the caller's vector, not of its elements, so the vector
    // may reallocate but must stay where it is and outlive the writer.
    explicit Index(const TextMap& map) : where(0, Hash{&map}, Equal{&map}) {}
    boost::unordered_flat_set<size_t, Hash, Equal> where;
};

// Indexes what the map already holds. If a key is there twice, the second insert is refused as
// equal and the index keeps the first position, the same entry text_map_set would change. With 3
// entries and `more` = 2, room is made for 5.
TextMapWriter::TextMapWriter(TextMap& map, size_t more)
    : map_(map), index_(std::make_unique<Index>(map)) {
    map.reserve(map.size() + more);
    index_->where.reserve(map.size() + more);
    for (size_t i = 0; i < map.size(); ++i) index_->where.insert(i);
}

// Defined here because unique_ptr can only delete an Index whose full type is known, and the
// header merely declares it.
TextMapWriter::~TextMapWriter() = default;

// Setting a=1, b=2, a=3 on an empty map leaves a=3, b=2. While the writer lives, entries must not
// be removed, reordered or added by other means, or the stored positions would no longer match
// their keys.
void TextMapWriter::set(std::string key, std::string value) {
    auto it = index_->where.find(std::string_view(key));
    if (it != index_->where.end()) {
        map_[*it].second = std::move(value);
        return;
    }
    map_.emplace_back(std::move(key), std::move(value));
    // Only after the append: inserting hashes the position by reading the key at that place in the
    // map, which must exist by then.
    index_->where.insert(map_.size() - 1);
}

namespace {

// ---------------------------------------------------------------- encoding

json::value enc(const std::string& s) { return json::value(json::string_view(s)); }
json::value enc(int32_t n) { return json::value(static_cast<std::int64_t>(n)); }
// Named apart from enc so each call shows which form a field takes: 1800 through enc64 is the
// string "1800", through enc the number 1800. The reading side must match, int64 for the first and
// int32 for the second.
json::value enc64(int64_t n) { return json::value(std::to_string(n)); }

json::value enc(const TextMap& m) {
    json::object o;
    // Assigning by key means a key held twice is written once, with the later value.
    for (const auto& [k, v] : m) o[k] = json::string_view(v);
    return o;
}

json::value enc(const std::vector<std::string>& list) {
    json::array a;
    for (const auto& s : list) a.emplace_back(json::string_view(s));
    return a;
}

json::value enc(const std::vector<PortMap>& list) {
    json::array a;
    for (const auto& p : list) a.emplace_back(p.to_json());
    return a;
}

// ---------------------------------------------------------------- decoding

// Field-by-field reader of one record. Present keys are decoded in field
// order and a bad value fails the record at once; a missing key is noted and
// reported only after every present key decoded.
struct Reader {
    // Borrowed, not copied: the JSON value handed to from_json has to outlive the Reader.
    const json::object& obj;
    // Keeps the first absent key only, so the message names the earliest one in the order the
    // fields are read.
    std::optional<std::string> missing;

    // On nullptr the caller leaves its field at the default and reads on. A key present with JSON
    // null is not missing: its value goes to the decoder, which rejects it as the wrong type.
    const json::value* find(const char* key) {
        auto it = obj.find(key);
        if (it == obj.end()) {
            if (!missing) missing = key;
            return nullptr;
        }
        return &it->value();
    }

    void text(const char* key, std::string& out) {
        if (auto* v = find(key)) out = decode_text(*v);
    }
    // A key older records do not have.
    void optional_text(const char* key, std::string& out) {
        // Looks the key up without find, so its absence is not noted and finish does not raise for
        // it. A present value of the wrong type still throws.
        auto it = obj.find(key);
        if (it != obj.end()) out = decode_text(it->value());
    }
    void int32(const char* key, int32_t& out) {
        if (auto* v = find(key)) out = decode_int32(*v);
    }
    void int64(const char* key, int64_t& out) {
        if (auto* v = find(key)) out = decode_int64(*v);
    }
    void map(const char* key, TextMap& out) {
        if (auto* v = find(key)) out = decode_map(*v);
    }
    void strings(const char* key, std::vector<std::string>& out) {
        if (auto* v = find(key)) out = decode_strings(*v);
    }
    void ports(const char* key, std::vector<PortMap>& out) {
        if (auto* v = find(key)) out = decode_ports(*v);
    }

    // Without this call a record lacking a key would come back with that field's default as if it
    // had been stored.
    void finish() {
        if (missing) throw DecodeError("Missing field " + *missing);
    }

    static std::string decode_text(const json::value& v) {
        if (!v.is_string()) throw DecodeError("String::from_json: expected string");
        const auto& s = v.get_string();
        return std::string(s.data(), s.size());
    }

    // Any finite whole number in range, so that 8080.0 written by another
    // JSON producer still reads as 8080.
    static int32_t decode_int32(const json::value& v) {
        constexpr auto lo = std::numeric_limits<int32_t>::min();
        constexpr auto hi = std::numeric_limits<int32_t>::max();
        // The parser stores a whole number as int64 when it fits, a larger positive one as uint64,
        // and one with a fraction or exponent as double, so each kind gets its own range check.
        if (v.is_int64()) {
            auto n = v.get_int64();
            if (n < lo || n > hi) throw DecodeError("Int::from_json: overflow");
            return static_cast<int32_t>(n);
        }
        if (v.is_uint64()) {
            if (v.get_uint64() > static_cast<uint64_t>(hi)) throw DecodeError("Int::from_json: overflow");
            return static_cast<int32_t>(v.get_uint64());
        }
        if (v.is_double()) {
            double d = v.get_double();
            // Tested first because infinity equals its own trunc and would pass the whole-number
            // test below.
            if (!std::isfinite(d)) throw DecodeError("Int::from_json: expected number");
            if (d != std::trunc(d)) throw DecodeError("Int::from_json: expected integer");
            // Must precede the cast, as converting an out-of-range double to an integer is
            // undefined. Both int32 limits are exact as doubles, so the bounds are exact too:
            // 2147483647.0 passes, 2147483648.0 overflows, and 8080.5 has already failed above.
            if (d < lo || d > hi) throw DecodeError("Int::from_json: overflow");
            return static_cast<int32_t>(d);
        }
        throw DecodeError("Int::from_json: expected number");
    }

    // Only the form the writer produces: an optional "-" and decimal digits,
    // nothing before or after.
    static int64_t decode_int64(const json::value& v) {
        // The number 5 is refused and the string "5" accepted, matching enc64.
        if (!v.is_string())
            throw DecodeError(
                "Int64::from_json: expected a string such as \"5\" (Int64 is encoded as a "
                "string to avoid precision loss)");
        const auto& s = v.get_string();
        const char* first = s.data();
        const char* last = s.data() + s.size();
        int64_t n = 0;
        if (first == last) throw DecodeError("Int64::from_json: parsing failure empty text");
        if (*first != '-' && (*first < '0' || *first > '9'))
            throw DecodeError("Int64::from_json: parsing failure invalid digit");
        auto [ptr, ec] = std::from_chars(first, last, n, 10);
        // Covers both ends of the range: "9223372036854775808" is one too many, while
        // "-9223372036854775808" still fits.
        if (ec == std::errc::result_out_of_range)
            throw DecodeError("Int64::from_json: parsing failure number too large to fit in target type");
        // A lone "-" gets past the first-character test and fails here through ec; "12x" parses as
        // 12 but stops short of the end, so ptr gives it away.
        if (ec != std::errc() || ptr != last)
            throw DecodeError("Int64::from_json: parsing failure invalid digit");
        return n;
    }

    static TextMap decode_map(const json::value& v) {
        if (!v.is_object()) throw DecodeError("Map::from_json: expected object");
        TextMap m;
        TextMapWriter w(m);
        // Entries go in the object's order, which the map then keeps; a single non-string value
        // fails the whole map.
        for (const auto& kv : v.get_object()) w.set(std::string(kv.key()), decode_text(kv.value()));
        return m;
    }

    static std::vector<std::string> decode_strings(const json::value& v) {
        if (!v.is_array()) throw DecodeError("Array::from_json: expected array");
        std::vector<std::string> out;
        for (const auto& e : v.get_array()) out.push_back(decode_text(e));
        return out;
    }

    static std::vector<PortMap> decode_ports(const json::value& v) {
        if (!v.is_array()) throw DecodeError("Array::from_json: expected array");
        std::vector<PortMap> out;
        // Each element runs its own Reader to the end, so a port without "host" throws right here,
        // not at the outer record's finish.
        for (const auto& e : v.get_array()) out.push_back(PortMap::from_json(e));
        return out;
    }
};

// Returns a reference into `v`, so a temporary must not be passed if the result is kept.
const json::object& expect_object(const json::value& v, const char* type) {
    if (!v.is_object()) throw DecodeError(std::string("Expected object to deserialize ") + type);
    return v.get_object();
}

// Plain ASCII ranges, independent of the locale; a byte of a multi-byte UTF-8 character falls
// outside them whether char is signed or not.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// ---------------------------------------------------------------- PortMap

json::object PortMap::to_json() const {
    json::object o;
    o["container"] = enc(container);
    o["host"] = enc(host);
    return o;
}

PortMap PortMap::from_json(const json::value& v) {
    // The empty braces start `missing` as none. Keys that no line asks for are ignored, so a
    // record with extra fields still decodes.
    Reader r{expect_object(v, "PortMap"), {}};
    PortMap p;
    r.int32("container", p.container);
    r.int32("host", p.host);
    r.finish();
    return p;
}

// ---------------------------------------------------------------- BoxConfig

json::object BoxConfig::to_json() const {
    // Fields at their defaults are written too, because from_json demands their keys. A new field
    // needs a line in both methods, with matching forms.
    json::object o;
    o["name"] = enc(name);
    o["template"] = enc(template_);
    o["image"] = enc(image);
    o["shell"] = enc(shell);
    o["created_at"] = enc64(created_at);
    o["env"] = enc(env);
    o["meta"] = enc(meta);
    o["ports"] = enc(ports);
    o["secrets"] = enc(secrets);
    o["auto_suspend_secs"] = enc64(auto_suspend_secs);
    o["max_run_secs"] = enc64(max_run_secs);
    o["paused_by"] = enc(paused_by);
    o["last_used_at"] = enc64(last_used_at);
    o["running_since"] = enc64(running_since);
    o["delete_at"] = enc64(delete_at);
    o["setup_exit"] = enc(setup_exit);
    // An empty list is written as [] and no list as no key, so the two stay distinct after a round
    // trip.
    if (secret_vars) o["secret_vars"] = enc(*secret_vars);
    return o;
}

BoxConfig BoxConfig::from_json(const json::value& v) {
    Reader r{expect_object(v, "BoxConfig"), {}};
    BoxConfig b;
    r.text("name", b.name);
    r.text("template", b.template_);
    r.text("image", b.image);
    r.text("shell", b.shell);
    r.int64("created_at", b.created_at);
    r.map("env", b.env);
    r.map("meta", b.meta);
    r.ports("ports", b.ports);
    r.strings("secrets", b.secrets);
    r.int64("auto_suspend_secs", b.auto_suspend_secs);
    r.int64("max_run_secs", b.max_run_secs);
    r.text("paused_by", b.paused_by);
    r.int64("last_used_at", b.last_used_at);
    r.int64("running_since", b.running_since);
    r.int64("delete_at", b.delete_at);
    r.int32("setup_exit", b.setup_exit);
    // Optional: a record made before it existed is complete without it.
    if (auto it = r.obj.find("secret_vars"); it != r.obj.end()) b.secret_vars = Reader::decode_strings(it->value());
    r.finish();
    return b;
}

// ---------------------------------------------------------------- Snapshot

json::object Snapshot::to_json() const {
    json::object o;
    o["name"] = enc(name);
    o["image"] = enc(image);
    o["source"] = enc(source);
    o["created_at"] = enc64(created_at);
    o["description"] = enc(description);
    return o;
}

Snapshot Snapshot::from_json(const json::value& v) {
    // "source" is required even for an imported image, where it is present as an empty string.
    Reader r{expect_object(v, "Snapshot"), {}};
    Snapshot s;
    r.text("name", s.name);
    r.text("image", s.image);
    r.text("source", s.source);
    r.int64("created_at", s.created_at);
    r.text("description", s.description);
    r.finish();
    return s;
}

// ---------------------------------------------------------------- PortForward

json::object PortForward::to_json() const {
    json::object o;
    o["box"] = enc(box);
    o["container"] = enc(container);
    o["host"] = enc(host);
    o["pid"] = enc(pid);
    o["created_at"] = enc64(created_at);
    return o;
}

PortForward PortForward::from_json(const json::value& v) {
    Reader r{expect_object(v, "PortForward"), {}};
    PortForward p;
    r.text("box", p.box);
    r.int32("container", p.container);
    r.int32("host", p.host);
    r.int32("pid", p.pid);
    r.int64("created_at", p.created_at);
    r.finish();
    return p;
}

// ---------------------------------------------------------------- HostRecord

json::object HostRecord::to_json() const {
    json::object o;
    o["name"] = enc(name);
    o["target"] = enc(target);
    o["remote_bin"] = enc(remote_bin);
    o["remote_port"] = enc(remote_port);
    o["local_port"] = enc(local_port);
    o["token"] = enc(token);
    o["tunnel_pid"] = enc(tunnel_pid);
    o["created_at"] = enc64(created_at);
    // Left out when empty, and optional_text leaves the field empty when the key is absent, so
    // such a record reads back equal.
    if (!remote_socket.empty()) o["remote_socket"] = enc(remote_socket);
    return o;
}

HostRecord HostRecord::from_json(const json::value& v) {
    Reader r{expect_object(v, "HostRecord"), {}};
    HostRecord h;
    r.text("name", h.name);
    r.text("target", h.target);
    r.text("remote_bin", h.remote_bin);
    r.int32("remote_port", h.remote_port);
    r.int32("local_port", h.local_port);
    r.text("token", h.token);
    r.int32("tunnel_pid", h.tunnel_pid);
    r.int64("created_at", h.created_at);
    r.optional_text("remote_socket", h.remote_socket);
    r.finish();
    return h;
}

// ---------------------------------------------------------------- HistoryEntry

json::object HistoryEntry::to_json() const {
    json::object o;
    o["id"] = enc(id);
    o["command"] = enc(command);
    o["exit_code"] = enc(exit_code);
    o["started_at"] = enc64(started_at);
    o["duration_ms"] = enc64(duration_ms);
    // Command output may hold line breaks; JSON serialisation escapes them, so the entry can still
    // be stored as one line.
    o["stdout_text"] = enc(stdout_text);
    o["stderr_text"] = enc(stderr_text);
    return o;
}

HistoryEntry HistoryEntry::from_json(const json::value& v) {
    Reader r{expect_object(v, "HistoryEntry"), {}};
    HistoryEntry h;
    r.text("id", h.id);
    r.text("command", h.command);
    r.int32("exit_code", h.exit_code);
    r.int64("started_at", h.started_at);
    r.int64("duration_ms", h.duration_ms);
    r.text("stdout_text", h.stdout_text);
    r.text("stderr_text", h.stderr_text);
    r.finish();
    return h;
}

// ---------------------------------------------------------------- Job

json::object Job::to_json() const {
    json::object o;
    o["id"] = enc(id);
    o["box"] = enc(box);
    o["command"] = enc(command);
    o["started_at"] = enc64(started_at);
    o["pid"] = enc(pid);
    return o;
}

Job Job::from_json(const json::value& v) {
    Reader r{expect_object(v, "Job"), {}};
    Job j;
    r.text("id", j.id);
    r.text("box", j.box);
    r.text("command", j.command);
    r.int64("started_at", j.started_at);
    // A job with no known pid must still carry the key, as 0.
    r.int32("pid", j.pid);
    r.finish();
    return j;
}

// ---------------------------------------------------------------- defaults and names

BoxConfig new_box_config(std::string name, std::string template_name, std::string image) {
    // Times are whole seconds: 1700000000999 ms becomes 1700000000. The clock is read twice, so
    // the two stamps can differ when a second turns between them. The name is taken as given,
    // without the valid_box_name test.
    BoxConfig b;
    b.name = std::move(name);
    b.template_ = std::move(template_name);
    b.image = std::move(image);
    b.created_at = rt::now_millis() / 1000;
    b.last_used_at = rt::now_millis() / 1000;
    return b;
}

// The empty test comes first, since name[0] needs a character. "a_b-1" passes; "-a" and "Box" do
// not.
bool valid_box_name(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    if (!is_lower_or_digit(name[0])) return false;
    for (char c : name)
        if (!is_lower_or_digit(c) && c != '-' && c != '_') return false;
    return true;
}

bool valid_snapshot_name(std::string_view name) {
    // Every accepted character is ASCII, so the byte count is the length.
    if (name.empty() || name.size() > 80) return false;
    // Case matters and the underscore counts: "sn_x" is refused, "sn-x" and "SN_x" pass.
    if (name.starts_with("sn_") || name.starts_with("im_")) return false;
    // Also rules out "." and ".." as names, though dots are allowed further in.
    if (!is_alnum(name[0])) return false;
    for (char c : name)
        if (!is_alnum(c) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// 1700000012345 gives 12345 and 1700000000042 gives 42, without leading zeros. The number comes
// round every 100 seconds, so the result is not unique by itself. It adds up to five characters,
// so a prefix over 35 can exceed the 40 that valid_box_name allows.
std::string generate_box_name(std::string_view prefix) {
    return std::string(prefix) + std::to_string(rt::now_millis() % 100000);
}

}  // namespace tavrin
