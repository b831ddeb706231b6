// The platform layer every command stands on: one event loop, tasks and task
// groups, cancellation, sleeps, a semaphore, worker threads for blocking work,
// child processes, TCP, streams and files.
//
// This header stays light on purpose (only the coroutine type of Asio); all of
// Asio proper lives in the runtime's .cpp files, so a command's translation
// unit compiles in a second or two.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

template <class T = void>
using task = boost::asio::awaitable<T>;

// ---------------------------------------------------------------- cancellation

// True when the exception is the runtime's cancellation (a cancelled task, a
// cancelling signal). Best-effort steps catch everything else and go on:
//
//   try { ... } catch (...) { rt::rethrow_if_cancelled(); }
bool is_cancellation(const std::exception_ptr& e);
// Inside a catch block: rethrows the current exception when it is a cancellation.
void rethrow_if_cancelled();
// Throws the runtime's cancellation error.
[[noreturn]] void throw_cancelled();

// ---------------------------------------------------------------- the loop

struct main_options {
    // Signals that cancel the main task; the process then ends by the same signal.
    // A serving daemon passes {SIGINT, SIGTERM}.
    std::vector<int> cancel_signals;  // empty: SIGINT, SIGTERM, SIGHUP
};

// Runs `body` as the main task of a fresh event loop and returns the process
// exit status (0 when it ended normally). When a cancelling signal ended it,
// this never returns: the signal is raised again with its default action.
// Any other exception escaping `body` is rethrown.
int run_main(std::function<task<void>()> body, main_options opts = {});

// For tests: runs `body` to completion on a private loop, rethrowing its error.
void run_for_test(std::function<task<void>()> body);

// Changes the cancelling signals of the running main task (the daemon narrows
// them to SIGINT and SIGTERM, leaving SIGHUP at its default action). Only
// signals watched since the start (SIGINT, SIGTERM, SIGHUP and those of
// main_options) count; the others of those three get their default action.
void set_cancel_signals(const std::vector<int>& signals);

// Signals reach the main task whatever the loop thread is doing: a watching
// thread takes them and interrupts a system call that could wait for ever (a
// write to a pipe nobody drains, the open of a FIFO without a writer); see
// loop.cpp. A computation that runs long on the loop thread polls:
bool cancel_requested();          // a cancelling signal has arrived
void throw_if_cancel_requested();  // raises the cancellation when one has
int cancelling_signal();           // the one that arrived; 0 while none has

// Ends the process with `status` (C streams flushed, exit handlers run), or by
// the cancelling signal that has already arrived, if one has: a signal is
// never turned into an exit status.
[[noreturn]] void exit_process(int status);

task<void> sleep_ms(int64_t ms);

// Runs `fn` on a worker thread (created with every signal blocked) and resumes
// on the loop thread. Meant for short blocking work (files): a cancelled wait
// still lets the work finish, then passes the cancellation on, so whatever the
// work made is there for the caller's clean-up.
task<void> blocking_void(std::function<void()> fn);

namespace detail {
// Outside the coroutine below on purpose: g++ 12 miscompiles lambda
// init-captures that move from a coroutine's parameters.
template <class R, class F>
std::function<void()> store_result(std::shared_ptr<std::optional<R>> slot, F fn) {
    return [slot, fn = std::move(fn)]() mutable { slot->emplace(fn()); };
}
}  // namespace detail

template <class F>
auto blocking(F fn) -> task<decltype(fn())> {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
        co_await blocking_void(std::function<void()>(std::move(fn)));
    } else {
        auto slot = std::make_shared<std::optional<R>>();
        co_await blocking_void(detail::store_result<R>(slot, std::move(fn)));
        co_return std::move(**slot);
    }
}

// A set of tasks run side by side. Spawn the members, then `co_await join()`
// with no other suspension in between. join() returns once every member has
// ended; the first member error (other than cancellation) cancels the others
// and is rethrown by join(). Cancelling the joiner cancels the members.
class task_group {
public:
    task_group();
    ~task_group();
    task_group(const task_group&) = delete;
    task_group& operator=(const task_group&) = delete;
    // The callable is kept alive until its task ends.
    void spawn(std::function<task<void>()> fn);
    void cancel();
    task<void> join();

private:
    struct impl;
    std::shared_ptr<impl> p_;
};

