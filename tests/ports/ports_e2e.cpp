// The port command end to end: the built tool publishes ports of a real box
// (a busybox httpd inside it), the test fetches through 127.0.0.1, lists,
// and unpublishes, and looks at the forwarder processes through /proc.
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/lookups.h"
#include "engine/state.h"
#include "engine/stub_engine.h"
#include "engine/templates.h"
#include "ports/probes.h"
#include "ports/unpublish.h"
#include "runtime/rt.h"
#include "store/boxes_store.h"
#include "store/records.h"
#include "support/tool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace tavrin {
namespace {

using test::held_port;

using test::run;
using test::scoped_env;
using test::run_tool;
using test::slurp;
using test::spit;
using test::tool_result;

constexpr const char* kHostName = "ports-e2e.test";

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// One HTTP/1.0 GET of `path` from 127.0.0.1:port; the request side is
// half-closed before the reply is read. Answers the body, or "" when the
// exchange failed. Bounded by a 10 s time limit.
std::string http_get(int port, const std::string& path = "/index.html") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            ::shutdown(fd, SHUT_WR);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            char buf[65536];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 200) < 0) break;
                if (std::chrono::steady_clock::now() > deadline) break;
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                reply.append(buf, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    auto body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) return "";
    return reply.substr(body + 4);
}

// The frame's one failure line on standard error ends with the message.
bool failure_line(const std::string& err, const std::string& message) {
    std::string tail = message + "\n";
    return err.rfind("tavrin: error ", 0) == 0 && err.size() >= tail.size() &&
           err.compare(err.size() - tail.size(), tail.size(), tail) == 0 &&
           err.find('\n') == err.size() - 1;
}

using test::free_port;

std::vector<std::string> proc_cmdline(int pid) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

bool pid_running(int pid) { return run([&] { return process_alive(pid); }); }

// A real box made with the engine adapter and a saved record, with busybox
// httpd serving /srv on a port inside it. Removed with its forwarders at the end.
class PortsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_TESTENV();
        name = test::unique_name("prt");
        std::vector<std::string> extra = box_extra();
        CommandOutput r = run([&] { return run_container(name, *template_image("default"), extra); });
        ASSERT_EQ(r.code, 0) << r.stderr_text();
        made = true;
        run([&] { return save_box(new_box_config(name, "default", *template_image("default"))); });
        box_port = free_port();
        std::string script = "mkdir -p /srv && echo hello-from-box > /srv/index.html && "
                             "head -c 1048583 /dev/urandom > /srv/big && httpd -p " +
                             std::to_string(box_port) + " -h /srv";
        std::vector<std::string> cmd{"sh", "-c", script};
        r = run([&] { return exec_in_box_capture(name, cmd); });
        ASSERT_EQ(r.code, 0) << r.stderr_text();
    }

    // The engine's run arguments of the box beyond the usual ones.
    virtual std::vector<std::string> box_extra() { return {}; }

    // Serves a page saying `word` on the box port of a running box.
    void serve(const std::string& box, const std::string& word) {
        std::string script = "mkdir -p /srv && echo " + word + " > /srv/index.html && httpd -p " +
                             std::to_string(box_port) + " -h /srv";
        std::vector<std::string> cmd{"sh", "-c", script};
        CommandOutput r = run([&] { return exec_in_box_capture(box, cmd); });
        ASSERT_EQ(r.code, 0) << r.stderr_text();
    }

    void TearDown() override {
        if (!made) return;
        run([&] { return unpublish_box_ports(name); });
        run([&] { return remove_container(name); });
    }

    tool_result tool(std::vector<std::string> args) {
        tool_result r = run_tool(args, {.home = home.path, .env = {std::string("TAVRIN_HOST=") + kHostName}});
        show_forwarder_log(r.err);
        return r;
    }

    // A forwarder that did not start says why in its log, which goes with
    // the test's home: shown with the test's output, where a failure is read.
    static void show_forwarder_log(const std::string& err) {
        const std::string see = " did not start; see ";
        auto at = err.find(see);
        if (at == std::string::npos) return;
        std::string log = err.substr(at + see.size());
        log = log.substr(0, log.find('\n'));
        std::cerr << "the forwarder's log " << log << ":\n" << slurp(log) << "\n";
    }

    PortForward record(int port) {
        auto r = run([&] { return load_port_forward(name, port); });
        return r ? *r : PortForward{};
    }

    std::string record_path(int port) {
        return home.path + "/ports/" + name + "-" + std::to_string(port) + ".json";
    }
    std::string log_path(int port) {
        return home.path + "/port-" + name + "-" + std::to_string(port) + ".log";
    }
    std::string url(int port) { return "http://" + std::string(kHostName) + ":" + std::to_string(port) + "/"; }

    test::temp_dir home;
    scoped_env env{"TAVRIN_HOME", home.path};
    std::string name;
    bool made = false;
    int box_port = 0;
};

