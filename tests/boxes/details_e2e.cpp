// get, ls and usage as a user sees them: one state directory with a box in
// each state a box can be in (running, paused by the user, paused by
// housekeeping, stopped, and one whose container is gone), shared by the
// read-only checks; then how many engine commands each view starts, counted
// by a stand-in engine.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace json = boost::json;

// UTF-16 code units of UTF-8 text: four-byte sequences take two.
size_t utf16_units(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

std::string pad(const std::string& s, size_t width) {
    size_t n = utf16_units(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// The table as the user should see it without colour: every cell padded to
// its column's widest text, two spaces between cells.
std::string table(const std::vector<std::vector<std::string>>& lines) {
    std::vector<size_t> widths(lines.front().size(), 0);
    for (const auto& l : lines)
        for (size_t i = 0; i < l.size(); ++i) widths[i] = std::max(widths[i], utf16_units(l[i]));
    std::string r;
    for (const auto& l : lines) {
        for (size_t i = 0; i < l.size(); ++i) r += (i ? "  " : "") + pad(l[i], widths[i]);
        r += "\n";
    }
    return r;
}

const std::vector<std::string> headers{"NAME", "STATE", "TEMPLATE", "AGE", "PORTS"};
const std::string no_boxes = "no boxes; create one with `tavrin create --name dev`\n";
// Two UTF-16 units, four bytes, one character: widths must count the units.
const std::string wide_template = "template-\xF0\x9F\x98\x80";

// The shared state directory. Made once for the suite: real boxes are the
// slow part, and these tests only read.
struct World {
    box_session s;
    std::string stopped, running, paused, auto_paused, lost;
    std::string error;  // why the world could not be made

    void create(const std::string& name, const Words& extra) {
        Words args{"create", "--name", name, "--no-wait"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = s.tavrin(args);
        if (r.status != 0) error += "create " + name + ": " + r.err;
    }
    void word(const std::string& w, const std::string& name) {
        auto r = s.tavrin({w, name});
        if (r.status != 0) error += w + " " + name + ": " + r.err;
    }
    void age(const std::string& name, int64_t created_at) {
        BoxConfig b = s.record(name);
        b.created_at = created_at;
        s.save(b);
    }

    // The one age shown in minutes, stamped anew right before a listing that
    // shows it: half a minute from either edge of "6m", however long the
    // suite has run on a loaded machine.
    void fresh_minutes() { age(auto_paused, rt::now_seconds() - 390); }

    World() {
        stopped = s.new_name("ls-stop");
        running = s.new_name("ls-run");
        paused = s.new_name("ls-pause");
        auto_paused = s.new_name("ls-auto");
        lost = s.new_name("ls-lost");
        int64_t now = rt::now_seconds();

        create(stopped, {});
        create(running, {"--meta", "team=a", "--meta", "env=prod"});
        create(paused, {"--meta", "team=a"});
        create(auto_paused, {"--meta", "team=b"});
        if (!error.empty()) return;
        word("stop", stopped);
        word("pause", paused);
        // Housekeeping's pause: the engine pauses, the record remembers who.
        if (engine({"pause", "tavrin-" + auto_paused}).status != 0) error += "pause " + auto_paused;
        BoxConfig a = s.record(auto_paused);
        a.paused_by = "auto";
        s.save(a);

        // Ages chosen so the listing order and the AGE column are fixed.
        age(stopped, now - 3 * 86400);
        age(running, now - 90000);
        age(paused, now - 7300);
        fresh_minutes();
        BoxConfig b = s.record(stopped);
        b.auto_suspend_secs = 0;
        s.save(b);

        // A record whose container is gone, with every optional detail.
        BoxConfig l = new_box_config(lost, wide_template, "example/img:1");
        l.created_at = now + 1000;  // a clock set back since: age 0s
        l.ports = {{80, 8080}, {443, 444}};
        l.env = {{"A", "value-a"}, {"B", "value-b"}};
        l.meta = {{"team", "a"}, {"env", ""}};
        l.auto_suspend_secs = 5400;
        l.max_run_secs = 7200;
        s.save(l);

        Snapshot snap{"snap-one", "tavrin-snap-snap-one:latest", stopped, now, ""};
        spit(s.home.path + "/snapshots/snap-one.json", json::serialize(snap.to_json()));
    }
};

struct Inspect : ::testing::Test {
    static std::unique_ptr<World> world;

    static void SetUpTestSuite() {
        if (testenv_ready()) world = std::make_unique<World>();
    }
    static void TearDownTestSuite() { world.reset(); }

    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        ASSERT_TRUE(world->error.empty()) << world->error;
    }

    static tool_result tavrin(const Words& args) { return world->s.tavrin(args, {.env = {"NO_COLOR=1"}}); }
    static World& w() { return *world; }
};

std::unique_ptr<World> Inspect::world;

TEST_F(Inspect, LsShowsEveryStateOldestFirst) {
    std::string expected = table({headers,
                                  {w().stopped, "stopped", "default", "3d", ""},
                                  {w().running, "running", "default", "1d", ""},
                                  {w().paused, "paused", "default", "2h", ""},
                                  {w().auto_paused, "auto-paused", "default", "6m", ""},
                                  {w().lost, "lost", wide_template, "0s", "8080->80,444->443"}});
    w().fresh_minutes();
    auto r = tavrin({"ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // --all and the alias change nothing.
    w().fresh_minutes();
    EXPECT_EQ(tavrin({"list", "--all"}).out, expected);
}

TEST_F(Inspect, LsJsonIsTheStoredRecordsInOrder) {
    json::array expected;
    for (const auto& n : {w().stopped, w().running, w().paused, w().auto_paused, w().lost})
        expected.push_back(json::parse(slurp(w().s.record_path(n))));
    auto r = tavrin({"ls", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::value(expected));
    EXPECT_EQ(r.out, json::serialize(expected) + "\n");  // one compact line
}

TEST_F(Inspect, LsMetaFilters) {
    struct Case {
        Words filter;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{"--meta", "team=a"}, {w().running, w().paused, w().lost}},
        {{"--meta", "team=a", "--meta", "env=prod"}, {w().running}},
        {{"--meta=env="}, {w().lost}},  // an empty value, not a missing key
        {{"--meta", "team=b", "--meta", "team=a"}, {}},
        {{"--meta", "team=zzz"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.back());
        Words args{"ls", "--json"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        auto r = tavrin(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        json::value listed = json::parse(r.out);
        for (const auto& rec : listed.as_array())
            got.emplace_back(rec.as_object().at("name").as_string());
        EXPECT_EQ(got, c.names);
        if (c.names.empty()) { EXPECT_EQ(r.out, "[]\n"); }
    }

    auto r = tavrin({"ls", "--meta", "team=a", "--meta", "env=prod"});
    EXPECT_EQ(r.out, table({headers, {w().running, "running", "default", "1d", ""}}));
    EXPECT_EQ(tavrin({"ls", "--meta", "team=zzz"}).out, no_boxes);

    for (std::string bad : {"=x", "team"}) {
        r = tavrin({"ls", "--meta", "team=a", "--meta", bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tavrin: --meta expects KEY=VALUE, got '" + bad + "'\nrun `tavrin help` for usage\n");
    }
}

TEST_F(Inspect, GetShowsTheStateOfEachBox) {
    const std::pair<std::string, std::string> cases[] = {
        {w().stopped, "stopped"}, {w().running, "running"},   {w().paused, "paused"},
        {w().auto_paused, "auto-paused"}, {w().lost, "lost"},
    };
    for (const auto& [name, state] : cases) {
        auto r = tavrin({"get", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), name + "  " + state);
    }
    // Looking never resumes a box, whoever paused it.
    EXPECT_EQ(engine_state(w().auto_paused), "paused");
    EXPECT_EQ(w().s.record(w().auto_paused).paused_by, "auto");
}

TEST_F(Inspect, GetTextForms) {
    auto r = tavrin({"show", w().lost});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, w().lost + "  lost\n"
                     "  template   " + wide_template + " (example/img:1)\n"
                     "  created    0s ago\n"
                     "  home       /data/home\n"
                     "  ports      8080 -> 80, 444 -> 443\n"
                     "  env        A, B\n"
                     "  meta       team=a, env=\n"
                     "  auto-pause after 1h30m idle\n"
                     "  max run    2h\n");

    r = tavrin({"get", w().stopped});
    EXPECT_EQ(r.out, w().stopped + "  stopped\n"
                     "  template   default (docker.io/library/debian:bookworm-slim)\n"
                     "  created    3d ago\n"
                     "  home       /data/home\n"
                     "  auto-pause off\n");
}

TEST_F(Inspect, GetJsonIsTheRecordAndMissingBoxesAreNotFound) {
    auto r = tavrin({"get", w().lost, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, slurp(w().s.record_path(w().lost)) + "\n");

    for (std::string name : {"nosuch-box", "../boxes/x", "Upper"}) {
        r = tavrin({"--json", "get", name});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, "{\"error\":{\"code\":\"not_found\",\"message\":\"no such box '" + name + "'\"}}\n");
        EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + name + "'\n");
    }
    r = tavrin({"get"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tavrin: missing box name\nrun `tavrin help` for usage\n");
}

TEST_F(Inspect, UsageCountsRunningBoxesOnly) {
    std::string home = w().s.home.path;
    std::string text = "boxes      5 (1 running)\nsnapshots  1\nhome       " + home + "\n";
    auto r = tavrin({"usage"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    // The rest of the line is not read at all.
    EXPECT_EQ(tavrin({"usage", "extra", "--verbose"}).out, text);

    r = tavrin({"--json", "usage"});
    EXPECT_EQ(r.out, "{\"boxes\":1,\"boxesTotal\":5,\"snapshots\":1,\"home\":\"" + home + "\"}\n");
}

// No state directory at all: nothing to list, nothing fails.
TEST(InspectEmpty, NoStateDirectory) {
    temp_dir parent;
    tool_options o{.home = parent.path + "/absent", .env = {"NO_COLOR=1"}};
    auto r = run_tool({"ls"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, no_boxes);
    EXPECT_EQ(run_tool({"ls", "--json"}, o).out, "[]\n");
    r = run_tool({"usage"}, o);
    EXPECT_EQ(r.out, "boxes      0 (0 running)\nsnapshots  0\nhome       " + o.home + "\n");
    EXPECT_FALSE(std::filesystem::exists(o.home));
}

// Engine commands per view, counted by a stand-in engine: one listing of all
// containers for a view of several boxes, one state read for a single box,
// none when the filter leaves no box, none for the JSON forms that carry no
// state.
struct EngineCalls : ::testing::Test {
    temp_dir home;
    test::StubEngine stub{"podman"};

    void SetUp() override {
        stub.answer("inspect", 0, "running\n");
        // A listing the engine did give (no container in it): every state is
        // known, so nothing more is asked to say why it is not.
        stub.answer("ps", 0, "[]\n");
        int64_t at = 1000;
        const std::vector<std::pair<std::string, std::string>> boxes{{"one", "a"}, {"two", "b"}, {"three", "a"}};
        for (const auto& [name, team] : boxes) {
            BoxConfig b = new_box_config(name, "default", "img");
            b.created_at = at++;
            b.meta = {{"team", team}};
            spit(home.path + "/boxes/" + name + ".json", json::serialize(b.to_json()));
        }
    }
    size_t calls_of(const Words& args) {
        stub.clear_calls();
        auto r = run_tool(args, {.home = home.path});
        EXPECT_EQ(r.status, 0) << r.err;
        return stub.calls().size();
    }
};

TEST_F(EngineCalls, OneEngineCallPerView) {
    const Words listing{"ps", "-a", "--format", "json"};
    const Words inspect_two = state_inspect("two");
    EXPECT_EQ(calls_of({"ls"}), 1u);
    EXPECT_EQ(stub.calls().back(), listing);
    EXPECT_EQ(calls_of({"ls", "--meta", "team=a"}), 1u);
    EXPECT_EQ(stub.calls().back(), listing);
    EXPECT_EQ(calls_of({"ls", "--meta", "team=b"}), 1u);
    EXPECT_EQ(stub.calls().back(), inspect_two);
    EXPECT_EQ(calls_of({"ls", "--meta", "team=x"}), 0u);
    EXPECT_EQ(calls_of({"ls", "--json"}), 0u);
    EXPECT_EQ(calls_of({"get", "two"}), 1u);
    EXPECT_EQ(stub.calls().back(), inspect_two);
    EXPECT_EQ(calls_of({"get", "two", "--json"}), 0u);
    EXPECT_EQ(calls_of({"usage"}), 1u);
    EXPECT_EQ(stub.calls().back(), listing);
}

// Each box gets from the one listing exactly the state a read of its own
// would give it: a box whose container is not listed is lost, and every box
// is unknown when the listing fails. The paused boxes show who paused them.
TEST(ListingStates, MappedAsSingleReadsWouldBe) {
    struct Case {
        std::string engine;
        int code;
        std::string out;
        std::vector<std::string> shown;  // one, two, three, four
    };
    const std::string podman_list =
        R"([{"Names":["tavrin-one"],"State":"running"},{"Names":["tavrin-two"],"State":"paused"},)"
        R"({"Names":["tavrin-three"],"State":"paused"},{"Names":["other"],"State":"exited"}])";
    const Case cases[] = {
        {"podman", 0, podman_list, {"running", "paused", "auto-paused", "lost"}},
        {"podman", 0, R"([{"Names":["tavrin-one"],"State":"exited"},{"Names":["tavrin-four"],"State":"created"}])",
         {"stopped", "lost", "lost", "stopped"}},
        {"docker", 0, "tavrin-one\trunning\ntavrin-two\tpaused\nx,tavrin-four\trestarting\n",
         {"running", "paused", "lost", "restarting"}},
        {"podman", 125, "", {"unknown", "unknown", "unknown", "unknown"}},
        {"podman", 0, "not json", {"unknown", "unknown", "unknown", "unknown"}},
        {"docker", 1, "", {"unknown", "unknown", "unknown", "unknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine + " " + c.out);
        temp_dir home;
        test::StubEngine stub{c.engine};
        stub.answer("ps", c.code, c.out);
        const std::vector<std::pair<std::string, std::string>> boxes{
            {"one", ""}, {"two", "user"}, {"three", "auto"}, {"four", ""}};
        int64_t at = 1000;
        for (const auto& [name, by] : boxes) {
            BoxConfig b = new_box_config(name, "default", "img");
            b.created_at = at++;
            b.paused_by = by;
            spit(home.path + "/boxes/" + name + ".json", json::serialize(b.to_json()));
        }
        auto r = run_tool({"ls"}, {.home = home.path, .env = {"NO_COLOR=1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        for (size_t i = 0; i < boxes.size(); ++i) {
            auto at_row = r.out.find("\n" + boxes[i].first + " ");
            ASSERT_NE(at_row, std::string::npos) << r.out;
            auto state_at = r.out.find_first_not_of(' ', at_row + 1 + boxes[i].first.size());
            EXPECT_EQ(r.out.substr(state_at, c.shown[i].size() + 1), c.shown[i] + " ") << boxes[i].first;
        }
    }
}

// Without any engine program the record is still shown; the state is unknown.
TEST(InspectNoEngine, GetWorksWithoutAnEngine) {
    temp_dir home;
    test::StubEngine none{"podman", false};
    BoxConfig b = new_box_config("dev", "default", "img");
    spit(home.path + "/boxes/dev.json", json::serialize(b.to_json()));
    auto r = run_tool({"get", "dev", "--json"}, {.home = home.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json::serialize(b.to_json()) + "\n");
    r = run_tool({"get", "dev"}, {.home = home.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "dev  unknown");
    r = run_tool({"ls"}, {.home = home.path, .env = {"NO_COLOR=1"}});
    EXPECT_NE(r.out.find("dev   unknown"), std::string::npos) << r.out;
    r = run_tool({"--json", "usage"}, {.home = home.path});
    EXPECT_EQ(r.out, "{\"boxes\":0,\"boxesTotal\":1,\"snapshots\":0,\"home\":\"" + home.path + "\"}\n");
}

// Hand-edited records with times at the limits of their type: listed and
// shown without overflow.
TEST(InspectHandEdited, TimesAtTheLimits) {
    temp_dir home;
    StubEngine stub{"podman"};
    stub.answer("inspect", 0, "running\n");
    BoxConfig oldest = new_box_config("oldest", "default", "img");
    oldest.created_at = INT64_MIN;
    oldest.last_used_at = INT64_MIN;
    oldest.running_since = INT64_MIN;
    BoxConfig future = new_box_config("future", "default", "img");
    future.created_at = INT64_MAX;
    future.last_used_at = INT64_MAX;
    future.running_since = INT64_MAX;
    save_record(home.path, oldest);
    save_record(home.path, future);
    auto r = run_tool({"ls"}, {.home = home.path, .env = {"NO_COLOR=1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(INT64_MAX / 86400) + "d"), std::string::npos) << r.out;
    for (std::string name : {"oldest", "future"}) {
        r = run_tool({"get", name}, {.home = home.path, .env = {"NO_COLOR=1"}});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace
}  // namespace tavrin::test
