// Containers and images of this state directory that no record accounts for:
// what a command killed outright (SIGKILL, a crash, a lost machine) was
// making or removing. `ls` and `doctor` name the containers; `gc` removes
// them, and the unnamed images a fork's copies left, once they are old
// enough that no command can still be about to record them.
#pragma once

#include "engine/lookups.h"
#include "runtime/rt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// How old a leftover must be before gc removes it: a creation records its
// container within seconds, and the engine may finish an image only after the
// tool that asked for it is gone. TAVRIN_GC_GRACE (whole seconds) sets another.
inline constexpr int64_t kLeftoverGraceSecs = 1800;
int64_t leftover_grace_secs();

// The box a container name of the tool's speaks for: "tavrin-dev" and
// "tavrin-dev.old-1a2b" give "dev"; none for a name the tool never gives.
std::optional<std::string> container_box_name(std::string_view container);

// The containers of this state directory whose name's box has no record:
// `unrecorded`, what a command killed outright was making or removing; and
// `astray`, those whose name label (tavrin-name) names a box that has a
// record here, under another name (what the engine renamed after the tool
// that asked for it was gone). An astray container holds a box's files: it
// is never removed as a leftover.
struct HomeLeftovers {
    std::vector<ListedContainer> unrecorded;
    std::vector<ListedContainer> astray;
};
// None when the engine gave no listing. Under gc's time limit on the engine
// a listing that does not come raises EngineTimedOut.
rt::task<std::optional<HomeLeftovers>> home_leftovers();
// Its `unrecorded` alone.
rt::task<std::optional<std::vector<ListedContainer>>> unrecorded_containers();
// The same, of this state directory's containers a listing already gave.
rt::task<HomeLeftovers> leftovers_in(std::vector<ListedContainer> own);
rt::task<std::vector<ListedContainer>> unrecorded_in(std::vector<ListedContainer> own);

// The line naming them ("container(s) ... have no box record; ..."), for ls
// and doctor.
std::string unrecorded_text(const std::vector<ListedContainer>& containers);
// The line naming astray containers, for doctor.
std::string astray_text(const std::vector<ListedContainer>& containers);

// gc's sweeps. Each of the unrecorded containers (unrecorded_in) at least
// `grace` seconds old at `now` goes (by its ID, so a container made since
// under the same name stays) once it is judged again as the engine has it
// then: under the locks of the boxes its listed name, its current name and
// its name label give (a creation holds its new box's), no record names any
// of them. Answers the names of the containers removed.
rt::task<std::vector<std::string>> sweep_unrecorded_containers(std::vector<ListedContainer> unrecorded, int64_t now,
                                                               int64_t grace);
// The names of the containers that sweep would remove now, removing none:
// what a dry run of gc reports.
std::vector<std::string> due_unrecorded_containers(const std::vector<ListedContainer>& unrecorded, int64_t now,
                                                   int64_t grace);
// Each unnamed image of this state directory as old goes, unless one of the
// records' images (`recorded`) names it by its ID or a container still uses
// it; false when the engine gave no listing. A removal the engine refuses
// leaves the image for the next pass. Both sweeps raise EngineTimedOut when
// their listing does not come within gc's time limit.
rt::task<bool> sweep_unnamed_images(int64_t now, int64_t grace, std::vector<std::string> recorded);

}  // namespace tavrin
