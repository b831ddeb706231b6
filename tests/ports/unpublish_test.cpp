// The stop sequence and unpublishing, against real processes of the test that
// carry a forwarder's command line (a shell loop with the forwarder's words
// as its arguments).
#include "ports/unpublish.h"

#include "cli/error.h"
#include "engine/state.h"
#include "engine/stub_engine.h"
#include "ports/publish.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin {
namespace {

using test::run;
using test::ms_since;
using clock_type = std::chrono::steady_clock;

// The text of /proc/PID/cmdline for these words: each one ends in NUL.
std::string cmdline_of(const std::vector<std::string>& words, bool final_nul = true) {
    std::string text;
    for (const auto& w : words) text += w + '\0';
    if (!final_nul && !text.empty()) text.pop_back();
    return text;
}

TEST(ForwarderIdentity, CommandLines) {
    using W = std::vector<std::string>;
    struct Case {
        std::string cmdline;
        bool matches;
    };
    std::vector<Case> cases = {
        {cmdline_of(W{"/usr/bin/tavrin", "__forward", "dev", "8080", "3000", "0.0.0.0"}), true},
        // A renamed box's forwarder still names the old box.
        {cmdline_of(W{"/usr/bin/tavrin", "__forward", "old-name", "8080", "3000", "127.0.0.1"}), true},
        {cmdline_of(W{"/proc/self/exe", "__forward", "dev", "8080", "3000", "0.0.0.0"}, false), true},
        {cmdline_of(W{"/usr/bin/tavrin", "__forward", "dev", "8081", "3000", "0.0.0.0"}), false},
        {cmdline_of(W{"/usr/bin/tavrin", "__forward", "dev", "3000", "8080", "0.0.0.0"}), false},
        {cmdline_of(W{"/usr/bin/tavrin", "__forward", "dev", "8080"}), false},
        {cmdline_of(W{"/usr/bin/tavrin", "ls", "dev", "8080", "3000"}), false},
        {cmdline_of(W{"sleep", "__forward dev 8080 3000"}), false},
        {cmdline_of(W{"/usr/bin/tavrin", "__forwarder", "dev", "8080", "3000"}), false},
        {cmdline_of(W{"/usr/bin/tavrin", "__forward", "dev", "08080", "3000"}), false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::string shown = c.cmdline;
        for (auto& ch : shown)
            if (ch == '\0') ch = ' ';
        EXPECT_EQ(forwarder_cmdline_matches(c.cmdline, 8080, 3000), c.matches) << shown;
    }
}

// A process of this test; reaped (and killed if need be) at the end.
struct child {
    pid_t pid = -1;
    explicit child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) pid = -1;
    }
    ~child() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
    }
    // Ended (a zombie of ours counts): the tool's own liveness test.
    bool gone() const {
        return !run([&] { return process_alive(pid); });
    }
    // How it ended, once it has: the signal number, or 0.
    int end_signal() {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
};

// A stand-in forwarder: its command line holds the forwarder's words.
std::vector<std::string> fake_forwarder(const std::string& box, int host, int box_port,
                                        bool ignore_term = false) {
    std::string script = ignore_term ? "trap '' TERM; while :; do sleep 0.05; done"
                                     : "while :; do sleep 0.05; done";
    return {"sh", "-c", script, "__forward", box, std::to_string(host), std::to_string(box_port),
            "0.0.0.0"};
}

PortForward record_of(const std::string& box, int box_port, int host, int pid) {
    PortForward r;
    r.box = box;
    r.container = box_port;
    r.host = host;
    r.pid = pid;
    r.created_at = 1700000000;
    return r;
}

// A stand-in forwarder left by a publish that was killed: no record names it,
// and its output goes to the log of its box port, as a publish points it.
std::vector<std::string> orphan_forwarder(const std::string& box, int host, int box_port) {
    std::vector<std::string> argv{"sh", "-c", "exec \"$@\" >>\"$0\"", forwarder_log_path(box, box_port)};
    for (const std::string& word : fake_forwarder(box, host, box_port)) argv.push_back(word);
    return argv;
}

class Unpublish : public test::StoreTest {
protected:
    // Waits (bounded) until the stand-in's output goes to its log.
    static void settle_orphan(const child& c, const std::string& box, int box_port) {
        std::string log = forwarder_log_path(box, box_port);
        test::wait_until([&] { return rt::descriptor_target(c.pid, 1) == std::optional<std::string>(log); },
                         20000, 10);
        settle(c);
    }
    void save(const PortForward& r) {
        run([&] { return save_port_forward(r); });
    }
    bool record_exists(const std::string& box, int port) {
        return test::exists(port_record_path(box, port));
    }
    // Waits (bounded) until the process has taken its command line.
    static void settle(const child& c) {
        std::string path = "/proc/" + std::to_string(c.pid) + "/cmdline";
        test::wait_until([&] { return test::slurp(path).find("__forward") != std::string::npos; },
                         20000, 10);
    }
};