TEST_F(PortsE2E, PublishFetchListAndUnpublish) {
    std::string port = std::to_string(box_port);
    tool_result r = tool({"port", "publish", name, port});
    ASSERT_EQ(r.status, 0) << r.err;
    // The box port was free on the host, so it is the host port too.
    EXPECT_EQ(r.out, "published " + name + ":" + port + " on " + url(box_port) + "\n");
    EXPECT_EQ(r.err, "");
    PortForward rec = record(box_port);
    EXPECT_EQ(rec.box, name);
    EXPECT_EQ(rec.container, box_port);
    EXPECT_EQ(rec.host, box_port);
    EXPECT_GT(rec.created_at, 1700000000);

    EXPECT_EQ(http_get(box_port), "hello-from-box\n");

    // The forwarder: our own program under the hidden word, in a session of
    // its own, reading nothing, writing to its log.
    ASSERT_TRUE(pid_running(rec.pid));
    std::vector<std::string> words = proc_cmdline(rec.pid);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(std::filesystem::canonical(words[0]), std::filesystem::canonical(TAVRIN_BIN));
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
              (std::vector<std::string>{"__forward", name, port, port, "0.0.0.0"}));
    EXPECT_EQ(::getsid(rec.pid), rec.pid);
    std::string fd = "/proc/" + std::to_string(rec.pid) + "/fd/";
    EXPECT_EQ(std::filesystem::read_symlink(fd + "0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(fd + "1"), log_path(box_port));
    EXPECT_EQ(std::filesystem::read_symlink(fd + "2"), log_path(box_port));

    r = tool({"port", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("BOX"), std::string::npos);
    EXPECT_NE(r.out.find("HOST PORT"), std::string::npos);
    EXPECT_NE(r.out.find("live"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(url(box_port)), std::string::npos) << r.out;

    r = tool({"--json", "port", "list", name});
    EXPECT_EQ(r.status, 0) << r.err;
    boost::json::value listed = boost::json::parse(r.out);
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(PortForward::from_json(listed.as_array()[0]), rec);

    r = tool({"port", "ls", "some-other-box"});
    EXPECT_EQ(r.out, "no published ports\n");

    r = tool({"port", "unpublish", name, port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "unpublished " + name + ":" + port + "\n");
    EXPECT_FALSE(file_exists(record_path(box_port)));
    EXPECT_FALSE(pid_running(rec.pid));
    EXPECT_TRUE(run([&] { return port_free(box_port); }));
    EXPECT_TRUE(file_exists(log_path(box_port)));  // the log stays
    EXPECT_EQ(slurp(log_path(box_port)), "");      // a serving forwarder writes nothing

    r = tool({"port", "ls"});
    EXPECT_EQ(r.out, "no published ports\n");
    r = tool({"--json", "port", "ls"});
    EXPECT_EQ(r.out, "[]\n");

    r = tool({"--json", "port", "unpublish", name, port});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"not_found\",\"message\":\"port " + port +
                         " is not published\"}}\n");
}

TEST_F(PortsE2E, ChosenHostPortPrivateAndJson) {
    int host = free_port();
    std::string port = std::to_string(box_port);
    tool_result r = tool({"--json", "port", "publish", name, port, "--host", std::to_string(host),
                          "--private"});
    ASSERT_EQ(r.status, 0) << r.err;
    PortForward rec = PortForward::from_json(boost::json::parse(r.out));
    EXPECT_EQ(rec, record(box_port));  // what was printed is what was saved
    EXPECT_EQ(rec.host, host);
    EXPECT_EQ(rec.container, box_port);
    EXPECT_EQ(proc_cmdline(rec.pid).back(), "127.0.0.1");

    EXPECT_EQ(http_get(host), "hello-from-box\n");
    // A larger reply, byte for byte, to a client that has already closed its
    // sending side.
    std::vector<std::string> sum{"md5sum", "/srv/big"};
    CommandOutput in_box = run([&] { return exec_in_box_capture(name, sum); });
    std::string big = http_get(host, "/big");
    EXPECT_EQ(big.size(), 1048583u);
    test::temp_dir scratch;
    std::ofstream(scratch.path + "/big", std::ios::binary) << big;
    tool_result local = test::run_cmd({"md5sum", scratch.path + "/big"});
    EXPECT_EQ(local.out.substr(0, 32), in_box.stdout_text().substr(0, 32));

    // The same box port again: refused, the first one untouched.
    r = tool({"port", "publish", name, port});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failure_line(r.err, "port " + port + " is already published on " + std::to_string(host)))
        << r.err;
    EXPECT_EQ(record(box_port), rec);
    EXPECT_EQ(http_get(host), "hello-from-box\n");
}

TEST_F(PortsE2E, ATakenHostPortNamedWithHostIsRefused) {
    held_port taken;
    ASSERT_GT(taken.port, 0);
    std::string h = std::to_string(taken.port);
    tool_result r = tool({"port", "publish", name, std::to_string(box_port), "--host", h});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failure_line(r.err, "host port " + h + " is already in use; pick another with --host"))
        << r.err;
    EXPECT_FALSE(file_exists(record_path(box_port)));
    EXPECT_FALSE(file_exists(log_path(box_port)));
}

// Without --host, a box port that is taken on the host sends the search to
// 10000 and up.
TEST_F(PortsE2E, ATakenFirstChoiceFallsBackToTheSearchRange) {
    held_port taken(box_port);
    ASSERT_EQ(taken.port, box_port);
    tool_result r = tool({"port", "publish", name, std::to_string(box_port), "--public"});
    ASSERT_EQ(r.status, 0) << r.err;
    PortForward rec = record(box_port);
    EXPECT_GE(rec.host, 10000);
    EXPECT_LE(rec.host, 19999);
    EXPECT_EQ(r.out, "published " + name + ":" + std::to_string(box_port) + " on " + url(rec.host) + "\n");
    EXPECT_EQ(proc_cmdline(rec.pid).back(), "0.0.0.0");
    EXPECT_EQ(http_get(rec.host), "hello-from-box\n");
}

TEST_F(PortsE2E, AStoppedBoxIsRefusedAndItsForwarderCannotStart) {
    std::vector<std::string> stop{"stop", "--time", "1", container_name(name)};
    ASSERT_EQ(run([&] { return docker_capture(stop); }).code, 0);
    tool_result r = tool({"port", "publish", name, std::to_string(box_port)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failure_line(r.err, "box '" + name + "' is stopped; run `tavrin start " + name + "` first"))
        << r.err;
    EXPECT_FALSE(file_exists(record_path(box_port)));

    // A forwarder of a stopped box ends at once, before it listens.
    int host = free_port();
    r = tool({"__forward", name, std::to_string(host), std::to_string(box_port), "127.0.0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failure_line(r.err, "container 'tavrin-" + name + "' has no address")) << r.err;
}

TEST_F(PortsE2E, AForwarderKilledBehindTheToolsBackIsShownDeadAndTakenOver) {
    std::string port = std::to_string(box_port);
    ASSERT_EQ(tool({"port", "publish", name, port}).status, 0);
    PortForward rec = record(box_port);
    // A frozen box (paused by gc, say) serves nothing until resumed.
    ASSERT_EQ(test::engine({"pause", container_name(name)}).status, 0);
    tool_result paused = tool({"port", "ls", name});
    EXPECT_EQ(test::engine({"unpause", container_name(name)}).status, 0);
    EXPECT_NE(paused.out.find(" paused "), std::string::npos) << paused.out;
    ASSERT_EQ(::kill(rec.pid, SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return !pid_running(rec.pid); }, 30000));

    tool_result r = tool({"port", "ls", name});
    EXPECT_NE(r.out.find("dead"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("live"), std::string::npos) << r.out;
    // The next publish of the port takes its record over.
    r = tool({"port", "publish", name, port});
    EXPECT_EQ(r.status, 0) << r.err;
    PortForward taken = record(box_port);
    EXPECT_NE(taken.pid, rec.pid);
    EXPECT_EQ(http_get(taken.host), "hello-from-box\n");
    EXPECT_NE(tool({"port", "ls", name}).out.find("live"), std::string::npos);

    // Killed again, unpublish still clears it.
    ASSERT_EQ(::kill(taken.pid, SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return !pid_running(taken.pid); }, 30000));
    r = tool({"port", "unpublish", name, port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(record_path(box_port)));
}

// Traffic through a box's forwarder is use of the box: with an open
// connection, and just after one, housekeeping never pauses it for idleness,
// however short its auto-suspend and old its last command.
TEST_F(PortsE2E, ForwardedConnectionsKeepTheBoxFromAutoSuspend) {
    ASSERT_EQ(tool({"port", "publish", name, std::to_string(box_port)}).status, 0);
    BoxConfig idle = new_box_config(name, "default", *template_image("default"));
    idle.auto_suspend_secs = 1;
    idle.last_used_at = 1;
    run([&] { return save_box(idle); });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(record(box_port).host));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The forwarder marks the use on its own time: its lease shows it.
    const std::string leases = home.path + "/leases/" + name;
    auto leased = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(leases, ec))
            if (e.path().filename() != "lock") return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(leased, 30000));
    tool_result gc = tool({"gc"});
    EXPECT_EQ(gc.status, 0) << gc.err;
    EXPECT_EQ(run([&] { return container_state(name); }), "running") << gc.out;
    // Closed a moment ago: recent use still counts.
    ::close(fd);
    gc = tool({"gc"});
    EXPECT_EQ(gc.status, 0) << gc.err;
    EXPECT_EQ(run([&] { return container_state(name); }), "running") << gc.out;
    EXPECT_EQ(http_get(record(box_port).host), "hello-from-box\n");
}

// Box removal's service: every forwarder of the box goes, another box's stays.
TEST_F(PortsE2E, UnpublishingAWholeBox) {
    int second_port = free_port();
    std::string script = "httpd -p " + std::to_string(second_port) + " -h /srv";
    std::vector<std::string> cmd{"sh", "-c", script};
    ASSERT_EQ(run([&] { return exec_in_box_capture(name, cmd); }).code, 0);
    ASSERT_EQ(tool({"port", "publish", name, std::to_string(box_port)}).status, 0);
    ASSERT_EQ(tool({"port", "publish", name, std::to_string(second_port), "--private"}).status, 0);
    PortForward a = record(box_port), b = record(second_port);
    // A record of a box whose name begins with ours: not this box's.
    PortForward other{name + "x", 1, 2, b.pid, 0};
    run([&] { return save_port_forward(other); });

    run([&] { return unpublish_box_ports(name); });
    EXPECT_FALSE(file_exists(record_path(box_port)));
    EXPECT_FALSE(file_exists(record_path(second_port)));
    EXPECT_FALSE(pid_running(a.pid));
    EXPECT_FALSE(pid_running(b.pid));
    EXPECT_TRUE(run([&] { return load_port_forward(name + "x", 1); }).has_value());
    tool_result r = tool({"port", "ls"});
    EXPECT_EQ(r.out.find(name + " "), std::string::npos) << r.out;
}

TEST_F(PortsE2E, ManyConnectionsAtOnce) {
    int host = free_port();
    ASSERT_EQ(tool({"port", "publish", name, std::to_string(box_port), "--host", std::to_string(host)})
                  .status,
              0);
    // Fewer than busybox httpd's listen backlog (9): the forwarder opens its
    // box connections all at once, and an overflowing backlog makes the
    // kernel answer with syncookies and, on a loaded machine, resets that are
    // the box service's, not the forwarder's. The in-process forwarder tests
    // run many more clients against a server with a large backlog.
    constexpr int kClients = 8;
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&bodies, host, i] { bodies[i] = http_get(host); });
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(bodies[i], "hello-from-box\n") << "client " << i;
}

