// What the engines can hand to a box, and what tavrin refuses before it tries:
// secret values at `secrets set` and at `create`, and the --env/--env-file
// variables that travel on the engine's command line. The refusals need no
// engine; the largest values that fit go through podman or docker for real.
#include "boxes/box_session.h"
#include "store/store_env.h"
#include "support/tool.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace json = boost::json;

std::string store_of(const std::vector<std::pair<std::string, std::string>>& secrets) {
    json::object o;
    for (const auto& [name, value] : secrets) o[name] = value;
    return json::serialize(o);
}

TEST(SecretValueLimits, SetRefusesWhatNoBoxCouldReceive) {
    struct Case {
        std::string what, name, input;
        int status;
        std::string err;  // the whole message, or empty for success
    };
    const std::string over = "tavrin: error error: the value is over 65531 bytes, the most the engines take for MID "
                             "(NAME=value within a 64 KiB line)\n";
    const std::vector<Case> cases{
        {"the longest value", "MID", std::string(65531, 'v') + "\n", 0, ""},
        {"the longest value, no line end", "MID", std::string(65531, 'v'), 0, ""},
        {"one byte more", "MID", std::string(65532, 'v') + "\n", 1,
         "tavrin: error error: the value is 65532 bytes; the engines take at most 65531 bytes for MID "
         "(NAME=value within a 64 KiB line)\n"},
        {"70,000 bytes", "MID", std::string(70000, 'v') + "\n", 1, over},
        {"70,000 bytes without a line end", "MID", std::string(70000, 'v'), 1, over},
        {"a long name leaves less room", std::string(64, 'N'), std::string(65471, 'v'), 1,
         "tavrin: error error: the value is 65471 bytes; the engines take at most 65470 bytes for " +
             std::string(64, 'N') + " (NAME=value within a 64 KiB line)\n"},
        {"a NUL", "NUL", std::string("a\0b\n", 4), 1,
         "tavrin: error error: the value holds a NUL byte, which no environment variable can carry\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir home;
        tool_result r = run_tool({"secrets", "set", c.name}, {.home = home.path, .input = c.input});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            std::string value = c.input.substr(0, c.input.find_first_of("\r\n"));
            EXPECT_EQ(slurp(home.path + "/secrets.json"), store_of({{c.name, value}}));
        } else {
            EXPECT_FALSE(exists(home.path + "/secrets.json"));
        }
    }
}

// Reading stops once the value cannot fit: a 100 MB line is refused at once,
// not copied over and over as it grows.
TEST(SecretValueLimits, AHugeLineFromAPipeIsRefusedQuickly) {
    temp_dir home;
    auto start = std::chrono::steady_clock::now();
    tool_result r = run_cmd({"sh", "-c", "head -c 100000000 /dev/zero | tr '\\0' v | \"$0\" secrets set BIG",
                             TAVRIN_BIN},
                            {.home = home.path});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "tavrin: error error: the value is over 65531 bytes, the most the engines take for BIG "
                     "(NAME=value within a 64 KiB line)\n");
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(exists(home.path + "/secrets.json"));
}

// The engines read the environment file line by line within 64 KiB: the
// longest value that fits reaches the box whole, and a longer one, stored by
// other means, fails creation by name before the engine is asked.
TEST(SecretValueLimits, CreateDeliversTheLongestValueAndNamesOneTooLong) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    spit(s.home.path + "/secrets.json",
         store_of({{"MID", std::string(65531, 'm')}, {"HUGE", std::string(70000, 'h')}}));

    std::string name = s.new_name("limit");
    tool_result r = s.tavrin({"create", "--name", name, "--image", "localhost/testbox:latest", "--secrets", "MID"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trimmed(engine({"exec", "tavrin-" + name, "sh", "-c", "printf %s \"$MID\" | wc -c"}).out), "65531");
    EXPECT_EQ(trimmed(engine({"exec", "tavrin-" + name, "sh", "-c", "printf %s \"$MID\" | tr -d m | wc -c"}).out),
              "0");

    name = s.new_name("huge");
    r = s.tavrin({"create", "--name", name, "--image", "localhost/testbox:latest", "--secrets", "MID,HUGE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: secret 'HUGE' cannot be passed to the box's environment: the value is "
                     "70000 bytes; the engines take at most 65530 bytes for HUGE (NAME=value within a 64 KiB "
                     "line)\n");
    EXPECT_EQ(engine_state(name), "missing");
    EXPECT_FALSE(s.has_record(name));
    EXPECT_TRUE(s.staging_files().empty());
}

// --env/--env-file variables are words of the engine's command line: more
// than the kernel takes is refused with its limit (a usage error), never
// reported as a missing engine.
TEST(EnvFileLimits, TooMuchForTheCommandLineIsRefusedWithTheLimit) {
    TAVRIN_REQUIRE_TESTENV();
    box_session s;
    struct Case {
        std::string what, file, err_start;
    };
    std::string many;
    for (int i = 0; i < 200000; ++i) many.append("K").append(std::to_string(i)).append("=v\n");
    const std::vector<Case> cases{
        {"one 140 KB line", "BIG=" + std::string(140000, 'x') + "\n",
         "tavrin: the variable 'BIG' of --env/--env-file is 140004 bytes with its name; the engine's "
         "command line takes at most 131071 bytes in one argument\n"},
        {"200,000 lines", many, "tavrin: the 200000 variables of --env/--env-file take "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = s.home.path + "/big.env";
        spit(file, c.file);
        std::string name = s.new_name("envbig");
        tool_result r = s.tavrin({"create", "--name", name, "--image", "localhost/testbox:latest", "--env-file", file});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_NE(r.err.find("bytes"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("is it installed"), std::string::npos) << r.err;
        EXPECT_EQ(engine_state(name), "missing");
        EXPECT_FALSE(s.has_record(name));
    }

    // A large variable within the limit reaches the box whole.
    std::string file = s.home.path + "/large.env";
    spit(file, "LARGE=" + std::string(120000, 'x') + "\n");
    std::string name = s.new_name("envlarge");
    tool_result r = s.tavrin({"create", "--name", name, "--image", "localhost/testbox:latest", "--env-file", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trimmed(engine({"exec", "tavrin-" + name, "sh", "-c", "printf %s \"$LARGE\" | wc -c"}).out), "120000");
}

}  // namespace
}  // namespace tavrin::test
