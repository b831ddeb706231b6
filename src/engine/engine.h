// The container engine program (docker or podman): which one runs, the
// name of a box's container, and whether the engine answers. The runners
// (runners.h) and the runs in a box (box_exec.h) come with it.
#pragma once

#include "engine/box_exec.h"
#include "engine/runners.h"
#include "runtime/rt.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The engine program: "docker" or "podman". TAVRIN_RUNTIME (trimmed, exactly
// one of the two words) decides; otherwise the first installed of docker and
// podman at their usual paths, else "docker". Decided anew on every call.
rt::task<std::string> container_runtime();

// The choice itself, for a given TAVRIN_RUNTIME value and existence test.
std::string choose_runtime(const std::optional<std::string>& env_value,
                           const std::function<bool(const std::string&)>& exists);

// The engine container of a box: "tavrin-" + box name.
std::string container_name(std::string_view box);

// The engine answers "info".
rt::task<bool> docker_available();

// The engine the choice did not take ("podman" for "docker" and back), when its
// program starts and answers a listing of containers ("ps", which needs its
// service) within 30 s; none otherwise. For
// the failure path of a chosen engine that does not answer, so that the user
// is told which setting works: no command pays for this probe otherwise, and a
// hung engine cannot hang the command.
rt::task<std::optional<std::string>> other_engine_answering(std::string chosen);

// What to tell a user whose engine does not answer: "<other> answers: export
// TAVRIN_RUNTIME=<other>" when the other engine answers, else empty.
std::string other_engine_hint(const std::optional<std::string>& other);

// The failure of a command that found the chosen engine not answering, with
// the other engine's hint when it answers.
rt::task<std::string> runtime_unreachable_message();

// The line of a failed "info" that names the engine's trouble: the first of
// its standard error, or docker's "ERROR: ..." line of its report when its
// standard error says only that the report could not be printed.
std::string engine_info_trouble(std::string_view out, std::string_view err);

// The failure of a command that needs the engine when the engine gave no
// state: "the container runtime is not answering", what the engine says when
// asked directly, and the other engine's hint when it answers (else the
// advice to run doctor). Probes only on this failure path.
rt::task<std::string> engine_silent_message();

// The engine is podman running rootless (false under docker, without a run).
rt::task<bool> runtime_rootless();

}  // namespace tavrin
