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

// The end of a run by its token, run here on the host's own processes: the
// token's process ends, one whose token only begins with it runs on, with a
// grep that reads NUL-ended lines and with one that does not (busybox builds
// without it fall back to a line per environment entry).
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
    for (bool nul_lines : {true, false}) {
        SCOPED_TRACE(nul_lines ? "grep -z" : "no grep -z");
        const std::string token = test::unique_name("tok");
        const std::string path = nul_lines ? std::string() : "PATH='" + plain + "':\"$PATH\" ";
        const std::string out = dir.path + "/out";
        std::string shell = "env TAVRIN_LOOK=" + token + " sleep 60 & a=$!; env TAVRIN_LOOK=" + token +
                            "0 sleep 60 & b=$!; " + path + "sh '" + script + "' " + token +
                            " 150; r=$?; wait $a; ra=$?; s=gone; kill -0 $b 2>/dev/null && s=alive; kill $b; "
                            "echo \"$r $ra $s\" > '" + out + "'";
        ASSERT_EQ(std::system(shell.c_str()), 0);
        EXPECT_EQ(test::slurp(out), "0 143 alive\n");
    }
}

}  // namespace
}  // namespace tavrin
