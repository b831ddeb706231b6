/*
 * Runs programs for the tests as child processes and reports how they ended. A run builds the
 * child's environment, spawns it in a process group of its own, then drives one poll loop that
 * feeds input, collects output and watches a deadline. Two classes instead keep a tool running
 * while the test goes on, and kill it in their destructors if its end has not been seen. The rest
 * serves the tests around those runs: calls to the container engine and delays put before them,
 * temporary folders, ports and names that do not collide between test processes, and polling for a
 * condition.
 */
#include "support/tool.h"

#include "support/hang_report.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin::test {
namespace {

using clock_type = std::chrono::steady_clock;

// Owns one descriptor, with -1 meaning none, so reset() may be called repeatedly. The helpers take
// it by reference, because a copy would close the same number a second time.
struct fd_guard {
  int fd = -1;
  ~fd_guard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// An entry without '=' is returned whole: find gives npos, and substr takes that as "to the end".
std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Inherited variables come first, then the overrides in rising priority: home, the gc limit,
// o.env. With TAVRIN_GC_ENGINE_TIMEOUT=5 in o.env, the 600 pushed earlier finds a later entry of
// its name and is left out, so the child sees only 5.
std::vector<std::string> build_env(const tool_options& o) {
  std::vector<std::string> overrides;
  if (!o.home.empty()) overrides.push_back("TAVRIN_HOME=" + o.home);
  // gc gives up on an engine call after a minute, which a loaded machine can
  // take over one podman call; a test of that limit sets its own.
  overrides.push_back("TAVRIN_GC_ENGINE_TIMEOUT=600");
  for (const auto& e : o.env) overrides.push_back(e);

  // An inherited entry must go when it is overridden, not merely be followed by the new one: a
  // lookup such as getenv stops at the first match and would still give the old value.
  auto dropped = [&](std::string_view name) {
    for (const auto& u : o.unset)
      if (u == name) return true;
    for (const auto& e : overrides)
      if (env_name(e) == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p)
    if (!dropped(env_name(*p))) env.emplace_back(*p);
  // The last override of a name wins; a name also in unset stays removed.
  for (size_t i = 0; i < overrides.size(); ++i) {
    auto name = env_name(overrides[i]);
    bool later = false;
    for (size_t j = i + 1; j < overrides.size(); ++j)
      if (env_name(overrides[j]) == name) later = true;
    bool removed = false;
    for (const auto& u : o.unset)
      if (u == name) removed = true;
    if (!later && !removed) env.push_back(overrides[i]);
  }
  return env;
}

// The program a name stands for, searched in the run's own PATH as exec would.
std::string resolve(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return prog;
  // Used only when the run's environment has no PATH entry at all.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (env_name(e) == "PATH") path = e.substr(5);
  size_t start = 0;
  // The bound is inclusive so that a trailing colon still yields its empty last folder, which
  // means the current one. For "/bin:" (size 5) the first pass ends at 4, the second starts at 5
  // with an empty dir and tries "./prog", and start = 6 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return candidate;
    start = end + 1;
  }
  return {};
}

// The exit status, or -1 and the signal, of a wait status.
void set_status(tool_result& r, int wstatus) {
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.status = -1;
    r.signal = WTERMSIG(wstatus);
  }
}

// Close-on-exec keeps a child from inheriting the pipe ends; dup2 clears the flag on the copies
// made for 0, 1 and 2. A stray write end in some other child, perhaps one spawned by another
// thread, would hold back end of file. Both guards must come in empty, since their numbers are
// overwritten without a close.
void make_pipe(fd_guard& read_end, fd_guard& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; false at end of file.
bool drain(int fd, std::string& into) {
  // The loop stops on EAGAIN, so the descriptor must be non-blocking; on a blocking one the read
  // after the last byte would hang past the deadline.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;  // any other error counts as the end
  }
}

// Starts the program with the descriptors `fa` arranges (and destroys it),
// default signal handling and an empty mask whatever the test binary uses,
// and a process group of its own so a time-out can kill its children too.
// Answers posix_spawn's result.
int spawn_in_own_group(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& cwd,
                       posix_spawn_file_actions_t& fa, pid_t& pid) {
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec, and run_resolved ignores SIGPIPE in this process.
  // Without the reset the program under test would start with SIGPIPE ignored too.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group whose id is the child's pid, which is what lets callers signal the
  // whole group with kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv, cenv;
  // The arrays only point into argv and env, so both must stay unchanged until posix_spawn
  // returns.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Input and both outputs are served from one loop because doing them in turn can deadlock: a child
// blocked on a full output pipe stops reading its input. A child that cannot be started is
// reported as status 127 with a message in err, while a failing pipe throws.
tool_result run_resolved(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const tool_options& o) {
  // Writing input to a child that never reads it must not kill the test binary.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  tool_result r;
  fd_guard in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  // A stream not captured: its reader goes before the child starts, or the
  // child gets no descriptor there at all. Either way nothing is read back.
  struct stream_setup {
    stream_end end;
    fd_guard& read_end;
    fd_guard& write_end;
    int fd;
  } streams[] = {{o.out_end, out_r, out_w, 1}, {o.err_end, err_r, err_w, 2}};
  for (auto& st : streams) {
    if (st.end == stream_end::not_open) {
      posix_spawn_file_actions_addclose(&fa, st.fd);
    } else {
      posix_spawn_file_actions_adddup2(&fa, st.write_end.fd, st.fd);
    }
    // With its reader gone, a child that writes to the stream gets SIGPIPE or EPIPE. The empty
    // guard also keeps the loop below from polling this stream or waiting for its end.
    if (st.end != stream_end::captured) st.read_end.reset();
  }
  pid_t pid = -1;
  int rc = spawn_in_own_group(path, argv, env, o.cwd, fa, pid);
  if (rc != 0) {
    r.status = 127;
    r.err = "cannot start " + path + ": " + std::strerror(rc) + "\n";
    return r;
  }
  // The parent's copies of the child's ends have to go: while out_w or err_w stays open here, the
  // readers never see end of file, and an open in_r would hide that the child stopped reading.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // Only the parent's ends change: the two ends of a pipe carry separate flags, so the child still
  // has ordinary blocking streams. For a reader already reset, the call on -1 simply fails.
  set_nonblocking(in_w.fd);
  set_nonblocking(out_r.fd);
  set_nonblocking(err_r.fd);

  fd_guard pidfd;
  // A pidfd turns readable when the process ends, so poll can wait for the exit along with the
  // pipes. On failure it is -1 and the loop wakes every 10 ms instead.
  pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  size_t written = 0;
  // With nothing to send, the child must see end of file at once rather than wait for input until
  // the deadline.
  if (o.input.empty()) in_w.reset();
  bool exited = false;
  int wstatus = 0;
  auto deadline = clock_type::now() + std::chrono::milliseconds(o.timeout_ms);

  std::string where;
  // Once reaped, the pid may be given to another process, so waitpid is not asked again after
  // exited is set.
  auto try_reap = [&] {
    if (exited) return;
    pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) exited = true;
  };

  // A child can close its outputs and run on, so the end of both streams is not enough; its exit
  // is waited for as well.
  while (out_r.fd >= 0 || err_r.fd >= 0 || !exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      // The report reads the live processes, so it comes before the kill. It runs commands through
      // run_cmd itself, with explain_hang off, which keeps a hanging diagnostic from asking for a
      // report of its own.
      if (o.explain_hang) where = hang_report(pid, argv, env);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[4];
    int n = 0;
    // Each index stays -1 when its descriptor is not polled this round, and the handlers below
    // test that before they look into fds.
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) fds[i_pid = n++] = {pidfd.fd, POLLIN, 0};
    // Without a pidfd the child's end is noticed by polling waitpid.
    int wait_ms = static_cast<int>(std::min<long long>(left, pidfd.fd >= 0 ? left : 10));
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) break;

