// The event loop, tasks, cancellation, cancelling signals, sleeps, worker
// threads, task groups and the semaphore.
#include "runtime/loop.h"
#include "runtime/failure.h"
#include "runtime/signal_end.h"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <malloc.h>
#include <map>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace asio = boost::asio;

namespace rt {

namespace {

asio::io_context* g_loop = nullptr;
std::vector<std::function<void()>> g_loop_end;

void run_loop_end() {
    auto fns = std::move(g_loop_end);
    g_loop_end.clear();
    for (auto& f : fns) f();
}

struct main_state {
    asio::cancellation_signal cancel;
};
main_state* g_main = nullptr;

bool is_aborted(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

}  // namespace

namespace detail {

asio::io_context& loop() {
    if (!g_loop) throw std::logic_error("no event loop is running");
    return *g_loop;
}

void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

void throw_errno(const std::string& what) { throw_errno(errno, what); }

void on_loop_end(std::function<void()> fn) { g_loop_end.push_back(std::move(fn)); }

void spawn_background(std::function<task<void>()> fn) {
    asio::co_spawn(
        loop(),
        [fn = std::move(fn)]() -> task<void> {
            try {
                co_await fn();
            } catch (...) {
            }
        },
        asio::detached);
}

}  // namespace detail

// ---------------------------------------------------------------- cancellation

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return is_aborted(se);
    } catch (...) {
        return false;
    }
}

void rethrow_if_cancelled() {
    auto e = std::current_exception();
    if (is_cancellation(e)) std::rethrow_exception(e);
}

void throw_cancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        // Its text is the context, ": ", then the code's own text, which
        // ends with the category, value and source location.
        std::string what = x.what();
        const std::string code = x.code().what();
        std::string context;
        if (what.size() >= code.size() && what.compare(what.size() - code.size(), code.size(), code) == 0)
            context = what.substr(0, what.size() - code.size());
        return context + x.code().message();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

bool address_was_in_use(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code() == boost::system::errc::address_in_use;
    } catch (const std::system_error& x) {
        return x.code() == std::errc::address_in_use;
    } catch (...) {
        return false;
    }
}

std::string failure_reason(const std::exception_ptr& e) {
    std::string reason;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        reason = x.code().message();
    } catch (const std::system_error& x) {
        reason = x.code().message();
    } catch (...) {
        reason = failure_text(e);
    }
    // "Address already in use" reads as the end of a sentence in lower case;
    // a word in capitals ("EPIPE") stays as it is.
    if (reason.size() >= 2 && std::isupper(static_cast<unsigned char>(reason[0])) &&
        std::islower(static_cast<unsigned char>(reason[1])))
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}


// ---------------------------------------------------------------- signals
//
// A cancelling signal is caught by a handler that runs on the loop thread
// (every other thread blocks all signals) and is installed without
// SA_RESTART. The handler records the signal at once and wakes the loop
// through an eventfd; the loop then cancels the main task. Meanwhile the loop
// thread may sit in a system call that does not end by itself (a write to a
// pipe nobody drains, the open of a FIFO that has no writer, a read of a
// terminal). The signal itself cuts that call short with EINTR, and the
// runtime's calls that can wait retry on EINTR unless a signal has arrived,
// in which case they raise the cancellation. A signal that lands just before
// such a call begins is covered by an interval timer that the handler arms:
// its SIGALRM pokes the loop thread every few milliseconds until the loop has
// taken the cancellation. A second signal ends the process at once, and so
// does one that arrives once the process is on its way out, so a signal is
// never lost and never turned into an exit status.
//
// No watching thread: a process with a second thread ends measurably later
// (its exit waits for that thread to be scheduled), and every command would
// pay for it at start-up.

