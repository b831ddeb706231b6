// The port command's and publishing's refusals, in-process, with a stand-in
// engine: nothing here starts a forwarder.
#include "ports/port_cmd.h"

#include "cli/args.h"
#include "cli/error.h"
#include "engine/stub_engine.h"
#include "ports/probes.h"
#include "ports/publish.h"
#include "store/boxes_store.h"
#include "store/records.h"
#include "store/state_dir.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using test::run;
using test::scoped_env;
using test::StubEngine;

// `words` is what follows `port` on the command line. "host" takes a value, so in `--host 70000`
// the number belongs to the flag and is not read as another positional word.
Args port_args(const std::vector<std::string>& words) {
    std::vector<std::string> values{"host"};
    std::vector<std::string> bools{"private", "public"};
    return parse_args(words, with_common(values, bools));
}

// One command line and everything its CliError must carry. The tables pair code 2 with a usage
// error, 4 with a box or port that is not there, and 1 with a state that forbids the publish.
struct Refusal {
    std::vector<std::string> words;
    int code;
    bool usage;
    std::string message;
};

// Starts each test from a saved box "dev" that the engine calls running, so a refusal comes from
// what the test itself changes or passes.
class PortCommand : public test::StoreTest {
protected:
    void SetUp() override {
        run([] { return save_box(new_box_config("dev", "default", "img")); });
        engine.answer("inspect", 0, "running\n");
    }
    // Passes only when cmd_port throws a CliError that matches in full; a normal return is
    // recorded as a failure. Parsing stands outside the try, so an error from port_args is not
    // taken for the refusal under test.
    void expect_refused(const Refusal& r) {
        Args args = port_args(r.words);
        // The checks below sit on the same lines for every row of a table, so the joined words are
        // what tells which row failed.
        std::string shown;
        for (const auto& w : r.words) shown += w + " ";
        try {
            run([&] { return cmd_port(args); });
            ADD_FAILURE() << "accepted: " << shown;
        } catch (const CliError& e) {
            EXPECT_EQ(e.code, r.code) << shown;
            EXPECT_EQ(e.is_usage(), r.usage) << shown;
            EXPECT_EQ(e.message, r.message) << shown;
        }
    }
    StubEngine engine{"docker"};
};

// The rows also fix the order of the checks: an unknown subcommand is reported before its other
// words are looked at, and a missing box name before a missing port. 'Publish' shows that case
// counts. Numbers out of range (0, 70000) get the range in the message, while 'http', no number at
// all, does not.
TEST_F(PortCommand, RefusalsOfTheCommandLine) {
    std::vector<Refusal> cases = {
        {{}, 2, true, "missing port subcommand (publish|ls|unpublish)"},
        {{"open"}, 2, true, "unknown port subcommand 'open'"},
        {{"Publish", "dev", "80"}, 2, true, "unknown port subcommand 'Publish'"},
        {{"publish"}, 2, true, "missing box name"},
        {{"unpublish"}, 2, true, "missing box name"},
        {{"publish", "nosuch", "80"}, 4, false, "no such box 'nosuch'"},
        {{"unpublish", "nosuch", "80"}, 4, false, "no such box 'nosuch'"},
        {{"publish", "dev"}, 2, true, "missing port"},
        {{"unpublish", "dev"}, 2, true, "missing port"},
        {{"publish", "dev", "0"}, 2, true, "bad port '0' (1-65535)"},
        {{"publish", "dev", "http"}, 2, true, "bad port 'http'"},
        {{"publish", "dev", "80", "--host", "70000"}, 2, true, "bad port '70000' (1-65535)"},
        {{"unpublish", "dev", "8080"}, 4, false, "port 8080 is not published"},
    };
    for (const auto& c : cases) expect_refused(c);
}

TEST_F(PortCommand, PublishNeedsAUsableBox) {
    engine.answer("inspect", 0, "exited\n");
    expect_refused({{"publish", "dev", "80"}, 1, false,
                    "box 'dev' is stopped; run `tavrin start dev` first"});
    // Unpublishing does not look at the box's state.
    engine.clear_calls();
    // The calls were cleared after the publish above, so an empty list here speaks for the
    // unpublish alone.
    expect_refused({{"unpublish", "dev", "80"}, 4, false, "port 80 is not published"});
    EXPECT_TRUE(engine.calls().empty());
}

