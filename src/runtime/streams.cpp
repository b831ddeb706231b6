// Byte streams (pipe ends and TCP connections), the standard streams, and TCP.
#include "runtime/loop.h"

#include "runtime/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace asio = boost::asio;
using asio::ip::tcp;
using local_stream = asio::local::stream_protocol;

namespace rt {

struct stream::impl {
    std::optional<asio::posix::stream_descriptor> pipe;
    std::optional<tcp::socket> sock;
    std::optional<local_stream::socket> usock;
    // Bytes read past the last line, from `pending_at` on: lines are taken
    // by moving that mark, and what is left is moved to the front only when
    // more is read, so a buffer of many lines is not moved once per line.
    std::string pending;
    size_t pending_at = 0;
    size_t unread() const { return pending.size() - pending_at; }
    void consume(size_t n) {
        pending_at += n;
        if (pending_at == pending.size()) {
            pending.clear();
            pending_at = 0;
        }
    }
    std::string take(size_t n) {
        std::string out = pending.substr(pending_at, n);
        consume(n);
        return out;
    }
    bool eof = false;
    bool non_blocking = false;  // reads never block the loop: see read_some

    template <class Op>
    auto with(Op op) {
        if (pipe) return op(*pipe);
        if (usock) return op(*usock);
        return op(*sock);
    }
};

namespace detail {

stream make_pipe_stream(int fd) {
    auto p = std::make_unique<stream::impl>();
    p->pipe.emplace(loop(), fd);
    return stream(std::move(p));
}

}  // namespace detail

stream::stream() = default;
stream::~stream() = default;
stream::stream(stream&&) noexcept = default;
stream& stream::operator=(stream&&) noexcept = default;
stream::stream(std::unique_ptr<impl> p) : p_(std::move(p)) {}

bool stream::is_open() const {
    if (!p_) return false;
    if (p_->pipe) return p_->pipe->is_open();
    if (p_->usock) return p_->usock->is_open();
    return p_->sock && p_->sock->is_open();
}

static void require_open(const std::unique_ptr<stream::impl>& p) {
    if (!p) throw std::system_error(EBADF, std::generic_category(), "stream");
}

// One read of what the descriptor has now into `buf`, without waiting: the
// count (0 at end of stream, with `eof` set), or none when nothing is there
// yet.
static std::optional<size_t> read_now(stream::impl& p, asio::mutable_buffer buf) {
    boost::system::error_code ec;
    size_t n = p.with([&](auto& s) -> size_t {
        if (!p.non_blocking) {
            s.non_blocking(true, ec);
            if (ec) return 0;
            p.non_blocking = true;
        }
        return s.read_some(buf, ec);
    });
    if (!ec) return n;
    if (ec == asio::error::eof) {
        p.eof = true;
        return 0;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
        return std::nullopt;
    throw boost::system::system_error(ec);
}

static task<void> wait_readable(stream::impl& p) {
    auto [ec] = co_await p.with([](auto& s) {
        using S = std::decay_t<decltype(s)>;
        return s.async_wait(S::wait_read, asio::as_tuple(asio::use_awaitable));
    });
    if (ec) throw boost::system::system_error(ec);
}

// Reads what the descriptor has, up to max bytes; empty at end of stream.
// The wait for data holds no buffer: a forwarder keeps many idle connections
// open for hours, and a buffer of `max` bytes each, taken before any byte
// arrived, would be most of its memory. So the read comes first; only when
// nothing is there does it wait, with no buffer, until the descriptor is
// readable.
static task<std::string> read_available(stream::impl& p, size_t max) {
    for (;;) {
        {
            std::string buf(max, '\0');
            std::optional<size_t> n = read_now(p, asio::buffer(buf));
            if (n) {
                buf.resize(*n);
                co_return buf;
            }
        }
        co_await wait_readable(p);
    }
}

// What a read finds buffered past the last line, moved into `to`.
static size_t take_pending(stream::impl& p, std::span<char> to) {
    size_t n = std::min(to.size(), p.unread());
    std::copy_n(p.pending.data() + p.pending_at, n, to.data());
    p.consume(n);
    return n;
}

task<std::string> stream::read_some(size_t max) {
    require_open(p_);
    if (p_->unread() > 0) co_return p_->take(std::min(max, p_->unread()));
    if (p_->eof) co_return std::string();
    std::string data = co_await read_available(*p_, max);
    co_return data;
}

task<size_t> stream::read_into(std::span<char> buf) {
    require_open(p_);
    if (buf.empty()) throw std::system_error(EINVAL, std::generic_category(), "read into no room");
    if (p_->unread() > 0) co_return take_pending(*p_, buf);
    if (p_->eof) co_return 0;
    for (;;) {
        std::optional<size_t> n = read_now(*p_, asio::buffer(buf.data(), buf.size()));
        if (n) co_return *n;
        co_await wait_readable(*p_);
    }
}

// Waits, blocking the thread as a write to it would, until `fd` takes bytes.
// A cancelling signal cuts the wait short (see loop.cpp).
static void wait_writable(int fd) {
    for (;;) {
        throw_if_cancel_requested();
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, -1) >= 0) return;
        if (errno != EINTR) detail::throw_errno("poll");
    }
}

