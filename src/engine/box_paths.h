// Paths inside a box: the words that carry them to the engine and into the
// box, copies in, the questions of what a path is, and folders made.
#pragma once

#include "engine/engine.h"
#include "runtime/rt.h"

#include <string>
#include <string_view>

namespace tavrin {

// The folder of a box that holds every background job's files.
inline constexpr std::string_view kBoxJobsDir = "/data/.tavrin/jobs";

// A host or box path as one engine word: a relative one that begins with "-"
// or holds ":" becomes "./" + path, which names the same file and is neither
// an option nor a "container:path" of the engine's cp.
std::string engine_path_word(std::string_view path);
// A box path as the box's commands and the engine's cp must get it: from the
// box's root ("notes.txt" is "/notes.txt"), whatever folder the image starts
// its commands in (podman's cp, too, takes a relative path from there).
// Being absolute, it is never an option nor a "container:path". An empty
// path stays empty: it names nothing.
std::string box_path_word(std::string_view path);

// "cp", host path, C:box path; with `follow_link`, "cp -L" (docker's: a
// host path that is a link is read through; podman's copy always does that).
rt::task<CommandOutput> copy_in(std::string box, std::string host_path, std::string box_path,
                                bool follow_link = false);
// copy_in, the questions and the mkdir below take a relative box path from
// the box's root (box_path_word).
rt::task<bool> box_path_is_dir(std::string box, std::string path);
rt::task<bool> box_path_exists(std::string box, std::string path);
// "test -h": the path is a symbolic link itself (not followed).
rt::task<bool> box_path_is_link(std::string box, std::string path);
// What a box path is, all asked in one engine call: there (links followed),
// a folder (links followed), a symbolic link itself. All false, and
// `answered` false, when the box could not be asked or its answer did not
// come whole in three looks.
struct BoxPathKind {
    bool answered = false;
    bool exists = false;
    bool dir = false;
    bool link = false;
};
rt::task<BoxPathKind> box_path_kind(std::string box, std::string path);
// "mkdir -p" in the box; raises Failed(1, "could not create '<path>': <stderr>").
rt::task<void> box_mkdir_p(std::string box, std::string path);

}  // namespace tavrin
