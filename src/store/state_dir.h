// The state directory: where it is, the paths of its files, and the whole-file
// operations every writer of host files is built on.
//
// Nothing creates the directory up front; each writer creates the folder it
// writes into just before writing, so a missing directory reads as empty.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// TAVRIN_HOME when set and not empty, else $HOME/.tavrin, else /root/.tavrin.
// Read anew on every call.
std::string tavrin_home();

std::string path_join(std::string_view base, std::string_view tail);
std::string path_basename(std::string_view path);  // "a/b/" gives "b"
std::string path_dirname(std::string_view path);
std::string trim_trailing_slash(std::string_view path);
// A path with repeated slashes, "." parts and a trailing slash taken out
// ("/a//./b/" gives "/a/b"); ".." is kept, since what it means depends on
// the links on the way.
std::string plain_folder_path(std::string_view path);
// The state directory itself, as its containers' label names it: an
// absolute path with every link resolved and every "." and ".." taken out,
// also past parts that do not exist yet (as realpath -m; a relative
// TAVRIN_HOME is taken from the working folder), resolved once per process
// once the folder is there. Only cancellation, and a working folder that
// is gone with a relative TAVRIN_HOME, raise.
rt::task<std::string> state_folder_path();
// Refuses (Failed 1) a state directory whose path passes through something
// that is there and is no folder, naming that part ("/x/afile/../h" with a
// file afile): no file of it can be read or made, while the resolution above
// would walk back over the file and name another folder's containers as this
// one's. state_folder_path refuses the same way. Only such a part and
// cancellation raise.
rt::task<void> require_state_folder();
// Whether the label path `path` names this state directory: the same
// resolved path, or an absolute spelling of it that resolves (as
// state_folder_path resolves, parts not there included) to it, as labels
// were written before they were resolved. A relative path names no folder
// for sure and is never this one. Only cancellation raises.
rt::task<bool> names_this_state_folder(std::string path);

// Paths that embed a box name raise CliError Failed(1) for a name that breaks
// the box-name rule, so no name (typed, or read from a hand-edited record) can
// point outside its folder. Likewise snapshot paths with the snapshot rule.
std::string box_config_path(std::string_view box);
std::string snapshot_config_path(std::string_view snapshot);
std::string port_record_path(std::string_view box, int32_t port);
std::string box_history_path(std::string_view box);  // <home>/history/<box>.jsonl
std::string box_jobs_dir(std::string_view box);      // <home>/jobs/<box>
std::string box_leases_dir(std::string_view box);    // <home>/leases/<box>
// <home>/intents: what a change of a box under way is about to do, so that
// the next command can finish or undo it when the tool was killed part way.
std::string intents_dir();
std::string serve_pid_path(int32_t port);
std::string serve_socket_path(int32_t port);  // <home>/serve-<port>.sock

// Creates the folder `dir` of the state directory as needed; the state
// directory's root is private: made 0700, and narrowed to the owner's bits
// when it is ours and others may read or enter it (records hold values given
// with --env, logs and history hold command output). The folders in it are
// 0755 (as far as the file-creation mask allows). Failures raise.
rt::task<void> make_state_folder(std::string dir);
// Narrows the state directory's root as make_state_folder does: the folder
// itself, or the folder a symbolic link in its place leads to (an absent
// folder, another user's or a sticky one is left as it is).
rt::task<void> narrow_state_root(std::string home);
// The folder that holds the state directory's files: the one a symbolic link
// at `home` leads to, else `home` itself (also when the link leads nowhere).
// Only cancellation raises.
rt::task<std::string> state_root_folder(std::string home);
// Whether a state directory root with these permission bits keeps its files
// to its owner: no bit for group or others.
bool private_state_mode(unsigned mode);

// How long a command waits for the lock of a state file.
inline constexpr int64_t kStateLockTimeoutMs = 10000;

