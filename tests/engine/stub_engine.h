// A stand-in engine program for tests that need exact engine command lines or
// failures the real engine cannot produce. It is a small shell script named
// docker or podman in a temp folder put first on PATH (TAVRIN_RUNTIME names
// it), beside a program of the other engine that never answers. Each call
// appends its arguments, one per line, then a "--" line, to the
// file "calls". Answers come from files named after the verb ("image" and
// "container" verbs add their second word: "image-inspect"): <verb>.out is
// written to stdout, <verb>.err to stderr, <verb>.code is the exit status;
// <verb>.delay holds seconds to wait, after the call is logged, before answering.
#pragma once

#include "engine/engine.h"
#include "support/fixtures.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

// An engine run's result as the readers of its answer get it.
inline CommandOutput output_of(int code, const std::string& out, const std::string& err) {
    CommandOutput r;
    r.code = code;
    r.out = out;
    r.err = err;
    return r;
}

// The one look at a box's container that tells its state and whose it is
// (every state read of a box goes through it).
inline std::vector<std::string> state_inspect(const std::string& box) {
    return {"inspect", "--type", "container", "--format",
            "{{.State.Status}}\t{{.Id}}\t{{.Image}}\t{{json .Config.Labels}}", "tavrin-" + box};
}

class StubEngine {
public:
    // `engine`: "docker" or "podman". `install` false leaves the folder empty
    // and makes it the whole PATH, so no engine program is found at all.
    explicit StubEngine(std::string engine = "docker", bool install = true)
        : path_("PATH", install ? dir_.path + ":" + current_path() : dir_.path),
          runtime_("TAVRIN_RUNTIME", engine) {
        if (!install) return;
        std::string script = dir_.path + "/" + engine;
        test::spit(script,
                   "#!/bin/sh\n"
                   "d='" + dir_.path + "'\n"
                   // One write per call, so calls made at the same time
                   // never interleave their lines.
                   "c=; for a in \"$@\"; do c=\"$c$a\n\"; done\n"
                   "printf '%s--\\n' \"$c\" >> \"$d/calls\"\n"
                   "k=$1\n"
                   "case $1 in image|container) k=\"$1-$2\";; esac\n"
                   // An answer kept for the Nth call of a verb ("<verb>.<N>")
                   // comes before the verb's own.
                   "n=$(cat \"$d/$k.count\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$d/$k.count\"\n"
                   "[ -f \"$d/$k.$n.code\" ] && k=\"$k.$n\"\n"
                   // The wait ends with the call: a client ended early leaves no
                   // sleep behind it.
                   "[ -f \"$d/$k.delay\" ] && setpriv --pdeathsig KILL sleep \"$(cat \"$d/$k.delay\")\"\n"
                   "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n"
                   "[ -f \"$d/$k.err\" ] && cat \"$d/$k.err\" >&2\n"
                   "[ -f \"$d/$k.code\" ] && exit \"$(cat \"$d/$k.code\")\"\n"
                   "exit 0\n");
        ::chmod(script.c_str(), 0755);
        // The other engine's program is there too and never answers, so a
        // failure path that asks it (to name it as the one to use instead)
        // finds nothing, whatever engines this machine has.
        std::string other = dir_.path + "/" + (engine == "podman" ? "docker" : "podman");
        test::spit(other, "#!/bin/sh\necho 'no service answers' >&2\nexit 1\n");
        ::chmod(other.c_str(), 0755);
    }
    StubEngine(const StubEngine&) = delete;
    StubEngine& operator=(const StubEngine&) = delete;

    // The answer to calls whose verb is `verb`.
    void answer(const std::string& verb, int code, const std::string& out = "",
                const std::string& err = "") {
        test::spit(dir_.path + "/" + verb + ".code", std::to_string(code) + "\n");
        test::spit(dir_.path + "/" + verb + ".out", out);
        test::spit(dir_.path + "/" + verb + ".err", err);
    }

    // The answer to the `nth` call (from 1) whose verb is `verb` only.
    void answer_call(const std::string& verb, int nth, int code, const std::string& out = "",
                     const std::string& err = "") {
        answer(verb + "." + std::to_string(nth), code, out, err);
    }

    // Forgets the answers of single calls and starts counting calls anew.
    void forget_call_answers() {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path)) {
            std::string name = e.path().filename().string();
            size_t dot = name.rfind('.');
            size_t before = dot == std::string::npos ? std::string::npos : name.rfind('.', dot - 1);
            bool numbered = before != std::string::npos && before + 1 < dot &&
                            name.find_first_not_of("0123456789", before + 1) == dot;
            if (name.ends_with(".count") || numbered) std::filesystem::remove(e.path());
        }
    }

    // Calls whose verb is `verb` answer only after `seconds`.
    void delay(const std::string& verb, const std::string& seconds) {
        test::spit(dir_.path + "/" + verb + ".delay", seconds + "\n");
    }

    // Every call so far, each as its argument list.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> all;
        std::istringstream in(test::slurp(dir_.path + "/calls"));
        std::vector<std::string> current;
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                all.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return all;
    }

    // The only call so far (a test failure when there is not exactly one).
    std::vector<std::string> only_call() const {
        auto all = calls();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? std::vector<std::string>{} : all.back();
    }

    void clear_calls() { std::filesystem::remove(dir_.path + "/calls"); }

    const std::string& dir() const { return dir_.path; }

private:
    static std::string current_path() {
        const char* path = std::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    test::temp_dir dir_;
    test::scoped_env path_;
    test::scoped_env runtime_;
};

}  // namespace tavrin::test
