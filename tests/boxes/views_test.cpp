// The text rows of metrics for the samples each engine prints, and the pieces
// of doctor that need no host: the cgroups note and the line layout.
#include "boxes/doctor.h"
#include "boxes/views.h"

#include "support/fixtures.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using Lines = std::vector<std::string>;

// Each sample becomes four rows in a fixed order, and a dash stands for a figure that is absent or
// is not a string. The labels fill nine columns: "cpu" takes six spaces after it and "memory"
// three.
TEST(MetricLines, DockerPodmanAndOddSamples) {
    struct Row {
        const char* what;
        const char* sample;
        Lines want;
    };
    const Row rows[] = {
        {"docker", R"({"BlockIO":"0B / 0B","CPUPerc":"0.01%","MemUsage":"1MiB / 2GiB","NetIO":"1kB / 0B"})",
         {"cpu      0.01%", "memory   1MiB / 2GiB", "net      1kB / 0B", "block    0B / 0B"}},
        {"docker without NetIO, CPUPerc a number",
         R"({"CPUPerc":3.5,"MemUsage":"1MiB / 2GiB","BlockIO":"0B / 0B"})",
         {"cpu      -", "memory   1MiB / 2GiB", "net      -", "block    0B / 0B"}},
        {"podman's names",
         R"({"id":"ab","cpu_percent":"2.92%","mem_usage":"327.7kB / 268.4MB","net_io":"656B / 816B","block_io":"0B / 0B"})",
         {"cpu      2.92%", "memory   327.7kB / 268.4MB", "net      656B / 816B", "block    0B / 0B"}},
        // docker's name wins, even when it is no string.
        {"both names", R"({"CPUPerc":null,"cpu_percent":"1%","NetIO":"x","net_io":"y"})",
         {"cpu      -", "memory   -", "net      x", "block    -"}},
        {"not an object", R"([{"CPUPerc":"1%"},{"CPUPerc":"2%"}])",
         {"cpu      -", "memory   -", "net      -", "block    -"}},
        {"a string", R"("1%")", {"cpu      -", "memory   -", "net      -", "block    -"}},
    };
    for (const Row& r : rows) EXPECT_EQ(metric_lines(boost::json::parse(r.sample)), r.want) << r.what;
}

TEST(DoctorParts, CgroupsNoteOnlyForPodmanWithoutPids) {
    const std::string v2_with_pids = "cpuset cpu io memory hugetlb pids rdma misc\n";
    const std::string v2_without = "cpuset cpu io memory hugetlb rdma misc\n";
    EXPECT_FALSE(cgroups_note("podman", v2_with_pids));
    EXPECT_FALSE(cgroups_note("podman", std::nullopt));  // no unified hierarchy, or unreadable
    EXPECT_FALSE(cgroups_note("docker", v2_without));
    // Two texts without pids: one names other controllers, the other is empty. An empty list still
    // gives the note, while nullopt above gives none.
    for (const std::string& text : {v2_without, std::string()}) {
        std::optional<Check> note = cgroups_note("podman", text);
        // Stops the test here, so the dereferences below never touch an empty optional.
        ASSERT_TRUE(note);
        EXPECT_EQ(note->name, "podman cgroups");
        // The note passes as a check: it informs and does not count as a failure.
        EXPECT_TRUE(note->ok);
        EXPECT_EQ(note->detail,
                  "pids controller missing; boxes start with --cgroups=disabled, so pause and stats are "
                  "unavailable");
    }
}

TEST(DoctorParts, LineColumnsWithoutColour) {
    // Set so that the expected lines can be plain text even when the tests run on a terminal.
    test::scoped_env no_color("NO_COLOR", "1");
    // The status fills seven columns, the name sixteen, and one space follows: "podman CLI" has 10
    // characters, so 7 spaces come before the detail.
    EXPECT_EQ(check_line({"podman CLI", true, "podman version 4.3.1"}),
              "ok     podman CLI       podman version 4.3.1");
    EXPECT_EQ(check_line({"state directory", false, "/x is not writable"}),
              "fail   state directory  /x is not writable");
    // This name has 26 characters. It is not cut; the detail moves right and keeps its one space.
    EXPECT_EQ(check_line({"a-name-longer-than-sixteen", true, "d"}), "ok     a-name-longer-than-sixteen d");
}

}  // namespace
}  // namespace tavrin
