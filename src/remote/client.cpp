#include "remote/client.h"

#include "remote/wire.h"

#include <boost/json/object.hpp>

#include <cerrno>
#include <system_error>

namespace tavrin {

namespace {

constexpr std::string_view kEofLine = "{\"eof\":true}\n";
constexpr std::string_view kProbeArgvLine = "{\"argv\":[\"version\",\"--json\"],\"stdin\":false}\n";

}  // namespace

rt::task<bool> serve_auth_ok(int32_t port, std::string token) {
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "bad port " + std::to_string(port));
    rt::stream conn = co_await rt::tcp_connect("127.0.0.1", port);
    boost::json::object token_frame;
    token_frame["token"] = token;
    co_await conn.write_all(frame_line(token_frame));
    co_await conn.write_all(kProbeArgvLine);
    co_await conn.write_all(kEofLine);
    // The lines are judged as text: the hex of out and err frames can hold
    // neither word, so the first line that names one decides.
    bool accepted = false;
    for (;;) {
        std::optional<std::string> text;
        try {
            text = co_await conn.read_line();
        } catch (...) {
            rt::rethrow_if_cancelled();
            break;
        }
        if (!text) break;
        if (text->find("unauthorized") != std::string::npos) break;
        if (text->find("\"exit\"") != std::string::npos) {
            accepted = true;
            break;
        }
    }
    conn.close();
    co_return accepted;
}

}  // namespace tavrin