// The lock every read-modify-write of the shared state file `path` holds from
// its read to its rename, so two commands never lose each other's change: an
// advisory lock on the folder that holds the file (made as needed; one lock
// per folder, so one command never takes it twice). Readers take none, as
// every write is whole-file-then-rename. Busy(busy_message) when it is not
// free within kStateLockTimeoutMs: the message names what the file holds
// ("the secret store is busy: ..."), never the file, which is the tool's
// own business. A folder that cannot be made or opened raises the system's
// error.
rt::task<rt::file_lock> lock_state_file(std::string path, std::string busy_message);
// Whether the error is that of a busy lock (best-effort writers pass it on).
bool is_busy_error(const std::exception_ptr& e);

// The whole file as text; none when absent, unreadable, a folder, or not valid
// UTF-8. Only cancellation is raised.
rt::task<std::optional<std::string>> read_text(std::string path);

// A read that tells an absent file from one that is there but does not read
// as text: writers that would otherwise replace unreadable content with a
// fresh start use it to refuse.
struct TextFile {
    bool present = false;             // the path exists
    std::optional<std::string> text;  // none when absent or unreadable
};
rt::task<TextFile> read_text_file(std::string path);

// A file the user named (an environment file, a setup script), read whole as
// text. It may be a FIFO or a process substitution; a signal cuts the wait
// for it short (the cancellation is raised). A file over `limit` bytes is
// not read further and gives `too_large`; one that cannot be read or is not
// valid UTF-8 gives no text.
struct UserText {
    std::optional<std::string> text;
    bool too_large = false;
};
rt::task<UserText> read_user_text(std::string path, size_t limit);

// Writes the whole file in place (created 0644 or truncated; an existing
// file keeps its bits). Creates no folder; failures are raised.
rt::task<void> write_text(std::string path, std::string text);

// Writes a record file whole: a new file beside it, 0644 from the start (as
// far as the file-creation mask allows, and never wider than the old file),
// then renamed over the old one, so a reader sees the old record or the new
// one and a failed write leaves the old one. Text that is not valid UTF-8 is
// repaired first, so the record always reads back. Creates no folder;
// failures are raised.
rt::task<void> write_record(std::string path, std::string text);
// The same write on the spot, for a road a signal is already ending; false
// when it failed.
bool write_record_now(const std::string& path, std::string text) noexcept;

// As write_record with permission 0600: the secret never sits in a wider file,
// and an existing wider file ends up 0600 (a narrower one keeps its bits).
rt::task<void> write_secret(std::string path, std::string text);

// Creates `path` as a new file (never over an existing one) with exactly
// `mode` and `data`, for a staging file that the caller removes when done;
// false when it cannot (`why`, when given, then holds the system's reason),
// and then nothing is left. Cancelled, it removes the file before passing
// the cancellation on. Creates no folder.
rt::task<bool> create_staging_file(std::string path, std::string data, unsigned mode, std::string* why = nullptr);
// Staging files of one kind are named <prefix><16 hex digits><suffix> in the
// state directory. A run that was killed (SIGKILL gives no chance to clean
// up) leaves its file behind; so whoever stages a file of a kind first calls
// this, which removes the files of that kind older than kStaleStagingSecs. A
// younger one may belong to a run still going and stays. Best effort: only
// cancellation raises.
constexpr int64_t kStaleStagingSecs = 600;
rt::task<void> remove_stale_staging(std::string prefix, std::string suffix);

// Stages `data` as a new file <prefix><16 hex digits><suffix> with exactly
// `mode` in the state directory (made when missing), after removing the stale
// files of that kind; answers its path, none when it cannot (then nothing is
// left). The caller removes it when done.
rt::task<std::optional<std::string>> stage_file(std::string prefix, std::string suffix, std::string data,
                                                unsigned mode);

// Removes a staging file at once, without a wait, so it can also run on a
// cancelled road; absence and failure are ignored.
void remove_staging_file(const std::string& path) noexcept;

// Entry names of a folder in the system's order, "." and ".." left out; empty
// for an absent or unreadable folder or a non-folder. Only cancellation raises.
rt::task<std::vector<std::string>> list_dir(std::string path);

// True when the path (links followed) is a folder; false on every failure.
rt::task<bool> host_path_is_dir(std::string path);

}  // namespace tavrin