task<std::optional<size_t>> stream::splice_to(int fd, size_t max) {
    require_open(p_);
    if (!p_->pipe || p_->unread() > 0) co_return std::nullopt;
    if (p_->eof) co_return 0;
    int from = p_->pipe->native_handle();
    int both_ready = 0;
    for (;;) {
        throw_if_cancel_requested();
        // Non-blocking on the pipe sides only: a destination that is not a
        // pipe (a file, a socket) waits as its own flags say, as a write does.
        ssize_t n = ::splice(from, nullptr, fd, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) {
            if (n == 0) p_->eof = true;
            co_return static_cast<size_t>(n);
        }
        int err = errno;
        if (err == EINTR) continue;  // the test above decides
        if (err == EINVAL) co_return std::nullopt;
        if (err != EAGAIN) detail::throw_errno(err, "write");
        // Nothing moved: the pipe is empty, or `fd` (a pipe too) is full.
        pollfd ends[2] = {{from, POLLIN, 0}, {fd, POLLOUT, 0}};
        if (::poll(ends, 2, 0) < 0) {
            if (errno == EINTR) continue;
            detail::throw_errno("poll");
        }
        if (ends[0].revents == 0) {
            co_await wait_readable(*p_);
        } else if (ends[1].revents == 0) {
            wait_writable(fd);
        } else if (++both_ready > 2) {
            // Both ends say ready and the kernel still moves nothing (a
            // destination whose readiness means something else): copying
            // does not spin on it.
            co_return std::nullopt;
        }
    }
}

task<std::optional<std::string>> stream::read_line(size_t max_len) {
    require_open(p_);
    impl& p = *p_;
    size_t scanned = 0;
    for (;;) {
        auto nl = p.pending.find('\n', p.pending_at + scanned);
        const size_t length = (nl == std::string::npos ? p.pending.size() : nl) - p.pending_at;
        if (length > max_len) throw std::system_error(EMSGSIZE, std::generic_category(), "read line");
        if (nl != std::string::npos) {
            std::string line = p.take(length + 1);
            line.pop_back();
            if (!utf8::valid(line)) throw std::system_error(EILSEQ, std::generic_category(), "read line");
            co_return line;
        }
        scanned = length;
        if (p.eof) {
            if (p.unread() == 0) co_return std::nullopt;
            std::string line = p.take(p.unread());
            if (!utf8::valid(line)) throw std::system_error(EILSEQ, std::generic_category(), "read line");
            co_return line;
        }
        // A bounded line is never read past its bound plus one byte: a peer
        // that sends a long line without its end holds no more than that.
        const size_t room = max_len - length < 65536 ? max_len - length + 1 : 65536;
        std::string more = co_await read_available(p, room);
        if (p.pending_at > 0) {
            p.pending.erase(0, p.pending_at);
            p.pending_at = 0;
        }
        p.pending += more;
    }
}

bool stream::has_line() const {
    return p_ && p_->pending.find('\n', p_->pending_at) != std::string::npos;
}

task<std::string> stream::read_all() {
    std::string all;
    for (;;) {
        std::string chunk = co_await read_some();
        if (chunk.empty()) co_return all;
        all += chunk;
    }
}

task<void> stream::write_all(std::string_view data) {
    require_open(p_);
    co_await p_->with([&](auto& s) {
        return asio::async_write(s, asio::buffer(data.data(), data.size()), asio::use_awaitable);
    });
}

void stream::shutdown_write() {
    if (!p_) return;
    boost::system::error_code ec;
    if (p_->sock) {
        p_->sock->shutdown(tcp::socket::shutdown_send, ec);
    } else if (p_->usock) {
        p_->usock->shutdown(local_stream::socket::shutdown_send, ec);
    } else if (p_->pipe) {
        p_->pipe->close(ec);  // a pipe end has one direction: closing it is the half-close
    }
}

