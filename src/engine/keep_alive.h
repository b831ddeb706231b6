// How far a box's keep-alive has got since the engine started its container.
// The engine answers a start once the container's first process runs; the
// keep-alive still has to make the home folder before it sleeps, and a box
// whose keep-alive cannot has ended a moment later. A single state look can
// come before that moment on a loaded machine, so a start asks the engine's
// process listing instead.
#pragma once

#include "runtime/rt.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

enum class KeepAlive {
    settled,     // the keep-alive sleeps: the container stays up
    on_its_way,  // its shell still runs the first step
    unknown,     // the container is not running, or the listing tells neither
};

// The engine's listing of the container's processes, one "PID ARGS" row each
// after a heading.
std::vector<std::string> process_listing_args(std::string_view engine, const std::string& box);

// What a listing run says (`code` its exit status, `out` its standard output).
KeepAlive keep_alive_from_listing(int code, std::string_view out);

// One listing of the box's container, read.
rt::task<KeepAlive> keep_alive_progress(std::string box);

}  // namespace tavrin
