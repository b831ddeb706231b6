// The persisted records of the state directory, their JSON forms, the defaults
// of a new box record, and the box, host and snapshot name rules.
//
// Stored form: one compact JSON object per record, keys in field order; 64-bit
// fields (times, durations, limits) as strings of decimal digits so no reader
// loses precision, 32-bit fields (ports, pids, exit codes) as numbers.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// A record that does not decode. The stores treat such a record as absent, so
// the message is for tests and debugging only.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Map of text to text that keeps insertion order (environment, metadata).
using TextMap = std::vector<std::pair<std::string, std::string>>;

// Sets `key` to `value`: a key already there keeps its place.
void text_map_set(TextMap& map, std::string key, std::string value);
// The value of `key`, or nullptr.
const std::string* text_map_find(const TextMap& map, std::string_view key);

// Sets many keys in linear time (text_map_set scans the map on every call):
// the same rule, a key already there keeps its place and takes the new value.
class TextMapWriter {
public:
    // `more`: how many keys may still come (room is made for them up front).
    explicit TextMapWriter(TextMap& map, size_t more = 0);
    ~TextMapWriter();
    TextMapWriter(const TextMapWriter&) = delete;
    TextMapWriter& operator=(const TextMapWriter&) = delete;
    void set(std::string key, std::string value);

    struct Index;

private:
    TextMap& map_;
    std::unique_ptr<Index> index_;
};

// One port published through the engine when the box was made.
struct PortMap {
    int32_t container = 0;  // port inside the box
    int32_t host = 0;       // port on the host

    boost::json::object to_json() const;
    static PortMap from_json(const boost::json::value& v);  // throws DecodeError

    bool operator==(const PortMap&) const = default;
};

// The box record, one file per box. (`template_` is the field "template": the
// word is reserved in C++.)
struct BoxConfig {
    std::string name;
    std::string template_;
    std::string image;
    std::string shell = "bash";
    int64_t created_at = 0;
    TextMap env;
    TextMap meta;
    std::vector<PortMap> ports;
    std::vector<std::string> secrets;
    int64_t auto_suspend_secs = 1800;  // 0: off
    int64_t max_run_secs = 0;          // 0: off
    std::string paused_by;             // "", "user" or "auto"
    int64_t last_used_at = 0;
    int64_t running_since = 0;         // 0: none
    int64_t delete_at = 0;             // 0: never
    int32_t setup_exit = -1;           // -1: no setup file ran
    // The variables the container got from the secret store when it was
    // made; snapshots and forks blank exactly these whatever the store or the
    // selection says later. None for a record made before they were kept
    // (the key "secret_vars" is then absent), and the commit falls back to a
    // wider guess.
    std::optional<std::vector<std::string>> secret_vars;

    boost::json::object to_json() const;
    // Strict: every key must be there (the box store fills missing keys from
    // the defaults before it decodes), except "secret_vars", which a record
    // made before it existed lacks. Throws DecodeError.
    static BoxConfig from_json(const boost::json::value& v);

    bool operator==(const BoxConfig&) const = default;
};

// A saved image of a box, one file per snapshot.
struct Snapshot {
    std::string name;
    std::string image;
    std::string source;  // box name; empty for an imported image
    int64_t created_at = 0;
    std::string description;

    boost::json::object to_json() const;
    static Snapshot from_json(const boost::json::value& v);  // throws DecodeError

    bool operator==(const Snapshot&) const = default;
};

// A box port published on the host through a forwarder process.
struct PortForward {
    std::string box;
    int32_t container = 0;  // port inside the box
    int32_t host = 0;       // host port the forwarder listens on
    int32_t pid = 0;        // the forwarder's process id
    int64_t created_at = 0;

    boost::json::object to_json() const;
    static PortForward from_json(const boost::json::value& v);  // throws DecodeError

    bool operator==(const PortForward&) const = default;
};

// One remote server of the host registry.
struct HostRecord {
    std::string name;
    std::string target;      // ssh destination; empty for a host reached by address
    std::string remote_bin;
    int32_t remote_port = 0;
    int32_t local_port = 0;  // tunnel end on 127.0.0.1
    std::string token;
    int32_t tunnel_pid = 0;  // 0: none
    int64_t created_at = 0;
    // The daemon's Unix socket on the server, which the tunnel forwards to;
    // empty for a record made before daemons had one (the TCP port then).
    std::string remote_socket;

    boost::json::object to_json() const;
    static HostRecord from_json(const boost::json::value& v);  // throws DecodeError

    bool operator==(const HostRecord&) const = default;
};

// One recorded command run (one line of a box's history file).
struct HistoryEntry {
    std::string id;
    std::string command;
    int32_t exit_code = 0;
    int64_t started_at = 0;
    int64_t duration_ms = 0;
    std::string stdout_text;
    std::string stderr_text;

    boost::json::object to_json() const;
    static HistoryEntry from_json(const boost::json::value& v);  // throws DecodeError

    bool operator==(const HistoryEntry&) const = default;
};

// One background job started in a box: written once when the job starts,
// one file per job; the job's state lives in its files inside the box.
struct Job {
    std::string id;       // "j" and digits
    std::string box;
    std::string command;  // the words joined by spaces, for display only
    int64_t started_at = 0;
    int32_t pid = 0;      // inside the box; 0 when the start saw none

    boost::json::object to_json() const;
    static Job from_json(const boost::json::value& v);  // throws DecodeError

    bool operator==(const Job&) const = default;
};

// A fresh box record: the given three, the defaults, created and last used now.
BoxConfig new_box_config(std::string name, std::string template_name, std::string image);

// Boxes and remote hosts: 1 to 40 of a-z 0-9 - _, beginning with a-z or 0-9.
bool valid_box_name(std::string_view name);
// 1 to 80 of A-Z a-z 0-9 _ - ., beginning with a letter or digit, not with
// "sn_" or "im_".
bool valid_snapshot_name(std::string_view name);
// The prefix and the epoch milliseconds modulo 100000 ("box-42").
std::string generate_box_name(std::string_view prefix);

}  // namespace tavrin
