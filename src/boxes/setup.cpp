#include "boxes/setup.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/box_paths.h"
#include "engine/engine.h"
#include "store/boxes_store.h"
#include "store/leases.h"
#include "store/state_dir.h"

namespace tavrin {

namespace {

constexpr const char* kBoxSetupDir = "/data/.tavrin";
constexpr const char* kBoxSetupScript = "/data/.tavrin/setup.sh";
constexpr size_t kMaxSetupFileBytes = 16 * 1024 * 1024;

// Writes the staging copy under a name of its own, so two creations on one
// state directory never hand each other's script to the engine. Mode 0644
// whatever the umask: the engine's copy keeps the bits, and a box whose user
// is not root must read the script. Answers its path; raises Failed(1) when it
// cannot be written. No file is left behind on a failure or a cancellation.
rt::task<std::string> stage_script(std::string text) {
    std::optional<std::string> staging = co_await stage_file("setup-", ".tmp.sh", std::move(text), 0644);
    if (!staging) throw Failed(1, "cannot stage the setup script");
    co_return std::move(*staging);
}

rt::task<CommandOutput> copy_script_in(const std::string& box, std::string staging) {
    CommandOutput copied;
    try {
        copied = co_await copy_in(box, staging, kBoxSetupScript);
    } catch (...) {
        remove_staging_file(staging);
        throw;
    }
    remove_staging_file(staging);
    co_return copied;
}

// Steps before the run: the box folder made, the script copied in through a
// staging file that is gone afterwards whatever happened.
rt::task<void> deliver_script(const std::string& box, std::string script) {
    std::vector<std::string> mkdir{"mkdir", "-p", kBoxSetupDir};
    CommandOutput made = co_await exec_in_box_capture(box, std::move(mkdir));
    if (made.code != 0) throw Failed(1, "could not prepare the setup directory");

    std::string staging = co_await stage_script(std::move(script));
    CommandOutput copied = co_await copy_script_in(box, std::move(staging));
    if (copied.code != 0) throw Failed(1, "could not copy the setup script: " + copied.failure_reason());
}

// The script may have run for minutes, and the record may have changed
// meanwhile (a `secrets select`, a rename): only `setup_exit` is set, on the
// record as it is now, and nothing is stored for a box that is no longer there
// under this name.
rt::task<void> record_setup_exit(BoxConfig& box, int code) {
    int64_t created_at = box.created_at;
    bool same_box = false;
    try {
        std::optional<BoxConfig> saved = co_await update_box(box.name, [&](BoxConfig& b) {
            same_box = b.created_at == created_at;
            if (same_box) b.setup_exit = code;
        });
        if (saved && same_box) box = std::move(*saved);
    } catch (...) {
        rt::rethrow_if_cancelled();
        if (is_busy_error(std::current_exception())) throw;
    }
    box.setup_exit = code;
    if (!same_box)
        co_await warn_line("tavrin: warning: box '" + box.name +
                      "' was removed or renamed during its setup; its setup status was not recorded");
}

}  // namespace

// The user's script: it may be a FIFO or a process substitution, and a file
// that never ends (/dev/zero) must not fill the memory.
rt::task<std::string> read_setup_file(std::string path) {
    UserText file = co_await read_user_text(path, kMaxSetupFileBytes);
    if (file.too_large) throw Failed(1, "setup file '" + path + "' is too large");
    if (!file.text) throw Failed(1, "cannot read setup file '" + path + "'");
    co_return std::move(*file.text);
}

rt::task<void> run_setup_file(BoxConfig& box, std::string script) {
    BoxLease lease = co_await take_box_lease(box.name);
    co_await deliver_script(box.name, std::move(script));

    std::vector<std::string> command{box.shell, kBoxSetupScript};
    int code = 0;
    // With a JSON result to come, the script's output must not reach
    // standard output before it: the document stays the only thing there.
    if (json_mode)
        code = co_await exec_in_box_to_stderr(box.name, std::move(command), std::string("/data/home"));
    else
        code = co_await exec_in_box(box.name, std::move(command), std::string("/data/home"));
    co_await end_box_lease(lease, box);
    co_await record_setup_exit(box, code);
    if (code == 0) co_return;
    // The notice is best effort: a standard error no one reads must not turn
    // the script's failure into a quiet success.
    try {
        co_await eline("tavrin: setup script exited " + std::to_string(code) + "; box " + box.name +
                       " was kept");
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    throw Failed(rt::exit_status_of(code), "setup script failed");
}

}  // namespace tavrin
