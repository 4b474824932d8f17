/*
 * Runs the pre-update backup gate on real stores and backup files in a temporary directory, then
 * the built `vorna` program as a separate process. The fixture creates a plain store, fixes the
 * passphrase, clock and time zone, and routes questions and messages through string streams, so
 * that whole outputs can be compared. A typical test scripts the typed lines, calls the gate or
 * the backup step, and then checks the result, the streams and the files on disk. One test swaps
 * the streams for a pseudo-terminal to exercise the terminal detection itself. The process test
 * offers a release signed by an untrusted key and shows that nothing gets installed.
 */
#include <unistd.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_tree.h"
#include "key_env.h"
#include "pty_child.h"
#include "update_test_support.h"
#include "vorna/backup/backup.h"
#include "vorna/base/encoding.h"
#include "vorna/base/process.h"
#include "vorna/base/text.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/pkg/vpkg.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::update {
namespace {

namespace fs = std::filesystem;
using testing_support::ReleaseHost;
using testing_support::TestSeams;

// One passphrase serves the encrypted store, the backup secrets and the environment variable, so a
// test that changes one of them must keep the others in step.
const char* const kPassphrase = "correct horse battery";

// A plain store of three nodes and two edges.
void make_plain_store(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto store = storage::SQLiteBackend::open(path.string());
  // The text "secret plain a" is the marker that is later searched for in the backup, sealed and
  // opened. The three nodes and the two edges below also appear as counts in the expected
  // messages.
  store->save_nodes_raw_bulk({json_parse(R"({"id":"n-a","content":"secret plain a"})"),
                              json_parse(R"({"id":"n-b","content":"plain b"})"),
                              json_parse(R"({"id":"n-c","content":"plain c"})")});
  store->save_edges_raw_bulk({json_parse(R"({"id":"e-1","source_node":"n-a","target_node":"n-b"})"),
                              json_parse(R"({"id":"e-2","source_node":"n-b","target_node":"n-c"})")});
  store->close();
}

// An encrypted store of two nodes and one edge with a recovery-key door.
void make_encrypted_store(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const std::string uuid = "8f14e45f-ceea-467f-a0a6-1f7e3b1c2d3e";
  const std::string salt = "0123456789abcdef";
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  // The salt goes in here as raw text, and the same salt is stored below in hex (16 characters
  // become 32 digits). The two must agree, or the key derived from the passphrase on a later
  // opening would differ.
  storage::FirstBootResult boot = manager->first_boot_setup(crypto::PasswordInput::text(kPassphrase), salt,
                                                            crypto::collect_and_hash(uuid), "off");
  auto store = storage::EncryptedSQLiteBackend::open(path.string(), manager);
  // What the first boot produced has to be kept in the store itself, because the backup step opens
  // the file anew without this manager object.
  for (const auto& [key, value] : boot.metadata_entries()) store->set_meta_value(key, value);
  store->set_meta_value("encryption_salt", hex_encode(salt));
  store->set_meta_value("instance_uuid", uuid);
  // Two nodes and one edge, unlike the plain store's three and two, so the counts in a message
  // tell which store was read.
  for (int i = 0; i < 2; ++i) {
    auto node = std::make_shared<core::MemoryNode>();
    node->id = "node-" + std::to_string(i);
    node->content = "sealed note " + std::to_string(i);
    store->save_node(node);
  }
  auto edge = std::make_shared<core::MemoryEdge>("node-0", "node-1");
  edge->id = "edge-1";
  store->save_edge(edge);
  store->close();
}

// The working directory for the scope.
class ScopedCwd {
 public:
  // The old directory is read in the initialiser, before the body changes it. The working
  // directory belongs to the whole process, so the destructor restores it even when a failed
  // assertion leaves the test early.
  explicit ScopedCwd(const fs::path& dir) : _old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(_old); }

 private:
  fs::path _old;
};