// An engine stand-in that says the box runs and gives an address to the
// publishing command, then none to the forwarder, which therefore fails.
TEST_F(PortsE2E, AForwarderThatFailsAtOnceLeavesNoRecordAndItsReportInTheLog) {
    test::temp_dir stub;
    std::string script = stub.path + "/podman";
    std::ofstream(script) << "#!/bin/sh\n"
                             "case \"$*\" in\n"
                             "  *State.Status*) echo running ;;\n"
                             "  *Rootless*) echo false ;;\n"
                             "  *IPAddress*) f='" + stub.path + "/asked'\n"
                             "    if [ -e \"$f\" ]; then echo 'Error: no such container' >&2; exit 125; fi\n"
                             "    : > \"$f\"; echo 127.0.0.1 ;;\n"
                             "  *) exit 1 ;;\n"
                             "esac\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    int host = free_port();
    tool_result r = run_tool({"port", "publish", name, "3000", "--host", std::to_string(host)},
                             {.home = home.path,
                              .env = {"TAVRIN_RUNTIME=podman", "PATH=" + stub.path + ":" + (path ? path : "")}});
    EXPECT_EQ(r.status, 1);
    std::string log = home.path + "/port-" + name + "-3000.log";
    EXPECT_TRUE(failure_line(r.err, "the port forwarder for " + std::to_string(host) +
                                        " did not start; see " + log))
        << r.err;
    EXPECT_FALSE(file_exists(record_path(3000)));
    EXPECT_TRUE(failure_line(slurp(log), "container 'tavrin-" + name + "' has no address")) << slurp(log);
}

