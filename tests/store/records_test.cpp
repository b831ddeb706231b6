/*
 * Pins the JSON text that the store's records are written as and how that text is read back, down
 * to the wording of decode errors. The record tests fill a struct, compare its serialized form
 * with a literal or with parts of it, then decode it and compare, so key order and the choice
 * between number and string are part of the contract. A table then hands small documents to one
 * decoder each and expects either success or one exact DecodeError message. The remaining tests
 * cover the ordered text maps, the rules for box and snapshot names, and names generated from the
 * clock.
 */
#include "store/records.h"

#include "runtime/rt.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>
#include <string>

namespace {

using namespace tavrin;
namespace json = boost::json;

// boost::json keeps keys in the order they were inserted and serializes without extra whitespace,
// so whole texts can be compared byte for byte.
std::string text_of(const json::object& o) { return json::serialize(o); }

// ---------------------------------------------------------------- exact stored forms

TEST(StoreRecords, NewBoxRecordHasAllSixteenFieldsInOrder) {
    // Both times are overwritten because new_box_config takes them from the clock; the rest of the
    // literal is defaults. The 64-bit values come out as strings ("1800", "0"), while setup_exit
    // is a plain number.
    BoxConfig b = new_box_config("dev", "default", "debian:bookworm-slim");
    b.created_at = 1700000000;
    b.last_used_at = 1700000000;
    EXPECT_EQ(text_of(b.to_json()),
              R"({"name":"dev","template":"default","image":"debian:bookworm-slim","shell":"bash",)"
              R"("created_at":"1700000000","env":{},"meta":{},"ports":[],"secrets":[],)"
              R"("auto_suspend_secs":"1800","max_run_secs":"0","paused_by":"",)"
              R"("last_used_at":"1700000000","running_since":"0","delete_at":"0","setup_exit":-1})");
}

TEST(StoreRecords, NewBoxRecordIsStampedNow) {
    // Reading the clock on both sides brackets the stamp, so the test holds even when a second
    // ticks over in between.
    int64_t before = rt::now_seconds();
    BoxConfig b = new_box_config("dev", "t", "i");
    int64_t after = rt::now_seconds();
    EXPECT_GE(b.created_at, before);
    EXPECT_LE(b.created_at, after);
    EXPECT_GE(b.last_used_at, before);
    EXPECT_LE(b.last_used_at, after);
    EXPECT_EQ(b.shell, "bash");
    EXPECT_EQ(b.auto_suspend_secs, 1800);
    EXPECT_EQ(b.setup_exit, -1);
}

TEST(StoreRecords, FullBoxRecordKeepsMapOrderAndRoundTrips) {
    BoxConfig b = new_box_config("dev", "py", "img");
    b.created_at = -5;
    // The largest int64 lies far past 2^53, where a double no longer holds every integer; written
    // as a JSON number it could come back changed in a reader that uses doubles.
    b.last_used_at = 9223372036854775807;
    // The second ZED replaces the value in place, so the expected text is {"ZED":"3","ALPHA":"2"}:
    // neither sorted by key nor moved to the end.
    text_map_set(b.env, "ZED", "1");
    text_map_set(b.env, "ALPHA", "2");
    text_map_set(b.env, "ZED", "3");  // keeps its first place
    text_map_set(b.meta, "k", "v");
    b.ports = {{8080, 18080}, {22, 2222}};
    b.secrets = {"GH_TOKEN", "API"};
    b.paused_by = "auto";
    b.setup_exit = 3;
    b.secret_vars = std::vector<std::string>{"GH_TOKEN"};
    std::string text = text_of(b.to_json());
    EXPECT_NE(text.find(R"("created_at":"-5")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("last_used_at":"9223372036854775807")"), std::string::npos);
    EXPECT_NE(text.find(R"("env":{"ZED":"3","ALPHA":"2"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("ports":[{"container":8080,"host":18080},{"container":22,"host":2222}])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("secrets":["GH_TOKEN","API"])"), std::string::npos);
    // The closing brace is part of the pattern, so this also proves that secret_vars is the last
    // key, straight after setup_exit.
    EXPECT_NE(text.find(R"("setup_exit":3,"secret_vars":["GH_TOKEN"]})"), std::string::npos) << text;

    // Decodes from parsed text and not from the object to_json built, so the numbers and escapes
    // pass through the parser too.
    BoxConfig back = BoxConfig::from_json(json::parse(text));
    EXPECT_EQ(back, b);

    // None delivered is not the same as not known: an empty list stays one.
    b.secret_vars = std::vector<std::string>{};
    // The right side converts to an optional that holds an empty vector, which is unequal to an
    // empty optional. Leaving the key out for an empty list would therefore fail here.
    EXPECT_EQ(BoxConfig::from_json(json::parse(text_of(b.to_json()))).secret_vars, std::vector<std::string>{});
}

TEST(StoreRecords, ARecordWithoutDeliveredSecretNamesReadsAsNotKnown) {
    BoxConfig b = new_box_config("dev", "py", "img");
    // An unset list leaves its key out, and the missing key reads back as unset. This differs from
    // required fields such as template, whose absence raises "Missing field".
    EXPECT_FALSE(b.secret_vars);
    json::object o = b.to_json();
    EXPECT_FALSE(o.contains("secret_vars"));
    EXPECT_FALSE(BoxConfig::from_json(o).secret_vars);
}

TEST(StoreRecords, PortForwardExample) {
    // Ports and pid are plain numbers; only the 64-bit created_at becomes a string.
    PortForward p{"dev", 8080, 10000, 4242, 1700000000};
    EXPECT_EQ(text_of(p.to_json()),
              R"({"box":"dev","container":8080,"host":10000,"pid":4242,"created_at":"1700000000"})");
    EXPECT_EQ(PortForward::from_json(p.to_json()), p);
}

TEST(StoreRecords, SnapshotHostAndHistoryForms) {
    // Empty and zero values are still written, as "" and "0", because the decoder requires the
    // keys: see the snap_missing_description case.
    Snapshot s{"base", "tavrin-snap-base:latest", "", 0, "first try"};
    EXPECT_EQ(text_of(s.to_json()),
              R"({"name":"base","image":"tavrin-snap-base:latest","source":"","created_at":"0",)"
              R"("description":"first try"})");
    EXPECT_EQ(Snapshot::from_json(s.to_json()), s);

    // The last value is an empty remote_socket. Its key is left out, and the decoder turns the
    // missing key back into an empty string, so the round trip still compares equal.
    HostRecord h{"prod", "me@example.org", "tavrin", 7373, 17373, "t0k", 0, 1700000001, ""};
    EXPECT_EQ(text_of(h.to_json()),
              R"({"name":"prod","target":"me@example.org","remote_bin":"tavrin","remote_port":7373,)"
              R"("local_port":17373,"token":"t0k","tunnel_pid":0,"created_at":"1700000001"})");
    EXPECT_EQ(HostRecord::from_json(h.to_json()), h);
    // The daemon's socket is written only when there is one, and read back.
    h.remote_socket = "/home/me/.tavrin/serve-7373.sock";
    EXPECT_EQ(text_of(h.to_json()),
              R"({"name":"prod","target":"me@example.org","remote_bin":"tavrin","remote_port":7373,)"
              R"("local_port":17373,"token":"t0k","tunnel_pid":0,"created_at":"1700000001",)"
              R"("remote_socket":"/home/me/.tavrin/serve-7373.sock"})");
    EXPECT_EQ(HostRecord::from_json(h.to_json()), h);

    // A negative exit code stays a number, while started_at and duration_ms are strings.
    HistoryEntry e{"c42", "ls -la", -15, 1700000002, 1234, "out\n", "err"};
    EXPECT_EQ(text_of(e.to_json()),
              R"({"id":"c42","command":"ls -la","exit_code":-15,"started_at":"1700000002",)"
              R"("duration_ms":"1234","stdout_text":"out\n","stderr_text":"err"})");
    EXPECT_EQ(HistoryEntry::from_json(e.to_json()), e);
}

TEST(StoreRecords, TextIsEscapedTheJsonWayAndKeptAsUtf8) {
    HistoryEntry e;
    // Mixes characters that have a short JSON escape, two control characters that have none, DEL,
    // and multi-byte UTF-8.
    e.command = std::string("q\"b\\ \b\f\n\r\t") + '\x01' + '\x1f' + "\x7f" + "é😀";
    std::string text = text_of(e.to_json());
    EXPECT_NE(text.find(R"("command":"q\"b\\ \b\f\n\r\t\u0001\u001f)" "\x7f" "é😀\""),
              std::string::npos)
        << text;
    EXPECT_EQ(HistoryEntry::from_json(json::parse(text)).command, e.command);
}

// ---------------------------------------------------------------- decoders

struct DecodeCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores, as gtest demands.
    const char* name;
    // Refuses by throwing. The decoded record is dropped, so the table checks acceptance only;
    // DecodedNumbersHaveTheirValues looks at values.
    std::function<void(const json::value&)> decode;
    const char* json_text;
    const char* message;  // nullptr: decodes
};

