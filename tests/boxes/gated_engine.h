// Shared by end-to-end tests that make a moment rather than wait for it: the
// real engine behind a stand-in first on PATH that holds the calls of a chosen
// verb at a gate until the test opens it, and runs of the tool left going in
// the background meanwhile.
#pragma once

#include "boxes/box_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace tavrin::test {

// The real engine behind a gate. A call whose verb (first word) is gated
// marks that it waits, then waits until the gate is opened, then runs as
// usual (or, answering late, runs first and then waits to answer); every
// other call runs at once. A call still waiting when the object
// goes ends with status 1, having done nothing.
class gated_engine {
public:
    gated_engine() {
        std::string real = engine_program();
        std::string script = dir_.path + "/" + engine_name();
        spit(script,
             "#!/bin/sh\n"
             "d='" + dir_.path + "'\n"
             "if [ -e \"$d/$1.late\" ]; then\n"
             "  rm -f \"$d/$1.late\"; o=\"$d/$1.answer\"\n"
             "  '" + real + "' \"$@\" > \"$o\"; s=$?\n"
             "  : > \"$d/$1.waiting\"\n"
             "  while [ ! -e \"$d/$1.open\" ]; do [ -d \"$d\" ] || exit 1; sleep 0.02; done\n"
             "  cat \"$o\"; exit $s\n"
             "fi\n"
             "if [ -e \"$d/$1.gate\" ]; then\n"
             "  n=$(cat \"$d/$1.pass\" 2>/dev/null); n=${n:-0}\n"
             "  if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$d/$1.pass\"; else\n"
             "  : > \"$d/$1.waiting\"\n"
             "  while [ ! -e \"$d/$1.open\" ]; do [ -d \"$d\" ] || exit 1; sleep 0.02; done\n"
             "  fi\n"
             "fi\n"
             "exec '" + real + "' \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        std::string current = std::getenv("PATH") ? std::getenv("PATH") : "";
        path_ = "PATH=" + dir_.path + ":" + current;
        ready = !real.empty();
    }

    bool ready = false;

    // Options for a run of the tool that goes through the gate.
    tool_options through(const std::string& home) const { return {.home = home, .env = {path_}}; }

    // Calls of the verb wait at the gate, the first `pass` of them (made one
    // after another) excepted.
    void close(const std::string& verb, int pass = 0) const {
        std::filesystem::remove(file(verb, "open"));
        std::filesystem::remove(file(verb, "waiting"));
        spit(file(verb, "pass"), std::to_string(pass));
        spit(file(verb, "gate"), "");
    }
    // The next call of the verb runs at once, and its answer is held until
    // the gate opens: an answer that tells of a moment already past.
    void answer_late(const std::string& verb) const {
        std::filesystem::remove(file(verb, "open"));
        std::filesystem::remove(file(verb, "waiting"));
        spit(file(verb, "late"), "");
    }
    bool waiting(const std::string& verb) const { return std::filesystem::exists(file(verb, "waiting")); }
    void open(const std::string& verb) const { spit(file(verb, "open"), ""); }
    // No gate for the verb any more.
    void lift(const std::string& verb) const {
        std::filesystem::remove(file(verb, "gate"));
        open(verb);
    }

private:
    std::string file(const std::string& verb, const std::string& what) const {
        return dir_.path + "/" + verb + "." + what;
    }
    temp_dir dir_;
    std::string path_;
};

// A run in the background with its output in files of the session's folder.
struct bg_run {
    std::string out_path, err_path;
    std::unique_ptr<background_tool> tool;
    bg_run(const box_session& s, const std::string& tag, const Words& args, const tool_options& o)
        : out_path(s.home.path + "/" + tag + ".out"), err_path(s.home.path + "/" + tag + ".err") {
        tool = std::make_unique<background_tool>(args, o, out_path, err_path);
    }
    bool finish() { return wait_until([&] { return tool->ended(); }, 300000); }
    int status() const { return tool->result().status; }
    std::string out() const { return slurp(out_path); }
    std::string err() const { return slurp(err_path); }
};

// Whether the process has `path` open (a command of the tool waiting for, or
// holding, the lock of a state folder has the folder open).
inline bool holds_open(int pid, const std::string& path) {
    std::error_code ec;
    std::filesystem::path want = std::filesystem::canonical(path, ec);
    if (ec) return false;
    std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(e.path(), link_ec) == want) return true;
    }
    return false;
}

}  // namespace tavrin::test