// The pids of live forwarder processes of a box (any ports), from /proc.
std::vector<int> live_forwarders(const std::string& box) {
    std::vector<int> pids;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string n = e.path().filename();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(n);
        auto words = proc_cmdline(pid);
        for (size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "__forward" && words[i + 1] == box && pid_running(pid)) pids.push_back(pid);
    }
    return pids;
}

// Publishing one box port from many commands at once: the port's claim lets
// exactly one through, and no forwarder runs without a record.
TEST_F(PortsE2E, OneBoxPortPublishedManyTimesAtOnce) {
    std::string port = std::to_string(box_port);
    std::vector<std::vector<std::string>> runs(8, {"port", "publish", name, port});
    auto results = test::run_tools_at_once(
        runs, {.home = home.path, .env = {std::string("TAVRIN_HOST=") + kHostName}});
    int ok = 0;
    for (auto& r : results) {
        if (r.status == 0) {
            ++ok;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        bool taken = r.err.find("port " + port + " is already published on ") != std::string::npos ||
                     failure_line(r.err, "port " + port + " is being published");
        EXPECT_TRUE(taken) << r.err;
    }
    EXPECT_EQ(ok, 1);
    PortForward rec = record(box_port);
    EXPECT_EQ(live_forwarders(name), std::vector<int>{rec.pid});
    EXPECT_EQ(http_get(rec.host), "hello-from-box\n");

    ASSERT_EQ(tool({"port", "unpublish", name, port}).status, 0);
    EXPECT_TRUE(live_forwarders(name).empty());
}

// Many box ports onto one host port at once: only a forwarder that holds the
// listening socket itself counts as ready. Whatever each command reports,
// every record names a live forwarder that holds its own host port, no two
// records share one, and no forwarder runs without a record.
TEST_F(PortsE2E, OneHostPortAskedForByManyAtOnce) {
    int host = free_port();
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back({"port", "publish", name, std::to_string(box_port + 1 + i), "--host", std::to_string(host)});
    auto results = test::run_tools_at_once(
        runs, {.home = home.path, .env = {std::string("TAVRIN_HOST=") + kHostName}});
    // The port was named, so exactly one gets it and the others fail as they
    // would one after the other; none lands on another port.
    int ok = 0;
    for (auto& r : results) {
        if (r.status == 0) {
            ++ok;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(failure_line(r.err, "host port " + std::to_string(host) +
                                            " is already in use; pick another with --host"))
            << r.err;
    }
    EXPECT_EQ(ok, 1);
    auto records = run([] { return all_port_forwards(); });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].host, host);
    EXPECT_TRUE(rt::process_holds_socket(records[0].pid, rt::listening_socket_inodes(host)));
    EXPECT_EQ(live_forwarders(name), std::vector<int>{records[0].pid});
}

