#include "support/hang_report.h"

#include "support/fixtures.h"
#include "support/tool.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Each diagnostic step is bounded: an engine or a process that hangs must not
// hang the report of the hang as well.
constexpr int kStepMs = 30000;
// gdb costs a second or more a process on a loaded machine.
constexpr size_t kMostStacks = 8;
constexpr size_t kMostContainersShown = 4;

struct proc_info {
  int pid = 0;
  int ppid = 0;
  char state = '?';
  std::string wchan, cmdline, exe, environ;
};

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string joined_words(int pid) {
  std::string line;
  for (const std::string& w : cmdline_words(pid)) line += (line.empty() ? "" : " ") + w;
  if (line.size() > 400) line = line.substr(0, 400) + "...";
  return line;
}

std::map<int, proc_info> all_processes() {
  std::map<int, proc_info> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    const std::string stat = slurp(dir + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    proc_info p;
    p.pid = std::stoi(name);
    std::istringstream rest(stat.substr(paren + 2));
    rest >> p.state >> p.ppid;
    p.wchan = slurp(dir + "/wchan");
    if (p.wchan.empty() || p.wchan == "0") p.wchan = "-";
    p.cmdline = joined_words(p.pid);
    std::error_code lec;
    p.exe = fs::read_symlink(dir + "/exe", lec).string();
    p.environ = slurp(dir + "/environ");
    out[p.pid] = std::move(p);
  }
  return out;
}

std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return {};
}

bool names_home(const std::string& environ, const std::string& home) {
  const std::string entry = "TAVRIN_HOME=" + home;
  return environ.starts_with(entry + '\0') || environ.find('\0' + entry + '\0') != std::string::npos;
}

bool is_tool(const proc_info& p) {
  std::error_code ec;
  const std::string bin = fs::canonical(TAVRIN_BIN, ec).string();
  return !p.exe.empty() && (p.exe == bin || p.exe == bin + " (deleted)");
}

// The run's processes and those of its state folders, each with what lives
// under it.
std::vector<int> processes_of(int pid, const std::vector<std::string>& homes,
                              const std::map<int, proc_info>& procs) {
  std::set<int> chosen{pid};
  for (const auto& [p, info] : procs)
    for (const std::string& home : homes)
      if (p != ::getpid() && names_home(info.environ, home)) chosen.insert(p);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [p, info] : procs)
      if (!chosen.contains(p) && chosen.contains(info.ppid)) grew = chosen.insert(p).second;
  }
  return {chosen.begin(), chosen.end()};
}

// An event loop's stack shows only its wait; what it holds open tells which
// pipe or socket it waits on, and who else holds the other end.
void print_descriptors(std::ostringstream& out, const proc_info& p) {
  out << "  descriptors:";
  std::error_code ec;
  std::map<int, std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos)
      fds[std::stoi(name)] = fs::read_symlink(e.path(), lec).string();
  }
  for (const auto& [fd, target] : fds) out << ' ' << fd << '=' << target;
  out << '\n';
}

void print_tree(std::ostringstream& out, int pid, int depth, const std::set<int>& chosen,
                const std::map<int, proc_info>& procs) {
  const proc_info& p = procs.at(pid);
  const std::string indent(2 + 2 * depth, ' ');
  out << indent << p.pid << ' ' << p.state << ' ' << p.wchan << "  " << p.cmdline << '\n' << indent;
  print_descriptors(out, p);
  for (const auto& [c, info] : procs)
    if (info.ppid == pid && chosen.contains(c)) print_tree(out, c, depth + 1, chosen, procs);
}

tool_result bounded(const std::vector<std::string>& argv) {
  return run_cmd(argv, {.timeout_ms = kStepMs, .explain_hang = false});
}

void print_stack(std::ostringstream& out, const proc_info& p) {
  out << "stack of " << p.pid << " (" << p.cmdline << "):\n";
  if (::access("/usr/bin/gdb", X_OK) != 0) {
    out << "  (no gdb on this machine)\n";
    return;
  }
  tool_result r = bounded({"/usr/bin/gdb", "-nx", "-q", "-batch", "-iex", "set debuginfod enabled off", "-p",
                           std::to_string(p.pid), "-ex",
                           "thread apply all bt"});
  std::istringstream lines(r.out);
  bool any = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#") && !line.starts_with("Thread ")) continue;
    out << "  " << line << '\n';
    any = true;
  }
  if (!any) out << "  (gdb gave no stack: " << chomp(r.err.substr(0, 300)) << ")\n";
}

// A word that may name a box: what the tool's container names are made of.
bool box_like(const std::string& w) {
  if (w.empty() || w.size() > 64 || !((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= '0' && w[0] <= '9'))) return false;
  return w.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-.") == std::string::npos;
}

