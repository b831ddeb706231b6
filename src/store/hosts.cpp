/*
 * Keeps the known hosts as one JSON array in a file of the state directory, and the name of the
 * current host as plain text in a second file beside it. A change takes the registry's lock, reads
 * the array afresh and writes it back whole, so two commands changing it at once lose nothing.
 * Plain readers take no lock and see a damaged registry as empty, while writers refuse to touch
 * it. The two files are independent: deleting a host leaves the current name as it was.
 */
#include "store/hosts.h"

#include "cli/error.h"
#include "cli/text.h"
#include "store/state_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace tavrin {

namespace json = boost::json;

namespace {

std::string hosts_path() { return path_join(tavrin_home(), "hosts.json"); }

constexpr const char* kHostsBusy = "the host registry is busy: another command is changing it; try again";
std::string current_host_path() { return path_join(tavrin_home(), "current-host"); }

// The registry as stored: an empty list for an absent file, none for a file
// that is there but does not read whole (unreadable, not JSON, not an array,
// or one element that does not decode).
rt::task<std::optional<std::vector<HostRecord>>> read_registry() {
    TextFile file = co_await read_text_file(hosts_path());
    // Kept apart from the unreadable case so that the first upsert_host, with no file yet, starts
    // from an empty list instead of failing.
    if (!file.present) co_return std::vector<HostRecord>{};
    if (!file.text) co_return std::nullopt;
    json::error_code ec;
    json::value v = json::parse(*file.text, ec);
    if (ec || !v.is_array()) co_return std::nullopt;
    std::vector<HostRecord> hosts;
    try {
        for (const auto& e : v.get_array()) hosts.push_back(HostRecord::from_json(e));
    } catch (const DecodeError&) {
        co_return std::nullopt;
    }
    co_return hosts;
}

// For the writers: an undecodable registry is never replaced, since the hosts
// and tokens still in it would be lost.
rt::task<std::vector<HostRecord>> read_registry_for_change() {
    auto hosts = co_await read_registry();
    if (!hosts)
        throw Failed(1, "cannot read the host registry '" + hosts_path() +
                            "'; it was left unchanged");
    co_return std::move(*hosts);
}

}  // namespace

rt::task<std::vector<HostRecord>> all_hosts() {
    auto hosts = co_await read_registry();
    // The caller cannot tell a damaged registry from an empty one, so a list from here must not be
    // the base of a save.
    if (!hosts) co_return std::vector<HostRecord>{};
    co_return std::move(*hosts);
}

rt::task<std::optional<HostRecord>> load_host(std::string name) {
    std::vector<HostRecord> hosts = co_await all_hosts();
    for (auto& h : hosts)
        if (h.name == name) co_return std::move(h);
    co_return std::nullopt;
}

// Takes no lock itself and replaces the whole array; upsert_host and delete_host call it with the
// lock held.
rt::task<void> save_hosts(std::vector<HostRecord> hosts) {
    co_await make_state_folder(tavrin_home());
    json::array a;
    for (const auto& h : hosts) a.emplace_back(h.to_json());
    co_await write_secret(hosts_path(), json::serialize(a));
}

rt::task<void> upsert_host(HostRecord record) {
    rt::file_lock lock = co_await lock_state_file(hosts_path(), kHostsBusy);
    std::vector<HostRecord> hosts = co_await read_registry_for_change();
    bool replaced = false;
    for (auto& h : hosts) {
        if (h.name == record.name) {
            // Copied, not moved, because the loop runs on and replaces every record of that name,
            // each in its place.
            h = record;
            replaced = true;
        }
    }
    if (!replaced) hosts.push_back(std::move(record));
    co_await save_hosts(std::move(hosts));
}

rt::task<bool> delete_host(std::string name) {
    // A name that is not there changes nothing, and needs no lock.
    std::optional<std::vector<HostRecord>> before = co_await read_registry();
    // An unreadable registry does not end here; it goes on to the locked read, which raises.
    if (before && std::none_of(before->begin(), before->end(),
                               [&](const HostRecord& h) { return h.name == name; }))
        co_return false;
    rt::file_lock lock = co_await lock_state_file(hosts_path(), kHostsBusy);
    std::vector<HostRecord> hosts = co_await read_registry_for_change();
    std::vector<HostRecord> kept;
    for (auto& h : hosts)
        if (h.name != name) kept.push_back(std::move(h));
    // Moving records out leaves the size of `hosts` unchanged: removing one of three compares 2
    // with 3. Equal sizes mean the name went before the lock was taken.
    if (kept.size() == hosts.size()) co_return false;
    co_await save_hosts(std::move(kept));
    co_return true;
}

// An empty result stands for an absent file, a blank one or "local"; the name is not checked
// against the registry.
rt::task<std::string> current_host() {
    auto text = co_await read_text(current_host_path());
    if (!text) co_return std::string();
    std::string name = trim_space(*text);
    if (name == "local") co_return std::string();
    co_return name;
}

rt::task<void> set_current_host(std::string name) {
    co_await make_state_folder(tavrin_home());
    co_await write_text(current_host_path(), std::move(name));
}

std::string host_name() {
    if (auto v = rt::get_env("TAVRIN_HOST"); v && !v->empty()) return *v;
    if (auto v = rt::get_env("HOSTNAME"); v && !v->empty()) return *v;
    return "localhost";
}

}  // namespace tavrin