// Counting semaphore.
class semaphore {
public:
    explicit semaphore(int slots);
    ~semaphore();
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;
    task<void> acquire();
    void release();

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// ---------------------------------------------------------------- streams

// A byte stream: a pipe end, a TCP connection or a Unix socket connection.
class stream {
public:
    stream();
    ~stream();
    stream(stream&&) noexcept;
    stream& operator=(stream&&) noexcept;
    bool is_open() const;

    // Reads up to max bytes; an empty result means end of stream.
    task<std::string> read_some(size_t max = 65536);
    // One line without its "\n"; a last unterminated line is returned at end of
    // stream, then nothing. Bytes that are not valid UTF-8 raise, and so does a
    // line longer than max_len bytes (a peer that is not trusted yet must not
    // make us hold an endless line). Bytes read past the line stay buffered for
    // the next read of either kind.
    task<std::optional<std::string>> read_line(size_t max_len = SIZE_MAX);
    // Whether a whole line is already buffered, so that read_line answers
    // without waiting.
    bool has_line() const;
    // Reads up to buf.size() bytes (at least one) into `buf`: the count, 0 at
    // end of stream. For a reader that keeps one buffer for a whole stream.
    task<size_t> read_into(std::span<char> buf);
    // Moves up to max bytes of a pipe stream straight to descriptor `fd`, with
    // no copy through our memory (splice). Waits for the pipe to be readable
    // and, as a blocking write does, for `fd` to take the bytes. Answers the
    // count moved (0 at end of stream), or none when the kernel cannot move
    // them that way (`fd` a terminal or a file opened for appending, the
    // stream not a pipe, bytes of it already buffered, a destination that
    // says ready yet takes nothing): then nothing was moved and the caller
    // copies. Errors of either side raise (EPIPE for a
    // reader of `fd` that went away).
    task<std::optional<size_t>> splice_to(int fd, size_t max);
    // Reads everything up to end of stream.
    task<std::string> read_all();
    task<void> write_all(std::string_view data);
    // Writes what the socket takes at once without waiting, for a last word
    // on a road that is ending: true when all of `data` went. Pipes and a
    // closed stream take nothing.
    bool write_now(std::string_view data) noexcept;
    // Half-close: the peer reads end of stream, we can still read.
    void shutdown_write();
    void close();

    struct impl;
    explicit stream(std::unique_ptr<impl> p);

private:
    std::unique_ptr<impl> p_;
};

// ---------------------------------------------------------------- standard streams

// Writes to the tool's own standard output or error, every byte or an error
// (its text holds "Broken pipe" for a closed reader).
task<void> write_stdout(std::string_view data);
task<void> write_stderr(std::string_view data);
// Reads from standard input without changing its file flags (it is shared with
// the shell and with children). Empty result: end of input.
task<std::string> read_stdin_some(size_t max = 65536);
// One line from standard input (without "\n"), none at end of input.
task<std::optional<std::string>> read_stdin_line();
// True when more input is waiting to be read at once: bytes already read
// ahead, or (for a terminal) lines typed or pasted that nobody read yet.
bool stdin_has_more();

// ---------------------------------------------------------------- processes

struct spawn_options {
    std::optional<std::string> cwd;
    // Full environment ("NAME=value"); none: the tool's own.
    std::optional<std::vector<std::string>> env;
    // For work that must not be cut off half way (an engine making an image
    // that the caller then has to remove): the child gets a session of its
    // own, so a Ctrl-C at the terminal does not reach it, and a cancelled
    // wait lets it run to its end for up to this long before it is stopped
    // as usual; the cancellation passes on after that. 0: a cancelled wait
    // stops the child at once.
    int64_t finish_on_cancel_ms = 0;
    // For a child whose end nothing that follows depends on (a reader, a
    // command run in a box): a wait cancelled by a signal (which ends the
    // tool) sends SIGTERM and leaves the rest of the stop (SIGKILL when it
    // still runs 5000 ms later) to a small process of its own that outlives
    // the tool, so the cancellation passes on at once and the tool never
    // waits on how fast the child exits. Not with finish_on_cancel_ms, whose
    // caller must see the end. Any other cancellation stops it as usual.
    bool stop_without_waiting = false;
};

// Result of a captured run: exit code (minus the signal number when a signal
// ended it; 127 when it could not start) and the raw bytes of both streams.
struct capture_result {
    int code = 0;
    std::string out;
    std::string err;
};

// Runs to completion with stdout and stderr captured. `input`, when given, is
// written to the child's standard input (then closed); otherwise the child's
// standard input is /dev/null.
task<capture_result> run_capture(std::vector<std::string> argv,
                                 std::optional<std::string> input = std::nullopt,
                                 spawn_options opts = {});

// Runs with the tool's own standard streams; answers the exit code as above.
task<int> run_inherit(std::vector<std::string> argv, spawn_options opts = {});

// A started child. Its wait is the one place the child is reaped.
class child_process {
public:
    child_process();
    ~child_process();
    child_process(child_process&&) noexcept;
    child_process& operator=(child_process&&) noexcept;