TEST_F(PortCommand, RootlessPodmanCannotPublishOnARunningBox) {
    StubEngine podman{"podman"};
    // Run by root, only a podman that speaks to a service is asked (and
    // says here that it is rootless).
    test::scoped_env remote("CONTAINER_HOST", "unix:///run/elsewhere.sock");
    // "running" gets the command past the box's state, so that the answer to `info` is what
    // decides.
    podman.answer("inspect", 0, "running\n");
    podman.answer("info", 0, "true\n");
    expect_refused({{"publish", "dev", "80"}, 1, false,
                    "rootless Podman cannot add a port to a running box; create it with "
                    "`tavrin create --publish PORT` or run Podman as root"});
    // A stopped box is refused for that first.
    podman.answer("inspect", 0, "exited\n");
    // `info` still answers "true", so both refusals apply now, and the message shows which check
    // comes first.
    expect_refused({{"publish", "dev", "80"}, 1, false,
                    "box 'dev' is stopped; run `tavrin start dev` first"});
}

TEST_F(PortCommand, ATakenHostPortNamedWithHostIsRefused) {
    rt::run_for_test([&]() -> rt::task<void> {
        // Port 0 lets the kernel pick a free port. `held` must live until cmd_port has answered,
        // or the port would be free again.
        auto held = rt::tcp_listener::listen("127.0.0.1", 0, false);
        std::string port = std::to_string(held.port());
        Args args = port_args({"publish", "dev", "80", "--host", port});
        std::optional<CliError> error;
        try {
            co_await cmd_port(args);
        } catch (const CliError& e) {
            error = e;
        }
        // EXPECT with an `if`, not ASSERT: gtest's ASSERT macros use a plain `return`, which a
        // coroutine cannot contain.
        EXPECT_TRUE(error);
        if (error) {
            EXPECT_EQ(error->code, 1);
            EXPECT_EQ(error->message, "host port " + port + " is already in use; pick another with --host");
        }
    });
    // Refused before any claim was written: not even the folder of the records exists.
    EXPECT_FALSE(test::exists(at("ports")));
}

// Calls publish_port directly, beneath the command, to reach the checks it makes for itself.
class Publish : public PortCommand {
protected:
    // Box port and host port are the same number here. Each failure expected through this helper
    // has code 1.
    void expect_publish_fails(int box_port, const std::string& message) {
        BoxConfig box = new_box_config("dev", "default", "img");
        try {
            run([&] { return publish_port(box, box_port, box_port, "0.0.0.0"); });
            ADD_FAILURE() << "published";
        } catch (const CliError& e) {
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.message, message);
        }
    }
};

TEST_F(Publish, ABoxThatDoesNotRunIsRefused) {
    // publish_port has one message for all three states, unlike the command, which calls an exited
    // box stopped.
    for (std::string state : {"exited", "paused", "created"}) {
        engine.answer("inspect", 0, state + "\n");
        expect_publish_fails(8080, "box 'dev' is not running");
    }
}

// A record whose forwarder has gone serves nothing: the next publish of the
// port takes it over, as it does a dead publish's claim.
TEST_F(Publish, ARecordWhoseForwarderIsGoneIsTakenOver) {
    PortForward r;
    r.box = "dev";
    r.container = 8080;
    r.host = 10000;
    // The test needs this pid to belong to no process, or the record would not be that of a
    // forwarder that has gone.
    r.pid = 999999;
    r.created_at = 1;
    run([&] { return save_port_forward(r); });
    // It gets as far as the box's address, which the stand-in engine lacks.
    expect_publish_fails(8080, "container 'dev' has no address yet");
    // Neither the old record nor the claim that replaced it is left after the failure.
    EXPECT_FALSE(test::exists(port_record_path("dev", 8080)));
}

TEST(PortStates, WhatPortLsShows) {
    struct Case {
        bool live;
        std::string box_state;
        std::string shown;
    };
    // A forwarder that is not live is "dead". With a live one the box decides: running, paused and
    // unknown have words of their own, and the other states tried here, "missing" among them, show
    // as "stopped".
    const Case cases[] = {
        {false, "", "dead"},          {true, "running", "live"},    {true, "paused", "paused"},
        {true, "unknown", "unknown"}, {true, "exited", "stopped"},  {true, "missing", "stopped"},
        {true, "created", "stopped"},
    };
    for (const auto& c : cases) EXPECT_EQ(port_state(c.live, c.box_state), c.shown) << c.box_state;
}

TEST_F(Publish, AContainerWithoutAnAddressIsRefused) {
    // The stand-in answers every inspect alike: "running" is no address.
    expect_publish_fails(8080, "container 'dev' has no address yet");
    // The claim on the port went with the failure.
    EXPECT_FALSE(test::exists(port_record_path("dev", 8080)));
    // No log either, whereas a forwarder that starts and then fails leaves its report in one.
    EXPECT_FALSE(test::exists(at("port-dev-8080.log")));
}