// A publish none of whose writes succeed (no file may grow): the claim,
// which holds the publish's pid and start, cannot be written either, so it
// fails there or, had it got further, when it records the port. Either way
// no forwarder and no claim stays, every time.
TEST_F(PortsE2E, APublishWhoseRecordCannotBeWrittenLeavesNoForwarder) {
    // Thirty at once, each for a box port of its own.
    std::vector<tool_result> results(30);
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; ++i) {
        threads.emplace_back([&, i] {
            std::vector<std::string> argv{"sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"",
                                          TAVRIN_BIN, "port", "publish", name, std::to_string(box_port + i)};
            // Thirty engine calls at once crawl on a loaded machine.
            results[i] = test::run_cmd(argv, {.home = home.path, .timeout_ms = 600000});
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(results[i].status, 1) << results[i].err;
        EXPECT_TRUE(failure_line(results[i].err, "could not record the published port") ||
                    failure_line(results[i].err, "could not write " + record_path(box_port + i)))
            << results[i].err;
        EXPECT_FALSE(file_exists(record_path(box_port + i)));
    }
    EXPECT_TRUE(test::wait_until([&] { return live_forwarders(name).empty(); }, 30000));
}

// Publishes whose own port numbers are taken on the host all look for a free
// one from the same first port at once: each must end with a port of its own.
TEST_F(PortsE2E, PublishesThatSearchAtOnceEachGetAPortOfTheirOwn) {
    constexpr int kCount = 10;
    std::vector<int> held_ports;
    std::vector<int> held_sockets;
    for (int i = 0; i < kCount; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        held_sockets.push_back(fd);
        held_ports.push_back(ntohs(sa.sin_port));
    }
    std::vector<tool_result> results(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] { results[i] = tool({"port", "publish", name, std::to_string(held_ports[i])}); });
    for (auto& t : threads) t.join();
    std::set<int> hosts;
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        PortForward rec = record(held_ports[i]);
        EXPECT_NE(rec.host, held_ports[i]);
        EXPECT_TRUE(pid_running(rec.pid)) << rec.host;
        hosts.insert(rec.host);
    }
    EXPECT_EQ(hosts.size(), static_cast<size_t>(kCount));
    for (int fd : held_sockets) ::close(fd);
}

// A network of the test's own on a subnet it picks, so that a box can be
// given the very address another box had. Removed at the end (after the
// boxes on it).
struct test_network {
    std::string name;
    std::string prefix;  // "10.A.B."
    test_network() {
        std::random_device random;
        for (int i = 0; i < 8 && prefix.empty(); ++i) {
            std::string candidate = "10." + std::to_string(150 + random() % 100) + "." +
                                    std::to_string(random() % 250) + ".";
            std::string n = test::unique_name("prtnet");
            if (test::engine({"network", "create", "--subnet", candidate + "0/24", n}).status == 0) {
                name = n;
                prefix = candidate;
            }
        }
    }
    ~test_network() {
        if (!name.empty()) test::engine({"network", "rm", name});
    }
};

