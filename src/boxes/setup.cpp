#include "boxes/setup.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

namespace tavrin {

namespace {

constexpr const char* box_setup_dir = "/data/.tavrin";
constexpr const char* box_setup_script = "/data/.tavrin/setup.sh";

// A plain unlink: it must happen on every way out, also when the task has
// been cancelled and can no longer wait for the runtime.
void unlink_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Creates the new file with mode 0644 whatever the umask (the engine's copy
// keeps the bits, and a box whose user is not root must read the script) and
// writes the whole text. Raises std::system_error.
void create_staging_now(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        throw std::system_error(err, std::generic_category(), path);
    }
}

// The worker's part of stage_script, built outside the coroutine: g++ 12
// miscompiles init-captures that move from a coroutine's parameters.
std::function<void()> staging_writer(std::string path, std::string text,
                                     std::shared_ptr<std::atomic<bool>> abandoned) {
    return [path = std::move(path), text = std::move(text), abandoned = std::move(abandoned)] {
        create_staging_now(path, text);
        if (abandoned->load()) ::unlink(path.c_str());
    };
}

// Writes the staging copy under a name of its own, so two creations on one
// state directory never hand each other's script to the engine. Answers its
// path; raises Failed(1) when it cannot be written. No file is left behind on
// a failure or a cancellation: the worker thread finishes its write even when
// our wait was cancelled, so whichever of the two comes last removes it.
rt::task<std::string> stage_script(std::string text) {
    try {
        co_await rt::make_dirs(tavrin_home());
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::string staging;
    try {
        staging = path_join(tavrin_home(), "setup-" + hex_encode(rt::random_bytes(8)) + ".tmp.sh");
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    if (staging.empty()) throw Failed(1, "cannot stage the setup script");

    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::exception_ptr error;
    try {
        co_await rt::blocking_void(staging_writer(staging, std::move(text), abandoned));
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return staging;
    if (rt::is_cancellation(error)) {
        abandoned->store(true);
        unlink_quietly(staging);
        std::rethrow_exception(error);
    }
    throw Failed(1, "cannot stage the setup script");
}

rt::task<CommandOutput> copy_script_in(const std::string& box, std::string staging) {
    CommandOutput copied;
    try {
        copied = co_await copy_in(box, staging, box_setup_script);
    } catch (...) {
        unlink_quietly(staging);
        throw;
    }
    unlink_quietly(staging);
    co_return copied;
}

// Steps before the run: the script read, the box folder made, the script
// copied in through a staging file that is gone afterwards whatever happened.
rt::task<void> deliver_script(const std::string& box, const std::string& path) {
    std::optional<std::string> script = co_await read_text(path);
    if (!script) throw Failed(1, "cannot read setup file '" + path + "'");

    std::vector<std::string> mkdir{"mkdir", "-p", box_setup_dir};
    CommandOutput made = co_await exec_in_box_capture(box, std::move(mkdir));
    if (made.code != 0) throw Failed(1, "could not prepare the setup directory");

    std::string staging = co_await stage_script(std::move(*script));
    CommandOutput copied = co_await copy_script_in(box, std::move(staging));
    if (copied.code != 0) throw Failed(1, "could not copy the setup script: " + copied.stderr_trimmed());
}

rt::task<void> save_quietly(const BoxConfig& box) {
    try {
        co_await save_box(box);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

}  // namespace

rt::task<void> run_setup_file(BoxConfig& box, std::string path) {
    co_await deliver_script(box.name, path);

    std::vector<std::string> command{box.shell, box_setup_script};
    int code = co_await exec_in_box(box.name, std::move(command), std::string("/data/home"));
    box.setup_exit = code;
    co_await save_quietly(box);
    if (code == 0) co_return;
    co_await eline("tavrin: setup script exited " + std::to_string(code) + "; box " + box.name +
                   " was kept");
    throw Failed(rt::exit_status_of(code), "setup script failed");
}

}  // namespace tavrin