TEST_F(Unpublish, AForwarderThatEndsOnTermGetsNoKill) {
    // The quickest of three stops: a loaded machine may hold up one of them,
    // but polls that went on for their whole second would slow every one.
    int64_t quickest = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        child f(fake_forwarder("dev", 28301, 3000));
        ASSERT_GT(f.pid, 0);
        settle(f);
        save(record_of("dev", 3000, 28301, f.pid));

        auto start = clock_type::now();
        run([] { return unpublish_port("dev", 3000); });
        quickest = std::min(quickest, ms_since(start));
        EXPECT_FALSE(record_exists("dev", 3000));
        EXPECT_EQ(f.end_signal(), SIGTERM);
    }
    EXPECT_LT(quickest, 800);  // no full second of polls
}

// Whether the process ignores SIGTERM yet (its shell has run the trap).
bool ignores_term(int pid) {
    std::string status = test::slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigIgn:");
    if (at == std::string::npos) return false;
    uint64_t ignored = std::stoull(status.substr(at + 7), nullptr, 16);
    return (ignored & (uint64_t{1} << (SIGTERM - 1))) != 0;
}

TEST_F(Unpublish, AForwarderThatIgnoresTermIsKilledAfterASecond) {
    child f(fake_forwarder("dev", 28302, 3000, true));
    ASSERT_GT(f.pid, 0);
    settle(f);
    // Until its trap has run, TERM would end it at once.
    ASSERT_TRUE(test::wait_until([&] { return ignores_term(f.pid); }, 20000, 10));
    save(record_of("dev", 3000, 28302, f.pid));

    auto start = clock_type::now();
    run([] { return unpublish_port("dev", 3000); });
    int64_t took = ms_since(start);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 10000);  // a loaded machine may add seconds; the wait itself is one
    EXPECT_FALSE(record_exists("dev", 3000));
    EXPECT_EQ(f.end_signal(), SIGKILL);
}

// The pid now belongs to a program that is no forwarder, or to the forwarder
// of another port: the record goes, the process is left alone.
TEST_F(Unpublish, APidThatIsNotThisForwarderIsNeverSignalled) {
    child other(std::vector<std::string>{"sleep", "30"});
    child elsewhere(fake_forwarder("dev", 28399, 3000));
    ASSERT_GT(other.pid, 0);
    ASSERT_GT(elsewhere.pid, 0);
    settle(elsewhere);
    save(record_of("dev", 3000, 28303, other.pid));
    save(record_of("dev", 3001, 28303, elsewhere.pid));  // same pid, other ports

    auto start = clock_type::now();
    run([] { return unpublish_port("dev", 3000); });
    run([] { return unpublish_port("dev", 3001); });
    EXPECT_LT(ms_since(start), 500);
    EXPECT_FALSE(record_exists("dev", 3000));
    EXPECT_FALSE(record_exists("dev", 3001));
    EXPECT_FALSE(other.gone());
    EXPECT_FALSE(elsewhere.gone());
}

TEST_F(Unpublish, ARecordOfAnEndedForwarderIsJustRemoved) {
    child f(fake_forwarder("dev", 28304, 3000));
    ASSERT_GT(f.pid, 0);
    ::kill(f.pid, SIGKILL);
    EXPECT_EQ(f.end_signal(), SIGKILL);  // reaped: the pid is free now
    int dead_pid = 0;
    {
        child probe(std::vector<std::string>{"true"});
        dead_pid = probe.pid;
    }
    save(record_of("dev", 3000, 28304, dead_pid));
    run([] { return unpublish_port("dev", 3000); });
    EXPECT_FALSE(record_exists("dev", 3000));
}

// A renamed box: the record moved to the new name, the forwarder's command
// line still holds the old one, and it is stopped all the same.
TEST_F(Unpublish, TheForwarderOfARenamedBoxIsStopped) {
    child f(fake_forwarder("old-name", 28305, 3000));
    ASSERT_GT(f.pid, 0);
    settle(f);
    save(record_of("new-name", 3000, 28305, f.pid));
    run([] { return unpublish_port("new-name", 3000); });
    EXPECT_FALSE(record_exists("new-name", 3000));
    EXPECT_EQ(f.end_signal(), SIGTERM);
}

