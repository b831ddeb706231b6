// What the engine, or the box itself, reports about one box: its processes
// (ps/top), resource use (metrics/stats), disk space (disk) and the
// container's log (logs). None changes a record or a container, except that
// disk wakes a box that housekeeping paused.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"
#include "store/records.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// tavrin ps BOX [--all]: the engine's process table of a running box.
rt::task<void> cmd_ps(Args args);

// The engine's top argv of ps (exposed for tests): "top" and the container;
// with `all` every column the engine ("docker" or "podman") can show.
std::vector<std::string> ps_args(std::string_view engine, const std::string& box, bool all);

// tavrin metrics BOX: one resource sample (the dispatcher loads the record).
rt::task<void> cmd_metrics(BoxConfig box);

// tavrin disk BOX: df of / and /data inside the box.
rt::task<void> cmd_disk(Args args);

// tavrin logs BOX [--tail N] [--follow]: the container's log on the terminal;
// ends the process with the engine's status.
rt::task<void> cmd_logs(Args args);

// The four text lines of metrics for a sample: cpu, memory, net and block,
// each label padded to 8, a space and the value (docker's member, else
// podman's, else "-" when it is missing or no string).
std::vector<std::string> metric_lines(const boost::json::value& sample);

}  // namespace tavrin