namespace {

struct signal_hub {
    std::atomic<uint64_t> cancelling{0};  // one bit per signal that cancels
    std::atomic<int> caught{0};           // the first cancelling signal
    std::atomic<bool> ending{false};      // the process is on its way out
    int wake_fd = -1;                     // eventfd the loop watches
    main_state* st = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> wake;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

signal_hub& hub() {
    // Never destroyed: a handler may still run while exit handlers do.
    static signal_hub* h = new signal_hub;
    return *h;
}

constexpr int kPokeSignal = SIGALRM;

uint64_t signal_bit(int sig) { return sig > 0 && sig < 64 ? uint64_t{1} << sig : 0; }

// Ends the process by `sig` with its default action. Async-signal-safe.
[[noreturn]] void die_by(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Only reached when the signal's default action does not end the process.
    _exit(128 + sig);
}

void (*g_signal_end_note)(int) = nullptr;

[[noreturn]] void raise_default(int sig) {
    std::fflush(nullptr);
    if (auto note = std::exchange(g_signal_end_note, nullptr)) note(sig);
    die_by(sig);
}

void set_poke(bool on) {
    itimerval t{};
    if (on) {
        t.it_value.tv_usec = 1000;
        t.it_interval.tv_usec = 5000;
    }
    setitimer(ITIMER_REAL, &t, nullptr);
}

extern "C" void on_poke(int) {}

extern "C" void on_cancel_signal(int sig) {
    int saved = errno;
    auto& h = hub();
    // A watched signal that no longer cancels gets its default action.
    if (!(h.cancelling.load() & signal_bit(sig))) die_by(sig);
    // A second signal cuts any clean-up short; at the end nothing is left
    // to cancel.
    if (h.caught.load() != 0 || h.ending.load()) die_by(sig);
    h.caught = sig;
    uint64_t one = 1;
    if (h.wake_fd >= 0) (void)!::write(h.wake_fd, &one, sizeof one);
    set_poke(true);
    errno = saved;
}

void handle(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the interrupted call must return
    sigaction(sig, &sa, nullptr);
}

std::vector<int> default_signals() { return {SIGINT, SIGTERM, SIGHUP}; }

uint64_t mask_of(const std::vector<int>& signals) {
    uint64_t m = 0;
    for (int s : signals) m |= signal_bit(s);
    return m;
}

// On the loop thread: the main task learns of the signal.
void watch_wake(signal_hub& h) {
    h.wake->async_wait(asio::posix::stream_descriptor::wait_read, [&h](const boost::system::error_code& ec) {
        if (ec) return;
        if (h.caught.load() == 0) {  // a stray wake-up
            uint64_t n;
            (void)!::read(h.wake_fd, &n, sizeof n);
            watch_wake(h);
            return;
        }
        set_poke(false);
        if (h.st) h.st->cancel.emit(asio::cancellation_type::terminal);
    });
}

void start_watching(const std::vector<int>& cancel, main_state* st, asio::io_context& ctx) {
    auto& h = hub();
    h.caught = 0;
    h.ending = false;
    h.st = st;
    h.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (h.wake_fd >= 0) {
        h.wake = std::make_unique<asio::posix::stream_descriptor>(ctx, h.wake_fd);
        watch_wake(h);
    }
    uint64_t watched = mask_of(default_signals()) | mask_of(cancel);
    h.cancelling = mask_of(cancel);
    handle(kPokeSignal, on_poke);
    sigset_t open;
    sigemptyset(&open);
    sigaddset(&open, kPokeSignal);
    for (int s = 1; s < 64; ++s) {
        if (!(watched & signal_bit(s))) continue;
        handle(s, on_cancel_signal);
        sigaddset(&open, s);
    }
    // A parent may have started us with some of them blocked.
    pthread_sigmask(SIG_UNBLOCK, &open, nullptr);
}

// The loop is about to go; a signal from now on ends the process directly.
// Answers the signal caught before, if any.
int stop_watching() {
    auto& h = hub();
    h.ending = true;
    set_poke(false);
    h.st = nullptr;
    h.wake.reset();  // closes the eventfd while its loop still exists
    h.wake_fd = -1;
    return h.caught.load();
}

}  // namespace

namespace detail {

bool signal_arrived() { return hub().caught.load(std::memory_order_relaxed) != 0; }

void after_eintr() {
    if (signal_arrived()) throw_cancelled();
}

}  // namespace detail

bool cancel_requested() { return detail::signal_arrived(); }

int cancelling_signal() { return hub().caught.load(std::memory_order_relaxed); }

void throw_if_cancel_requested() {
    if (detail::signal_arrived()) throw_cancelled();
}

void exit_process(int status) {
    auto& h = hub();
    h.ending = true;
    if (int sig = h.caught.load()) raise_default(sig);
    std::exit(status);
}

void on_signal_end(void (*note)(int sig)) { g_signal_end_note = note; }

void set_cancel_signals(const std::vector<int>& signals) {
    // Those we still watch but that no longer cancel get their default
    // action from the handler itself.
    hub().cancelling = mask_of(signals);
}

// ---------------------------------------------------------------- waited signals

namespace {
std::map<int, std::unique_ptr<asio::signal_set>> g_waited;
}

namespace {
task<void> wait_on(asio::signal_set* set) { co_await set->async_wait(asio::use_awaitable); }
}  // namespace

task<void> wait_signal(int sig) {
    // Not a coroutine itself: the signal is caught from this call on, before
    // the caller's first suspension, so one that comes while the caller does
    // other work is kept for the wait instead of taking its default action.
    auto it = g_waited.find(sig);
    if (it == g_waited.end()) {
        it = g_waited.emplace(sig, std::make_unique<asio::signal_set>(detail::loop(), sig)).first;
        detail::on_loop_end([sig] { g_waited.erase(sig); });
    }
    return wait_on(it->second.get());
}

// ---------------------------------------------------------------- loop

int run_main(std::function<task<void>()> body, main_options opts) {
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context ctx(1);
    g_loop = &ctx;
    main_state st;
    g_main = &st;
    start_watching(opts.cancel_signals.empty() ? default_signals() : opts.cancel_signals, &st, ctx);

    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(ctx, std::move(body),
                   asio::bind_cancellation_slot(st.cancel.slot(), [&](std::exception_ptr e) {
                       error = e;
                       finished = true;
                       ctx.stop();  // background reapers may still wait: don't drain
                   }));
    ctx.run();
    int caught = stop_watching();
    run_loop_end();
    std::fflush(nullptr);
    g_main = nullptr;
    // A signal wins over whatever the task ended with: it is never turned
    // into an exit status.
    if (caught != 0) raise_default(caught);
    if (!finished) return 1;
    if (error) std::rethrow_exception(error);
    return 0;
}

void run_for_test(std::function<task<void>()> body) {
    asio::io_context ctx(1);
    auto* saved = g_loop;
    g_loop = &ctx;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
        error = e;
        ctx.stop();
    });
    ctx.run();
    run_loop_end();
    g_loop = saved;
    if (error) std::rethrow_exception(error);
}

