// Boxes for the exec tests: a real container made with the engine adapter's
// own keep-alive, plus its record in a test's state directory, so the tool
// sees an ordinary box. Only what a test made is removed.
#pragma once

#include "engine/containers.h"
#include "engine/engine.h"
#include "runtime/rt.h"
#include "store/records.h"
#include "support/tool.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

inline std::string engine_program() {
    const char* v = std::getenv("TAVRIN_RUNTIME");
    return v && *v ? v : "podman";
}

// The engine program itself, with `args` after its name.
inline tool_result engine(std::vector<std::string> args) {
    args.insert(args.begin(), engine_program());
    return run_cmd(args, {.timeout_ms = 60000});
}

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_all(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Writes the box's record into the state directory `home` as the store keeps it.
inline void save_record(const std::string& home, const BoxConfig& box) {
    write_all(home + "/boxes/" + box.name + ".json", boost::json::serialize(box.to_json()));
}

inline BoxConfig record_for(const std::string& name, std::string shell = "bash") {
    BoxConfig box = new_box_config(name, "default", *template_image("default"));
    box.shell = std::move(shell);
    return box;
}

// A running box container, removed at destruction.
struct live_box {
    std::string name;
    bool made = false;
    std::string error;

    explicit live_box(std::string_view prefix) : name(unique_name(prefix)) {
        std::optional<CommandOutput> r;
        std::vector<std::string> extra;
        rt::run_for_test([&]() -> rt::task<void> {
            r.emplace(co_await run_container(name, *template_image("default"), extra));
        });
        made = r->code == 0;
        if (!made) error = r->stderr_text();
    }
    ~live_box() {
        if (made) engine({"rm", "-f", "-v", container_name(name)});
    }
    live_box(const live_box&) = delete;
    live_box& operator=(const live_box&) = delete;

    std::string container() const { return container_name(name); }
    // The engine's state word of the container.
    std::string state() const {
        auto r = engine({"inspect", "--type", "container", "--format", "{{.State.Status}}", container()});
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    // Runs a command in the container directly, past the tool.
    tool_result sh(const std::string& line) const {
        return engine({"exec", container(), "sh", "-c", line});
    }
};

}  // namespace tavrin::test
