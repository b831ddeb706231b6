// Helpers for end-to-end tests: run the built tavrin binary (or any program)
// with a chosen environment, input and time limit, and capture what it did.
// Plain POSIX on purpose, so a fault in the program's own runtime cannot hide
// itself from the tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Tests fill tool_options with designated initializers; every member has a
// default, so g++ 12's warning about the omitted ones is noise.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::test {

struct tool_result {
  int status = -1;         // exit status; -1 when a signal ended the process
  int signal = 0;          // the signal that ended it, 0 otherwise
  bool timed_out = false;  // killed with SIGKILL after the time limit
  std::string out, err;
};

// What the run's standard output or error is: captured into the result, a
// pipe whose reader has already gone (a listing piped into a `head` that quit),
// or a descriptor that is not open at all.
enum class stream_end { captured, reader_gone, not_open };

struct tool_options {
  std::string home;                 // TAVRIN_HOME for the run; empty keeps the inherited one
  std::string input;                // written to stdin, which is then closed (an empty pipe by default)
  std::vector<std::string> env;     // NAME=value, added or overriding
  std::vector<std::string> unset;   // names removed from the environment
  std::string cwd;                  // working directory; empty keeps the current one
  // A command that outlasts this is taken for hung; podman on a busy machine
  // can hold one behind another test's commit for minutes.
  int timeout_ms = 300000;
  stream_end out_end = stream_end::captured;
  stream_end err_end = stream_end::captured;
  // For a started_tool: its standard input read from this file (a device such
  // as /dev/zero included) instead of /dev/null.
  std::string input_file;
  // A run killed past timeout_ms first tells in its err what it waited for
  // (support/hang_report.h); off for the report's own steps.
  bool explain_hang = true;
};

// Runs the tavrin binary of this build with `args` after the program name.
tool_result run_tool(const std::vector<std::string>& args, const tool_options& o = {});

// Runs the tool once per argument list, all at the same time (one thread
// each), and answers the results in the order of `runs`.
std::vector<tool_result> run_tools_at_once(const std::vector<std::vector<std::string>>& runs,
                                           const tool_options& o = {});

// Runs any program; argv[0] is looked up in the PATH of the run's environment.
// A program that cannot be started gives status 127 and the reason in err.
tool_result run_cmd(const std::vector<std::string>& argv, const tool_options& o = {});

// A run of the tool that the test drives while it goes on, to signal it at a
// chosen moment. Standard input is /dev/null, standard error goes to
// /dev/null, and standard output into a pipe whose reading end the test holds
// and never reads: a reader that has stopped reading. The process has a group
// of its own; one still running at destruction is killed with its group.
class started_tool {
public:
  started_tool(const std::vector<std::string>& args, const tool_options& o = {});
  ~started_tool();
  started_tool(const started_tool&) = delete;
  started_tool& operator=(const started_tool&) = delete;

  int pid() const { return pid_; }
  // Bytes written to standard output and not read.
  size_t unread() const;
  void signal(int sig) const;
  // Waits up to timeout_ms for the end; false when it still runs.
  bool wait(int timeout_ms);
  bool ended() const { return ended_; }
  // The way it ended (after a true wait): killed by this signal, 0 when not.
  int signal_of_end() const;
  int exit_status() const;  // -1 when a signal ended it

private:
  int pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// A tavrin run left going in the background, for a test that signals it:
// standard input from /dev/null, standard output and error written to files
// of the caller's (o.home, o.env and o.unset apply; the rest of `o` does
// not). Killed with SIGKILL and reaped at destruction if still running.
class background_tool {
public:
  background_tool(const std::vector<std::string>& args, const tool_options& o, const std::string& out_path,
                  const std::string& err_path);
  ~background_tool();
  background_tool(const background_tool&) = delete;
  background_tool& operator=(const background_tool&) = delete;

  int pid() const { return pid_; }  // -1 when it could not be started
  // Reaps it when it has ended: true then, and the result holds its status
  // or signal (output stays in the files).
  bool ended();
  const tool_result& result() const { return result_; }

private:
  int pid_ = -1;
  bool reaped_ = false;
  tool_result result_;
};

// The engine the tests run against: TAVRIN_RUNTIME, else "podman". The
// test environment has one env file per engine ("podman", "docker").
std::string engine_name();

// The full path of that engine's program as PATH finds it; empty when none.
std::string engine_program();

// `s` with ASCII letters in lower case: for checks on engine messages, whose
// wording the two engines capitalise differently ("no such container" from
// podman, "No such container" from docker).
std::string lower(std::string_view s);

// A stand-in for the machine's engine in `dir`, which a run puts first on
// PATH: each call whose verb is one of `verbs` is held silent for `secs`
// seconds (its verb logged first), then the real engine runs it. Answers how
// many calls it has held so far: held_calls(dir).
void hold_engine_calls(const std::string& dir, const std::vector<std::string>& verbs, int secs);
size_t held_calls(const std::string& dir);

// What a run's standard error says of a silent engine: how many lines say
// that `command` still waits on the engine ("tavrin: <command> is still
// waiting: <engine> has not answered for N s"), and its other lines.
struct waiting_notices {
  size_t told = 0;
  std::string other;
};
waiting_notices notices_of(const std::string& err, const std::string& command);

// The machine's container engine (engine_name()) run directly with `args`,
// past the tool, with a minute to answer.
tool_result engine(std::vector<std::string> args);

// Removes the named containers (with their anonymous volumes) or images in
// one engine call whichever of them exist: each engine call costs about a
// second of CPU on a loaded machine, and a test's clean-up names several.
// Docker removes the ones it finds and complains of the rest; podman needs
// --ignore for that, or it removes none.
void remove_containers(const std::vector<std::string>& names);
void remove_images(const std::vector<std::string>& images);

// A TCP port nobody listens on right now, on any address; 0 when none could
// be had. It is taken from 20000-32767, below the kernel's ephemeral range and
// above the tool's own search range, so no bind to port 0 or outgoing
// connection gets it. Tests run side by side, and a port picked is not bound
// until the test's daemon or forwarder starts, so each pick is claimed for the
// life of this process by an abstract socket named after it: no other test
// picks it meanwhile, and the claim goes with the process, however it ends.
int free_port();

// Holds a TCP port on every address (0: any free one) for the life of the
// object; fd -1 when it could not be had.
struct held_port {
  int fd = -1;
  int port = 0;
  explicit held_port(int p = 0);
  ~held_port();
  held_port(const held_port&) = delete;
  held_port& operator=(const held_port&) = delete;
};

// A fresh folder under /tmp, removed with everything in it at destruction.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

// A name no other test or run uses: the prefix, then pid, counter and random
// characters. Lowercase letters, digits and "-" only, starts with a letter,
// at most 40 characters, so it is a valid box name.
std::string unique_name(std::string_view prefix);

// True when the real test environment (podman with private storage, the
// private sshd) is set up, that is when TAVRIN_TESTENV is set.
bool testenv_ready();

// Polls `done` every step_ms until it is true (true) or timeout_ms passed (false).
bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms = 50);

}  // namespace tavrin::test

// In a test body: skips the test when the real environment is not there.
#define TAVRIN_REQUIRE_TESTENV()                                                     \
  do {                                                                               \
    if (!::tavrin::test::testenv_ready())                                            \
      GTEST_SKIP() << "needs the test environment: tests/env/testenv.sh up, then "   \
                      "source its env file (scripts/test does both)";                \
  } while (0)