task<void> sleep_ms(int64_t ms) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- workers

namespace {

asio::thread_pool& workers() {
    // Created on first use with every signal blocked, so the threads inherit a
    // full mask: signals always reach the loop thread, and no blocking call of
    // a worker is cut short by EINTR. Never destroyed: a worker may still be in
    // a call when the process ends, and joining it would hang the exit.
    static asio::thread_pool* pool = [] {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        auto* p = new asio::thread_pool(2);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return p;
    }();
    return *pool;
}

struct blocking_state {
    explicit blocking_state(asio::any_io_executor ex) : timer(ex) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer timer;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace

namespace {

// Kept out of the coroutine: g++ 12 miscompiles a lambda init-capture that
// moves from a coroutine's parameter (the moved-from value is freed twice).
void post_to_worker(std::shared_ptr<blocking_state> st, asio::any_io_executor ex,
                    std::function<void()> fn) {
    asio::post(workers(), [st, ex, fn = std::move(fn)]() mutable {
        std::exception_ptr err;
        try {
            fn();
        } catch (...) {
            err = std::current_exception();
        }
        asio::post(ex, [st, err] {
            st->error = err;
            st->done = true;
            st->timer.cancel();
        });
    });
}

}  // namespace

task<void> blocking_void(std::function<void()> fn) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<blocking_state>(ex);
    post_to_worker(st, ex, std::move(fn));
    bool cancelled = false;
    while (!st->done) {
        co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!st->done && !cancelled) {
            // Only a cancellation wakes us early. The work is short and
            // cannot be interrupted; waiting for its end means that what it
            // made (a file, say) exists when the caller's clean-up runs.
            cancelled = true;
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    if (cancelled) throw_cancelled();
    if (st->error) std::rethrow_exception(st->error);
}

// ---------------------------------------------------------------- task group

struct task_group::impl {
    explicit impl(asio::any_io_executor ex) : ex(ex), wake(ex) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor ex;
    asio::steady_timer wake;
    // Signals live as long as the group: one must not be destroyed inside the
    // completion handler of the operation bound to it.
    std::list<asio::cancellation_signal> signals;
    int running = 0;
    std::exception_ptr first_error;
    bool cancelling = false;