    if (i_in >= 0 && fds[i_in].revents) {
      // The child has closed its input. The rest of o.input is dropped, which is not an error of
      // the run.
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
      } else {
        // A pipe may take only part of the data. If 65536 of 100000 bytes go through, written
        // becomes 65536 and the next round offers the other 34464. Closing after the last byte
        // gives the child its end of file.
        ssize_t w = ::write(in_w.fd, o.input.data() + written, o.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == o.input.size()) in_w.reset();
      }
    }
    if (i_out >= 0 && fds[i_out].revents && !drain(out_r.fd, r.out)) out_r.reset();
    if (i_err >= 0 && fds[i_err].revents && !drain(err_r.fd, r.err)) err_r.reset();
    try_reap();
    if (exited) {
      // Everything the process wrote is in the pipes now. A child of its own
      // that still holds them open (a detached helper) must not keep us here.
      if (out_r.fd >= 0) drain(out_r.fd, r.out);
      if (err_r.fd >= 0) drain(err_r.fd, r.err);
      break;
    }
  }

  // Reached with the child unreaped after a time-out, where it has just been killed. Skipping this
  // wait would leave a zombie, and wstatus would still be 0, which set_status reads as a normal
  // exit with status 0.
  if (!exited) {
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  set_status(r, wstatus);
  // A failed expectation that prints the error then says why the run ended.
  if (r.timed_out) r.err += "[killed by the test after " + std::to_string(o.timeout_ms) + " ms]\n" + where;
  return r;
}

}  // namespace