bool stream::write_now(std::string_view data) noexcept {
    if (!p_) return false;
    int fd = -1;
    if (p_->sock && p_->sock->is_open()) fd = p_->sock->native_handle();
    if (p_->usock && p_->usock->is_open()) fd = p_->usock->native_handle();
    if (fd < 0) return false;
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void stream::close() {
    if (!p_) return;
    boost::system::error_code ec;
    if (p_->sock) p_->sock->close(ec);
    if (p_->usock) p_->usock->close(ec);
    if (p_->pipe) p_->pipe->close(ec);
}

// ---------------------------------------------------------------- standard streams

namespace {

// Standard output and error are written synchronously: their descriptors are
// shared with the shell and with children, so they are never switched to
// non-blocking mode, and a regular file cannot be watched by the reactor. A
// write that waits on a reader who does not read is cut short by the signal
// or its poke (EINTR, or a partial count; see loop.cpp), and no further byte
// is written once a cancelling signal has arrived.
void write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        throw_if_cancel_requested();
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;  // the test above decides
            detail::throw_errno("write");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Whether the kernel can tell when `fd` is readable. A device that never
// blocks (/dev/zero, /dev/urandom) cannot be watched: a wait on it would
// never end.
bool pollable(int fd) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    bool ok = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 || errno != EPERM;
    ::close(ep);
    return ok;
}

struct stdin_reader {
    // A duplicate of descriptor 0 registered with the reactor only to learn
    // when it is readable; the read itself is a plain read(), so the shared
    // file flags stay untouched. Regular files, /dev/null and /dev/zero cannot
    // be watched and never block, so they are read directly.
    std::optional<asio::posix::stream_descriptor> watch;
    bool direct = false;
    bool ready = false;
    std::string pending;
    bool eof = false;

    void init() {
        if (ready) return;
        ready = true;
        direct = false;
        detail::on_loop_end([this] {
            watch.reset();  // deregisters while the loop still exists
            ready = false;
        });
        struct stat st {};
        bool watchable = ::fstat(0, &st) == 0 &&
                         (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) && pollable(0);
        int dup = watchable ? ::fcntl(0, F_DUPFD_CLOEXEC, 3) : -1;
        if (dup < 0) {
            direct = true;
            return;
        }
        try {
            watch.emplace(detail::loop(), dup);  // /dev/null refuses: read it directly
        } catch (...) {
            ::close(dup);
            direct = true;
        }
    }

    task<std::string> read_some(size_t max) {
        init();
        if (!pending.empty()) {
            std::string out = pending.substr(0, max);
            pending.erase(0, out.size());
            co_return out;
        }
        if (eof) co_return std::string();
        if (!direct) {
            co_await watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::use_awaitable);
        }
        std::string buf(max, '\0');
        for (;;) {
            throw_if_cancel_requested();
            ssize_t n = ::read(0, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;  // the test above decides
                if (errno == EAGAIN && !direct) {
                    co_await watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::use_awaitable);
                    continue;
                }
                detail::throw_errno("read");
            }
            if (n == 0) eof = true;
            buf.resize(static_cast<size_t>(n));
            co_return buf;
        }
    }
};

stdin_reader& stdin_state() {
    // Never destroyed: the process may end from inside the loop.
    static stdin_reader* r = new stdin_reader;
    return *r;
}

}  // namespace

task<void> write_stdout(std::string_view data) {
    write_fd(1, data);
    co_return;
}

task<void> write_stderr(std::string_view data) {
    write_fd(2, data);
    co_return;
}

task<std::string> read_stdin_some(size_t max) { return stdin_state().read_some(max); }

bool stdin_has_more() {
    if (!stdin_state().pending.empty()) return true;
    int waiting = 0;
    return ::ioctl(0, FIONREAD, &waiting) == 0 && waiting > 0;
}

task<std::optional<std::string>> read_stdin_line() {
    auto& r = stdin_state();
    // Each byte is searched once and each chunk appended in place, so a long
    // line takes time in proportion to its length.
    size_t searched = 0;
    for (;;) {
        auto nl = r.pending.find('\n', searched);
        if (nl != std::string::npos) {
            std::string line = r.pending.substr(0, nl);
            r.pending.erase(0, nl + 1);
            co_return line;
        }
        searched = r.pending.size();
        if (r.eof) {
            if (r.pending.empty()) co_return std::nullopt;
            std::string line;
            line.swap(r.pending);
            co_return line;
        }
        // read_some hands out what is pending first: keep it aside meanwhile.
        std::string saved;
        saved.swap(r.pending);
        std::string chunk;
        try {
            chunk = co_await r.read_some(65536);
        } catch (...) {
            r.pending.swap(saved);
            throw;
        }
        saved += chunk;
        r.pending.swap(saved);
    }
}

// ---------------------------------------------------------------- TCP

namespace {

asio::ip::address numeric_address(const std::string& address) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec) throw std::system_error(EINVAL, std::generic_category(),
                                    "not a numeric address: " + address);
    return a;
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

stream wrap_socket(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    set_cloexec(s.native_handle());
    auto p = std::make_unique<stream::impl>();
    p->sock.emplace(std::move(s));
    return stream(std::move(p));
}

}  // namespace

