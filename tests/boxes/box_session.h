// Shared by the box end-to-end tests: a user's session with the tool in a
// state directory of its own, the engine asked directly past the tool, and
// clean-up of exactly the containers a test named.
#pragma once

#include "store/records.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

using Words = std::vector<std::string>;

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// The engine's state word of a box's container ("missing" when there is none).
inline std::string engine_state(const std::string& box) {
    auto r = engine({"inspect", "--type", "container", "--format", "{{.State.Status}}", "tavrin-" + box});
    return r.status == 0 ? trimmed(r.out) : "missing";
}

// The same state words for several boxes from one engine call where asking
// box by box costs one each. An inspect of several names reports those it
// finds and fails for the others (as engine_state counts them missing).
inline std::map<std::string, std::string> engine_states(const std::vector<std::string>& boxes) {
    std::vector<std::string> args{"inspect", "--type", "container", "--format", "{{.Name}}\t{{.State.Status}}"};
    std::map<std::string, std::string> states;
    for (const auto& b : boxes) {
        args.push_back("tavrin-" + b);
        states[b] = "missing";
    }
    auto r = engine(args);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // docker names it with a leading slash, podman without.
        size_t from = line.starts_with("/") ? 1 : 0, tab = line.find('\t');
        if (tab == std::string::npos || line.compare(from, 7, "tavrin-") != 0) continue;
        auto it = states.find(line.substr(from + 7, tab - from - 7));
        if (it != states.end()) it->second = trimmed(line.substr(tab + 1));
    }
    return states;
}

// A session: its own state directory, and every box name it hands out has its
// container removed at the end (and nothing else).
struct box_session {
    temp_dir home;
    std::vector<std::string> names;

    ~box_session() {
        remove_containers(containers());
    }

    std::vector<std::string> containers() const {
        std::vector<std::string> all;
        for (const auto& n : names) all.push_back("tavrin-" + n);
        return all;
    }

    std::string new_name(std::string_view prefix = "bx") {
        names.push_back(unique_name(prefix));
        return names.back();
    }

    tool_result tavrin(const Words& args, tool_options o = {}) const {
        o.home = home.path;
        return run_tool(args, o);
    }

    std::string record_path(const std::string& box) const { return box_record_path(home.path, box); }
    bool has_record(const std::string& box) const { return std::filesystem::exists(record_path(box)); }
    BoxConfig record(const std::string& box) const {
        return BoxConfig::from_json(boost::json::parse(slurp(record_path(box))));
    }
    // Written whole in one step: a command of the tool reading the record
    // meanwhile never sees half of it.
    void save(const BoxConfig& box) const {
        std::string path = record_path(box.name), staged = path + ".tmp-test";
        spit(staged, boost::json::serialize(box.to_json()));
        std::filesystem::rename(staged, path);
    }

    // Files in the state directory root that only live while a command runs:
    // the engine's secrets file and the setup script's staging copy.
    std::vector<std::string> staging_files() const {
        std::vector<std::string> found;
        if (!std::filesystem::exists(home.path)) return found;
        for (const auto& e : std::filesystem::directory_iterator(home.path)) {
            std::string n = e.path().filename().string();
            if (n.starts_with(".env-") || (n.starts_with("setup") && n.ends_with(".tmp.sh")))
                found.push_back(n);
        }
        return found;
    }
};

}  // namespace tavrin::test
