// How the daemon reads the lines a client sends, and the token comparison.
#include "remote/wire.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tavrin {
namespace {

// Three outcomes are kept apart: a string token comes back byte for byte, JSON without a string
// token gives an empty string, and a line that is not JSON gives no value at all.
TEST(TokenLine, PresentsTheStringTokenOrNothing) {
    struct Case {
        std::string line;
        std::optional<std::string> token;
    };
    // The token with an escaped NUL needs the explicit length 3, since a plain literal would end
    // after the "a".
    const std::vector<Case> cases = {
        {R"({"token":"abc"})", "abc"},
        {R"({"x":1,"token":"abc"})", "abc"},
        {R"({"token":"a\u0000b"})", std::string("a\0b", 3)},
        {R"({"token":12345})", ""},
        {R"({"tok":"abc"})", ""},
        {"[]", ""},
        {"\"abc\"", ""},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {R"({"token":"abc"} x)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(read_token_line(c.line), c.token);
    }
}

// Any valid JSON gives a result, with defaults for what it lacks; only unparsable text gives none.
// Elements of argv that are not strings are dropped one by one, so [1,"version",null,["x"]] leaves
// just "version", and stdin counts only as the boolean true, not as "true" or 1.
TEST(ArgvLine, KeepsTheStringsAndOnlyATrueInput) {
    struct Case {
        std::string line;
        std::optional<std::vector<std::string>> argv;
        bool input;
    };
    using V = std::vector<std::string>;
    const std::vector<Case> cases = {
        {R"({"argv":["version","--json"],"stdin":false})", V{"version", "--json"}, false},
        {R"({"argv":["secrets","set","K"],"stdin":true})", V{"secrets", "set", "K"}, true},
        {R"({"argv":[1,"version",null,["x"]],"stdin":true})", V{"version"}, true},
        {R"({"argv":["version"],"stdin":"true"})", V{"version"}, false},
        {R"({"argv":["version"],"stdin":1})", V{"version"}, false},
        {R"({"argv":["version"]})", V{"version"}, false},
        {R"({"argv":"version","stdin":true})", V{}, true},
        {R"({"stdin":true})", V{}, true},
        {"[]", V{}, false},
        {"7", V{}, false},
        {"argv", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<ArgvLine> r = read_argv_line(c.line);
        // This has to stop the test on a mismatch: past it, a result that is present means *c.argv
        // may be dereferenced too.
        ASSERT_EQ(r.has_value(), c.argv.has_value());
        if (!r) continue;
        EXPECT_EQ(r->argv, *c.argv);
        EXPECT_EQ(r->stdin_open, c.input);
    }
}

// A request names itself with "id"; a connection that carries only the
// interrupts of one names that request with "interrupts", and only a line
// without "argv" is such a connection.
TEST(ArgvLine, NamesARequestOrTheRequestItInterrupts) {
    struct Case {
        std::string line;
        std::string id;
        std::string interrupts;
    };
    // An id or interrupts value that is not a string reads as empty, the same as an absent one.
    const std::vector<Case> cases = {
        {R"({"argv":["exec","b"],"stdin":true,"id":"ab12"})", "ab12", ""},
        {R"({"argv":["exec","b"],"stdin":true,"id":7})", "", ""},
        {R"({"argv":["exec","b"],"stdin":true})", "", ""},
        {R"({"interrupts":"ab12"})", "", "ab12"},
        {R"({"interrupts":["ab12"]})", "", ""},
        {R"({"argv":["version"],"interrupts":"ab12"})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<ArgvLine> r = read_argv_line(c.line);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, c.id);
        EXPECT_EQ(r->interrupts, c.interrupts);
    }
    // The written line is read back with its line feed still on, which the reader accepts as
    // trailing white space.
    std::optional<ArgvLine> written = read_argv_line(interrupts_frame_line("0f1e"));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->interrupts, "0f1e");
    EXPECT_TRUE(written->argv.empty());
    EXPECT_EQ(interrupts_frame_line("0f1e"), "{\"interrupts\":\"0f1e\"}\n");
}

// Text that does not parse is cut, as a line broken off midway would be; valid JSON with no usable
// input is skipped. The presence of eof ends the input, even when its value is false.
TEST(InputLine, EndsSkipsOrWrites) {
    struct Case {
        std::string line;
        InputLine::Kind kind;
        std::string bytes;
    };
    // Hex digits of either case decode in pairs: "4a4B" is 0x4a 0x4b, "JK". An odd count such as
    // "41424" discards the whole line instead of yielding "AB".
    const std::vector<Case> cases = {
        {R"({"in":"414243"})", InputLine::data, "ABC"},
        {R"({"in":"4a4B"})", InputLine::data, "JK"},
        {R"({"in":"41424"})", InputLine::skip, ""},
        {R"({"in":"4g"})", InputLine::skip, ""},
        {R"({"in":""})", InputLine::skip, ""},
        {R"({"in":65})", InputLine::skip, ""},
        {R"({"out":"41"})", InputLine::skip, ""},
        {"[1]", InputLine::skip, ""},
        {R"({"eof":true})", InputLine::end, ""},
        {R"({"eof":false})", InputLine::end, ""},
        {R"({"in":"616263","eof":true})", InputLine::end, ""},
        {"plain text", InputLine::cut, ""},
        {"", InputLine::cut, ""},
        {R"({"in":"61)", InputLine::cut, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        InputLine r = read_input_line(c.line);
        EXPECT_EQ(r.kind, c.kind);
        // Only data carries bytes: with eof in the same object, the "616263" beside it is dropped.
        EXPECT_EQ(r.bytes, c.bytes);
    }
}

// An interrupted client names its signal; the daemon sends the command that
// one (an unknown name counts as an interrupt from the keyboard), also in the
// middle of input and before an eof in the same object.
TEST(InputLine, AnInterruptNamesTheSignal) {
    struct Case {
        std::string line;
        InputLine::Kind kind;
        int signal;
    };
    // The signal must be a name: the number 15 is skipped and leaves signal at 0.
    const std::vector<Case> cases = {
        {R"({"interrupt":"INT"})", InputLine::interrupt, SIGINT},
        {R"({"interrupt":"TERM"})", InputLine::interrupt, SIGTERM},
        {R"({"interrupt":"HUP"})", InputLine::interrupt, SIGHUP},
        {R"({"interrupt":"KILL"})", InputLine::interrupt, SIGINT},
        {R"({"interrupt":"TERM","eof":true})", InputLine::interrupt, SIGTERM},
        {R"({"interrupt":15})", InputLine::skip, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        InputLine r = read_input_line(c.line);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.signal, c.signal);
    }
    // The frame a client sends opens with a line feed (ending the part of a
    // line it may have been writing) and reads back as the signal it names.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string line = interrupt_frame_line(sig);
        ASSERT_TRUE(line.starts_with("\n") && line.ends_with("}\n")) << line;
        // Drops the leading and the final line feed. The assertion above guarantees at least three
        // characters, so size() - 2 cannot wrap round.
        InputLine r = read_input_line(line.substr(1, line.size() - 2));
        EXPECT_EQ(r.kind, InputLine::interrupt);
        EXPECT_EQ(r.signal, sig);
    }
}

TEST(TokensEqual, ComparesWholeStrings) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(tokens_equal(t, t));
    // A comparison that stopped at the first NUL would take these two for equal.
    EXPECT_FALSE(tokens_equal(t + std::string("\0x", 2), t));
    EXPECT_FALSE(tokens_equal(t.substr(0, 31), t));
    EXPECT_FALSE(tokens_equal("", t));
    EXPECT_FALSE(tokens_equal("0123456789ABCDEF0123456789ABCDEF", t));
    EXPECT_TRUE(tokens_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(tokens_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// The line feed at the end is the only raw one: one inside a value is escaped, so a reader that
// splits at line feeds still gets whole frames.
TEST(FrameLine, IsOneCompactLine) {
    boost::json::object o;
    o["out"] = "0a";
    EXPECT_EQ(frame_line(o), "{\"out\":\"0a\"}\n");
    boost::json::object e;
    e["error"] = "line\nfeed";
    EXPECT_EQ(frame_line(e), "{\"error\":\"line\\nfeed\"}\n");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Reading accepts just the exact shape {"key":"hex"} for the key asked for. A space after the
// colon or a second member gives no value, though both are valid JSON.
TEST(PayloadFrames, WrittenAndReadWithoutTheParser) {
    EXPECT_EQ(payload_frame_line("out", "hi\n"), "{\"out\":\"68690a\"}\n");
    EXPECT_EQ(payload_frame_line("in", std::string("\0\xff", 2)), "{\"in\":\"00ff\"}\n");
    struct Case {
        std::string line;
        std::optional<std::string> bytes;
    };
    // An empty payload is a value, the empty string, and is distinct from the refusal that an odd
    // digit count gets.
    const std::vector<Case> cases = {
        {"{\"out\":\"68690A\"}", "hi\n"},
        {"{\"out\":\"\"}", ""},
        {"{\"out\":\"686\"}", std::nullopt},
        {"{\"out\":\"68\",\"exit\":0}", std::nullopt},
        {"{\"err\":\"68\"}", std::nullopt},
        {"{\"out\":\"6\\\"\"}", std::nullopt},
        {"{\"out\": \"68\"}", std::nullopt},
        {"{\"out\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(payload_frame_bytes(c.line, "out"), c.bytes);
    }
}

TEST(PayloadFrames, OneReadBecomesFramesOfAtMostAChunk) {
    // Two full chunks and three bytes over need at least three frames. The line feed at index
    // kOutputChunk, just past the first chunk's length, must travel as hex and not split a line.
    std::string bytes(2 * kOutputChunk + 3, 'x');
    bytes[kOutputChunk] = '\n';
    std::string lines = "before\n";
    append_payload_frames(lines, "err", bytes);
    std::vector<std::string> frames;
    // Collects only pieces ended by a line feed; an unfinished tail would be left out and show up
    // as a wrong count or missing bytes below.
    for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
        frames.push_back(lines.substr(at, nl - at));
    // The line already in the buffer stays first, followed by three frames.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], "before");
    std::string back;
    // Starts at 1 to pass over "before". Each frame is decoded twice: alone to check its size,
    // then onto back, which must rebuild the input in order.
    for (size_t i = 1; i < frames.size(); ++i) {
        std::optional<std::string> piece = payload_frame_bytes(frames[i], "err");
        ASSERT_TRUE(piece);
        EXPECT_LE(piece->size(), kOutputChunk);
        EXPECT_TRUE(append_payload_frame_bytes(back, frames[i], "err"));
    }
    EXPECT_EQ(back, bytes);
    std::string none;
    // Empty input adds no frame at all, not one with an empty payload.
    append_payload_frames(none, "out", "");
    EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace tavrin