TEST(HostPorts, ThePreferredPortWhenFreeElseTheSearchRange) {
    rt::run_for_test([]() -> rt::task<void> {
        int free = co_await free_local_port();
        // While the preferred port is free, `exact` makes no difference.
        for (bool exact : {false, true}) {
            int preferred = co_await allocate_host_port(free, exact);
            EXPECT_EQ(preferred, free) << exact;
        }

        auto held = rt::tcp_listener::listen("127.0.0.1", 0, false);
        // The preferred port is held and not exact, so the answer must come from the search range.
        int chosen = co_await allocate_host_port(held.port(), false);
        EXPECT_GE(chosen, kHostPortSearchFirst);
        EXPECT_LE(chosen, kHostPortSearchLast);
        EXPECT_NE(chosen, held.port());
        // Choosing a port does not keep it: it can still be bound afterwards.
        bool chosen_free = co_await port_free(chosen);
        EXPECT_TRUE(chosen_free);

        // A taken preferred port inside the range: the search starts at its
        // beginning all the same.
        std::optional<rt::tcp_listener> inside;
        // Takes the first port it can bind among the 50 from the range's start + 50. A port in use
        // just moves the loop on, but a cancellation must not be swallowed with it.
        for (int p = kHostPortSearchFirst + 50; p < kHostPortSearchFirst + 100 && !inside; ++p) {
            try {
                inside.emplace(rt::tcp_listener::listen("0.0.0.0", p, false));
            } catch (...) {
                rt::rethrow_if_cancelled();
            }
        }
        EXPECT_TRUE(inside);
        if (inside) {
            int first_free = co_await allocate_host_port(kHostPortSearchFirst, false);
            // Example: with start + 50 held and start + 3 the first free port, preferring start +
            // 50 must give start + 3, not start + 51. If nothing below the held port is free, the
            // two cannot be told apart and the check is skipped.
            bool below = first_free < inside->port();
            if (below) {
                int again = co_await allocate_host_port(inside->port(), false);
                EXPECT_EQ(again, first_free);
            }
        }

        // A search started inside the range looks there first and goes on
        // from the range's start past its end.
        int late = 0;
        // Finds a free port near the end of the range, but not the last one; 0 means none was
        // found.
        for (int p = kHostPortSearchLast - 300; p < kHostPortSearchLast && late == 0; ++p) {
            bool ok = co_await port_free(p);
            if (ok) late = p;
        }
        EXPECT_GT(late, 0);
        if (late > 0) {
            // The third argument is where the search starts. `late` was just seen free, so the
            // search has no need to wrap and cannot answer below it.
            int from_late = co_await allocate_host_port(held.port(), false, late);
            EXPECT_GE(from_late, late);
        }
        std::optional<rt::tcp_listener> last;
        try {
            last.emplace(rt::tcp_listener::listen("0.0.0.0", kHostPortSearchLast, false));
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
        // Starts at the very last port. If the test holds it, the only way on is round to the
        // range's start, so the answer must be lower. If the bind failed, only the range itself is
        // checked.
        int wrapped = co_await allocate_host_port(held.port(), false, kHostPortSearchLast);
        EXPECT_GE(wrapped, kHostPortSearchFirst);
        EXPECT_LE(wrapped, kHostPortSearchLast);
        if (last) {
            EXPECT_LT(wrapped, kHostPortSearchLast);
        }
    });
}

// A port the user named is that port or nothing: found taken when it is
// chosen, even after an earlier look found it free, the choice fails as a
// taken named port does rather than falling back on the search range.
TEST(HostPorts, ANamedPortIsThatPortOrNothing) {
    rt::run_for_test([]() -> rt::task<void> {
        auto held = rt::tcp_listener::listen("127.0.0.1", 0, false);
        std::optional<CliError> refused;
        try {
            // The same held port as a search would step over, but with `exact` set: any returned
            // number is a failure.
            int chosen = co_await allocate_host_port(held.port(), true);
            ADD_FAILURE() << "chose " << chosen;
        } catch (const CliError& e) {
            refused = e;
        }
        EXPECT_TRUE(refused);
        // Leaves before the empty optional is read below.
        if (!refused) co_return;
        EXPECT_EQ(refused->code, 1);
        EXPECT_EQ(refused->message, "host port " + std::to_string(held.port()) +
                                        " is already in use; pick another with --host");
    });
}

TEST(HostPorts, LogPathIsNamedByTheBoxPort) {
    test::temp_dir home;
    scoped_env env("TAVRIN_HOME", home.path);
    // The log lies in the state directory itself, not in the ports folder with the records.
    EXPECT_EQ(forwarder_log_path("dev", 3000), home.path + "/port-dev-3000.log");
}

TEST(HostPorts, UrlUsesTheHostName) {
    scoped_env host("TAVRIN_HOST", std::string("devbox.example"));
    EXPECT_EQ(published_url(10001), "http://devbox.example:10001/");
}

}  // namespace
}  // namespace tavrin
