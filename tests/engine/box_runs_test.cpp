// The ending of runs in a box by their token.
#include "engine/box_runs.h"

#include "engine/stub_engine.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrin {
namespace {

// The end of a run by its token, run here on processes of this machine: the
// token's process ends, one whose token only begins with it runs on, with a
// grep that reads NUL-ended lines and with one that does not (busybox builds
// without it fall back to a line per environment entry).
// Where this machine allows it, the run has a process namespace of its own,
// as in a box: the look then reads its few processes, not every process of a
// busy machine (a look without grep -z execs programs for each of them, which
// takes minutes under load). The two sleepers outlive any look; the token's
// is given a while to be ended, then the test ends it itself with another
// signal.
TEST(EndByToken, EndsTheTokensProcessesOnly) {
    test::temp_dir dir;
    const std::string script = dir.path + "/end";
    test::spit(script, std::string(end_by_token_script()));
    const std::string plain = dir.path + "/plain";
    std::filesystem::create_directories(plain);
    test::spit(plain + "/grep",
               "#!/bin/sh\ncase \" $* \" in *' -qzx '*|*' -lzx '*) echo 'grep: unknown option -- z' >&2; exit 2;; "
               "esac\nexec /bin/grep \"$@\"\n");
    std::filesystem::permissions(plain + "/grep", std::filesystem::perms::owner_all);
    const std::string own_pids = "unshare --pid --fork --mount-proc";
    const std::string runner =
        std::system((own_pids + " true >/dev/null 2>&1").c_str()) == 0 ? own_pids + " sh" : std::string("sh");
    for (bool nul_lines : {true, false}) {
        SCOPED_TRACE(nul_lines ? "grep -z" : "no grep -z");
        const std::string token = test::unique_name("tok");
        const std::string path = nul_lines ? std::string() : "PATH='" + plain + "':\"$PATH\" ";
        const std::string out = dir.path + "/out";
        const std::string shell =
            "env TAVRIN_LOOK=" + token + " sleep 3600 & a=$!; env TAVRIN_LOOK=" + token + "0 sleep 3600 & b=$!; " +
            path + "sh '" + script + "' " + token +
            " 150; r=$?; n=0; while [ $n -lt 600 ] && [ -e /proc/$a ] && [ \"$(cut -d' ' -f3 /proc/$a/stat)\" != Z ]; do "
            "sleep 0.1; n=$((n+1)); done; kill -KILL $a 2>/dev/null; wait $a; ra=$?; s=gone; "
            "kill -0 $b 2>/dev/null && s=alive; kill $b; echo \"$r $ra $s\" > '" + out + "'\n";
        test::spit(dir.path + "/run", shell);
        ASSERT_EQ(std::system((runner + " '" + dir.path + "/run'").c_str()), 0);
        EXPECT_EQ(test::slurp(out), "0 143 alive\n");
    }
}

}  // namespace
}  // namespace tavrin
