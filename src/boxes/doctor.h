// doctor: whether this host is ready to run boxes. Each check runs to its end
// whatever the ones before found; a failed check is a finding, reported in the
// output and the exit status, never an error.
#pragma once

#include "runtime/rt.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct Check {
    std::string name;
    bool ok = false;
    std::string detail;
};

// The podman-only note on a host whose cgroup controllers (the text of the
// controllers file, none when it could not be read) lack "pids"; none when
// there is nothing to say.
std::optional<Check> cgroups_note(std::string_view engine, const std::optional<std::string>& controllers);

// One text line of the report: the status word padded to 6 inside its colour,
// a space, the name padded to 16, a space, the detail.
std::string check_line(const Check& check);

// Writes "ok" to the probe file and removes it again, whatever happened; true
// when the write succeeded.
rt::task<bool> probe_home(std::string path);

// tavrin doctor: the checks, then the report; ends the process with status 1
// when a check failed.
rt::task<void> cmd_doctor();

}  // namespace tavrin
