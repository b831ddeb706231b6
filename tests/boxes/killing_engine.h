// Shared by end-to-end tests of what a command killed outright leaves: the
// real engine behind a stand-in first on PATH that, once a chosen engine call
// has ended, kills the tool that made it (SIGKILL, so nothing of the tool's
// own clean-up runs).
#pragma once

#include "support/fixtures.h"
#include "support/tool.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrin::test {

class killing_engine {
public:
    killing_engine() {
        std::string real = engine_program();
        std::string script = dir_.path + "/" + engine_name();
        // The tool is the engine's parent: the call ends as it would, then
        // its caller goes before it can read the answer.
        spit(script,
             "#!/bin/sh\n"
             "d='" + dir_.path + "'\n"
             "'" + real + "' \"$@\"; s=$?\n"
             "if [ -e \"$d/$1.kill\" ]; then\n"
             "  n=$(cat \"$d/$1.kill\"); n=${n:-0}\n"
             "  if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$d/$1.kill\";\n"
             "  else rm -f \"$d/$1.kill\"; kill -KILL $PPID; fi\n"
             "fi\n"
             "exit $s\n");
        ::chmod(script.c_str(), 0755);
        std::string current = std::getenv("PATH") ? std::getenv("PATH") : "";
        path_ = "PATH=" + dir_.path + ":" + current;
        ready = !real.empty();
    }

    bool ready = false;

    // The next run of the tool through this engine is killed right after its
    // call of `verb` (the first word), the first `pass` such calls excepted.
    void kill_after(const std::string& verb, int pass = 0) const {
        spit(dir_.path + "/" + verb + ".kill", std::to_string(pass));
    }

    tool_options through(const std::string& home) const { return {.home = home, .env = {path_}}; }

private:
    temp_dir dir_;
    std::string path_;
};

}  // namespace tavrin::test
