/*
 * Runs the real program in a scratch directory and talks to the daemon it leaves behind. Every run
 * goes through vorna(), which builds a clean environment with env() and waits for the program to
 * end. What start() leaves is known only through the discovery file, which record() reads afresh
 * each time, so client() and call() follow a daemon that was restarted on another port. The model
 * caches are built once per process and shared by every instance.
 */
#include "vorna_daemon.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "build_tree.h"
#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/base/process.h"

namespace vorna::testing {

namespace fs = std::filesystem;

namespace {

// Runs the fixture script once per (kind, repo) into `dir`.
void make_fixtures(const fs::path& dir, const std::vector<std::vector<std::string>>& kinds) {
  const std::string script = (source_tree() / "src/vorna/embeddings/testdata/make_fixture.py").string();
  for (const auto& kind : kinds) {
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--out", dir.string(), "--kind"};
    argv.insert(argv.end(), kind.begin(), kind.end());
    RunOptions options;
    options.timeout = std::chrono::seconds(300);
    const ProcessResult result = run_process(argv, options);
    if (!result.ok()) throw Error("the fixture model script failed: " + result.err);
  }
}

}  // namespace

const fs::path& fixture_hf_home() {
  static const TempDir dir;
  // A local static is initialised once even when threads race here. If the script throws, `built`
  // stays uninitialised and the next call tries again in the same directory.
  static const bool built = [] {
    make_fixtures(dir.path(), {{"minilm"}, {"cross", "--repo", "cross-encoder/ms-marco-MiniLM-L-6-v2"}});
    return true;
  }();
  (void)built;
  return dir.path();
}

const fs::path& default_shape_hf_home() {
  static const TempDir dir;
  static const bool built = [] {
    make_fixtures(dir.path(), {{"minilm"}, {"minilm-cross"}});
    return true;
  }();
  (void)built;
  return dir.path();
}

VornaDaemon::VornaDaemon(fs::path vorna_program) : _program(std::move(vorna_program)) {}

VornaDaemon::~VornaDaemon() {
  // Read before the stop, so that the pid is still at hand whatever the stop does to the file.
  const auto left = record();
  if (!left) return;
  vorna({"stop"}, {}, 60.0);
  const auto pid = left->find("pid");
  // kill() takes 0 or a negative number as a process group or as every process, so only a positive
  // pid may reach it.
  if (pid != left->end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0) {
    ::kill(static_cast<pid_t>(pid->get<std::int64_t>()), SIGKILL);  // a no-op once it has stopped
  }
}

std::vector<std::string> VornaDaemon::env(const std::vector<std::string>& env_changes) const {
  std::map<std::string, std::string> vars;
  for (const auto& [name, value] : env_snapshot()) {
    // rfind with position 0 matches only at the start, so this drops names by prefix. It must come
    // before the assignments below, which use the same prefixes.
    if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0 || name.rfind("HF_", 0) == 0) continue;
    vars[name] = value;
  }
  // The first call in a process builds the models here, before the run's own timeout starts.
  vars["HF_HOME"] = fixture_hf_home().string();
  vars["HF_HUB_OFFLINE"] = "1";
  vars["VORNA_BACKUP_DISABLED"] = "1";
  vars["VORNA_STORAGE_PASSWORD"] = DAEMON_PASSPHRASE;
  for (const auto& change : env_changes) {
    // Applied last, so a change can override or remove the settings above. Only the first '='
    // splits: "A=b=c" sets A to "b=c", "A=" sets it empty, and "A" removes it.
    const auto eq = change.find('=');
    if (eq == std::string::npos) {
      vars.erase(change);
    } else {
      vars[change.substr(0, eq)] = change.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

ProgramRun VornaDaemon::vorna(const std::vector<std::string>& args, const std::vector<std::string>& env_changes,
                              double timeout_s) const {
  // run_process takes no working directory: a shell changes into it first
  // and execs the program, which comes with its arguments as positional
  // parameters (never parsed as shell text).
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd().string(), _program.string()};
  // cwd() becomes $0 and the program begins "$@". A relative program path is therefore looked up
  // from cwd(), not from the caller's directory.
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = env(env_changes);
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  const ProcessResult result = run_process(argv, options);
  // A timeout gets a value of its own, below minus any signal number, so it can't be mistaken for
  // a program ended by a signal.
  return ProgramRun{result.timed_out ? -1000 : result.status, result.out, result.err};
}

Json VornaDaemon::start() {
  const ProgramRun run = vorna({"start"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return record().value_or(Json::object());
}

std::optional<Json> VornaDaemon::record() const {
  std::error_code ec;
  if (!fs::exists(discovery_path(), ec)) return std::nullopt;
  try {
    // A file that doesn't parse, or holds something other than an object, counts as no record.
    Json value = json_parse(read_file(discovery_path()));
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

RawWireClient VornaDaemon::client() const {
  const auto r = record();
  if (!r) throw Error("no discovery record at " + discovery_path().string());
  return RawWireClient(r->at("port").get<int>(), 60.0);
}

Json VornaDaemon::call(const std::string& method, const Json& params) const {
  const auto r = record();
  if (!r) throw Error("no discovery record at " + discovery_path().string());
  RawWireClient c(r->at("port").get<int>(), 60.0);
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = method;
  request["params"] = params;
  request["auth_token"] = r->value("auth_token", Json(""));
  return c.call(request);
}

}  // namespace vorna::testing
