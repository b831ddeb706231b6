// The host-side secret store ("secrets.json" in the state directory) and the
// private files through which secret values leave the host: the environment
// file the engine reads when it runs a box's container, and the staging file
// of a push.
//
// Values are never printed by anything here; errors name secrets, never values.
#pragma once

#include "runtime/rt.h"
#include "store/records.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Name to value, in the order the names were first stored.
using SecretMap = TextMap;

// <state directory>/secrets.json
std::string secrets_path();

// The whole store, read anew; an absent file is an empty store. A file that
// is there and cannot be read or decoded raises Failed(1, "cannot read the
// secret store '<path>'; it was left unchanged"): reading it as empty would
// list no secrets, deliver none, or let a change overwrite the ones in it.
rt::task<SecretMap> load_secrets();

// Writes the whole store (0600, even over a wider file; a new file renamed
// over the old one). Raises Failed(1, "could not write <path>"). The caller
// holds the store's lock (change_secrets does).
rt::task<void> save_secrets(SecretMap secrets);

// The read-modify-write of the store: under its lock, reads it as
// load_secrets does, applies `change` and saves the result, so
// no concurrent change is lost. Raises as those do, and Failed(75) when the
// lock stays busy.
rt::task<void> change_secrets(std::function<void(SecretMap&)> change);

// For the roads that hand a box its selected secrets: nothing is read for an
// empty selection; otherwise the store as load_secrets reads it,
// so a store that is there but undecodable fails the road before anything is
// made.
rt::task<SecretMap> load_secrets_for_selection(const std::vector<std::string>& selection);

// Every stored name, shortest first, names of equal length by their UTF-16
// code units.
rt::task<std::vector<std::string>> secrets_names();

// The store file's text and back; decode gives none for anything that is not
// an object of strings.
std::string encode_secrets(const SecretMap& secrets);
std::optional<SecretMap> decode_secrets(std::string_view text);

// The order of secrets_names.
bool secret_name_before(std::string_view a, std::string_view b);

// The names `secrets set` stores and the engine's environment file carries:
// 1 to 64 ASCII letters, digits or "_" (a leading digit allowed).
bool valid_secret_name(std::string_view name);

// The (name, value) pairs of a box's selection, in selection order, for each
// selected name that the store holds; names the store lacks are left out.
SecretMap selected_secrets(const SecretMap& store, const std::vector<std::string>& selection);
// The selected names the store lacks, each once, in selection order.
std::vector<std::string> unstored_secrets(const SecretMap& store, const std::vector<std::string>& selection);
// One warning line on stderr per selected name the store lacks, so a box is
// never believed to get a secret it will not. Only cancellation raises.
rt::task<void> warn_unstored_secrets(const SecretMap& store, const std::vector<std::string>& selection);
// The names of the pairs, in their order.
std::vector<std::string> secret_names(const SecretMap& pairs);

// The most bytes a value stored under `name` may have: the engines read an
// environment file with a line scanner of 64 KiB, so "NAME=value" and its
// line feed must fit in 65536 bytes.
size_t max_secret_value_bytes(std::string_view name);

// A value becomes one "NAME=value" line of the box's environment file (and of
// the file a push writes): the rule every value keeps, however it was stored.
inline constexpr std::string_view kOneLineRule =
    "a secret value is one line, without line feeds or carriage returns "
    "(encode a multi-line value such as a key, e.g. with base64)";

// Why the value breaks kOneLineRule ("the value holds a line feed; <rule>",
// or a carriage return); none when it keeps it.
std::optional<std::string> multi_line_secret_value(std::string_view value);

// Why the engines could not hand this value to a box's environment (a NUL, a
// line feed or carriage return, or more than max_secret_value_bytes), the
// rule or the limit in the words; none when they can.
std::optional<std::string> undeliverable_secret_value(std::string_view name, std::string_view value);

// One "NAME=value\n" line per pair, exactly as given (the push file).
std::string secret_lines(const SecretMap& pairs);

// The lines of the engine's environment file. A pair whose name breaks the
// name rule or whose value holds a line feed, carriage return or NUL would
// change what the engine reads from the file, and one too long for the
// engines' line scanner would fail the run; it raises Failed(1, "secret
// '<name>' cannot be passed to the box's environment: <why>").
std::string secret_env_content(const SecretMap& pairs);

// Writes the pairs into a new private environment file
// (<state directory>/.env-<16 hex digits>, 0600) and gives its path; none for
// no pairs, with nothing written. The caller removes the file after the engine
// run (remove_private_file). Raises the refusal of secret_env_content before
// anything is made, Failed(1, "cannot read random bytes"), or
// Failed(1, "could not stage the secret environment").
rt::task<std::optional<std::string>> write_secret_env_file(SecretMap pairs);

// For box creation and restore: reads the store, writes the environment file
// of the box's selection, runs `body` with its path (none when no selected
// secret is stored, and then no file is made), and removes the file when
// `body` ends, by return, error or cancellation alike. `delivered`, when
// given, receives the names the file holds before `body` runs.
//
//   co_await with_secret_env_file(box.secrets, [&](std::optional<std::string> env_file)
//                                                  -> rt::task<void> { ... });
rt::task<void> with_secret_env_file(
    std::vector<std::string> selection,
    std::function<rt::task<void>(std::optional<std::string> env_file)> body,
    std::vector<std::string>* delivered = nullptr);

// Creates a new private file <state directory>/<prefix><16 hex digits> (mode
// 0600 from the start) holding `data` and gives its path, which the caller
// removes when done (remove_private_file). When it cannot be written nothing
// is left, and it raises Failed(1, "<failure>: <the system's reason>"). A
// cancellation leaves no file behind either. Raises Failed(1, "cannot read
// random bytes").
rt::task<std::string> stage_private_file(std::string prefix, std::string data, std::string failure);

// Removes a staging file at once, also on a cancelled road where no further
// wait is possible; absence and failure are ignored.
void remove_private_file(const std::string& path) noexcept;

}  // namespace tavrin