// Members are built in the order they are declared: `dir` and `host` must stay above `t`, and
// `dir` above `store` and `out_file`, which are derived from it. Each test gets a fresh set, so
// files made by one test are not seen by another.
class BackupGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_plain_store(store);
    // The pair is (passphrase, recovery key); the empty second text means that no recovery key is
    // supplied.
    t.seams.secrets = [] { return std::pair<std::string, std::string>{kPassphrase, ""}; };
    // 2026-01-02 14:07:09 UTC, read in UTC.
    t.seams.now = [] { return std::time_t{1767362829}; };
    // The default backup name is made from local time, so the zone has to be fixed, and tzset()
    // called, before the gate runs. With UTC the time above gives "20260102-140709" on every
    // machine.
    _env.set("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override { ::tzset(); }
  UpdateArgs args(bool no_backup, std::optional<std::string> out, std::optional<std::string> db) {
    UpdateArgs a;
    a.no_backup = no_backup;
    a.backup_out = std::move(out);
    a.db = std::move(db);
    return a;
  }
  void answer(const std::string& lines) {
    // Reading to the end sets the stream's failure bits, and str() does not reset them. Without
    // clear() every later question would look like an end of input.
    t.in.clear();
    t.in.str(lines);
    // Both outputs are emptied too, so each expectation covers just the call that follows.
    t.out.str("");
    t.err.str("");
  }

  testing::CleanKeyEnv _keys;
  ScopedEnv _env;
  testing::TempDir dir;
  ReleaseHost host;
  TestSeams t{dir, host};
  fs::path store = dir / "data" / "db" / "vorna_memory.db";
  std::string out_file = (dir / "pre.vornabak").string();
};

