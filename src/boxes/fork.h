// fork/clone: new boxes that start from the current files of an existing one.
#pragma once

#include "boxes/create.h"
#include "cli/args.h"
#include "runtime/rt.h"
#include "store/records.h"

#include <string>
#include <string_view>

namespace tavrin {

// tavrin fork BOX [--name NAME] [--count N]: commits the box's container to a
// temporary image of this run's own (secrets blanked), makes N copies from it
// one after another through the creation pipeline, then asks the engine to
// remove the image, also when the fork fails. The source box is left as it is.
rt::task<void> cmd_fork(Args args);

// The temporary image of one fork of `box`: "tavrin-fork-<box>-<unique>:latest",
// with each "_" of the box name made "-" so that every box name gives a name
// the engines take.
std::string fork_image_name(std::string_view box, std::string_view unique);

// The name of copy `index` (from 1) of `count`: the stem itself for a single
// copy named with --name, "<stem>-copy" for a single copy without it,
// "<stem>-<index>" for several.
std::string fork_copy_name(const std::string& stem, bool named, int index, int count);

// The creation request of one copy: the source's template, environment,
// metadata, secret names and idle limit, the fork image, no ports and no
// expiry.
BoxSpec fork_copy_spec(const BoxConfig& source, std::string name, std::string image);

}  // namespace tavrin