tool_result run_cmd(const std::vector<std::string>& argv, const tool_options& o) {
  if (argv.empty()) throw std::invalid_argument("run_cmd: empty argv");
  auto env = build_env(o);
  // The search uses the child's PATH, not the test binary's, so a folder put first through o.env
  // decides which program runs.
  auto path = resolve(argv[0], env);
  if (path.empty()) {
    tool_result r;
    r.status = 127;
    r.err = argv[0] + ": command not found\n";
    return r;
  }
  return run_resolved(path, argv, env, o);
}

tool_result run_tool(const std::vector<std::string>& args, const tool_options& o) {
  std::vector<std::string> argv{TAVRIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_resolved(TAVRIN_BIN, argv, build_env(o), o);
}

// Returns as soon as the tool runs. Its output stays in a pipe whose read end the object owns, its
// errors are discarded, and its input is a file or empty. A failed start throws, and the guards
// then close the pipe.
started_tool::started_tool(const std::vector<std::string>& args, const tool_options& o) {
  std::vector<std::string> argv{TAVRIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = build_env(o);
  fd_guard out_r, out_w;
  make_pipe(out_r, out_w);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string input = o.input_file.empty() ? std::string("/dev/null") : o.input_file;
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = spawn_in_own_group(TAVRIN_BIN, argv, env, o.cwd, fa, pid);
  if (rc != 0) throw std::runtime_error(std::string("cannot start the tool: ") + std::strerror(rc));
  pid_ = pid;
  out_ = out_r.fd;
  // Ownership has passed to out_; without this the guard would close the descriptor on return. The
  // write end does close there, leaving the tool's side as the one that keeps the pipe open.
  out_r.fd = -1;
}

started_tool::~started_tool() {
  // After the end has been seen the pid may name a stranger, so nothing is signalled then.
  if (!ended_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
}

// Asks the kernel how many bytes wait in the pipe without consuming them; a failed request counts
// as none.
size_t started_tool::unread() const {
  int n = 0;
  if (::ioctl(out_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

void started_tool::signal(int sig) const {
  if (!ended_) ::kill(pid_, sig);
}

bool started_tool::wait(int timeout_ms) {
  if (ended_) return true;
  // waitpid gives 0 while the tool runs, so the assignment sets ended_ only in the round that
  // reaps it, and status_ is valid from then on. A time-out leaves the tool running, and wait()
  // may be called again.
  return wait_until([this] { return ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout_ms, 5);
}

int started_tool::signal_of_end() const { return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

int started_tool::exit_status() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

// Unlike started_tool, the output goes to files, the child stays in the test binary's process
// group, and a failed start does not throw: pid_ is simply not set.
background_tool::background_tool(const std::vector<std::string>& args, const tool_options& o,
                                 const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> argv{TAVRIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = build_env(o);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The files are opened in the child before the program starts, so a path that cannot be opened
  // makes the spawn itself fail.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (::posix_spawn(&pid, TAVRIN_BIN, &fa, &attr, cargv.data(), cenv.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

background_tool::~background_tool() {
  if (pid_ < 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The first call that finds the process gone reaps it and fills result_; later calls return true
// without touching the pid. It is also true for a negative pid_, where result_ was never filled.
bool background_tool::ended() {
  if (pid_ < 0 || reaped_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  reaped_ = true;
  set_status(result_, st);
  return true;
}

std::string engine_name() {
  const char* v = std::getenv("TAVRIN_RUNTIME");
  return v && *v ? v : "podman";
}

// Searches the test binary's own PATH, not that of a run. The script from hold_engine_calls execs
// the path found here, so its folder must not be ahead in this PATH, or the script would call
// itself.
std::string engine_program() {
  const char* env_path = std::getenv("PATH");
  std::string current = env_path ? env_path : "";
  for (size_t start = 0, colon; start <= current.size(); start = colon + 1) {
    colon = current.find(':', start);
    if (colon == std::string::npos) colon = current.size();
    std::string candidate = current.substr(start, colon - start) + "/" + engine_name();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Puts a shell script under the engine's name into dir, which takes effect for runs whose PATH
// starts with dir. For verbs ps and rm and 3 seconds it reads "case $1 in ps|rm)", notes the verb
// in dir/held, sleeps 3 and then execs the real engine with the same arguments; other verbs go
// straight through. verbs must not be empty, as the case pattern would be a syntax error, and dir
// must hold no single quote.
void hold_engine_calls(const std::string& dir, const std::vector<std::string>& verbs, int secs) {
  std::string held;
  for (const std::string& verb : verbs) held += (held.empty() ? "" : "|") + verb;
  const std::string script = dir + "/" + engine_name();
  std::ofstream(script) << "#!/bin/sh\ncase $1 in " << held << ") echo \"$1\" >> '" << dir << "/held'; sleep " << secs
                        << ";; esac\nexec '" << engine_program() << "' \"$@\"\n";
  ::chmod(script.c_str(), 0755);
}

// The script writes its line before it sleeps, so calls still being held are counted too. A log
// that does not exist yet reads as 0.
size_t held_calls(const std::string& dir) {
  std::ifstream log(dir + "/held");
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n'));
}

waiting_notices notices_of(const std::string& err, const std::string& command) {
  const std::string notice = "tavrin: " + command + " is still waiting: " + engine_name() + " has not answered for ";
  waiting_notices seen;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    const std::string secs = line.starts_with(notice) ? line.substr(notice.size()) : std::string();
    // What follows the fixed text must be digits and then " s". For "15 s" the size is 4 and the
    // first non-digit is at 2 = 4 - 2, so it counts; a bare " s" has no number and goes to other.
    if (secs.ends_with(" s") && secs.size() > 2 && secs.find_first_not_of("0123456789") == secs.size() - 2)
      ++seen.told;
    else
      seen.other += line + "\n";
    at = end + 1;
  }
  return seen;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

tool_result engine(std::vector<std::string> args) {
  args.insert(args.begin(), engine_name());
  return run_cmd(args, {});
}

namespace {
// The engine's result is dropped, so a failed removal does not fail the test. An empty list
// returns early, since the engine would refuse the command without a name.
void remove_all(std::vector<std::string> args, const std::vector<std::string>& what) {
  if (what.empty()) return;
  // Makes podman accept names that no longer exist.
  if (engine_name() == "podman") args.push_back("--ignore");
  args.insert(args.end(), what.begin(), what.end());
  engine(std::move(args));
}
}  // namespace

void remove_containers(const std::vector<std::string>& names) { remove_all({"rm", "-f", "-v"}, names); }

void remove_images(const std::vector<std::string>& images) { remove_all({"image", "rm", "-f"}, images); }

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/tavrin-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path = tmpl;
}

temp_dir::~temp_dir() {
  // The error code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Finds a port in two steps: it claims a socket name made from the number, which keeps other
// callers of this function away, then binds the TCP port briefly to see that no other program has
// it. The kernel drops a claim when its process ends, so a crashed test leaves nothing behind.
// Returns 0 when no socket can be made for a claim or no attempt succeeds.
int free_port() {
  static std::mutex lock;
  static std::vector<int> claims;  // held until the process ends
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  for (int attempt = 0; attempt < 5000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(20000, 32767)(gen);
    int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim < 0) return 0;
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    const std::string name = "tavrin-test-port-" + std::to_string(port);
    std::memcpy(u.sun_path + 1, name.data(), name.size());  // abstract: sun_path[0] is 0
    // Every byte of the length counts in an abstract name, so it covers the leading zero and the
    // text only: for port 20000 that is 1 + 22 bytes after the offset of sun_path.
    const socklen_t ulen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(claim, reinterpret_cast<sockaddr*>(&u), ulen) != 0) {
      ::close(claim);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // SO_REUSEADDR as a listener sets it: a port left in TIME_WAIT is free.
    const bool free = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The probe is closed so that the caller can bind the port; from here only the claim keeps it
    // reserved.
    if (fd >= 0) ::close(fd);
    if (!free) {
      ::close(claim);
      continue;
    }
    claims.push_back(claim);
    return port;
  }
  return 0;
}

// Listens on the port on all addresses so that nothing else can take it. With p = 0 the kernel
// picks a free one, which is why the number is read back with getsockname. On failure fd is -1 and
// port is left as it was.
held_port::held_port(int p) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(p));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
}

held_port::~held_port() {
  if (fd >= 0) ::close(fd);
}

// The pid tells processes apart, the counter tells calls within one process apart, and the random
// part covers a pid that comes round again. The prefix is cut to 16 characters and made to start
// with a letter: "My_Box" gives "my-box", "9a" gives "t9a" and an empty one gives "t".
std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto base36 = [](unsigned long long v) {
    std::string s;
    // The body runs at least once, so 0 gives "0" and not an empty string; 71 = 1 * 36 + 35 gives
    // "1z".
    do {
      s.insert(s.begin(), digits[v % 36]);
      v /= 36;
    } while (v);
    return s;
  };

  std::string p;
  for (char c : prefix.substr(0, 16)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '-';
  }
  if (p.empty() || p[0] < 'a' || p[0] > 'z') p.insert(p.begin(), 't');

  // One generator per thread, so that concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string rnd = base36(rng() % (36ULL * 36 * 36 * 36 * 36));
  // 16 + 1 + 5 (pid) + 1 + counter + 1 + 5 stays within 40 for any pid and
  // for counters below 36^6.
  return p + "-" + base36(static_cast<unsigned long long>(::getpid())) + "-" + base36(counter++) + "-" + rnd;
}

bool testenv_ready() {
  const char* v = std::getenv("TAVRIN_TESTENV");
  return v && *v;
}

// The condition is tested before the clock, so it runs at least once even with a time-out of 0,
// and once more after the last sleep has passed the deadline.
bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

std::vector<tool_result> run_tools_at_once(const std::vector<std::vector<std::string>>& runs,
                                           const tool_options& o) {
  // Sized before any thread starts: each thread writes only its own element, and the vector must
  // not move meanwhile. The results therefore come in the order of runs, whichever ends first.
  std::vector<tool_result> results(runs.size());
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); ++i)
    threads.emplace_back([&, i] { results[i] = run_tool(runs[i], o); });
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace tavrin::test
