// Child processes on posix_spawnp and pidfd.
//
// Every child starts with default signal actions, an empty signal mask and
// only descriptors 0-2 open (the loop's sockets and pipes are not
// close-on-exec, and a long-lived child must not hold them). The pidfd is
// opened right after the spawn, while the child is still unreaped, so its pid
// cannot have been reused.
#include "runtime/loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace rt {

namespace {

constexpr int kGraceMs = 5000;

struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct spawn_request {
    const std::vector<std::string>* argv;
    const spawn_options* opts;
    int fd0 = -1, fd1 = -1, fd2 = -1;  // -1: inherit
    bool new_session = false;
};

int do_spawn(const spawn_request& rq) {
    if (rq.argv->empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn: empty argv");
    std::vector<char*> args;
    for (auto& a : *rq.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (rq.opts->env) {
        for (auto& e : *rq.opts->env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);

    int fds[3] = {rq.fd0, rq.fd1, rq.fd2};
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    if (rq.opts->cwd) posix_spawn_file_actions_addchdir_np(&fa, rq.opts->cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setsigmask(&at, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (rq.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&at, flags);

    // A program we start gets the descriptor limit we were given, not the
    // one a server raised for itself: many programs size tables by it or
    // walk every descriptor up to it. posix_spawn has no attribute for it,
    // so the limit is lowered for the spawn alone: the child takes its
    // limits when it is made, and the parent is held until the child has
    // run exec (vfork semantics), so only that moment sees the lower one.
    rlimit raised{};
    bool lowered = false;
    std::optional<uint64_t> started = detail::started_descriptor_limit();
    if (started && ::getrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur != *started) {
        rlimit for_child = raised;
        for_child.rlim_cur = static_cast<rlim_t>(*started);
        lowered = ::setrlimit(RLIMIT_NOFILE, &for_child) == 0;
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &at, args.data(), env);
    if (lowered) ::setrlimit(RLIMIT_NOFILE, &raised);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) detail::throw_errno(rc, (*rq.argv)[0]);
    return pid;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return 1;
}

int reap(int pid) {
    int status = 0;
    for (;;) {
        int r = ::waitpid(pid, &status, 0);
        if (r == pid) return decode_status(status);
        if (r < 0 && errno == EINTR) continue;
        return 1;
    }
}

int open_null(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) detail::throw_errno("/dev/null");
    return fd;
}

int64_t monotonic_ms() {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Where this process's command line lies in its memory (the kernel shows
// /proc/PID/cmdline from there: fields 48 and 49 of its stat). Read
// once, in the tool itself, never in a forked copy.
struct arg_area {
    char* start = nullptr;
    size_t size = 0;
};

arg_area own_arg_area() {
    static const arg_area area = [] {
        arg_area found;
        std::optional<std::istringstream> fields = detail::stat_fields(::getpid());
        if (!fields) return found;
        std::string skipped;
        for (int field = 3; field < 48; ++field)
            if (!(*fields >> skipped)) return found;
        uintptr_t start = 0, end = 0;
        if (!(*fields >> start >> end) || end <= start) return found;
        found.start = reinterpret_cast<char*>(start);
        found.size = end - start;
        return found;
    }();
    return area;
}

// The name a stopper shows in place of the command it is a copy of.
constexpr char kStopperTitle[] = "tavrin-stopper";

// The rest of a child's stop, in a process of its own that outlives the
// tool: it holds the child's pidfd (so a pid given to another process is
// never signalled) and kills the child when it still runs `grace_ms` later,
// ending as soon as the child does. It holds nothing else of ours (a pipe a
// reader waits on for its end, a terminal), runs in a session of its own and
// blocks every signal (SIGKILL aside), so a second Ctrl-C that ends the tool
// at once does not end the stop. A fork, not a program: it starts in a few
// hundred microseconds and needs nothing on disk; it writes its own name
// over its copy of the command line, so nothing that looks for the tool's
// command (ps, pgrep -f, a search for a port's forwarder) takes it for the
// command it outlives. Answers its pid, or -1.
int start_stopper(int pidfd, int64_t grace_ms) {
    const arg_area args = own_arg_area();
    // Its end of this pipe closes once it has its own name: until then it
    // still looks like the tool, and the tool waits that moment out.
    int named[2] = {-1, -1};
    if (::pipe2(named, O_CLOEXEC) != 0) named[0] = named[1] = -1;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The forked copy of a process that may have other threads: only
        // async-signal-safe calls from here on, and no return.
        if (args.start && args.size > 1) {
            std::memset(args.start, 0, args.size);
            std::memcpy(args.start, kStopperTitle, std::min(sizeof kStopperTitle - 1, args.size - 1));
        }
        ::prctl(PR_SET_NAME, kStopperTitle, 0, 0, 0);
        ::setsid();
        if (::chdir("/") != 0) {
            // Only so that the folder the tool ran in is not held; the stop
            // goes on anyway.
        }
        if (pidfd != 0 && ::dup2(pidfd, 0) != 0) ::_exit(1);
        ::syscall(SYS_close_range, 1u, ~0u, 0u);
        int64_t deadline = monotonic_ms() + grace_ms;
        for (;;) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) break;
            struct pollfd ended = {0, POLLIN, 0};
            int r = ::poll(&ended, 1, static_cast<int>(left));
            if (r > 0) ::_exit(0);
            if (r < 0 && errno != EINTR) {
                // Nothing to watch it with: the whole grace, then the kill.
                struct timespec pause = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
                ::nanosleep(&pause, nullptr);
                break;
            }
        }
        ::syscall(SYS_pidfd_send_signal, 0, SIGKILL, nullptr, 0u);
        ::_exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (named[1] >= 0) ::close(named[1]);
    if (named[0] >= 0) {
        char byte;
        while (pid > 0 && ::read(named[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(named[0]);
    }
    return pid;
}

// Whether the child `pid` has ended (it stays unreaped); a pid that is no
// child of ours any more has nothing left to wait for.
bool child_ended(int pid) {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    return errno == ECHILD;
}

// How often a wait for a child's end looks at the child itself.
constexpr int64_t kEndLookMs = 1000;

// Waits until the child `pid`, watched by `pidfd`, has ended, leaving it to
// be reaped. A wakeup of the pidfd is checked against the child itself, and
// the child is looked at every second besides: a wakeup that is not its end
// must never lead to the reap of a child still running, which blocks the
// whole loop (a relay that would end that child included), and a wakeup that
// never comes must not hold the wait for ever.
task<void> await_end(asio::posix::stream_descriptor& pidfd, int pid) {
    for (;;) {
        if (child_ended(pid)) co_return;
        asio::steady_timer look(co_await asio::this_coro::executor);
        look.expires_after(std::chrono::milliseconds(kEndLookMs));
        co_await (pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                  look.async_wait(asio::as_tuple(asio::use_awaitable)));
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// Reaps a child of ours, watched by its pidfd, once it ends while the tool
// still runs, so no zombie is left in a long-lived process; when the tool
// ends first it is re-parented and reaped there.
void reap_when_ended(std::shared_ptr<asio::posix::stream_descriptor> pidfd, int pid) {
    detail::spawn_background([pidfd, pid]() -> task<void> {
        co_await await_end(*pidfd, pid);
        reap(pid);
    });
}

}  // namespace

// ---------------------------------------------------------------- child_process

struct child_process::impl {
    int pid = -1;
    bool reaped = false;
    int code = 0;
    int64_t finish_on_cancel_ms = 0;
    bool stop_without_waiting = false;
    std::optional<asio::posix::stream_descriptor> pidfd;
    stream in, out, err;

    task<void> wait_exit() {
        if (pidfd) {
            co_await await_end(*pidfd, pid);
        } else {
            // No pidfd (old kernel or filtered syscall): poll instead.
            for (;;) {
                int status = 0;
                int r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid) {
                    reaped = true;
                    code = decode_status(status);
                    co_return;
                }
                co_await sleep_ms(20);
            }
        }
    }

    bool exited_now() { return reaped || child_ended(pid); }

    void finish() {
        if (!reaped) {
            code = reap(pid);
            reaped = true;
        }
        boost::system::error_code ec;
        if (pidfd) pidfd->close(ec);
    }

    // Waits up to `ms` for the child to end on its own.
    task<void> wait_exit_for(int64_t ms) {
        asio::steady_timer grace(co_await asio::this_coro::executor);
        grace.expires_after(std::chrono::milliseconds(ms));
        if (pidfd) {
            co_await (pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::as_tuple(asio::use_awaitable)) ||
                      grace.async_wait(asio::as_tuple(asio::use_awaitable)));
        } else {
            for (int64_t i = 0; i < ms / 20 && !exited_now(); ++i) co_await sleep_ms(20);
        }
    }

    // The stop sequence without waiting for it: SIGTERM now, the rest left to
    // a stopper process (start_stopper), the child reaped in the background
    // while the tool still runs. From then on the child is no longer ours to
    // signal or wait for. False when it cannot be left (no pidfd, no fork):
    // the caller stops the child itself then.
    bool hand_off_stop() {
        if (exited_now()) {
            finish();
            return true;
        }
        if (!pidfd) return false;
        ::kill(pid, SIGTERM);
        int stopper = start_stopper(pidfd->native_handle(), kGraceMs);
        if (stopper < 0) return false;
        int stopper_fd = static_cast<int>(::syscall(SYS_pidfd_open, stopper, 0));
        if (stopper_fd >= 0) {
            ::fcntl(stopper_fd, F_SETFD, FD_CLOEXEC);
            reap_when_ended(std::make_shared<asio::posix::stream_descriptor>(detail::loop(), stopper_fd), stopper);
        }
        reap_when_ended(std::make_shared<asio::posix::stream_descriptor>(std::move(*pidfd)), pid);
        pidfd.reset();
        reaped = true;
        code = -SIGTERM;
        return true;
    }

    // The stop sequence of a cancelled wait: SIGTERM, up to 5000 ms of grace,
    // SIGKILL, reap.
    task<void> stop() {
        if (exited_now()) co_return;
        ::kill(pid, SIGTERM);
        co_await wait_exit_for(kGraceMs);
        if (!exited_now()) {
            ::kill(pid, SIGKILL);
        }
    }
};

child_process::child_process() = default;
child_process::~child_process() {
    if (p_ && !p_->reaped && p_->pid > 0) {
        // Dropped without a wait (an error path): stop it and reap in the
        // background so nothing is left behind.
        auto p = std::shared_ptr<impl>(p_.release());
        // On a road a signal is ending, the loop ends before a grace would:
        // the kill is left to a process that outlives the tool.
        try {
            if (cancel_requested() && p->hand_off_stop()) return;
        } catch (...) {
        }
        ::kill(p->pid, SIGTERM);
        try {
            detail::spawn_background([p]() -> task<void> {
                co_await p->stop();
                p->finish();
            });
        } catch (...) {
            ::kill(p->pid, SIGKILL);
            p->finish();
        }
    }
}
child_process::child_process(child_process&&) noexcept = default;
child_process& child_process::operator=(child_process&&) noexcept = default;
child_process::child_process(std::unique_ptr<impl> p) : p_(std::move(p)) {}

int child_process::pid() const { return p_ ? p_->pid : -1; }
stream& child_process::in() { return p_->in; }
stream& child_process::out() { return p_->out; }
stream& child_process::err() { return p_->err; }

void child_process::signal(int sig) {
    if (p_ && !p_->reaped && p_->pid > 0) ::kill(p_->pid, sig);
}

task<int> child_process::wait() {
    if (!p_) throw std::system_error(ECHILD, std::generic_category(), "wait");
    if (p_->reaped) co_return p_->code;
    boost::system::error_code ec;
    try {
        co_await p_->wait_exit();
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        // Cancelled (or the wait failed): stop the child before passing it on.
        co_await asio::this_coro::reset_cancellation_state();
        if (p_->finish_on_cancel_ms > 0 && !p_->exited_now()) co_await p_->wait_exit_for(p_->finish_on_cancel_ms);
        // Only a signal's cancellation, which ends the tool: any other (a
        // failed sibling, a time limit) goes on with the child stopped and
        // reaped as before.
        if (p_->stop_without_waiting && p_->finish_on_cancel_ms == 0 && cancel_requested() && p_->hand_off_stop())
            throw boost::system::system_error(ec);
        co_await p_->stop();
        p_->finish();
        throw boost::system::system_error(ec);
    }
    p_->finish();
    co_return p_->code;
}

child_process spawn(const std::vector<std::string>& argv, pipe_options pipes, spawn_options opts) {
    fd_guard child_side[3];
    fd_guard parent_side[3];
    stdio_mode modes[3] = {pipes.in, pipes.out, pipes.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == stdio_mode::pipe) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) detail::throw_errno("pipe");
            if (pipes.pipe_bytes > 0) ::fcntl(p[0], F_SETPIPE_SZ, pipes.pipe_bytes);
            // p[0] reads, p[1] writes: the child reads its stdin, writes the rest.
            child_side[i].fd = i == 0 ? p[0] : p[1];
            parent_side[i].fd = i == 0 ? p[1] : p[0];
        } else if (modes[i] == stdio_mode::null) {
            child_side[i].fd = open_null(i == 0 ? O_RDONLY : O_WRONLY);
        } else if (modes[i] == stdio_mode::to_stderr) {
            child_side[i].fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
            if (child_side[i].fd < 0) detail::throw_errno("stderr");
        } else if (modes[i] == stdio_mode::to_file) {
            // Non-blocking open: a FIFO with no reader must not hold the tool
            // past a signal; the child then gets an ordinary blocking file.
            child_side[i].fd = ::open(pipes.path.c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
            if (child_side[i].fd < 0) detail::throw_errno(pipes.path);
            int flags = ::fcntl(child_side[i].fd, F_GETFL);
            if (flags < 0 || ::fcntl(child_side[i].fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
                detail::throw_errno(pipes.path);
        }
    }
    bool own_session = opts.finish_on_cancel_ms > 0;
    spawn_request rq{&argv, &opts, child_side[0].fd, child_side[1].fd, child_side[2].fd, own_session};
    int pid = do_spawn(rq);

    auto p = std::make_unique<child_process::impl>();
    p->pid = pid;
    p->finish_on_cancel_ms = opts.finish_on_cancel_ms;
    p->stop_without_waiting = opts.stop_without_waiting;
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
        p->pidfd.emplace(detail::loop(), pfd);
    }
    if (parent_side[0].fd >= 0) p->in = detail::make_pipe_stream(parent_side[0].release());
    if (parent_side[1].fd >= 0) p->out = detail::make_pipe_stream(parent_side[1].release());
    if (parent_side[2].fd >= 0) p->err = detail::make_pipe_stream(parent_side[2].release());
    return child_process(std::move(p));
}

// ---------------------------------------------------------------- run to completion

task<capture_result> run_capture(std::vector<std::string> argv, std::optional<std::string> input,
                                 spawn_options opts) {
    pipe_options po;
    po.in = input ? stdio_mode::pipe : stdio_mode::null;
    po.out = stdio_mode::pipe;
    po.err = stdio_mode::pipe;
    capture_result r;
    child_process child;
    try {
        child = spawn(argv, po, opts);
    } catch (const std::system_error& e) {
        r.code = 127;
        r.err = e.what();
        co_return r;
    }
    // Both streams are drained while the child runs (no pipe deadlock), the
    // input is fed at the same time, and the wait is the one that stops the
    // child when all this is cancelled.
    task_group g;
    g.spawn([&]() -> task<void> { r.out = co_await child.out().read_all(); });
    g.spawn([&]() -> task<void> { r.err = co_await child.err().read_all(); });
    if (input) {
        g.spawn([&]() -> task<void> {
            try {
                co_await child.in().write_all(*input);
            } catch (...) {
                // A child that stops reading early is not our failure.
                rethrow_if_cancelled();
            }
            child.in().close();
        });
    }
    g.spawn([&]() -> task<void> { r.code = co_await child.wait(); });
    co_await g.join();
    co_return r;
}

task<int> run_inherit(std::vector<std::string> argv, spawn_options opts) {
    child_process child;
    try {
        child = spawn(argv, {}, opts);
    } catch (const std::system_error&) {
        co_return 127;
    }
    co_return co_await child.wait();
}

// ---------------------------------------------------------------- detached

namespace {
// Detached children not yet reaped by this process (loop thread only).
std::set<int> g_unreaped;
}  // namespace

namespace {

// Waits on the spot (no loop) for the child `pid`, killed once `limit_ms` has
// passed; `between` runs before each look. Answers its status.
int wait_to_end_now(int pid, int64_t limit_ms, const std::function<void()>& between) {
    int64_t deadline = now_millis() + limit_ms;
    for (;;) {
        if (between) between();
        int status = 0;
        int r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0 && errno != EINTR) return 1;
        if (now_millis() >= deadline) {
            ::kill(pid, SIGKILL);
            return reap(pid);
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

int run_to_end_now(const std::vector<std::string>& argv, int64_t limit_ms) noexcept {
    try {
        fd_guard null_in(open_null(O_RDONLY));
        fd_guard null_out(open_null(O_WRONLY));
        spawn_options opts;
        // A session of its own: a second Ctrl-C at the terminal, which ends
        // the tool at once, does not end the clean-up with it.
        spawn_request rq{&argv, &opts, null_in.fd, null_out.fd, null_out.fd, true};
        return wait_to_end_now(do_spawn(rq), limit_ms, {});
    } catch (...) {
        return 127;
    }
}

capture_result capture_to_end_now(const std::vector<std::string>& argv, int64_t limit_ms) noexcept {
    capture_result result;
    try {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            result.code = 127;
            return result;
        }
        fd_guard read_end(ends[0]);
        // Only our end waits for nothing: the child writes as to any pipe.
        ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK);
        fd_guard null_in(open_null(O_RDONLY));
        int pid = -1;
        {
            fd_guard write_end(ends[1]);
            spawn_options opts;
            spawn_request rq{&argv, &opts, null_in.fd, write_end.fd, write_end.fd, true};
            pid = do_spawn(rq);
        }
        constexpr size_t kKept = 64 * 1024;
        auto drain = [&] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(read_end.fd, buf, sizeof buf);
                if (n <= 0) return;
                size_t room = kKept - std::min(kKept, result.out.size());
                result.out.append(buf, std::min(static_cast<size_t>(n), room));
            }
        };
        result.code = wait_to_end_now(pid, limit_ms, drain);
        drain();
        return result;
    } catch (...) {
        result.code = 127;
        return result;
    }
}

void pause_now(int64_t ms) noexcept {
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool signal_detached(int pid, int sig) {
    if (pid <= 0 || g_unreaped.count(pid) == 0) return false;
    return ::kill(pid, sig) == 0;
}

int spawn_detached(const std::vector<std::string>& argv, const std::string& log_path,
                   detach_mode mode, spawn_options opts, std::optional<input_opening> opening) {
    fd_guard log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (log.fd < 0) detail::throw_errno(log_path);
    fd_guard in;
    if (mode == detach_mode::new_session) in.fd = open_null(O_RDONLY);
    if (mode == detach_mode::new_session_endless_input) {
        in.fd = ::eventfd(0, EFD_CLOEXEC);
        if (in.fd < 0) detail::throw_errno("eventfd");
        // A read gives the counter's eight bytes and sets it back to zero,
        // after which the descriptor is never readable again.
        if (opening && ::write(in.fd, opening->data(), opening->size()) != static_cast<ssize_t>(opening->size()))
            detail::throw_errno("eventfd");
    }
    spawn_request rq{&argv, &opts, in.fd, log.fd, log.fd, mode != detach_mode::same_group};
    int pid = do_spawn(rq);
    g_unreaped.insert(pid);
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
        // Reap it if it ends while we still run, so no zombie is left; when
        // we end first it is re-parented and runs on.
        auto desc = std::make_shared<asio::posix::stream_descriptor>(detail::loop(), pfd);
        detail::spawn_background([desc, pid]() -> task<void> {
            co_await await_end(*desc, pid);
            g_unreaped.erase(pid);
            reap(pid);
        });
    }
    return pid;
}

}  // namespace rt
