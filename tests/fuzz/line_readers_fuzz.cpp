// libFuzzer target for the daemon's readers of client lines. The input is a
// client's byte stream: its first line goes to the token reader, its second to
// the request reader, the rest to the input reader, as the daemon reads them;
// each line is also given to every reader on its own, and the client's quick
// reading of out frames is checked against the JSON one.
#include "cli/text.h"
#include "remote/wire.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void every_reader(std::string_view line) {
    std::optional<std::string> token = tavrin::read_token_line(line);
    if (token) check(tavrin::tokens_equal(*token, *token));
    (void)tavrin::read_argv_line(line);
    tavrin::InputLine in = tavrin::read_input_line(line);
    // Only data carries bytes, and never none.
    check((in.kind == tavrin::InputLine::data) == !in.bytes.empty());
    // The client's quick reading of out frames agrees with the JSON reading.
    if (std::optional<std::string> quick = tavrin::payload_frame_bytes(line, "out")) {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(line, ec);
        check(!ec && v.is_object() && v.as_object().size() == 1);
        const boost::json::value* out = v.as_object().if_contains("out");
        check(out && out->is_string());
        const boost::json::string& s = out->get_string();
        check(tavrin::hex_decode(std::string_view(s.data(), s.size())) == quick);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    int index = 0;
    while (!stream.empty()) {
        size_t nl = stream.find('\n');
        std::string_view line = stream.substr(0, nl);
        stream = nl == std::string_view::npos ? std::string_view() : stream.substr(nl + 1);
        every_reader(line);
        if (index == 0) {
            if (line.size() > tavrin::kTokenLineMax) break;
            std::optional<std::string> token = tavrin::read_token_line(line);
            if (!token) break;
        } else if (index == 1) {
            std::optional<tavrin::ArgvLine> request = tavrin::read_argv_line(line);
            if (!request) break;
            for (const std::string& word : request->argv) check(word.size() <= line.size());
        } else {
            if (tavrin::read_input_line(line).kind == tavrin::InputLine::end) break;
        }
        ++index;
    }
    return 0;
}