// These wrappers give decoders with different result types one shared signature for the table.
void decode_box(const json::value& v) { BoxConfig::from_json(v); }
void decode_port_map(const json::value& v) { PortMap::from_json(v); }
void decode_forward(const json::value& v) { PortForward::from_json(v); }
void decode_host(const json::value& v) { HostRecord::from_json(v); }
void decode_history(const json::value& v) { HistoryEntry::from_json(v); }
void decode_snapshot(const json::value& v) { Snapshot::from_json(v); }

// Expected when the value is no string at all, such as a number or null. A string that does not
// parse gets the other message, checked in Int64RefusalsSayWhy.
const char* const kInt64Msg =
    "Int64::from_json: expected a string such as \"5\" (Int64 is encoded as a string to avoid "
    "precision loss)";

class StoreRecordsDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StoreRecordsDecode, AcceptsOrRefusesWithItsMessage) {
    const auto& c = GetParam();
    // Parsed outside the try, so a malformed document in the table shows as a parse error and is
    // not mistaken for a refusal.
    json::value v = json::parse(c.json_text);
    if (!c.message) {
        EXPECT_NO_THROW(c.decode(v));
        return;
    }
    // Only DecodeError is caught. An exception of another type leaves the body, and gtest reports
    // the test as failed.
    try {
        c.decode(v);
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// Supplies the other required field, so a case spells out just the one it tests: PM(R"("host":2)")
// becomes {"container":1,"host":2}. Being joined literals, the text has static lifetime, which the
// raw pointers in DecodeCase need.
#define PM(body) R"({"container":1,)" body "}"
// The same for PortForward, leaving created_at to the case.
#define PF(body) R"({"box":"dev","container":1,"host":2,"pid":3,)" body "}"

// Int takes any JSON number that is whole and fits 32 bits: 80.0 and 1e3 pass, 80.5 is "expected
// integer", and one step past either bound is "overflow". Unknown keys are ignored. Wrong forms
// win over missing keys, which is why {"env":[]} reports the map and not the absent name. An
// optional key may be absent but not null, as box_secret_vars_null shows.
INSTANTIATE_TEST_SUITE_P(
    StoreDecode, StoreRecordsDecode,
    ::testing::Values(
        DecodeCase{"not_object", decode_box, "[]", "Expected object to deserialize BoxConfig"},
        DecodeCase{"pm_not_object", decode_port_map, "3", "Expected object to deserialize PortMap"},
        DecodeCase{"host_null", decode_host, "null", "Expected object to deserialize HostRecord"},
        DecodeCase{"pm_ok", decode_port_map, PM(R"("host":2)"), nullptr},
        DecodeCase{"pm_whole_double", decode_port_map, PM(R"("host":80.0)"), nullptr},
        DecodeCase{"pm_exponent", decode_port_map, PM(R"("host":1e3)"), nullptr},
        DecodeCase{"pm_fraction", decode_port_map, PM(R"("host":80.5)"), "Int::from_json: expected integer"},
        DecodeCase{"pm_string", decode_port_map, PM(R"("host":"8080")"), "Int::from_json: expected number"},
        DecodeCase{"pm_null", decode_port_map, PM(R"("host":null)"), "Int::from_json: expected number"},
        DecodeCase{"pm_bool", decode_port_map, PM(R"("host":true)"), "Int::from_json: expected number"},
        DecodeCase{"pm_min", decode_port_map, PM(R"("host":-2147483648)"), nullptr},
        DecodeCase{"pm_max", decode_port_map, PM(R"("host":2147483647)"), nullptr},
        DecodeCase{"pm_over", decode_port_map, PM(R"("host":2147483648)"), "Int::from_json: overflow"},
        DecodeCase{"pm_under", decode_port_map, PM(R"("host":-2147483649)"), "Int::from_json: overflow"},
        DecodeCase{"pm_huge_unsigned", decode_port_map, PM(R"("host":18446744073709551615)"), "Int::from_json: overflow"},
        DecodeCase{"pm_huge_double", decode_port_map, PM(R"("host":1e300)"), "Int::from_json: overflow"},
        DecodeCase{"pm_missing", decode_port_map, R"({"container":1})", "Missing field host"},
        DecodeCase{"pm_extra_key", decode_port_map, PM(R"("host":2,"other":[1])"), nullptr},
        DecodeCase{"pf_ok", decode_forward, PF(R"("created_at":"1700000000")"), nullptr},
        DecodeCase{"pf_negative", decode_forward, PF(R"("created_at":"-1")"), nullptr},
        DecodeCase{"pf_int64_max", decode_forward, PF(R"("created_at":"9223372036854775807")"), nullptr},
        DecodeCase{"pf_time_as_number", decode_forward, PF(R"("created_at":1700000000)"), kInt64Msg},
        DecodeCase{"pf_time_null", decode_forward, PF(R"("created_at":null)"), kInt64Msg},
        DecodeCase{"pf_missing", decode_forward, R"({"box":"dev","container":1,"host":2,"pid":3})",
                   "Missing field created_at"},
        // A value of the wrong form is reported before a key that is missing.
        DecodeCase{"pf_wrong_beats_missing", decode_forward, R"({"container":1,"host":"2"})",
                   "Int::from_json: expected number"},
        DecodeCase{"pf_box_number", decode_forward, R"({"box":5,"container":1,"host":2,"pid":3,"created_at":"1"})",
                   "String::from_json: expected string"},
        DecodeCase{"snap_missing_description", decode_snapshot,
                   R"({"name":"s","image":"i","source":"","created_at":"1"})", "Missing field description"},
        DecodeCase{"host_missing_token", decode_host,
                   R"({"name":"p","target":"","remote_bin":"","remote_port":1,"local_port":2,"tunnel_pid":0,"created_at":"1"})",
                   "Missing field token"},
        DecodeCase{"host_without_socket", decode_host,
                   R"({"name":"p","target":"","remote_bin":"","remote_port":1,"local_port":2,"token":"t","tunnel_pid":0,"created_at":"1"})",
                   nullptr},
        DecodeCase{"host_socket_number", decode_host,
                   R"({"name":"p","target":"","remote_bin":"","remote_port":1,"local_port":2,"token":"t","tunnel_pid":0,"created_at":"1","remote_socket":5})",
                   "String::from_json: expected string"},
        DecodeCase{"history_exit_fraction", decode_history,
                   R"({"id":"c1","command":"x","exit_code":1.5,"started_at":"1","duration_ms":"2","stdout_text":"","stderr_text":""})",
                   "Int::from_json: expected integer"},
        DecodeCase{"box_env_not_object", decode_box, R"({"env":[]})", "Map::from_json: expected object"},
        DecodeCase{"box_env_value_number", decode_box, R"({"env":{"A":1}})", "String::from_json: expected string"},
        DecodeCase{"box_secrets_not_array", decode_box, R"({"secrets":{}})", "Array::from_json: expected array"},
        DecodeCase{"box_secret_element", decode_box, R"({"secrets":["a",2]})", "String::from_json: expected string"},
        DecodeCase{"box_port_element", decode_box, R"({"ports":[{"container":1,"host":2},{"container":1}]})",
                   "Missing field host"},
        DecodeCase{"box_secret_vars_null", decode_box, R"({"secret_vars":null})", "Array::from_json: expected array"},
        DecodeCase{"box_shell_null", decode_box, R"({"shell":null})", "String::from_json: expected string"},
        DecodeCase{"box_only_name", decode_box, R"({"name":"dev"})", "Missing field template"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreRecords, Int64RefusalsSayWhy) {
    // Only the writer's own form reads: no sign but "-", nothing around the
    // digits, no fraction, nothing past 64 bits.
    for (const char* t : {"", "+5", " 5", "5x", "5.0", "9223372036854775808", "-"}) {
        // Starts from a record that decodes, so created_at is the only thing a refusal can be
        // about.
        json::object o = PortForward{"dev", 1, 2, 3, 0}.to_json();
        // Remains a JSON string, so the failure comes from parsing the digits and not from the
        // type check behind kInt64Msg.
        o["created_at"] = t;
        try {
            PortForward::from_json(o);
            ADD_FAILURE() << "decoded " << t;
        } catch (const DecodeError& e) {
            // rfind with position 0 tests for a prefix; the rest of the message is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Int64::from_json: parsing failure ", 0), 0u)
                << t << ": " << e.what();
        }
    }
}

TEST(StoreRecords, DecodedNumbersHaveTheirValues) {
    // The decoder checks the range of the type, not of a port number, so -1 is accepted and kept.
    auto pm = PortMap::from_json(json::parse(R"({"container":80.0,"host":-1})"));
    EXPECT_EQ(pm.container, 80);
    EXPECT_EQ(pm.host, -1);
    auto pf = PortForward::from_json(json::parse(PF(R"("created_at":"-42")")));
    EXPECT_EQ(pf.created_at, -42);
}

TEST(StoreRecords, MapReadsInObjectOrder) {
    BoxConfig b = new_box_config("dev", "t", "i");
    json::object o = b.to_json();
    // The keys are out of alphabetical order and one value is empty, so sorting or dropping empty
    // entries would both show.
    o["env"] = json::parse(R"({"B":"1","A":"2","C":""})");
    BoxConfig back = BoxConfig::from_json(o);
    ASSERT_EQ(back.env.size(), 3u);
    EXPECT_EQ(back.env[0].first, "B");
    EXPECT_EQ(back.env[1].first, "A");
    EXPECT_EQ(back.env[2].first, "C");
    EXPECT_EQ(*text_map_find(back.env, "A"), "2");
    // A missing key gives a null pointer, so callers must test the result before reading through
    // it.
    EXPECT_EQ(text_map_find(back.env, "D"), nullptr);
}

// The writer for many keys gives exactly what one text_map_set per key gives.
TEST(StoreRecords, TextMapWriterActsAsTextMapSet) {
    // K7 is among the keys drawn below and OTHER is not, so the run covers both an entry that gets
    // overwritten and one that must stay untouched.
    TextMap start{{"K7", "first"}, {"OTHER", "x"}};
    TextMap by_set = start;
    TextMap by_writer = start;
    TextMapWriter writer(by_writer, 10);
    // The fixed seed makes mt19937 give the same sequence on each run, so a failure repeats.
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        // 5000 draws from 300 keys mean at least 4700 hits on a key already present. Each value is
        // the round number, so a lost or misplaced overwrite is visible.
        std::string key = std::string("K").append(std::to_string(rng() % 300));
        std::string value = std::to_string(i);
        text_map_set(by_set, key, value);
        writer.set(key, value);
    }
    // Compared while the writer is still alive, so its changes must be in the map by now and not
    // wait for its destructor.
    EXPECT_EQ(by_writer, by_set);
    EXPECT_EQ(by_writer[0].first, "K7");  // a key already there keeps its place
}

#undef PM
#undef PF

// ---------------------------------------------------------------- names

TEST(StoreRecords, BoxNameRule) {
    // Forty characters is the longest name allowed. A digit may come first, but "-" and "_" may
    // not.
    for (const std::string& ok : std::vector<std::string>{"dev", "0box", "a-b_c", std::string(40, 'a'), "9"})
        EXPECT_TRUE(valid_box_name(ok)) << ok;
    // Capitals, dots and non-ASCII letters are refused, and a trailing newline counts as part of
    // the name.
    for (const std::string& bad : std::vector<std::string>{"", std::string(41, 'a'), "Dev", "-dev", "_dev", "dev.1", "de v", "a/b", "..",
                            "dév", "dev\n"})
        EXPECT_FALSE(valid_box_name(bad)) << bad;
}

TEST(StoreRecords, SnapshotNameRule) {
    // Wider than the box rule: capitals and dots are allowed, up to 80 characters.
    for (const std::string& ok : std::vector<std::string>{"Dev-1.0_x", std::string(80, 'a'), "Sn_x", "IM_x", "0", "a..b"})
        EXPECT_TRUE(valid_snapshot_name(ok)) << ok;
    // The prefixes sn_ and im_ are refused in lower case only, since Sn_x and IM_x pass above. The
    // ".." name falls with other names that begin with a dot, while "a..b" is fine.
    for (const std::string& bad : std::vector<std::string>{"", "sn_x", "im_x", ".x", "-x", "_x", std::string(81, 'a'), "a/b", "a b",
                            "é", ".."})
        EXPECT_FALSE(valid_snapshot_name(bad)) << bad;
}

TEST(StoreRecords, GeneratedNameIsPrefixAndMillisModulo) {
    int64_t before = rt::now_millis();
    std::string name = generate_box_name("box-");
    int64_t after = rt::now_millis();
    ASSERT_EQ(name.rfind("box-", 0), 0u);
    std::string digits = name.substr(4);
    ASSERT_FALSE(digits.empty());
    // The number is the millisecond clock modulo 100000, so it has at most five digits:
    // 1700000012345 gives 12345.
    ASSERT_LE(digits.size(), 5u);
    // No zero padding: a remainder of 42 gives "box-42", so the length of the name varies.
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << name;
    for (char c : digits) EXPECT_TRUE(c >= '0' && c <= '9') << name;
    int64_t n = std::stoll(digits);
    bool in_window = false;
    // Tries each millisecond of the window instead of comparing n with two bounds, because the
    // remainder can wrap from 99999 to 0 between the two clock reads.
    for (int64_t t = before; t <= after; ++t) in_window |= (t % 100000 == n);
    EXPECT_TRUE(in_window) << name;
    EXPECT_TRUE(valid_box_name(name));
    EXPECT_EQ(generate_box_name("run-").rfind("run-", 0), 0u);
}

}  // namespace
