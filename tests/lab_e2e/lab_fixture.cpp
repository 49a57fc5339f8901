/*
 * Builds and removes a lab for the test process by running the scripts `up` and `down` as child
 * processes, then reads back what the bring-up left in the run directory. Lab::up creates the Lab
 * object before it runs `up`, so a failing return after that point goes through the destructor,
 * which runs `down`. The prefix made from the pid ties together the run directory, the namespace
 * names and the search for leftovers, so its format has to change in all of these at once.
 */
#include "lab_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace tovra::lab_test {

namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string lab_src() { return env_or("TOVRA_LAB_SRC", TOVRA_LAB_SRC_DIR); }
std::string lab_bin() { return env_or("TOVRA_LAB_BIN", TOVRA_LAB_BIN_DIR); }

// Runs a lab script for the instance `prefix`/`run_dir`; its standard output and error come back.
Result<std::string> run_lab_script(const std::string& script, const std::string& prefix, const std::string& run_dir) {
  const std::string path = lab_src() + "/" + script;
  std::vector<std::string> env_text = {"TOVRA_LAB_PREFIX=" + prefix, "TOVRA_LAB_DIR=" + run_dir,
                                       "TOVRA_LAB_BIN=" + lab_bin()};
  // The inherited values of these three variables are dropped, so each name stands once in the
  // script's environment, with this instance's value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("TOVRA_LAB_PREFIX=") && !entry.starts_with("TOVRA_LAB_DIR=") &&
        !entry.starts_with("TOVRA_LAB_BIN=")) {
      env_text.emplace_back(entry);
    }
  }
  // The pointers lead into the strings of env_text, which must not change from here until the
  // spawn is done.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  int out[2];
  // With O_CLOEXEC the script keeps neither pipe end as such, only the copies that dup2 puts on
  // its descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error::from_errno(errno).context("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (spawned != 0) {
    ::close(out[0]);
    return fail(Error::from_errno(spawned).context("start " + path));
  }
  std::string output;
  char buf[4096];
  // End of file comes once every write end is closed, which is why the parent has closed its own
  // copy first. Reading comes before waitpid because a script that fills the pipe would block and
  // never exit.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message shows the raw wait status: a script that exits with 1 is reported as status 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(Error(output).context(fmt::format("{} failed (status {})", path, status)));
  }
  return output;
}

// Signal 0 delivers nothing and just looks the process up. Failing with EPERM means that it
// exists, so only ESRCH counts as gone.
bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

constexpr std::string_view kPrefixStart = "tve";

// Takes down the labs of test processes that died before taking theirs down ("/run/tve<pid>-lab").
void remove_leftover_labs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefixStart) || !name.ends_with("-lab")) continue;
    // The 7 is the length of "tve" plus "-lab": "tve1234-lab" has 11 characters, which leaves 4
    // for "1234". The shortest name that gets here, "tve-lab", leaves none and fails to parse.
    const std::string_view digits = std::string_view(name).substr(kPrefixStart.size(), name.size() - 7);
    int pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc{} || end != digits.data() + digits.size() || pid == ::getpid() || !process_gone(pid)) continue;
    (void)run_lab_script("down", fmt::format("{}{}-", kPrefixStart, pid), entry.path().string());
  }
}

Result<std::vector<EdgeRow>> read_edge_table(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("cannot read the edge table {}", path);
  std::vector<EdgeRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    EdgeRow row;
    if (!(words >> row.address) || row.address.starts_with('#')) continue;
    words >> row.colo >> row.loc;
    std::string flag;
    row.healthy = true;
    // Any flag makes the edge unhealthy; "warp-off" also clears warp_on.
    while (words >> flag) {
      row.healthy = false;
      if (flag == "warp-off") row.warp_on = false;
    }
    const uint32_t i = static_cast<uint32_t>(rows.size());
    row.range_start = Ipv4(198, 18, static_cast<uint8_t>(16 + i / 4), static_cast<uint8_t>(i % 4 * 64));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

bool can_build_labs() { return ::geteuid() == 0; }

Result<std::unique_ptr<Lab>> Lab::up() {
  const std::string edge_program = env_or("TOVRA_FAKE_EDGE", (lab_bin() + "/fake_edge").c_str());
  if (::access(edge_program.c_str(), X_OK) != 0) return fail("no {}: build the lab programs first", edge_program);
  remove_leftover_labs();
  const std::string prefix = fmt::format("{}{}-", kPrefixStart, ::getpid());
  std::unique_ptr<Lab> lab(new Lab(prefix, fmt::format("/run/{}lab", prefix)));
  auto edges = read_edge_table(env_or("TOVRA_LAB_EDGES", (lab_src() + "/edges").c_str()));
  if (!edges) return fail(std::move(edges).error());
  lab->edges_ = std::move(*edges);

  auto started = run_lab_script("up", lab->prefix_, lab->run_dir_);
  if (!started) {
    lab.reset();  // lab/up takes down what it built, but make sure
    return fail(std::move(started).error());
  }
  std::ifstream env(lab->run_dir_ + "/lab.env");
  for (std::string line; std::getline(env, line);) {
    // The split is at the first '=', so a value may hold more of them: A="b=c" gives b=c. One pair
    // of enclosing quotes is removed; nothing is unescaped or expanded.
    const size_t eq = line.find('=');
    if (line.starts_with('#') || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    lab->env_[line.substr(0, eq)] = std::move(value);
  }
  auto settings = load_settings_file(lab->run_dir_ + "/settings.json");
  if (!settings) return fail(std::move(settings).error());
  // The lab keeps its own copy, taken before the move, so that LabTest::SetUp can restore it after
  // a test has replaced the settings in force.
  lab->settings_ = *settings;
  replace_settings(std::move(*settings));
  return lab;
}

// A destructor cannot return an error, so a failed `down` or anything left behind is recorded as a
// test failure.
Lab::~Lab() {
  auto down = run_lab_script("down", prefix_, run_dir_);
  if (!down) ADD_FAILURE() << down.error().one_line();
  EXPECT_FALSE(fs::exists(run_dir_)) << run_dir_ << " left behind";
  EXPECT_FALSE(fs::exists(host_netns())) << host_netns() << " left behind";
}

// The pointer leads into edges_ and is valid as long as the Lab; tests compare such pointers to
// tell whether two lookups found the same row.
const EdgeRow* Lab::edge(std::string_view address) const {
  for (const auto& row : edges_) {
    if (row.address == address) return &row;
  }
  return nullptr;
}

std::string Lab::env(std::string_view name) const {
  const auto it = env_.find(name);
  return it == env_.end() ? "" : it->second;
}

const EdgeRow* Lab::edge_of_session(Ipv4 session) const {
  for (const auto& row : edges_) {
    if (session.value() >= row.range_start.value() && session.value() < row.range_start.value() + 64) return &row;
  }
  return nullptr;
}

std::vector<std::string> LabTest::client_argv(const std::string& root, std::vector<std::string> args) const {
  // The prefix is recovered from the namespace name: "tve1234-host" without the 4 characters of
  // "host" is "tve1234-".
  const std::string host = fs::path(lab_->host_netns()).filename();
  std::vector<std::string> argv = {"env",
                                   "TOVRA_LAB_PREFIX=" + host.substr(0, host.size() - 4),
                                   "TOVRA_LAB_DIR=" + lab_->run_dir(),
                                   "TOVRA_CLIENT=" TOVRA_CLIENT_BIN,
                                   TOVRA_LAB_SRC_DIR "/client",
                                   root};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

}  // namespace tovra::lab_test