    void cancel_all() {
        cancelling = true;
        for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
    }
};

task_group::task_group() = default;

task_group::~task_group() {
    if (p_ && p_->running > 0) p_->cancel_all();
}

void task_group::spawn(std::function<task<void>()> fn) {
    if (!p_) p_ = std::make_shared<impl>(detail::loop().get_executor());
    // Members keep the group's state alive, even past a group left unjoined.
    std::shared_ptr<impl> g = p_;
    auto it = g->signals.emplace(g->signals.end());
    ++g->running;
    asio::co_spawn(g->ex, std::move(fn),
                   asio::bind_cancellation_slot(it->slot(), [g, it](std::exception_ptr e) {
                       if (e && !is_cancellation(e) && !g->first_error) {
                           g->first_error = e;
                           g->cancel_all();
                       }
                       if (--g->running == 0) g->wake.cancel();
                       // A long-lived group (a server's connections) must not
                       // keep a signal per finished member; the erase waits
                       // until this handler has returned.
                       asio::post(g->ex, [g, it] { g->signals.erase(it); });
                   }));
    if (g->cancelling) it->emit(asio::cancellation_type::terminal);
}

void task_group::cancel() {
    if (!p_) return;
    // The emits wait for the loop: a member that cancels its own group before
    // its first suspension is still inside spawn(), and a cancellation
    // delivered there would make its entry point throw out of spawn() (the
    // member never counted as ended, the error reaching the spawner) instead
    // of ending the member.
    p_->cancelling = true;
    std::shared_ptr<impl> g = p_;
    asio::post(g->ex, [g] { g->cancel_all(); });
}

task<void> task_group::join() {
    if (!p_) co_return;
    impl* g = p_.get();
    bool joiner_cancelled = false;
    while (g->running > 0) {
        if (!joiner_cancelled) {
            co_await g->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                // Stop the members and wait for them before passing it on.
                joiner_cancelled = true;
                co_await asio::this_coro::reset_cancellation_state();
                g->cancel_all();
            }
        } else {
            co_await g->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        g->wake.expires_at(asio::steady_timer::time_point::max());
    }
    if (joiner_cancelled) throw_cancelled();
    if (g->first_error) std::rethrow_exception(g->first_error);
}

// ---------------------------------------------------------------- semaphore

using slot_channel = asio::experimental::channel<void(boost::system::error_code)>;

struct semaphore::impl {
    impl(asio::any_io_executor ex, int slots) : ch(ex, static_cast<size_t>(slots)) {}
    slot_channel ch;  // a send takes a slot, a receive gives it back
};

semaphore::semaphore(int slots) : p_(std::make_unique<impl>(detail::loop().get_executor(), slots)) {}
semaphore::~semaphore() = default;

task<void> semaphore::acquire() {
    co_await p_->ch.async_send(boost::system::error_code{}, asio::use_awaitable);
}

void semaphore::release() {
    p_->ch.try_receive([](boost::system::error_code) {});
}

// ---------------------------------------------------------------- misc

void release_free_memory() {
    // A loop that has stopped is being torn down: its handlers would never run.
    if (g_loop && !g_loop->stopped()) {
        asio::post(*g_loop, [] { ::malloc_trim(0); });
        return;
    }
    ::malloc_trim(0);
}

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        size_t want = std::min<size_t>(256, n - got);
        ssize_t r = ::getrandom(out.data() + got, want, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            detail::throw_errno("getrandom");
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace rt