namespace {

stream wrap_local(local_stream::socket s) {
    set_cloexec(s.native_handle());
    auto p = std::make_unique<stream::impl>();
    p->usock.emplace(std::move(s));
    return stream(std::move(p));
}

local_stream::endpoint local_endpoint(const std::string& path) {
    if (!unix_socket_path_fits(path))
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + path);
    return local_stream::endpoint(path);
}

bool out_of_descriptors(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::no_descriptors || se.code().value() == ENFILE;
    } catch (...) {
        return false;
    }
}

}  // namespace

struct listener::impl {
    explicit impl(asio::io_context& ctx) : acceptor(ctx), local(ctx) {}
    ~impl() { drop(); }
    void drop() {
        boost::system::error_code ec;
        acceptor.close(ec);
        if (!local.is_open()) return;
        local.close(ec);
        ::unlink(path.c_str());
    }
    tcp::acceptor acceptor;
    local_stream::acceptor local;
    std::string path;  // of the Unix socket
};

listener::listener() = default;
listener::~listener() = default;
listener::listener(listener&&) noexcept = default;
listener& listener::operator=(listener&&) noexcept = default;

std::optional<bool> tcp_bindable(const std::string& address, int port) {
    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec || port < 0 || port > 65535) return false;
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == EAFNOSUPPORT) return std::nullopt;
        return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ip.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Bound, never listening: with address reuse on both sides a bound socket
    // does not stand in the way of another's listen, while a listening one
    // does; and a bind of this kind fails just where a listen would.
    int bound = ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    int why = errno;
    ::close(fd);
    if (bound == 0) return true;
    if (why == EADDRNOTAVAIL || why == EAFNOSUPPORT) return std::nullopt;
    return false;
}

listener listener::listen(const std::string& address, int port, bool reuse_address) {
    tcp::endpoint ep(numeric_address(address), static_cast<unsigned short>(port));
    listener l;
    l.p_ = std::make_unique<impl>(detail::loop());
    auto& a = l.p_->acceptor;
    a.open(ep.protocol());
    set_cloexec(a.native_handle());
    if (reuse_address) a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
    return l;
}

listener listener::listen_unix(const std::string& path) {
    local_stream::endpoint ep = local_endpoint(path);
    listener l;
    l.p_ = std::make_unique<impl>(detail::loop());
    auto& a = l.p_->local;
    a.open();
    set_cloexec(a.native_handle());
    // A socket left by a process that did not end cleanly would refuse the bind.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) detail::throw_errno("remove " + path);
    a.bind(ep);
    l.p_->path = path;
    if (::chmod(path.c_str(), 0600) != 0) {
        int err = errno;
        l.p_->drop();
        detail::throw_errno(err, "chmod " + path);
    }
    a.listen(asio::socket_base::max_listen_connections);
    return l;
}

int listener::port() const { return p_ && p_->acceptor.is_open() ? p_->acceptor.local_endpoint().port() : 0; }

task<stream> listener::accept() {
    if (!p_) throw std::system_error(EBADF, std::generic_category(), "listener");
    if (p_->local.is_open()) {
        local_stream::socket s = co_await p_->local.async_accept(asio::use_awaitable);
        co_return wrap_local(std::move(s));
    }
    tcp::socket s = co_await p_->acceptor.async_accept(asio::use_awaitable);
    co_return wrap_socket(std::move(s));
}

task<stream> listener::accept_retrying(int retry_ms, std::function<bool()> make_room) {
    for (;;) {
        std::optional<stream> conn;
        std::exception_ptr failure;
        try {
            conn.emplace(co_await accept());
        } catch (...) {
            rethrow_if_cancelled();
            failure = std::current_exception();
        }
        if (conn) co_return std::move(*conn);
        if (make_room && out_of_descriptors(failure) && make_room()) continue;
        co_await sleep_ms(retry_ms);
    }
}

void listener::close() {
    if (p_) p_->drop();
}

task<stream> tcp_connect(const std::string& address, int port) {
    tcp::endpoint ep(numeric_address(address), static_cast<unsigned short>(port));
    tcp::socket s(detail::loop());
    co_await s.async_connect(ep, asio::use_awaitable);
    co_return wrap_socket(std::move(s));
}

task<bool> local_port_open(int port) {
    if (port < 0 || port > 65535) co_return false;
    bool open = false;
    try {
        stream s = co_await tcp_connect("127.0.0.1", port);
        s.close();
        open = true;
    } catch (...) {
        rethrow_if_cancelled();
    }
    co_return open;
}

// ---------------------------------------------------------------- Unix sockets

bool unix_socket_path_fits(const std::string& path) {
    // The address holds the path and its terminating NUL.
    return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path);
}

task<stream> unix_connect(const std::string& path) {
    local_stream::endpoint ep = local_endpoint(path);
    local_stream::socket s(detail::loop());
    co_await s.async_connect(ep, asio::use_awaitable);
    co_return wrap_local(std::move(s));
}

}  // namespace rt