    int pid() const;
    // Pipe ends of the streams asked for (closed stream when inherited/null).
    stream& in();
    stream& out();
    stream& err();
    // Waits for the end; answers the exit code (minus the signal number for a
    // death by signal). A cancelled wait sends SIGTERM, then SIGKILL after
    // 5000 ms, reaps the child, then passes the cancellation on (with
    // spawn_options::stop_without_waiting and a signal's cancellation it
    // passes it on at once, the SIGKILL left to a process that outlives the
    // tool).
    task<int> wait();
    // Sends a signal to the child (nothing once it has been reaped).
    void signal(int sig);

    struct impl;
    explicit child_process(std::unique_ptr<impl> p);

private:
    std::unique_ptr<impl> p_;
};

// `to_stderr`: the child's descriptor is the tool's own standard error (for a
// child's standard output that belongs on the tool's standard error).
// to_file: the file at pipe_options::path, made or emptied (a FIFO without a
// reader fails at once rather than blocking); for output streams only.
enum class stdio_mode { inherit, pipe, null, to_stderr, to_file };

struct pipe_options {
    stdio_mode in = stdio_mode::inherit;
    stdio_mode out = stdio_mode::inherit;
    stdio_mode err = stdio_mode::inherit;
    std::string path = {};  // for to_file
    // Capacity asked for each pipe, in bytes (best effort: 0 or a refusal
    // keeps the system's). A bulk stream through the tool then costs fewer
    // wake-ups on each side; pages are only taken as data waits in the pipe.
    int pipe_bytes = 0;
};

// Starts a child with the chosen standard streams. Raises when it cannot start.
child_process spawn(const std::vector<std::string>& argv, pipe_options pipes = {},
                    spawn_options opts = {});

enum class detach_mode {
    // Stays in the tool's process group, standard input inherited (the daemon).
    same_group,
    // A new session with standard input from /dev/null, so a Ctrl-C aimed at the
    // starting command cannot reach it, and a pipe into that command is not
    // held open (port forwarders).
    new_session,
    // A new session as above whose standard input never yields a byte and
    // never ends (an event descriptor nobody signals): a program that passes
    // its input on, an ssh session, keeps the far end's input open for as
    // long as it runs (ssh tunnels).
    new_session_endless_input,
};

// For new_session_endless_input: eight bytes the input yields once, in one
// read, before it falls silent for good (an event descriptor's counter, so
// not all zero and not all 0xff). Whoever receives them can show that the
// input reached it.
using input_opening = std::array<char, 8>;

// Starts a process the tool does not wait for; its stdout and stderr are
// appended to `log_path` (created 0644). Answers its pid. It is reaped in the
// background while the tool still runs, and left running when the tool ends.
int spawn_detached(const std::vector<std::string>& argv, const std::string& log_path,
                   detach_mode mode, spawn_options opts = {},
                   std::optional<input_opening> opening = std::nullopt);

// Sends `sig` to a child that spawn_detached started, only while the runtime
// has not reaped it: its pid cannot have been given to another process yet.
// Answers whether the signal was sent.
bool signal_detached(int pid, int sig);

// Runs a program to its end on the spot, outside the event loop and deaf to
// cancellation, with /dev/null as its standard streams, in a session of its
// own; killed after `limit_ms`. For clean-up that must happen on a road a
// signal is already ending (a container made but not yet recorded). Answers
// the exit code as run_capture does (127 when it cannot start).
int run_to_end_now(const std::vector<std::string>& argv, int64_t limit_ms) noexcept;
// The same run with both output streams kept, together, in `out` (the first
// 64 KiB of them; the rest is read and dropped).
capture_result capture_to_end_now(const std::vector<std::string>& argv, int64_t limit_ms) noexcept;
// Holds the calling thread for `ms` milliseconds, outside the event loop and
// deaf to cancellation: a pause between such runs.
void pause_now(int64_t ms) noexcept;

// True while the process exists and has not ended: a zombie (exited, not yet
// reaped) counts as dead, so a forwarder or tunnel that has exited is never
// taken for a live one. Ids below 1 are never alive; an entry that cannot be
// read never makes a process look dead.
task<bool> pid_alive(int pid);
// The liveness rule for the text of /proc/PID/stat: alive unless the state
// letter (two characters after the last ")") is "Z"; text too short to tell
// counts as alive (exposed for tests).
bool stat_text_alive(std::string_view stat);

// Decodes a child status for the process's own exit: a death by signal N
// becomes 128+N. A status below -255 (a hand-edited record) saturates at 255
// instead of overflowing.
inline int exit_status_of(int code) {
    if (code >= 0) return code;
    if (code < -127) return 255;
    return 128 - code;
}

// ---------------------------------------------------------------- TCP

// Whether a TCP listener (with address reuse) could be bound on the numeric
// address and port right now, found by a bind alone, closed again at once:
// the probe never listens, so it never keeps another program's listener
// from starting. An IPv6 address
// binds that family only. None when this host has no such address family.
std::optional<bool> tcp_bindable(const std::string& address, int port);

// A listening socket: TCP on a numeric IPv4 or IPv6 address (TCP_NODELAY on
// every connection), or a Unix stream socket at a path, reachable only for
// those who may enter its folder and write to it.
class listener {
public:
    listener();
    ~listener();
    listener(listener&&) noexcept;
    listener& operator=(listener&&) noexcept;
    // Raises when the address is not numeric or the port cannot be bound.
    static listener listen(const std::string& address, int port, bool reuse_address);
    // Whatever file is at the path is removed first and the new socket gets
    // mode 0600; the socket file is removed again when the listener is closed
    // or goes. Raises when the path is too long for a socket address or cannot
    // be bound.
    static listener listen_unix(const std::string& path);
    int port() const;  // the bound TCP port (useful with port 0); 0 for a Unix socket
    task<stream> accept();
    // The next connection, whatever it takes: a failed accept (descriptors
    // run out, a peer gone before it was taken) waits `retry_ms` and tries
    // again. When descriptors ran out and `make_room` answers true (it closed
    // one), the accept is tried again at once. Only cancellation ends it.
    task<stream> accept_retrying(int retry_ms, std::function<bool()> make_room = {});
    void close();