// The engine's containers of the run: those labelled with its state folders,
// those named by a word of its command line, and those its processes name
// (an engine run that waits for a box); each with its state, its exec
// sessions, and its processes.
void print_engine(std::ostringstream& out, const std::vector<std::string>& homes, const std::vector<std::string>& argv,
                  const std::vector<std::string>& process_words) {
  const std::string engine = engine_name();
  std::set<std::string> names;
  for (const std::string& home : homes) {
    std::error_code ec;
    const std::string folder = fs::canonical(home, ec).string();
    if (ec) continue;
    tool_result ps = bounded({engine, "ps", "-a", "--filter", "label=tavrin.home=" + folder, "--format",
                              "{{.Names}}"});
    if (ps.status != 0) out << engine << " ps failed: " << chomp(ps.err) << '\n';
    std::istringstream lines(ps.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) names.insert(line);
  }
  for (const std::string& w : argv)
    if (box_like(w)) names.insert("tavrin-" + w);
  for (const std::string& w : process_words)
    if (w.starts_with("tavrin-") && box_like(w)) names.insert(w);
  std::vector<std::string> inspect{engine, "inspect", "--type", "container", "--format",
                                   "  {{.Name}} {{.State.Status}} exec sessions: {{json .ExecIDs}}"};
  inspect.insert(inspect.end(), names.begin(), names.end());
  tool_result in = bounded(inspect);
  out << engine << " containers of the run:" << (in.out.empty() ? " none found\n" : "\n") << in.out;
  std::istringstream found(in.out);
  size_t shown = 0;
  for (std::string line; std::getline(found, line) && shown < kMostContainersShown; ++shown) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.starts_with("/")) name.erase(0, 1);
    tool_result top = bounded({engine, "top", name});
    out << "  processes in " << name << ":\n";
    std::istringstream rows(top.status == 0 ? top.out : top.err);
    for (std::string row; std::getline(rows, row);) out << "    " << row << '\n';
  }
}

// The private dockerd's own stacks: a copy or an exec that its client waits
// for may be stuck in the daemon (a container's lock held by another
// request). The daemon writes them on SIGUSR1 into its exec root; only its
// goroutines serving requests, working on a container or moving an archive
// are shown.
constexpr size_t kMostDaemonLines = 400;

void print_daemon_stacks(std::ostringstream& out) {
  const char* env = std::getenv("TAVRIN_TESTENV");
  if (engine_name() != "docker" || !env || !*env) return;
  const std::string root = std::string(env) + "/docker";
  const std::string pid_text = chomp(slurp(root + "/dockerd.pid"));
  const int pid = std::atoi(pid_text.c_str());
  if (pid <= 0) return;
  std::set<std::string> before;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/exec", ec)) before.insert(e.path().string());
  if (::kill(pid, SIGUSR1) != 0) return;
  std::string dump;
  for (int waited = 0; dump.empty() && waited < kStepMs; waited += 100) {
    ::usleep(100 * 1000);
    for (const auto& e : fs::directory_iterator(root + "/exec", ec)) {
      const std::string path = e.path().string();
      if (!before.contains(path) && e.path().filename().string().starts_with("goroutine-stacks-")) dump = path;
    }
  }
  if (dump.empty()) {
    out << "dockerd wrote no stacks\n";
    return;
  }
  // A file the daemon may still be writing: read once it stops growing.
  for (uintmax_t size = 0, seen = 1; size != seen;) {
    seen = size;
    ::usleep(200 * 1000);
    size = fs::file_size(dump, ec);
  }
  std::istringstream goroutines(slurp(dump));
  std::ostringstream shown;
  size_t lines = 0;
  std::string block, line;
  auto flush = [&] {
    const bool serving = block.find("/api/server/router/") != std::string::npos ||
                         block.find("/daemon.(*Daemon).Container") != std::string::npos ||
                         block.find("/pkg/chrootarchive.") != std::string::npos;
    if (serving && lines < kMostDaemonLines) {
      shown << block << '\n';
      lines += static_cast<size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
    }
    block.clear();
  };
  while (std::getline(goroutines, line)) {
    if (line.empty()) flush();
    else block += line + '\n';
  }
  flush();
  out << "dockerd's goroutines about containers (all of them in " << dump << "):\n"
      << (shown.str().empty() ? "  none\n" : shown.str());
}

}  // namespace

std::string hang_report(int pid, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> homes;
  for (const char* name : {"TAVRIN_HOME", "TAVRIN_TEST_SERVER_HOME"}) {
    std::string home = env_value(env, name);
    if (!home.empty()) homes.push_back(home);
  }
  const std::map<int, proc_info> procs = all_processes();
  if (!procs.contains(pid)) return "[the run's process " + std::to_string(pid) + " was not found]\n";
  const std::vector<int> mine = processes_of(pid, homes, procs);
  const std::set<int> chosen(mine.begin(), mine.end());

  std::ostringstream out;
  out << "[where it waited] processes (pid, state, wait channel, command line; then each one's descriptors):\n";
  for (int p : mine)
    if (!procs.contains(p) || !chosen.contains(procs.at(p).ppid)) print_tree(out, p, 0, chosen, procs);
  size_t stacks = 0;
  for (int p : mine) {
    if (!is_tool(procs.at(p))) continue;
    if (stacks++ == kMostStacks) {
      out << "(no more stacks: the first " << kMostStacks << " tell enough)\n";
      break;
    }
    print_stack(out, procs.at(p));
  }
  if (testenv_ready()) {
    std::vector<std::string> process_words;
    for (int p : mine)
      for (const std::string& w : cmdline_words(p)) process_words.push_back(w);
    // The daemon first: a look at a container waits for the same lock the
    // run may be waiting for.
    print_daemon_stacks(out);
    print_engine(out, homes, argv, process_words);
  }
  return out.str();
}

}  // namespace tavrin::test
