// The registry of remote hosts (one private file, hosts.json, tokens inside),
// the current-host choice, and this machine's name for URLs.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// The registry in file order. Empty when hosts.json is absent, unreadable,
// not a JSON array, or when any element does not decode. Never raises but
// cancellation.
rt::task<std::vector<HostRecord>> all_hosts();
// The first entry with exactly this name.
rt::task<std::optional<HostRecord>> load_host(std::string name);
// Writes the whole registry (0600). Failures raise.
rt::task<void> save_hosts(std::vector<HostRecord> hosts);
// Replaces every entry of the record's name in place, or appends it.
// Over a hosts.json that is there but does not decode, raises Failed(1) and
// leaves the file alone, so no stored host or token is lost.
rt::task<void> upsert_host(HostRecord record);
// Drops every entry of that name; answers whether one was dropped. Writes only
// when one was. Over an undecodable hosts.json, raises Failed(1) as upsert does.
rt::task<bool> delete_host(std::string name);

// The current host's name, or "" for this machine (no file, blank, "local").
rt::task<std::string> current_host();
// Stores the name as is ("local" for this machine). Failures raise.
rt::task<void> set_current_host(std::string name);

// TAVRIN_HOST, else HOSTNAME, else "localhost".
std::string host_name();

}  // namespace tavrin