TEST_F(Unpublish, WithoutKillOnThePathTheRecordStillGoes) {
    child f(fake_forwarder("dev", 28306, 3000));
    ASSERT_GT(f.pid, 0);
    settle(f);
    save(record_of("dev", 3000, 28306, f.pid));
    {
        test::temp_dir empty;
        test::scoped_env path("PATH", empty.path);
        run([] { return unpublish_port("dev", 3000); });
    }
    EXPECT_FALSE(record_exists("dev", 3000));
    EXPECT_FALSE(f.gone());  // nothing could signal it
}

TEST_F(Unpublish, NoRecordIsNotFound) {
    try {
        run([] { return unpublish_port("dev", 8080); });
        ADD_FAILURE() << "unpublished a port without a record";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 4);
        EXPECT_EQ(e.message, "port 8080 is not published");
    }
}

// What a box port's file holds decides what unpublishing it does: the claim
// of a publish still running is left alone; the claim of a publish that died,
// or an empty file, is cleared.
TEST_F(Unpublish, ClaimsOfLiveAndDeadPublishes) {
    std::optional<std::string> mine = own_claim_text();
    ASSERT_TRUE(mine);
    EXPECT_EQ(classify_port_file(std::nullopt), port_file::none);
    EXPECT_EQ(classify_port_file(*mine), port_file::claimed);
    EXPECT_EQ(classify_port_file(""), port_file::stale);
    EXPECT_EQ(classify_port_file("{\"box\":\"dev\",\"container\":80,"), port_file::stale);
    save(record_of("dev", 80, 10000, 1));
    EXPECT_EQ(classify_port_file(test::slurp(port_record_path("dev", 80))), port_file::record);

    test::spit(at("ports/dev-3000.json"), *mine);
    try {
        run([] { return unpublish_port("dev", 3000); });
        ADD_FAILURE() << "unpublished a port that a live publish holds";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, "port 3000 is being published");
    }
    EXPECT_TRUE(record_exists("dev", 3000));

    pid_t ended = -1;
    {
        child gone({"true"});
        ASSERT_GT(gone.pid, 0);
        ended = gone.pid;
    }
    for (const std::string& text : {std::to_string(ended) + " 1\n", std::string()}) {
        test::spit(at("ports/dev-3000.json"), text);
        EXPECT_EQ(classify_port_file(text), port_file::stale);
        run([] { return unpublish_port("dev", 3000); });
        EXPECT_FALSE(record_exists("dev", 3000)) << text;
    }
}

TEST_F(Unpublish, AllPortsOfABoxAndNoneOfAnother) {
    child a(fake_forwarder("web", 28311, 80));
    child b(fake_forwarder("web", 28312, 443));
    child other(fake_forwarder("web2", 28313, 80));
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    ASSERT_GT(other.pid, 0);
    settle(a);
    settle(b);
    settle(other);
    save(record_of("web", 80, 28311, a.pid));
    save(record_of("web", 443, 28312, b.pid));
    save(record_of("web2", 80, 28313, other.pid));
    // A file cut short, whose forwarder no record names: it is known by
    // where its output goes, the log of the box port.
    test::spit(at("ports/web-8443.json"), "{not json");
    child orphan(orphan_forwarder("web", 28314, 8443));
    ASSERT_GT(orphan.pid, 0);
    settle_orphan(orphan, "web", 8443);
    // Another box's file cut short stays, with its forwarder.
    test::spit(at("ports/web2-8443.json"), "");
    child not_ours(orphan_forwarder("web2", 28315, 8443));
    ASSERT_GT(not_ours.pid, 0);
    settle_orphan(not_ours, "web2", 8443);

    run([] { return unpublish_box_ports("web"); });
    EXPECT_FALSE(record_exists("web", 80));
    EXPECT_FALSE(record_exists("web", 443));
    EXPECT_TRUE(record_exists("web2", 80));
    EXPECT_FALSE(test::exists(at("ports/web-8443.json")));
    EXPECT_TRUE(test::exists(at("ports/web2-8443.json")));
    EXPECT_EQ(a.end_signal(), SIGTERM);
    EXPECT_EQ(b.end_signal(), SIGTERM);
    EXPECT_EQ(orphan.end_signal(), SIGTERM);
    EXPECT_FALSE(other.gone());
    EXPECT_FALSE(not_ours.gone());

    // A box without records: nothing to do.
    run([] { return unpublish_box_ports("nothing-here"); });
    EXPECT_TRUE(record_exists("web2", 80));
}

}  // namespace
}  // namespace tavrin
