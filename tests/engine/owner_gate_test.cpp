// Whose a container or an image is, from the labels the engine reports.
#include "engine/owner_gate.h"

#include "engine/stub_engine.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {
namespace {

using test::run;
using test::output_of;

// Whose a container is, from one inspect: its state, ID, image and the
// three labels; what is not there (a stand-in's bare state word, labels
// that are no JSON object, an ID that is no hex) is left empty.
TEST(ContainerOwner, ReadsStateIdImageAndLabels) {
    const std::string labels = R"({"tavrin.managed":"1","tavrin-name":"dev","tavrin.home":"/h/a"})";
    ContainerOwner o = owner_from_inspect(output_of(0, "running\tabc123\tsha256:9f0e\t" + labels + "\n", ""));
    EXPECT_EQ(o.state, "running");
    EXPECT_EQ(o.id, "abc123");
    EXPECT_EQ(o.image, "sha256:9f0e");
    EXPECT_TRUE(o.managed);
    EXPECT_EQ(o.box, "dev");
    EXPECT_EQ(o.home, "/h/a");
    EXPECT_EQ(owner_target(o, "dev"), "abc123");

    // Made before the state directory's label: no home.
    o = owner_from_inspect(output_of(0, "exited\tabc\tdef\t{\"tavrin.managed\":\"1\",\"tavrin-name\":\"dev\"}\n", ""));
    EXPECT_EQ(o.state, "exited");
    EXPECT_EQ(o.home, std::nullopt);
    EXPECT_TRUE(o.managed);

    for (const std::string& out : {std::string("running\n"), std::string("running\t-rf\t--x\tnull\n"),
                                   std::string("running\tabc\tdef\tmap[tavrin.home:/h/a]\n")}) {
        SCOPED_TRACE(out);
        o = owner_from_inspect(output_of(0, out, ""));
        EXPECT_EQ(o.state, "running");
        EXPECT_FALSE(o.managed);
        EXPECT_EQ(o.home, std::nullopt);
        if (out.find("-rf") != std::string::npos) {
            EXPECT_EQ(o.id, "");
        }
        if (o.id.empty()) {
            EXPECT_EQ(owner_target(o, "dev"), "tavrin-dev");
        }
    }
    EXPECT_EQ(owner_from_inspect(output_of(125, "", "Error: no such container tavrin-dev\n")).state, "missing");
    EXPECT_EQ(owner_from_inspect(output_of(125, "", "Error: cannot connect\n")).state, "unknown");
}

// A container looked up by its ID: its name as it is now, as both engines
// spell it (docker with a leading slash), and whose it is; an answer without
// a name is no answer, and a failed look says what owner_from_inspect says.
TEST(ContainerOwner, ById) {
    const std::string rest = "running\tabc123\tdef\t{\"tavrin.managed\":\"1\",\"tavrin-name\":\"old\"}\n";
    struct Case {
        CommandOutput out;
        std::string name, state, box;
    };
    for (const Case& c : std::vector<Case>{
             {output_of(0, "/tavrin-new\t" + rest, ""), "tavrin-new", "running", "old"},
             {output_of(0, "tavrin-new\t" + rest, ""), "tavrin-new", "running", "old"},
             {output_of(0, "running\n", ""), "", "unknown", ""},
             {output_of(125, "", "Error: no such container abc123\n"), "", "missing", ""},
             {output_of(1, "", "Cannot connect to the Docker daemon\n"), "", "unknown", ""},
         }) {
        SCOPED_TRACE(c.out.out + c.out.err);
        NamedOwner found = named_owner_from_inspect(c.out);
        EXPECT_EQ(found.name, c.name);
        EXPECT_EQ(found.owner.state, c.state);
        EXPECT_EQ(found.owner.box, c.box);
    }
}

// Only a label naming another folder makes a container another state
// directory's: this one however spelt (a link to it, a trailing slash,
// doubled slashes), no label, or no container are not.
TEST(ContainerOwner, AnotherFolderOnlyWhenTheLabelNamesOne) {
    test::temp_dir dir;
    std::string home = dir.path + "/home", other = dir.path + "/other", link = dir.path + "/link";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(other);
    std::filesystem::create_directory_symlink(home, link);
    test::scoped_env env("TAVRIN_HOME", link + "/");
    auto elsewhere = [](std::optional<std::string> label, std::string state = "running") {
        ContainerOwner o;
        o.state = state;
        o.home = std::move(label);
        return run([&] { return other_state_folder(o); });
    };
    for (const std::string& same : {home, home + "/", link, dir.path + "//home/.", dir.path + "/./link//"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(elsewhere(same), std::nullopt);
    }
    EXPECT_EQ(elsewhere(std::nullopt), std::nullopt);
    EXPECT_EQ(elsewhere(other), other);
    EXPECT_EQ(elsewhere(dir.path + "/gone"), dir.path + "/gone");  // a folder no longer there is still not this one
    EXPECT_EQ(elsewhere(other, "missing"), std::nullopt);
    EXPECT_EQ(held_elsewhere_text("dev", other),
              "a container named 'tavrin-dev' belongs to the state folder " + other);
}

// Whose an image is, from its labels: absent, unlabelled (an image of the
// user's, or one made before the label), or a state folder's.
TEST(ImageOwner, ReadsTheStateFolderLabel) {
    auto answer = [](int code, std::string out) {
        CommandOutput r;
        r.code = code;
        r.out = std::move(out);
        return image_owner_from_inspect(r);
    };
    EXPECT_FALSE(answer(1, "").present);
    EXPECT_TRUE(answer(0, "null\n").present);
    EXPECT_EQ(answer(0, "null\n").home, std::nullopt);
    EXPECT_EQ(answer(0, R"({"tavrin.home":"/s t","x":"y"})" "\n").home, "/s t");
    EXPECT_EQ(answer(0, R"({"tavrin.home":5})").home, std::nullopt);
}

}  // namespace
}  // namespace tavrin