    struct impl;

private:
    std::unique_ptr<impl> p_;
};
using tcp_listener = listener;

task<stream> tcp_connect(const std::string& address, int port);

// True when a TCP connection to 127.0.0.1 at this port succeeds (it is closed
// again at once); a port outside 0-65535 never is. Only cancellation raises.
task<bool> local_port_open(int port);

task<stream> unix_connect(const std::string& path);
// Whether a Unix socket address can hold the path (with its terminating NUL).
bool unix_socket_path_fits(const std::string& path);

// Raises the soft limit of open descriptors to the hard one (a server that
// holds many connections); answers the limit now in force.
uint64_t raise_descriptor_limit();

// ---------------------------------------------------------------- files

// All raise std::system_error (or the cancellation) on failure. These are meant
// for the tool's own small state files and run on the loop thread itself.
task<std::string> read_file(std::string path);
// Reads a file the user named, which may be a FIFO or a process substitution
// that opens late or never ends: at most `limit` bytes, std::system_error with
// EFBIG beyond that. A cancelling signal cuts the open or the read short.
task<std::string> read_user_file(std::string path, size_t limit);
// Create or truncate, with `mode` for a new file.
task<void> write_file(std::string path, std::string data, unsigned mode = 0644);
// As write_file, but a symbolic link at `path` raises (ELOOP) instead of
// being written through.
task<void> write_file_no_link(std::string path, std::string data, unsigned mode = 0644);
// Creates a new file (never an existing one) with exactly `mode` from the
// start and writes it whole; on any failure no file is left behind.
task<void> create_file(std::string path, std::string data, unsigned mode);
// As create_file, and more: the file appears with all of `data` in it at
// once, so no reader ever sees it empty or cut short, and a process killed
// on the way leaves no file at all. An existing entry at `path` raises EEXIST.
task<void> create_file_whole(std::string path, std::string data, unsigned mode);
// Writes a new file beside `path` (a name that never ends in ".json") with its
// final mode from the start, then renames it over `path`: a reader sees the old
// file or the new one, never half of one. The final mode is `mode` as far as
// the file-creation mask allows, and never wider than the old file's bits.
task<void> replace_file(std::string path, std::string data, unsigned mode = 0644);
// The same write on the spot, outside the event loop, for a road a signal is
// already ending; false when it failed (nothing is raised).
bool replace_file_now(const std::string& path, std::string_view data, unsigned mode = 0644) noexcept;
// Appends `data` with one O_APPEND write, never through a symbolic link. A new
// file gets `mode` as far as the file-creation mask allows; an existing file
// wider than `mode` is narrowed to it. A write that fails part-way is cut
// back, so the file never ends in half of `data`.
task<void> append_file(std::string path, std::string data, unsigned mode = 0644);
// As append_file for `data` that is one or more whole lines: when the file's
// last line lacks its "\n" (a writer cut off mid-line), one is written first,
// so the data never continues that broken line.
task<void> append_line(std::string path, std::string data, unsigned mode = 0644);

// Lines of a file from its end backwards, one read of a block at a time, so
// only the tail a caller asks for is ever read or held. Blocking: meant for
// small local state files on the loop thread, as the calls above.
class reverse_lines {
public:
    // Raises std::system_error when the file cannot be opened.
    explicit reverse_lines(const std::string& path);
    ~reverse_lines();
    reverse_lines(const reverse_lines&) = delete;
    reverse_lines& operator=(const reverse_lines&) = delete;
    // The line before the last one given (without its "\n"), none at the start
    // of the file. A final line without "\n" counts as a line.
    std::optional<std::string> previous();

private:
    int fd_ = -1;
    int64_t pos_ = 0;      // file offset where `buf_` begins
    std::string buf_;      // bytes not yet given out, before the last line given
    size_t unsearched_ = 0;  // how many bytes at the front of `buf_` may hold "\n"
    bool started_ = false;
    bool exhausted_ = false;
};

// The size of the file now; raises std::system_error (ENOENT when absent).
uint64_t file_size(const std::string& path);
// Up to `max` bytes of the file from byte `offset` on, fewer at its end.
// Blocking, for the tool's own logs. Raises std::system_error.
std::string read_file_range(const std::string& path, uint64_t offset, size_t max);

// The number of "\n"-ended lines of the file (a last line without one counts
// too), counting no further than `stop_after` + 1. Raises std::system_error.
size_t count_lines(const std::string& path, size_t stop_after);

// An advisory lock (flock) on an open file or folder, released when
// the object goes (or the process ends).
class file_lock {
public:
    file_lock() = default;
    explicit file_lock(int fd) : fd_(fd) {}
    ~file_lock();
    file_lock(file_lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    file_lock& operator=(file_lock&& o) noexcept;
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    void release();
    // Whether `path` still names the file this lock holds: a lock file that
    // may be removed is locked, then checked, and locked afresh when it went.
    bool still_at(const std::string& path) const;

private:
    int fd_ = -1;
};

// An exclusive lock excludes every other lock of the path; shared ones
// exclude only an exclusive one.
enum class lock_kind { exclusive, shared };
// Takes the lock of `path` (a file or a folder that exists), waiting for at
// most `timeout_ms` (0: not at all); none when another holder kept it that
// long. Waiters are served in the order they came, and a cancelling signal
// ends the wait at once (see files.cpp). Other failures raise
// std::system_error. Locks of the same path taken twice in one process
// exclude each other as two processes' do.
task<std::optional<file_lock>> lock_path(std::string path, int64_t timeout_ms,
                                         lock_kind kind = lock_kind::exclusive);
task<void> make_dirs(std::string path, unsigned mode = 0755);
// Makes the folders of `path` below `root`, which must exist and is never
// made (ENOENT when it is gone); a path outside `root` makes nothing.
task<void> make_dirs_under(std::string root, std::string path, unsigned mode = 0755);
// Makes one new folder with exactly `mode` (whatever the creation mask); an
// entry already there raises (EEXIST), so the folder is known to be ours.
task<void> make_new_dir(std::string path, unsigned mode);
// Removes a file or an empty folder; absence is no error.
task<void> remove_path(std::string path);
// Removes a file or a folder with everything in it, read-only folders in it
// included; absence is no error.
task<void> remove_tree(std::string path);
task<void> rename_path(std::string from, std::string to);
// Puts `from` in the place of the entry `to` in one step, as rename does, but
// by exchanging the two (the old entry is left at `from`) where the file
// system can: ext4 writes out a file's pending data before a rename that
// replaces another, seconds for a large one, and not for an exchange. Falls
// back to rename where the exchange is not supported or `to` is absent.
task<void> replace_path(std::string from, std::string to);
// Entry names (without "." and ".."), unsorted. A missing folder raises.
task<std::vector<std::string>> list_dir(std::string path);
task<std::string> real_path(std::string path);
// As realpath -m: the absolute path (a relative one taken from the working
// folder) with every link resolved and every "." and ".." taken out, also
// where parts do not exist: a missing part is kept as written, and a ".."
// after it goes back to the part before. A chain of links too long raises
// (ELOOP).
task<std::string> resolved_path(std::string path);
// The first part of `path`, on the walk resolved_path takes, that is there
// but is no folder (a file, or what a link on the way leads to), by its
// resolved path; none when every part there is a folder. A file part that a
// ".." walks back over still counts: the kernel refuses the path at it.
// Raises as resolved_path does.
task<std::optional<std::string>> non_folder_part(std::string path);
// Never through a symbolic link: a link at `path` raises (EOPNOTSUPP) and
// its target keeps its mode.
task<void> change_mode(std::string path, unsigned mode);
// True when `path` is a symbolic link itself; false when absent.
task<bool> is_symlink(std::string path);
task<bool> path_exists(std::string path);
task<bool> is_directory(std::string path);
// What an entry is, a symbolic link not followed; `none` when absent (also
// when a folder on the way is missing or no folder).
enum class entry_kind { none, file, directory, link, other };
task<entry_kind> entry_kind_of(std::string path);
// Kind, owner and permission bits of an entry, a symbolic link not followed;
// none when absent.
struct entry_status {
    entry_kind kind = entry_kind::none;
    unsigned uid = 0;
    unsigned mode = 0;  // the permission bits, sticky bit included (07777)
};
task<std::optional<entry_status>> entry_status_of(std::string path);
// Seconds since the entry (links not followed) last changed; none when absent.
task<std::optional<int64_t>> age_seconds(std::string path);

// ---------------------------------------------------------------- signals

// Waits until `sig` arrives. From the first call on, the signal is this
// wait's, not the runtime's: the caller first takes it out of the cancelling
// signals (set_cancel_signals). An arrival while no one waits is kept for the
// next wait.
task<void> wait_signal(int sig);

// ---------------------------------------------------------------- sockets

// A TCP socket listening on this machine.
struct listening_socket {
    std::array<unsigned char, 16> address{};  // the 4 or 16 address bytes, in order
    size_t address_len = 0;
    unsigned port = 0;
    unsigned uid = 0;  // its owner
    uint64_t inode = 0;
};
// The TCP sockets listening on `port` (any address, IPv4 and IPv6), from the
// kernel's socket diagnostics, or from /proc/net/tcp and tcp6 where those
// cannot answer.
std::vector<listening_socket> listening_sockets(int port);
// The listening rows on `port` of a /proc/net/tcp or tcp6 table's text.
std::vector<listening_socket> tcp_table_listeners(std::string_view table, int port);
// The socket inodes of listening_sockets(port).
std::vector<uint64_t> listening_socket_inodes(int port);
// Whether the process holds a descriptor of one of these socket inodes.
bool process_holds_socket(int pid, const std::vector<uint64_t>& inodes);

// The ids of the processes under /proc, in no order.
std::vector<int> process_ids();
// Where descriptor `fd` of the process points (the target of
// /proc/PID/fd/FD); none when it is closed or may not be read.
std::optional<std::string> descriptor_target(int pid, int fd);

// When a live process started (clock ticks since boot); none when there is no
// such process or it has exited (a zombie). A pid and its start time name one
// process for good: a pid given to another process later has another start.
std::optional<uint64_t> process_start_ticks(int pid);

// The bytes the processes and their live descendants have read and written
// so far through any descriptor (with those of the children they reaped), as
// /proc/PID/io counts them, in one look at the process table: a measure that
// moves while programs work and stands while they wait for somebody else.
// None when every one of them is gone or may not be read.
std::optional<uint64_t> tree_io_bytes(const std::vector<int>& pids);

// ---------------------------------------------------------------- misc

// Random bytes from the operating system (requests of at most 256 bytes each).
std::string random_bytes(size_t n);
int64_t now_seconds();
int64_t now_millis();
// The environment variable, or none when unset.
std::optional<std::string> get_env(const char* name);

// ---------------------------------------------------------------- system

// Standard descriptors 0-2 that are not open at all are held with /dev/null,
// so no file or socket opened later takes their number.
void hold_standard_descriptors();
bool is_terminal(int fd);
// Switches the terminal's echo on fd; nothing happens when fd is no terminal.
void set_terminal_echo(int fd, bool on);
int process_id();
unsigned user_id();
// Synchronous checks for code that cannot wait on the loop.
bool path_exists_now(const std::string& path);
bool is_executable_file(const std::string& path);
// Hands memory the allocator holds free back to the system, for a long-lived
// process after a burst of work. On the loop it happens once the step at hand
// is over, so the frame and buffers of the task that asks are free by then.
void release_free_memory();
// For a server that lives for weeks, at its start: runs the program again
// (same process, same words) with the C library allocator's per-thread cache
// of freed blocks turned off. After a burst that cache keeps a few hundred
// small blocks scattered over the heap, each pinning its page, and
// release_free_memory cannot give those pages back. Once restarted, the
// environment is put back as it was, so the server's children run with the
// usual allocator. A restart that fails leaves the server as it is.
void restart_without_thread_cache();
// Removes a file at once, ignoring every error: for clean-up paths that must
// not wait or fail.
void remove_file_now(const std::string& path) noexcept;
// Removes an empty folder at once, ignoring every error (one that is not
// empty stays).
void remove_path_now(const std::string& path) noexcept;
// Removes a folder with everything in it at once, links not followed,
// ignoring every error: for clean-up on a cancelled path.
void remove_tree_now(const std::string& path) noexcept;
// Removes a folder with everything in it at once, links not followed,
// read-only folders in it included; the error when something stayed.
std::error_code remove_whole_tree(const std::string& path) noexcept;
// True for one IPv4 or IPv6 address in numeric form.
bool is_numeric_address(const std::string& text);

}  // namespace rt
