/*
 * Turns a read that throws into an empty optional, but lets a cancellation through to the caller.
 */
#include "remote/line_io.h"

namespace tavrin {

rt::task<std::optional<std::string>> next_line(rt::stream& conn, size_t max_len) {
    std::optional<std::string> text;
    try {
        text = co_await conn.read_line(max_len);
    } catch (...) {
        rt::rethrow_if_cancelled();
        text.reset();
    }
    co_return text;
}

}  // namespace tavrin
