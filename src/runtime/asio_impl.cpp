// Asio compiled once for the whole program (separate compilation keeps every
// other translation unit that touches Asio a few seconds faster).
#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>

#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>

// The reactor keeps a record for every descriptor it watches and never frees
// one: a record whose descriptor is closed waits on a free list for the next
// descriptor. Taken from the heap, the records of a burst of connections (a
// socket, three pipes and a process handle each) land among the burst's
// short-lived buffers and coroutine frames, one every few hundred bytes, and
// each pins its page: once the burst is over, malloc_trim finds hardly a whole
// free page to give back, and a server stays megabytes above its idle size for
// good. Here the records come from blocks of their own instead, outside the
// heap, so the heap of a finished burst is all free and goes back.
namespace {

using descriptor_record = boost::asio::detail::epoll_reactor::descriptor_state;

class record_blocks {
public:
    void* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_) {
            slot* s = free_;
            free_ = s->next;
            return s;
        }
        if (fresh_ == end_) carve();
        if (fresh_ == end_) throw std::bad_alloc();
        return fresh_++;
    }

    void give(void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot* s = static_cast<slot*>(p);
        s->next = free_;
        free_ = s;
    }

private:
    union slot {
        slot* next;
        alignas(descriptor_record) unsigned char bytes[sizeof(descriptor_record)];
    };
    static constexpr size_t kBlockBytes = 64 * 1024;

    // Blocks are never unmapped: the reactor holds on to its records for as
    // long as it lives. A block's pages are touched only as its slots are
    // handed out.
    void carve() {
        void* block = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return;
        fresh_ = static_cast<slot*>(block);
        end_ = fresh_ + kBlockBytes / sizeof(slot);
    }

    std::mutex mutex_;
    slot* free_ = nullptr;   // slots given back
    slot* fresh_ = nullptr;  // the rest of the newest block
    slot* end_ = nullptr;
};

record_blocks& blocks() {
    // Never destroyed: a reactor may be torn down while exit handlers run.
    static record_blocks* b = new record_blocks;
    return *b;
}

}  // namespace

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
    void* p = blocks().take();
    try {
        return new (p) epoll_reactor::descriptor_state(locking);
    } catch (...) {
        blocks().give(p);
        throw;
    }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
    o->~descriptor_state();
    blocks().give(o);
}

}  // namespace boost::asio::detail
#endif

#include <boost/asio/impl/src.hpp>

// The tool looks up no host names: every address it uses is numeric. Asio's
// resolver comes along with the rest of Asio, and its lookup call is linked
// to this one (the static build wraps getaddrinfo), which always fails: so
// glibc's getaddrinfo, which a static program can only use with the
// name-service modules of the very glibc it was linked with (the linker
// warns so), is never linked in.
extern "C" int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_FAIL; }
