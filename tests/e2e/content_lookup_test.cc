// The store's look-up of the nodes holding a content after the commands
// that write a whole store, run as a user runs them: a restore, an import
// and a data-key rotation each leave a store that answers it rightly from
// tags made with its own key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "build_tree.h"
#include "canary_store.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/process.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/unlock.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kPass = "correct horse battery";

ProcessResult vorna_run(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_snapshot()) {
    if (name.rfind("VORNA_", 0) == 0 || name.rfind("KELO_", 0) == 0) continue;
    env.push_back(name + "=" + value);
  }
  env.push_back("VORNA_STORAGE_PASSWORD=" + std::string(kPass));
  std::vector<std::string> argv = {testing::built(VORNA_PROGRAM)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(120);
  return run_process(argv, options);
}

fs::path db_of(const fs::path& data) { return data / "db" / "vorna_memory.db"; }

// What the store at `db` answers for the content of canary node `i`, and
// each node's tag, read through the store as the daemon opens it.
struct LookUp {
  std::vector<std::optional<std::vector<std::string>>> answers;
  std::vector<std::string> tags;
};
LookUp look_up(const fs::path& db, const std::vector<int>& nodes) {
  auto store =
      storage::EncryptedSQLiteBackend::open(db, storage::unlock_from_db_metadata(db.string(), crypto::PasswordInput::text(kPass)));
  LookUp out;
  for (const int i : nodes) {
    const std::string content = testing::canary_content(i);
    out.answers.push_back(store->stored_content_holders(storage::harvested_content_fingerprint(content).value()));
  }
  for (const auto& row : store->execute_raw("SELECT content_tag FROM nodes ORDER BY id")) {
    const auto* blob = std::get_if<storage::SqlBlob>(&row.at(0));
    out.tags.push_back(blob ? blob->bytes : std::string("<not a tag>"));
  }
  store->close();
  return out;
}

TEST(ContentLookupTest, RestoreImportAndRotateKeyLeaveAStoreThatAnswersFromItsOwnKeysTags) {
  TempDir dir;
  const fs::path source = dir / "source" / "db" / "vorna_memory.db";
  testing::make_canary_store(source, 30);
  const std::vector<int> asked = {0, 7, 29};
  const auto expect_right = [&](const LookUp& found) {
    for (std::size_t k = 0; k < asked.size(); ++k) {
      EXPECT_THAT(found.answers[k],
                  ::testing::Optional(::testing::ElementsAre("node-" + std::to_string(asked[k]))))
          << "content of node-" << asked[k];
    }
    EXPECT_EQ(found.tags.size(), 30u);
    // The keyed hash and the fresh bytes every write draws.
    for (const std::string& tag : found.tags) {
      EXPECT_EQ(tag.size(), storage::CONTENT_TAG_SIZE + storage::CONTENT_TAG_FRESH_SIZE);
    }
  };
  // The keyed hashes of the tags, without their fresh bytes: another key's differ.
  const auto hashes = [](const LookUp& found) {
    std::vector<std::string> out;
    for (const std::string& tag : found.tags) out.push_back(tag.substr(0, storage::CONTENT_TAG_SIZE));
    return out;
  };

  // A restore into a new encrypted store.
  const fs::path made = dir / "made.vornabak";
  ASSERT_EQ(vorna_run({"backup", "--db", source.string(), "--out", made.string()}).status, 0);
  const ProcessResult restored = vorna_run({"restore", "--in", made.string(), "--data-dir", (dir / "a").string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  const LookUp first = look_up(db_of(dir / "a"), asked);
  expect_right(first);

  // That store's backup restored again: a new key, so new tags.
  const fs::path again = dir / "again.vornabak";
  ASSERT_EQ(vorna_run({"backup", "--db", db_of(dir / "a").string(), "--out", again.string()}).status, 0);
  ASSERT_EQ(vorna_run({"restore", "--in", again.string(), "--data-dir", (dir / "b").string()}).status, 0);
  const LookUp second = look_up(db_of(dir / "b"), asked);
  expect_right(second);
  EXPECT_NE(hashes(second), hashes(first));

  // An export of it imported into a fresh store.
  const fs::path exported = dir / "made.jsonl.gz";
  ASSERT_EQ(vorna_run({"export", "--db", db_of(dir / "a").string(), "--out", exported.string()}).status, 0);
  const ProcessResult imported = vorna_run({"import", "--in", exported.string(), "--data-dir", (dir / "c").string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  const LookUp third = look_up(db_of(dir / "c"), asked);
  expect_right(third);
  EXPECT_NE(hashes(third), hashes(first));

  // The data key rotated in place: every tag made again under the new key.
  const ProcessResult rotated = vorna_run({"rotate-key", "--data-dir", (dir / "a").string()});
  ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err;
  const LookUp fourth = look_up(db_of(dir / "a"), asked);
  expect_right(fourth);
  EXPECT_NE(hashes(fourth), hashes(first));
}

}  // namespace
}  // namespace vorna