TEST_F(BackupGateTest, OptionsWithoutATerminal) {
  const std::string cannot_ask =
      "[error] cannot ask about the pre-update backup (no interactive terminal). Rerun with --db <store> "
      "--backup-out <file> to back up first, or --no-backup to skip. Nothing was changed.\n";
  // `result` follows the gate's convention: nothing means the update may go on, and a number is
  // the exit code to stop with.
  struct Case {
    const char* name;
    UpdateArgs a;
    std::optional<int> result;
    std::string out;
    std::string err;
  };
  // The gate looks at the output before the store. That is why a store alone gets the same message
  // as no options at all, while an output alone gets the one that asks for --db.
  const Case cases[] = {
      {"skip wins over everything", args(true, out_file, store.string()), std::nullopt,
       std::string(SKIP_BACKUP_WARNING) + "\n", ""},
      {"nothing given", args(false, std::nullopt, std::nullopt), 1, "", cannot_ask},
      {"a store alone", args(false, std::nullopt, store.string()), 1, "", cannot_ask},
      {"an output alone", args(false, out_file, std::nullopt), 1, "",
       "[error] --backup-out needs the store path too: add --db <store>. Nothing was changed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("");
    EXPECT_EQ(_backup_gate(c.a, t.seams), c.result);
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(t.err.str(), c.err);
    // Holds for the skip as well as the refusals: none of these cases may leave a backup file
    // behind.
    EXPECT_FALSE(fs::exists(out_file));
  }
  SCOPED_TRACE("store and output: backed up without a question");
  answer("");
  // With both options given there is nothing left to ask, so the backup runs although no question
  // could be answered.
  EXPECT_EQ(_backup_gate(args(false, out_file, store.string()), t.seams), std::nullopt);
  EXPECT_EQ(t.out.str(), "[ok] backup written: 3 nodes and 2 edges to " + out_file +
                             "\n[note] it opens with your passphrase.\n");
  // The backup is sealed: the store's text is not in it, and it opens with the passphrase.
  EXPECT_EQ(testing::read_file(out_file).find("secret plain a"), std::string::npos);
  // The counterpart of the search above: the marker really is in the backup once opened, so its
  // absence from the file's bytes is due to sealing and not to lost content.
  EXPECT_NE(read_backup(out_file, kPassphrase).raw.find("secret plain a"), std::string::npos);
}

TEST_F(BackupGateTest, ABackupOntoTheStoreStopsTheUpdateAndKeepsTheStore) {
  // The store's whole content is kept, so that even a partial overwrite by the refused backup
  // would show in the comparison at the end.
  const std::string before = testing::read_file(store);
  answer("");
  EXPECT_EQ(_backup_gate(args(false, store.string(), store.string()), t.seams), 1);
  EXPECT_EQ(t.out.str(), "");
  EXPECT_THAT(t.err.str(), ::testing::StartsWith("[error] backup failed: the backup output " + store.string() +
                                                 " is the store " + store.string() + " itself"));
  // Only the start and the end of the message are pinned; the writer's wording between them may
  // change without breaking this test.
  EXPECT_THAT(t.err.str(), ::testing::EndsWith("The update was NOT started.\n"));
  EXPECT_EQ(testing::read_file(store), before);
}

TEST_F(BackupGateTest, AnswersAtTheTerminal) {
  const std::string prompt = "Back up your store first? [Y/n] ";
  const std::string default_name = "vorna-backup-20260102-140709.vornabak";
  // The default name has no directory part, so the backup goes to the working directory; changing
  // it keeps the files inside the temporary directory.
  ScopedCwd cwd(dir.path());
  t.seams.interactive = true;
  // Covers both cases of the letter, longer words, and blanks on either side; whatever starts with
  // "n" after trimming skips the backup.
  for (const char* no : {"n", "N", "Nope", " no", "never  "}) {
    SCOPED_TRACE(no);
    answer(std::string(no) + "\n");
    EXPECT_EQ(_backup_gate(args(false, std::nullopt, store.string()), t.seams), std::nullopt);
    EXPECT_EQ(t.out.str(), prompt + std::string(SKIP_BACKUP_WARNING) + "\n");
    EXPECT_FALSE(fs::exists(dir / default_name));
  }
  // Anything else counts as yes, including the bare Enter key and an unrelated letter, so an
  // unclear answer leads to a backup rather than to none.
  for (const char* yes : {"", "y", "Y", "yes", "x"}) {
    SCOPED_TRACE(std::string("'") + yes + "'");
    answer(std::string(yes) + "\n");
    EXPECT_EQ(_backup_gate(args(false, std::nullopt, store.string()), t.seams), std::nullopt);
    EXPECT_EQ(t.out.str(), prompt + "[ok] backup written: 3 nodes and 2 edges to " + default_name +
                               "\n[note] it opens with your passphrase.\n");
    EXPECT_TRUE(fs::exists(dir / default_name));
    // The clock is fixed, so every round produces the same name. Removing the file makes the next
    // round's existence check prove a new backup.
    fs::remove(dir / default_name);
  }
  {
    SCOPED_TRACE("the store-path question");
    // Two lines for two questions: the empty first one accepts the backup, and the blanks of the
    // second are trimmed to an empty path, which is refused.
    answer("\n   \n");
    EXPECT_EQ(_backup_gate(args(false, std::nullopt, std::nullopt), t.seams), 1);
    // The prompts stand directly after each other because the line end typed by a user is echoed
    // by a terminal, not written by the gate.
    EXPECT_EQ(t.out.str(), prompt + "Path to the store to back up (--db): ");
    EXPECT_EQ(t.err.str(), "[error] no store path given. Nothing was changed.\n");
    // With the output given, only the path is asked for, so a single line is enough. The blanks
    // around it must be trimmed for the store to be found.
    answer("  " + store.string() + " \n");
    EXPECT_EQ(_backup_gate(args(false, out_file, std::nullopt), t.seams), std::nullopt);
    EXPECT_TRUE(fs::exists(out_file));
  }
  {
    SCOPED_TRACE("end of input at either question");
    answer("");
    EXPECT_EQ(_backup_gate(args(false, std::nullopt, store.string()), t.seams), 1);
    EXPECT_EQ(t.err.str(), "[error] no answer to the backup question (end of input). Nothing was changed.\n");
    // The one line answers the first question, so the input ends at the second.
    answer("y\n");
    EXPECT_EQ(_backup_gate(args(false, std::nullopt, std::nullopt), t.seams), 1);
    EXPECT_EQ(t.err.str(), "[error] no answer to the store-path question (end of input). Nothing was changed.\n");
    // The earlier rounds removed their files, so a file here would come from one of the two
    // refused calls.
    EXPECT_FALSE(fs::exists(dir / default_name));
  }
}

TEST_F(BackupGateTest, DoorsAndRefusalsOfTheBackup) {
  const fs::path sealed = dir / "sealed" / "vorna_memory.db";
  make_encrypted_store(sealed);
  // The store itself unlocks from the key sources.
  _env.set("VORNA_STORAGE_PASSWORD", kPassphrase);
  answer("");
  // Called directly, without the gate, because only the writing and its messages matter here.
  EXPECT_EQ(_do_backup(sealed.string(), out_file, t.seams), std::nullopt) << t.err.str();
  // The encrypted store brings a second door, the recovery key, into the backup; the plain store's
  // message names only the passphrase. The wording does not vary with the count, hence "1 edges".
  EXPECT_EQ(t.out.str(), "[ok] backup written: 2 nodes and 1 edges to " + out_file +
                             "\n[note] it opens with your passphrase or your recovery key.\n");
  struct Case {
    const char* name;
    std::string passphrase;
    std::string db;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {"no passphrase", "", store.string(), (dir / "a.vornabak").string(),
       "a backup is encrypted, so it needs your passphrase; set VORNA_STORAGE_PASSWORD"},
      {"no store", kPassphrase, (dir / "nowhere.db").string(), (dir / "b.vornabak").string(),
       "store not found: " + (dir / "nowhere.db").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda keeps its own copy of the passphrase. The recovery key is not empty here, which
    // shows that it does not stand in for a missing passphrase.
    t.seams.secrets = [p = c.passphrase] { return std::pair<std::string, std::string>{p, "unused"}; };
    answer("");
    EXPECT_EQ(_do_backup(c.db, c.out, t.seams), 1);
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.err.str(), "[error] backup failed: " + c.error + ". The update was NOT started.\n");
    EXPECT_FALSE(fs::exists(c.out));
  }
  SCOPED_TRACE("an empty --backup-out goes to the writer as given");
  t.seams.secrets = [] { return std::pair<std::string, std::string>{kPassphrase, ""}; };
  answer("");
  // An option holding an empty text still counts as given: the gate neither asks nor picks the
  // default name, and the writer's refusal becomes exit code 1.
  EXPECT_EQ(_backup_gate(args(false, "", store.string()), t.seams), 1);
  EXPECT_TRUE(starts_with(t.err.str(), "[error] backup failed: ")) << t.err.str();
}

TEST_F(BackupGateTest, ARealTerminalIsAskedAndANegativeAnswerSkips) {
  // The child sees its own pseudo-terminal as standard input: nothing tells
  // the gate that it may ask.
  UpdateSeams seams;
  // Only the secrets are taken over. With `interactive` and the streams left unset, the gate uses
  // isatty() and the standard streams.
  seams.secrets = t.seams.secrets;
  const UpdateArgs a = args(false, std::nullopt, store.string());
  testing::PtyChild child([&] {
    std::optional<int> result = _backup_gate(a, seams);
    std::cout.flush();
    // The gate's "go on" is turned into 0, so the exit status of 0 expected below means that the
    // negative answer let the update continue.
    return result ? *result : 0;
  });
  ASSERT_TRUE(child.expect("Back up your store first? [Y/n] ", 30));
  child.send("Nope\n");
  ASSERT_TRUE(child.expect(std::string(SKIP_BACKUP_WARNING), 30)) << child.output();
  EXPECT_EQ(child.wait(30), 0);
}

TEST(UpdateCommandTest, TheRealCommandRefusesWhatItCannotVerify) {
  testing::TempDir dir;
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  // The listed variables are the surroundings the program is run with, so the result does not hang
  // on the settings of whoever runs the tests.
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                         "VORNA_UPDATE_BASE_URL=http://127.0.0.1:9/"};
  {
    SCOPED_TRACE("a build tree has no dist record");
    // The installed version is looked up before keys and network, so this error comes first and
    // the address above is not contacted.
    ProcessResult r = run_process({testing::built(VORNA_PROGRAM), "update", "--check"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "[error] update check failed: cannot determine the installed engine version (no 'vorna' distribution "
              "metadata found)\n");
  }
  {
    SCOPED_TRACE("a release this build cannot verify");
    // The host signs with a key made for this test, which no build trusts;
    // what the refusal says depends on whether this build trusts any key,
    // but either way nothing is fetched from the index, downloaded or
    // installed.
    ReleaseHost host;
    const std::string platform = pkg::this_platform();
    // Version 9.0.0 is far above the 0.1.0 recorded below, so an update would be due if the
    // manifest were accepted; only the signature check stands in the way.
    const std::string file = "vorna-9.0.0-1-" + platform + ".vpkg";
    const std::string bytes =
        pkg::write_package("vorna", "9.0.0", platform, {pkg::TarMember{"share/vorna/NEW", false, 0644, "9\n"}});
    host.add_package("vorna", file, bytes);
    // One manifest line: the SHA-256 digest, two spaces, and the package file name.
    host.publish(sha256_hex(bytes) + "  " + file + "\n");
    const fs::path prefix = dir / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib" / "vorna" / "dist");
    // The program finds its distribution records relative to its own location, so it is copied
    // into a private prefix. The installer is placed beside it, where the updater expects it.
    fs::copy_file(testing::built(VORNA_PROGRAM), prefix / "bin" / "vorna");
    fs::copy_file(testing::built(VORNA_PKG_PROGRAM), prefix / "bin" / "vorna-pkg");
    testing::write_file(prefix / "lib" / "vorna" / "dist" / "vorna.json", R"({"name":"vorna","version":"0.1.0"})");
    fs::create_directories(dir / "tmp");
    RunOptions hosted = options;
    hosted.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                          "TMPDIR=" + (dir / "tmp").string(), "VORNA_UPDATE_BASE_URL=" + host.base_url(),
                                          "VORNA_PKG_INDEX_URL=" + host.index_url()};
    const std::string no_key =
        "[error] update check failed: this build has no release signing key, so it cannot verify a release; install "
        "new releases by hand\n";
    const std::string untrusted = "[error] update check failed: release manifest at " + host.base_url() +
                                  "CHECKSUMS.txt is not signed by a release key this build trusts (CHECKSUMS.txt.sig "
                                  "does not verify); refusing it\n";
    // The first two flags take the check path. The third takes the installation path and gets past
    // the backup question, so the refusal there cannot come from the backup gate.
    const std::vector<std::vector<std::string>> commands = {{"--check"}, {"--json"}, {"--no-backup"}};
    for (const auto& flags : commands) {
      SCOPED_TRACE(flags.front());
      std::vector<std::string> argv = {(prefix / "bin" / "vorna").string(), "update"};
      argv.insert(argv.end(), flags.begin(), flags.end());
      ProcessResult r = run_process(argv, hosted);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err == no_key || r.err == untrusted) << r.err;
    }
    // Paths under "/idx/" belong to the package index. Fetching the manifest and its signature is
    // allowed, but a request here would mean that a download had begun.
    for (const std::string& path : host.stub.paths()) EXPECT_FALSE(starts_with(path, "/idx/")) << path;
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_FALSE(fs::exists(prefix / "share"));
    // The record still names the old version, so the refused runs did not touch the installation.
    EXPECT_EQ(pkg::installed_version(prefix / "lib" / "vorna" / "dist", "vorna"), "0.1.0");
  }
  ProcessResult both = run_process({testing::built(VORNA_PROGRAM), "update", "--data-dir", "d", "--db", "s"}, options);
  // A usage error has its own exit status, apart from the updater's 0, 1 and 10.
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("give either --data-dir or --db, not both"), std::string::npos);
}

}  // namespace
}  // namespace vorna::update
