// Whose a container or an image is, and the gate between a command and the
// containers of the boxes it names. Several state folders share one engine
// and its names; the tavrin.home label on each container (and on each image
// committed from one) says which state folder it belongs to.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The label key that names a container's or an image's state folder.
inline constexpr std::string_view kHomeLabelKey = "tavrin.home";

// The label "tavrin.home=<state directory>" every box container carries
// (and so every image committed from one): what ties a container to the
// records of one state directory when several share an engine.
// The folder is named by state_folder_path: absolute, every link resolved.
rt::task<std::string> home_label();

// Whose the container under a box's name is, from one inspect: several
// state directories share one engine and one space of container names, and
// each changes only its own containers.
struct ContainerOwner {
    std::string state;  // as container_state gives it
    std::string id;     // the engine's ID; empty when the engine gave none
    std::string image;  // the ID of the image it was made from; may be empty
    bool managed = false;              // labelled tavrin.managed=1
    std::string box;                   // its tavrin-name label
    std::optional<std::string> home;   // its tavrin.home label: none on a container made before the label
};
rt::task<ContainerOwner> container_owner(std::string box);
// The reading of that inspect run (exposed for tests).
ContainerOwner owner_from_inspect(const CommandOutput& r);
// The container of an engine ID as the engine has it now, from one inspect:
// its current name (without docker's leading "/"; empty when the engine gave
// none) and whose it is. A rename gives a container another name under the
// same ID, so what a listing said of an ID is looked at again before it is
// acted on. An ID that is not one engine word is looked up not at all: its
// state is "unknown".
struct NamedOwner {
    std::string name;
    ContainerOwner owner;
};
rt::task<NamedOwner> container_by_id(std::string id);
// The reading of that inspect run (exposed for tests).
NamedOwner named_owner_from_inspect(const CommandOutput& r);
// The other state directory a container is labelled for; none when it is
// this one's (however the folder is spelt), carries no such label (made
// before the label, so it counts as this one's, as it always did), or is
// not there.
rt::task<std::optional<std::string>> other_state_folder(const ContainerOwner& owner);
// "a container named 'tavrin-<box>' belongs to the state folder <folder>".
std::string held_elsewhere_text(std::string_view box, std::string_view folder);
// "box '<box>' is lost: " and held_elsewhere_text: what the gate below
// (gate_boxes) says of a lost box.
std::string lost_box_text(std::string_view box, std::string_view folder);
// What to hand the engine for the container: its ID when the engine gave one
// (a container made since under the same name is not the one looked at),
// else its name.
std::string owner_target(const ContainerOwner& owner, std::string_view box);

// Whose an image is: the tavrin.home label it carries (a snapshot's or a
// fork's image takes it from the container it was committed from). Several
// state folders share one engine and its image names, and each uses and
// removes only images labelled for it.
struct ImageOwner {
    bool present = false;              // the engine has an image of that name
    std::optional<std::string> home;   // its tavrin.home label
};
rt::task<ImageOwner> image_owner(std::string image);
// The reading of that inspect run (exposed for tests).
ImageOwner image_owner_from_inspect(const CommandOutput& r);
// The other state folder the image is labelled for; none when it is absent,
// carries no such label, or is this folder's.
rt::task<std::optional<std::string>> image_elsewhere(std::string image);
// "the image '<image>' belongs to the state folder <folder>".
std::string image_held_elsewhere_text(std::string_view image, std::string_view folder);

// The gate between a command and the containers of the boxes it names.
// Several state folders share one engine and its container names: a box
// whose record is here while the container under its name is labelled for
// another state folder is lost here, and reaches no container. The
// dispatcher names the boxes of each call (gate_boxes); before the first
// engine command of the call runs, the container of each is looked at once,
// and a lost one fails the command with Failed(1, "box '<name>' is lost: a
// container named 'tavrin-<name>' belongs to the state folder <folder>").
// That look is the command's own first look at the box when it begins with
// one (container_owner), so it costs no engine call more; a call that fails
// before it reaches the engine asks the engine nothing. Every engine
// command passes through it, so no command can go round it.
void gate_boxes(std::vector<std::string> boxes);
// Runs the gate for the boxes named and not yet looked at (the engine's
// runners call it; exposed for the few callers that start the engine
// program themselves). Once it has refused a box, every later call of it
// refuses again, with no engine command: a command that found its box lost
// runs nothing more, its clean-up runs included.
rt::task<void> run_box_gate();
// Whether the engine may be sent to `box`'s container now: false while the
// gate has still to look at it, and after it refused any box of the call.
// For the clean-up runs a command starts without the engine's runners (on a
// road a signal is ending).
bool gate_let_through(std::string_view box);

}  // namespace tavrin