// A box of the test's own beside the fixture's, on the same network: removed
// at the end of the test.
struct other_box {
    std::string name = test::unique_name("prto");
    bool made = false;
    ~other_box() {
        if (made) run([&] { return remove_container(name); });
    }
};

class PortsOnANetworkE2E : public PortsE2E {
protected:
    std::vector<std::string> box_extra() override {
        if (net.name.empty()) return {};
        return {"--network", net.name};
    }
    std::string address_of(const std::string& box) {
        std::optional<std::string> ip = run([&] { return container_ip(box); });
        return ip ? *ip : "";
    }
    // Makes `box` on the network at `address`, serving `word` on the box port.
    void make_at(other_box& box, const std::string& address, const std::string& word) {
        std::vector<std::string> extra{"--network", net.name, "--ip", address};
        CommandOutput r = run([&] { return run_container(box.name, *template_image("default"), extra); });
        ASSERT_EQ(r.code, 0) << r.stderr_text();
        box.made = true;
        ASSERT_EQ(address_of(box.name), address);
        serve(box.name, word);
    }
    test_network net;
};

// A box stopped while published, and another box given its address: the
// stopped box's port refuses, never answering from the other box; `port ls`
// says the box is stopped.
TEST_F(PortsOnANetworkE2E, AStoppedBoxWhoseAddressIsReusedIsNotReached) {
    ASSERT_FALSE(net.name.empty()) << "no network could be made";
    std::string port = std::to_string(box_port);
    ASSERT_EQ(tool({"port", "publish", name, port}).status, 0);
    PortForward rec = record(box_port);
    ASSERT_EQ(http_get(rec.host), "hello-from-box\n");
    std::string old_address = address_of(name);
    ASSERT_FALSE(old_address.empty());

    tool_result r = tool({"stop", name});
    ASSERT_EQ(r.status, 0) << r.err;
    other_box other;
    ASSERT_NO_FATAL_FAILURE(make_at(other, old_address, "i-am-the-other-box"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(rec.host), "") << i;
    EXPECT_TRUE(pid_running(rec.pid));
    r = tool({"port", "ls", name});
    EXPECT_NE(r.out.find(" stopped "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("live"), std::string::npos) << r.out;
}

// A renamed box, stopped, its old address given to another box, started
// again: the forwarder serves the box under its new name at its new address.
TEST_F(PortsOnANetworkE2E, ARenamedBoxIsFollowedAndAnotherBoxOnItsOldAddressIsNot) {
    ASSERT_FALSE(net.name.empty()) << "no network could be made";
    std::string port = std::to_string(box_port);
    ASSERT_EQ(tool({"port", "publish", name, port}).status, 0);
    PortForward rec = record(box_port);
    std::string old_address = address_of(name);
    ASSERT_FALSE(old_address.empty());

    std::string renamed = test::unique_name("prtr");
    tool_result r = tool({"rename", name, renamed});
    ASSERT_EQ(r.status, 0) << r.err;
    name = renamed;  // what the fixture removes at the end
    EXPECT_EQ(http_get(rec.host), "hello-from-box\n");
    r = tool({"stop", renamed});
    ASSERT_EQ(r.status, 0) << r.err;
    other_box other;
    ASSERT_NO_FATAL_FAILURE(make_at(other, old_address, "i-am-the-other-box"));
    EXPECT_EQ(http_get(rec.host), "");

    r = tool({"start", renamed});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(address_of(renamed), old_address);
    ASSERT_NO_FATAL_FAILURE(serve(renamed, "hello-again"));
    std::string got;
    EXPECT_TRUE(test::wait_until([&] {
        got = http_get(rec.host);
        EXPECT_NE(got, "i-am-the-other-box\n");
        return got == "hello-again\n";
    }, 300000)) << got;
    EXPECT_EQ(record(box_port).pid, rec.pid);
    r = tool({"port", "ls"});
    EXPECT_NE(r.out.find(renamed + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" live "), std::string::npos) << r.out;
}

// A port held by someone else on the IPv6 loopback only is taken: a client of
// "localhost" may reach it there.
TEST_F(PortsE2E, APortHeldOnTheIPv6LoopbackIsTaken) {
    auto hold_v6 = [](int port) {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
            if (fd >= 0) ::close(fd);
            return std::pair{-1, 0};
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return std::pair{fd, static_cast<int>(ntohs(sa.sin6_port))};
    };
    auto [named_fd, named] = hold_v6(0);
    ASSERT_GE(named_fd, 0) << "no IPv6 loopback";
    tool_result r = tool({"port", "publish", name, std::to_string(box_port), "--host", std::to_string(named)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(failure_line(r.err, "host port " + std::to_string(named) +
                                        " is already in use; pick another with --host"))
        << r.err;
    EXPECT_FALSE(file_exists(record_path(box_port)));
    ::close(named_fd);

    // Without --host the box port is the first choice; held on ::1, it is
    // passed over for the search range.
    auto [own_fd, own] = hold_v6(box_port);
    ASSERT_GE(own_fd, 0);
    r = tool({"port", "publish", name, std::to_string(box_port)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(record(box_port).host, box_port);
    EXPECT_EQ(http_get(record(box_port).host), "hello-from-box\n");
    ::close(own_fd);
}

// Another program may hold the chosen port for a moment between the
// publish's check and its forwarder's listen, as another state directory's
// check of a port does: that forwarder ends, and the publish chooses again,
// though the port may be free once more by the time it looks.
TEST_F(PortsE2E, APortTakenForAMomentBeforeItsForwarderListensIsChosenAgain) {
    // The engine answers the forwarder's first question only once the test
    // holds the port that forwarder is about to listen on.
    test::temp_dir slow;
    const std::string held_flag = slow.path + "/held", wrapper = slow.path + "/" + test::engine_name();
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "case \"$(tr '\\000' ' ' </proc/$PPID/cmdline)\" in *__forward*)\n"
                              "  i=0; while [ ! -e '" << held_flag << "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done ;;\n"
                              "esac\n"
                              "exec '" << test::engine_program() << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    tool_result r;
    std::thread publish([&] {
        r = run_tool({"port", "publish", name, std::to_string(box_port)},
                     {.home = home.path,
                      .env = {std::string("TAVRIN_HOST=") + kHostName, "PATH=" + slow.path + ":" + (path ? path : "")}});
    });
    std::vector<int> first;
    bool seen = test::wait_until([&] { return !(first = live_forwarders(name)).empty(); }, 300000, 5);
    if (seen) {
        std::vector<std::string> words = proc_cmdline(first[0]);
        auto word = std::find(words.begin(), words.end(), "__forward");
        const int port = words.end() - word > 2 ? std::stoi(*(word + 2)) : 0;
        EXPECT_GT(port, 0);
        std::unique_ptr<test::held_port> hold;
        if (port > 0) hold = std::make_unique<test::held_port>(port);
        EXPECT_TRUE(hold && hold->fd >= 0);
        spit(held_flag, "");
        // Let go as soon as that forwarder has ended.
        EXPECT_TRUE(test::wait_until([&] { return !pid_running(first[0]); }, 300000, 5));
    }
    publish.join();
    ASSERT_TRUE(seen);
    ASSERT_EQ(r.status, 0) << r.err << slurp(log_path(box_port));
    EXPECT_EQ(http_get(record(box_port).host), "hello-from-box\n");
    EXPECT_NE(slurp(log_path(box_port)).find("was taken before the forwarder could listen"), std::string::npos);
}

// Every file of the ports folder under a box's name.
std::vector<std::string> port_files_of(const std::string& home, const std::string& box) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(home + "/ports", ec)) {
        std::string n = e.path().filename();
        if (n.rfind(box + "-", 0) == 0) names.push_back(n);
    }
    return names;
}

// A publish killed with SIGKILL at one moment or another of its work leaves
// nothing that blocks the next publish, unpublish or rm of the port: each
// clears what it left, its forwarder included.
TEST_F(PortsE2E, APublishKilledAtAnyMomentBlocksNothing) {
    std::string port = std::to_string(box_port);
    // A publish claims the port before it starts the forwarder, so the later
    // moments are looked for only once the claim is there: the millisecond
    // poll then mostly reads one file's presence, not every process's
    // command line.
    auto claimed = [&] { return file_exists(record_path(box_port)); };
    auto listening = [&] {
        if (!claimed()) return false;
        for (int pid : live_forwarders(name))
            if (rt::process_holds_socket(pid, rt::listening_socket_inodes(box_port))) return true;
        return false;
    };
    struct moment {
        const char* what;
        std::function<bool()> reached;
    };
    std::vector<moment> moments{
        {"its claim is made", claimed},
        {"its forwarder runs", [&] { return claimed() && !live_forwarders(name).empty(); }},
        {"its forwarder listens", listening},
    };
    // Kills a publish at the moment; false when it had ended on its own first.
    auto kill_publish_when = [&](const moment& m) {
        test::started_tool publish({"port", "publish", name, port}, {.home = home.path});
        EXPECT_TRUE(test::wait_until([&] { return m.reached() || publish.wait(0); }, 300000, 1)) << m.what;
        publish.signal(SIGKILL);
        EXPECT_TRUE(publish.wait(60000));
        return publish.signal_of_end() == SIGKILL;
    };
    for (const char* then : {"publish", "unpublish"}) {
        for (const moment& m : moments) {
            SCOPED_TRACE(std::string("killed when ") + m.what + ", then " + then);
            bool killed = kill_publish_when(m);
            // Killed once its forwarder listens, a publish may have written
            // its record already: it was done, and a publish now refuses.
            PortForward done = record(box_port);
            const bool was_done = done.host != 0 && pid_running(done.pid);
            if (std::string(then) == "publish") {
                tool_result r = tool({"port", "publish", name, port});
                if (killed && was_done) {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_TRUE(failure_line(r.err, "port " + port + " is already published on " +
                                                        std::to_string(done.host)))
                        << r.err;
                } else if (killed) {
                    ASSERT_EQ(r.status, 0) << r.err;
                }
                PortForward rec = record(box_port);
                EXPECT_EQ(live_forwarders(name), std::vector<int>{rec.pid});
                EXPECT_EQ(http_get(rec.host), "hello-from-box\n");
            }
            tool_result r = tool({"port", "unpublish", name, port});
            EXPECT_TRUE(r.status == 0 || r.status == 4) << r.err;
            EXPECT_TRUE(live_forwarders(name).empty());
            EXPECT_EQ(port_files_of(home.path, name), std::vector<std::string>{});
        }
    }
    // And box removal, after a publish killed once its forwarder listens.
    kill_publish_when(moments.back());
    tool_result r = tool({"rm", name, "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(live_forwarders(name).empty());
    EXPECT_EQ(port_files_of(home.path, name), std::vector<std::string>{});
}

// A port file left empty or cut short (a crash of an older version, a full
// disk), with a forwarder still serving it: publish, unpublish and rm each
// clear both.
TEST_F(PortsE2E, AnEmptyOrCutShortPortFileAndItsForwarderAreCleared) {
    std::string port = std::to_string(box_port);
    auto leave_behind = [&](const std::string& text) {
        int host = free_port();
        // A forwarder as a publish starts one, in the background.
        std::vector<std::string> argv{"sh", "-c", "setsid \"$0\" __forward \"$1\" \"$2\" \"$3\" 127.0.0.1 "
                                                  ">>\"$4\" 2>&1 </dev/null &",
                                      TAVRIN_BIN, name, std::to_string(host), port, log_path(box_port)};
        EXPECT_EQ(test::run_cmd(argv, {.home = home.path}).status, 0);
        EXPECT_TRUE(test::wait_until([&] { return !run([&] { return port_free(host); }); }, 300000));
        std::filesystem::create_directories(home.path + "/ports");
        std::ofstream(record_path(box_port)) << text;
        return host;
    };
    std::string cut = "{\"box\":\"" + name + "\",\"container\":" + port + ",\"host\":1";
    for (const std::string& text : {std::string(), cut}) {
        SCOPED_TRACE("file: '" + text + "'");
        int host = leave_behind(text);
        tool_result r = tool({"port", "publish", name, port});
        ASSERT_EQ(r.status, 0) << r.err;
        PortForward rec = record(box_port);
        EXPECT_EQ(live_forwarders(name), std::vector<int>{rec.pid});
        EXPECT_EQ(http_get(rec.host), "hello-from-box\n");
        ASSERT_EQ(tool({"port", "unpublish", name, port}).status, 0);

        leave_behind(text);
        r = tool({"port", "unpublish", name, port});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(live_forwarders(name).empty());
        EXPECT_FALSE(file_exists(record_path(box_port)));
        EXPECT_TRUE(test::wait_until([&] { return run([&] { return port_free(host); }); }, 30000));
    }
    leave_behind(cut);
    tool_result r = tool({"rm", name, "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(live_forwarders(name).empty());
    EXPECT_EQ(port_files_of(home.path, name), std::vector<std::string>{});
}

// Starting the box's container again tells its forwarders to read the
// address afresh (SIGHUP): the forwarder lives on and serves the box again.
TEST_F(PortsE2E, ARestartedBoxKeepsServingThroughItsForwarder) {
    ASSERT_EQ(tool({"port", "publish", name, std::to_string(box_port)}).status, 0);
    PortForward rec = record(box_port);
    for (std::vector<std::string> words : {std::vector<std::string>{"restart", name},
                                           std::vector<std::string>{"stop", name},
                                           std::vector<std::string>{"start", name}}) {
        tool_result r = tool(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.err;
    }
    EXPECT_TRUE(pid_running(rec.pid));
    std::string serve = "mkdir -p /srv && echo hello-again > /srv/index.html && httpd -p " +
                        std::to_string(box_port) + " -h /srv";
    std::vector<std::string> cmd{"sh", "-c", serve};
    ASSERT_EQ(run([&] { return exec_in_box_capture(name, cmd); }).code, 0);
    EXPECT_TRUE(test::wait_until([&] { return http_get(rec.host) == "hello-again\n"; }, 30000));
    EXPECT_TRUE(pid_running(rec.pid));
}

}  // namespace
}  // namespace tavrin
