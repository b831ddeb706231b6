// rename and rm as a user meets them on real boxes: what moves with a new
// name (container, record, port records with their running forwarder, jobs,
// history), what rm asks on a terminal and refuses without one, what it
// removes and what it must leave alone; then the exact engine command lines
// and the failures the real engine cannot produce, against a stand-in engine.
#include "boxes/box_session.h"

#include "engine/stub_engine.h"
#include "store/records.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const std::string not_removed = "tavrin: error error: not removed (pass --yes to confirm)\n";

// Alive and not a zombie, as /proc tells.
bool pid_alive(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string cmdline(int pid) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

struct Remove : ::testing::Test {
    box_session s;

    void SetUp() override { TAVRIN_REQUIRE_TESTENV(); }

    // A test that stopped half way may leave forwarders running: end those
    // this state directory recorded.
    void TearDown() override {
        std::string dir = home() + "/ports";
        if (!fs::exists(dir)) return;
        for (const auto& e : fs::directory_iterator(dir)) {
            try {
                int pid = PortForward::from_json(json::parse(slurp(e.path().string()))).pid;
                if (pid > 0 && pid_alive(pid) && cmdline(pid).find("__forward") != std::string::npos)
                    ::kill(pid, SIGKILL);
            } catch (...) {
            }
        }
    }

    std::string make_box(std::string_view prefix) {
        std::string name = s.new_name(prefix);
        auto r = s.tavrin({"create", "--name", name, "--no-wait"});
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }
    // A name this test hands out and whose container is removed at the end.
    std::string adopt(std::string name) {
        s.names.push_back(name);
        return name;
    }
    std::string home() const { return s.home.path; }
    std::string port_record(const std::string& box, int port) const {
        return home() + "/ports/" + box + "-" + std::to_string(port) + ".json";
    }
    PortForward read_port(const std::string& box, int port) const {
        return PortForward::from_json(json::parse(slurp(port_record(box, port))));
    }
    int publish(const std::string& box) {
        int port = free_port();
        auto r = s.tavrin({"port", "publish", box, std::to_string(port)});
        EXPECT_EQ(r.status, 0) << r.err;
        return port;
    }
    // rm on a pseudo-terminal, `input` typed at it.
    tool_result rm_on_terminal(const std::string& box, const std::string& input) {
        return run_cmd({"script", "-qec", std::string(TAVRIN_BIN) + " rm " + box, "/dev/null"},
                       {.home = home(), .input = input, .env = {"NO_COLOR=1"}});
    }
};

TEST_F(Remove, RenameMovesContainerRecordPortsJobsAndHistory) {
    std::string old_name = make_box("mv");
    int port = publish(old_name);
    PortForward forward = read_port(old_name, port);
    ASSERT_TRUE(pid_alive(forward.pid));
    spit(home() + "/history/" + old_name + ".jsonl", "{\"id\":\"h1\"}\n");
    spit(home() + "/jobs/" + old_name + "/j1.json", "{\"id\":\"j1\"}");
    BoxConfig before = s.record(old_name);

    // The longest name the rule allows, for a box that is running.
    std::string new_name = adopt(unique_name("renamed"));
    new_name += std::string(40 - new_name.size(), 'z');
    s.names.back() = new_name;
    auto r = s.tavrin({"--json", "rename", old_name, new_name});
    ASSERT_EQ(r.status, 0) << r.err;

    BoxConfig after = before;
    after.name = new_name;
    EXPECT_EQ(s.record(new_name), after);
    EXPECT_EQ(r.out, json::serialize(after.to_json()) + "\n");
    EXPECT_FALSE(s.has_record(old_name));
    EXPECT_EQ(engine_state(new_name), "running");
    EXPECT_EQ(engine_state(old_name), "missing");

    // The forwarder goes on as it was, its record now under the new name.
    EXPECT_FALSE(fs::exists(port_record(old_name, port)));
    PortForward moved = read_port(new_name, port);
    EXPECT_EQ(moved.box, new_name);
    EXPECT_EQ(moved.pid, forward.pid);
    EXPECT_TRUE(pid_alive(forward.pid));
    EXPECT_NE(cmdline(forward.pid).find(" " + old_name + " "), std::string::npos);

    EXPECT_EQ(slurp(home() + "/history/" + new_name + ".jsonl"), "{\"id\":\"h1\"}\n");
    EXPECT_FALSE(fs::exists(home() + "/history/" + old_name + ".jsonl"));
    EXPECT_EQ(slurp(home() + "/jobs/" + new_name + "/j1.json"), "{\"id\":\"j1\"}");
    EXPECT_FALSE(fs::exists(home() + "/jobs/" + old_name));

    // Inside, the box keeps the name it was made with.
    auto inside = engine({"exec", "tavrin-" + new_name, "sh", "-c", "echo $TAVRIN_BOX; hostname"});
    EXPECT_EQ(inside.out, old_name + "\n" + old_name + "\n");

    // rm under the new name stops the forwarder whose command line still
    // carries the old one, takes the job records along (a later box of that
    // name must not show them), and leaves the history behind.
    r = s.tavrin({"rm", new_name, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed box " + new_name + "\n");
    EXPECT_TRUE(wait_until([&] { return !pid_alive(forward.pid); }, 30000));
    EXPECT_FALSE(fs::exists(port_record(new_name, port)));
    EXPECT_FALSE(s.has_record(new_name));
    EXPECT_EQ(engine_state(new_name), "missing");
    EXPECT_TRUE(fs::exists(home() + "/history/" + new_name + ".jsonl"));
    EXPECT_FALSE(fs::exists(home() + "/jobs/" + new_name));
}

TEST_F(Remove, RenameRefusalsChangeNothing) {
    std::string name = make_box("keep");
    std::string other = s.new_name("other");
    s.save(new_box_config(other, "default", "img"));
    std::string stored = slurp(s.record_path(name));

    struct Case {
        Words args;
        int status;
        std::string err;
    };
    const std::string usage_tail = "\nrun `tavrin help` for usage\n";
    const Case cases[] = {
        {{"rename", name, other}, 1, "tavrin: error error: box '" + other + "' already exists\n"},
        {{"rename", name, name}, 1, "tavrin: error error: box '" + name + "' already exists\n"},
        {{"rename", name, "Upper"}, 2, "tavrin: bad box name 'Upper'" + usage_tail},
        {{"rename", name, std::string(41, 'a')}, 2, "tavrin: bad box name '" + std::string(41, 'a') + "'" + usage_tail},
        {{"rename", name, "x.y"}, 2, "tavrin: bad box name 'x.y'" + usage_tail},
        {{"rename", name, "b\xC3\xA9"}, 2, "tavrin: bad box name 'b\xC3\xA9'" + usage_tail},
        {{"rename", name, "_x"}, 2, "tavrin: bad box name '_x'" + usage_tail},
        {{"rename", name, "../x"}, 2, "tavrin: bad box name '../x'" + usage_tail},
        {{"rename", name}, 2, "tavrin: missing new name" + usage_tail},
        {{"rename", "nosuch-box"}, 4, "tavrin: error not_found: no such box 'nosuch-box'\n"},
        {{"rename"}, 2, "tavrin: missing box name" + usage_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = s.tavrin(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(s.record_path(name)), stored);
    EXPECT_EQ(engine_state(name), "running");
    EXPECT_EQ(std::distance(fs::directory_iterator(home() + "/boxes"), fs::directory_iterator()), 2);
}

TEST_F(Remove, RenameOfABoxWithoutContainerKeepsItsRecord) {
    std::string name = make_box("gone");
    ASSERT_EQ(engine({"rm", "-f", "-v", "tavrin-" + name}).status, 0);
    std::string new_name = adopt(unique_name("gone-new"));
    auto r = s.tavrin({"rename", name, new_name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tavrin: error error: could not rename the container: ", 0), 0u) << r.err;
    EXPECT_NE(lower(r.err).find("no such container"), std::string::npos) << r.err;
    EXPECT_TRUE(s.has_record(name));
    EXPECT_FALSE(s.has_record(new_name));
}

TEST_F(Remove, RmAsksOnATerminalAndRefusesWithoutOne) {
    std::string name = make_box("ask");
    auto still_there = [&] {
        EXPECT_TRUE(s.has_record(name));
        EXPECT_EQ(engine_state(name), "running");
    };

    // No terminal, no --yes: refused at once, nothing asked.
    auto r = s.tavrin({"rm", name}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_removed);
    r = s.tavrin({"--json", "delete", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"error\",\"message\":\"not removed (pass --yes to confirm)\"}}\n");
    still_there();

    const std::string prompt = "remove box " + name + " and its files? [y/N] ";
    for (std::string answer : {"n\n", "\n", "nope\n", ""}) {
        SCOPED_TRACE(answer);
        r = rm_on_terminal(name, answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(prompt), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("not removed (pass --yes to confirm)"), std::string::npos) << r.out;
        still_there();
    }

    r = rm_on_terminal(name, " YES \n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(prompt), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed box " + name), std::string::npos) << r.out;
    EXPECT_FALSE(s.has_record(name));
    EXPECT_EQ(engine_state(name), "missing");
}

TEST_F(Remove, RmWithYesOrForceOfPausedStoppedAndVanishedBoxes) {
    std::string paused = make_box("rm-p");
    std::string stopped = make_box("rm-s");
    // Vanished: a record whose container is gone, as after a removal past
    // the tool; a record alone makes it without a container to start and
    // remove.
    std::string vanished = s.new_name("rm-v");
    BoxConfig gone = s.record(stopped);
    gone.name = vanished;
    s.save(gone);
    ASSERT_EQ(s.tavrin({"pause", paused}).status, 0);
    ASSERT_EQ(s.tavrin({"stop", stopped}).status, 0);
    std::string published = make_box("rm-pub");
    int port = publish(published);

    struct Case {
        Words args;
        std::string box, out;
    };
    const Case cases[] = {
        {{"--json", "rm", paused, "--yes"}, paused, "{\"removed\":\"" + paused + "\"}\n"},
        {{"rm", "-y", stopped}, stopped, "removed box " + stopped + "\n"},
        {{"delete", vanished, "--force"}, vanished, "removed box " + vanished + "\n"},
        {{"rm", published, "--yes"}, published, "removed box " + published + "\n"},
    };
    int forwarder = read_port(published, port).pid;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        auto r = s.tavrin(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(s.has_record(c.box));
    }
    // Every container gone, asked in one listing once all have run.
    for (const auto& [box, state] : engine_states({paused, stopped, vanished, published}))
        EXPECT_EQ(state, "missing") << box;
    EXPECT_TRUE(wait_until([&] { return !pid_alive(forwarder); }, 30000));
    EXPECT_FALSE(fs::exists(port_record(published, port)));

    auto r = s.tavrin({"rm", paused, "--yes"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + paused + "'\n");
}

TEST_F(Remove, RmOfALeftoverContainerOnlyWhenBothLabelsNameTheBox) {
    // Made by the tool, record lost: removable under the same confirmation.
    std::string leftover = make_box("left");
    fs::remove(s.record_path(leftover));
    auto r = s.tavrin({"rm", leftover});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_removed);
    EXPECT_EQ(engine_state(leftover), "running");
    r = s.tavrin({"rm", leftover, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed box " + leftover + "\n");
    EXPECT_EQ(engine_state(leftover), "missing");

    // Containers under a box's container name that the tool did not make for
    // that box are never touched.
    std::string image = "docker.io/library/debian:bookworm-slim";
    std::string plain = s.new_name("plain");
    std::string foreign = s.new_name("foreign");
    std::string half = s.new_name("half");
    ASSERT_EQ(engine({"run", "-d", "--name", "tavrin-" + plain, image, "sleep", "600"}).status, 0);
    ASSERT_EQ(engine({"run", "-d", "--name", "tavrin-" + foreign, "--label", "tavrin.managed=1",
                      "--label", "tavrin-name=someone-else", image, "sleep", "600"})
                  .status,
              0);
    ASSERT_EQ(engine({"run", "-d", "--name", "tavrin-" + half, "--label", "tavrin-name=" + half, image,
                      "sleep", "600"})
                  .status,
              0);
    for (const auto& name : {plain, foreign, half}) {
        SCOPED_TRACE(name);
        r = s.tavrin({"rm", name, "--yes"});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + name + "'\n");
        EXPECT_EQ(engine_state(name), "running");
    }
}

// A record that does not decode still names a box: rm, and only rm, clears
// it away, with the container of its name when there is one, after the
// usual confirmation, and says which it removed.
TEST_F(Remove, RmOfAnUnreadableRecordWithAndWithoutItsContainer) {
    std::string with = make_box("unr-c");
    std::string without = make_box("unr-n");
    ASSERT_EQ(engine({"rm", "-f", "-v", "tavrin-" + without}).status, 0);
    // A decimal string turned into a number (as a hand edit leaves), and a
    // file that is no JSON document at all.
    std::string text = slurp(s.record_path(with));
    std::string key = R"("created_at":")";
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, text.find('"', at + key.size()) - at + 1, R"("created_at":5)");
    spit(s.record_path(with), text);
    spit(s.record_path(without), "{\"name\":");

    for (const std::string& name : {with, without}) {
        SCOPED_TRACE(name);
        std::string unreadable =
            "tavrin: error error: the record of box '" + name + "' is unreadable: '" + s.record_path(name) + "': ";
        for (const Words& args : {Words{"exec", name, "--", "true"}, Words{"get", name},
                                  Words{"rename", name, name + "x"}, Words{"cat", name, "/etc/hostname"}}) {
            auto r = s.tavrin(args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_TRUE(r.err.starts_with(unreadable)) << args[0] << ": " << r.err;
        }
        auto r = s.tavrin({"rm", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, not_removed);
        EXPECT_TRUE(s.has_record(name));
    }
    EXPECT_EQ(engine_state(with), "running");

    auto r = s.tavrin({"rm", with, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed the unreadable record " + s.record_path(with) + " and the container tavrin-" + with + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(s.has_record(with));
    EXPECT_EQ(engine_state(with), "missing");

    r = s.tavrin({"--json", "rm", without, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"removed":")" + without + R"(","unreadableRecord":")" +
                                              s.record_path(without) + R"(","container":false})"));
    EXPECT_FALSE(s.has_record(without));
    r = s.tavrin({"rm", without, "--yes"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + without + "'\n");
}

// exec and rm of one box at once, round after round: the exec's last-use
// stamp once wrote the record back after rm said "removed box", leaving a
// box that blocked create, and the losing exec ended with the engine's own
// failure. Now no record comes back, and the exec ends with its command's
// status, its kill with the container, or "no such box".
TEST_F(Remove, ExecRacingRmNeverBringsTheBoxBack) {
    constexpr int kRounds = 20;
    std::vector<std::string> boxes;
    for (int i = 0; i < kRounds; ++i) boxes.push_back(make_box("race"));
    for (const std::string& box : boxes) {
        SCOPED_TRACE(box);
        auto results = run_tools_at_once({{"exec", box, "--", "sh", "-c", "echo hi; sleep 0.3"},
                                          {"rm", box, "--yes"}},
                                         {.home = home()});
        const tool_result& exec = results[0];
        const tool_result& rm = results[1];
        EXPECT_EQ(rm.status, 0) << rm.err;
        EXPECT_EQ(rm.out, "removed box " + box + "\n");
        EXPECT_TRUE(exec.status == 0 || exec.status == 4 || exec.status == 137)
            << exec.status << " " << exec.err;
        if (exec.status == 4) { EXPECT_NE(exec.err.find("no such box '" + box + "'"), std::string::npos) << exec.err; }
        EXPECT_FALSE(s.has_record(box));
        EXPECT_FALSE(fs::exists(home() + "/leases/" + box));
    }
    auto ls = s.tavrin({"ls"});
    for (const std::string& box : boxes) EXPECT_EQ(ls.out.find(box), std::string::npos) << ls.out;
}

// The stand-in engine: exact command lines, and failures the real engine
// does not give on demand.
struct RemoveCommandLines : ::testing::Test {
    temp_dir home;
    test::StubEngine stub{"podman"};

    void SetUp() override { save(new_box_config("dev", "default", "img")); }
    void save(const BoxConfig& b) {
        spit(home.path + "/boxes/" + b.name + ".json", json::serialize(b.to_json()));
    }
    bool has(const std::string& rel) const { return fs::exists(home.path + "/" + rel); }
    tool_result tavrin(const Words& args) { return run_tool(args, {.home = home.path}); }
};

TEST_F(RemoveCommandLines, RmRacingARenameNeverRemovesABoxThatLivesOn) {
    // The engine takes its time over the rename: rm comes in meanwhile.
    stub.delay("rename", "3");
    std::string out_path = home.path + "/rename.out", err_path = home.path + "/rename.err";
    background_tool rename({"rename", "dev", "dev2"}, {.home = home.path}, out_path, err_path);
    ASSERT_TRUE(wait_until([&] { return !stub.calls().empty(); }, 300000));
    auto rm = tavrin({"rm", "dev", "--yes"});
    ASSERT_TRUE(wait_until([&] { return rename.ended(); }, 300000));
    EXPECT_EQ(rename.result().status, 0) << slurp(err_path);

    // rm waited for the rename, then found no box of that name.
    EXPECT_EQ(rm.status, 4);
    EXPECT_EQ(rm.err, "tavrin: error not_found: no such box 'dev'\n");
    EXPECT_EQ(rm.out, "");
    EXPECT_TRUE(has("boxes/dev2.json"));
    for (const Words& call : stub.calls()) EXPECT_NE(call[0], "rm");
}

// One look at whose the container is, then one forced removal with its
// volumes: by the ID the look gave, so a container another state directory
// made under the name since is never the one removed.
TEST_F(RemoveCommandLines, RmLooksAtTheContainerThenForcesItsRemovalWithVolumes) {
    const Words look = state_inspect("dev");
    struct Case {
        std::string answer;
        std::string removed;
    };
    const Case cases[] = {
        {"running\t0a1b2c\tsha256:ff\t{\"tavrin.home\":\"" + home.path + "/\"}\n", "0a1b2c"},
        {"", "tavrin-dev"},  // no ID told: by its name, as before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        spit(home.path + "/boxes/dev.json", json::serialize(new_box_config("dev", "t", "i").to_json()));
        stub.clear_calls();
        stub.answer("inspect", 0, c.answer);
        auto r = tavrin({"rm", "dev", "--yes"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stub.calls(), (std::vector<Words>{look, {"rm", "-f", "-v", c.removed}}));
        EXPECT_FALSE(has("boxes/dev.json"));
    }
}

// The box's job records go with it (readable record or not), so a new box
// of the same name lists none of the old one's jobs; another box keeps its own.
TEST_F(RemoveCommandLines, RmTakesTheBoxsJobRecords) {
    for (const std::string& record : {slurp(home.path + "/boxes/dev.json"), std::string("not json")}) {
        SCOPED_TRACE(record);
        spit(home.path + "/boxes/dev.json", record);
        spit(home.path + "/jobs/dev/j1234.json", R"({"id":"j1234","pid":7,"startedAt":1,"command":"make"})");
        spit(home.path + "/jobs/dev2/j5678.json", R"({"id":"j5678","pid":8,"startedAt":1,"command":"make"})");
        auto r = tavrin({"rm", "dev", "--yes"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(has("jobs/dev"));
        EXPECT_TRUE(has("jobs/dev2/j5678.json"));
    }
}

// What a box leaves in the state directory goes with it: the leases of
// commands killed in it and their folder, and the forwarders' logs of its
// ports (another box's, whose name starts the same, stay). A name that
// names nothing leaves no folder behind.
TEST_F(RemoveCommandLines, RmTakesTheBoxsLeasesAndPortLogs) {
    spit(home.path + "/leases/dev/999999-0123456789abcdef", "999999 1\n");
    for (const char* log : {"port-dev-8080.log", "port-dev-2-8080.log", "port-dev-x.log"})
        spit(home.path + "/" + std::string(log), "forwarder output\n");
    auto r = tavrin({"rm", "dev", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has("leases/dev"));
    EXPECT_FALSE(has("port-dev-8080.log"));
    EXPECT_TRUE(has("port-dev-2-8080.log"));
    EXPECT_TRUE(has("port-dev-x.log"));

    r = tavrin({"rm", "nobox", "--yes"});
    EXPECT_EQ(r.status, 4);
    EXPECT_FALSE(has("leases/nobox"));
}

TEST_F(RemoveCommandLines, RmFailureKeepsTheRecordUnlessTheContainerIsGone) {
    struct Case {
        std::string record, removed;
    };
    const Case cases[] = {
        {slurp(home.path + "/boxes/dev.json"), "removed box dev\n"},
        // A record that does not decode goes the same way: only once the
        // engine has said its container is gone.
        {"not json",
         "removed the unreadable record " + home.path + "/boxes/dev.json; there was no container tavrin-dev\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        spit(home.path + "/boxes/dev.json", c.record);
        // Port records go first, whatever happens to the container after.
        spit(home.path + "/ports/dev-80.json", json::serialize(PortForward{"dev", 80, 18080, 0, 1}.to_json()));
        stub.answer("rm", 125, "", "  Error: engine is down\n");
        stub.answer("inspect", 125, "", "Error: cannot connect\n");
        stub.answer("info", 125, "", "Error: cannot connect\n");
        auto r = tavrin({"rm", "dev", "--yes"});
        EXPECT_EQ(r.status, 1);
        // The engine gave no state either: that is what is said.
        EXPECT_EQ(r.err, "tavrin: error error: the container runtime is not answering (Error: cannot connect); "
                         "check it with `tavrin doctor`\n");
        EXPECT_TRUE(has("boxes/dev.json"));
        EXPECT_FALSE(has("ports/dev-80.json"));

        // The engine refused, but the container is not there: the removal stands.
        stub.answer("inspect", 125, "", "Error: no such container tavrin-dev\n");
        r = tavrin({"rm", "dev", "--yes"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.removed);
        EXPECT_FALSE(has("boxes/dev.json"));
    }
}

TEST_F(RemoveCommandLines, BadNamesNeverReachTheEngine) {
    fs::create_directories(home.path + "/outside");
    spit(home.path + "/outside.json", json::serialize(new_box_config("outside", "t", "i").to_json()));
    for (const std::string& name : Words{"../outside", "Dev", "_dev", std::string(41, 'a')}) {
        SCOPED_TRACE(name);
        for (const Words& args : {Words{"rm", name, "--yes"}, Words{"rename", name, "new"}}) {
            auto r = tavrin(args);
            EXPECT_EQ(r.status, 4);
            EXPECT_EQ(r.err, "tavrin: error not_found: no such box '" + name + "'\n");
        }
    }
    EXPECT_TRUE(stub.calls().empty());
    EXPECT_TRUE(has("outside.json"));

    // A valid name without a record: one look at the container's labels.
    auto r = tavrin({"rm", "ghost", "--yes"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(stub.only_call(), state_inspect("ghost"));
}

// One look at whose the container is, then the engine's rename (by the ID
// the look gave, when it gave one).
TEST_F(RemoveCommandLines, RenameTextAndItsEngineCommands) {
    spit(home.path + "/history/dev.jsonl", "h\n");
    auto r = tavrin({"rename", "dev", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "renamed to web\n");
    EXPECT_EQ(stub.calls(), (std::vector<Words>{state_inspect("dev"), {"rename", "tavrin-dev", "tavrin-web"}}));
    EXPECT_FALSE(has("boxes/dev.json"));
    EXPECT_TRUE(has("boxes/web.json"));
    EXPECT_TRUE(has("history/web.jsonl"));
}

TEST_F(RemoveCommandLines, RenameWhoseRecordCannotBeWrittenIsUndone) {
    // A folder where the new record would go: it does not count as a taken
    // name, but no file can be written over it. The container gets its old
    // name back: nothing is left half-renamed.
    fs::create_directories(home.path + "/boxes/web.json/x");
    std::string stored = slurp(home.path + "/boxes/dev.json");
    auto r = tavrin({"rename", "dev", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not write " + home.path + "/boxes/web.json: is a directory\n");
    EXPECT_EQ(slurp(home.path + "/boxes/dev.json"), stored);
    EXPECT_EQ(stub.calls(), (std::vector<Words>{state_inspect("dev"),
                                                {"rename", "tavrin-dev", "tavrin-web"},
                                                {"rename", "tavrin-web", "tavrin-dev"}}));
    stub.clear_calls();

    // An engine that refuses: nothing else happens.
    stub.answer("rename", 125, "", "Error: name is in use\n");
    fs::remove_all(home.path + "/boxes/web.json");
    r = tavrin({"rename", "dev", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrin: error error: could not rename the container: Error: name is in use\n");
    EXPECT_EQ(slurp(home.path + "/boxes/dev.json"), stored);
    EXPECT_FALSE(has("boxes/web.json"));
    // No box of the new name: nothing of one is left.
    EXPECT_FALSE(has("leases/web"));
}

// A bool flag written with "=" means what its value says.
TEST_F(RemoveCommandLines, YesWithAValue) {
    for (std::string no : {"--yes=no", "--yes=0", "--yes=false", "--yes=off", "-y=no"}) {
        auto r = tavrin({"rm", "dev", no});
        if (no == "-y=no") {
            EXPECT_EQ(r.status, 2) << no;  // no "=" form for a short flag
            continue;
        }
        EXPECT_EQ(r.status, 1) << no;
        EXPECT_EQ(r.err, "tavrin: error error: not removed (pass --yes to confirm)\n") << no;
    }
    for (std::string bad : {"maybe", "", "YES"}) {
        auto r = tavrin({"rm", "dev", "--yes=" + bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavrin: bad value '" + bad + "' for --yes\nrun `tavrin help` for usage\n");
    }
    EXPECT_TRUE(stub.calls().empty());
    EXPECT_TRUE(has("boxes/dev.json"));
    auto r = tavrin({"rm", "dev", "--yes=true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has("boxes/dev.json"));
}

}  // namespace
}  // namespace tavrin::test
