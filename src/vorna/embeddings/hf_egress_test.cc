/*
 * Checks how the cache root is chosen, when a model counts as cached, and when the offline
 * decision is made and applied. The fixture points the hub cache at a temporary directory, and the
 * tests lay out model folders there, or in a directory of their own, before calling the functions.
 * Those read the environment and the disk at each call, so a test has to set its variables and
 * build its files first. The files hold dummy text, since only their presence and size count and
 * no model is loaded.
 */
#include "vorna/embeddings/hf_egress.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/env.h"

namespace vorna::embeddings {
namespace {

namespace fs = std::filesystem;
using vorna::testing::TempDir;
using vorna::testing::write_file;

// Declared ahead of its definition because the fixture's cache_model calls it.
void fill_revision(const fs::path& revision);

class HfEgressTest : public ::testing::Test {
 protected:
  TempDir _cache;
  ScopedEnv _env;

  void SetUp() override {
    // HF_HUB_OFFLINE must be absent, since any inherited value would count as a decision and make
    // offline_env_if_cached return an empty map. HOME can stay as it is: a non-empty
    // HUGGINGFACE_HUB_CACHE is taken before it.
    _env.set("HUGGINGFACE_HUB_CACHE", _cache.path().string()).unset("HF_HOME").unset("HF_HUB_OFFLINE");
  }

  // A model folder holding one complete revision.
  void cache_model(const std::string& folder) { fill_revision(_cache / folder / "snapshots" / "abc123"); }
};

// The files a model cannot load without, as a download leaves them.
void fill_revision(const fs::path& revision) {
  fs::create_directories(revision);
  // The contents are arbitrary but must not be empty, because snapshot_is_complete refuses a file
  // of size zero.
  write_file(revision / "config.json", "{}");
  write_file(revision / "vocab.txt", "[UNK]\n");
  write_file(revision / "model.safetensors", "weights");
}

TEST_F(HfEgressTest, CacheRootFollowsTheFirstNonEmptyVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> hub_cache;
    std::optional<std::string> hf_home;
    std::string home;
    fs::path expected;
  };
  // HUGGINGFACE_HUB_CACHE is used unchanged, while the fallbacks have folders appended: "/y/home"
  // gives "/y/home/hub", and "/h" gives "/h/.cache/huggingface/hub".
  const Case cases[] = {
      {"hub cache wins", "/x/cache", "/y/home", "/h", "/x/cache"},
      {"relative hub cache kept as given", "rel/~cache", std::nullopt, "/h", "rel/~cache"},
      {"empty hub cache counts as unset", "", "/y/home", "/h", "/y/home/hub"},
      {"HF_HOME", std::nullopt, "/y/home", "/h", "/y/home/hub"},
      {"empty HF_HOME counts as unset", std::nullopt, "", "/h", "/h/.cache/huggingface/hub"},
      {"home", std::nullopt, std::nullopt, "/h", "/h/.cache/huggingface/hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // nullopt unsets the variable and "" sets it to an empty value. The two differ in the
    // environment although hf_cache_root treats them alike, so both are tried. The unset also
    // hides the value the fixture put there.
    c.hub_cache ? env.set("HUGGINGFACE_HUB_CACHE", *c.hub_cache) : env.unset("HUGGINGFACE_HUB_CACHE");
    c.hf_home ? env.set("HF_HOME", *c.hf_home) : env.unset("HF_HOME");
    env.set("HOME", c.home);
    EXPECT_EQ(hf_cache_root(), c.expected);
  }
}

// Only a revision holding every file the model needs counts: a download cut
// short, or one whose weights failed their check, must not make later starts
// run offline against a model that cannot load.
TEST_F(HfEgressTest, OnlyACompleteRevisionCountsAsCached) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> lay_out;
    bool cached;
  };
  // Each lay_out gets the path of the model's folder, which does not exist yet, so a layout that
  // does nothing stands for a model that was never downloaded.
  const Case cases[] = {
      {"no folder", [](const fs::path&) {}, false},
      {"no snapshots", [](const fs::path& f) { fs::create_directories(f / "blobs"); }, false},
      {"snapshots is a file", [](const fs::path& f) {
         // Listing a regular file as a directory fails, and a failed listing counts as no snapshot
         // instead of throwing.
         fs::create_directories(f);
         write_file(f / "snapshots", "x");
       }, false},
      {"empty snapshots", [](const fs::path& f) { fs::create_directories(f / "snapshots"); }, false},
      {"only files in snapshots", [](const fs::path& f) {
         fs::create_directories(f / "snapshots");
         write_file(f / "snapshots" / "rev", "x");
       }, false},
      {"only empty revisions", [](const fs::path& f) {
         fs::create_directories(f / "snapshots" / "r1");
         fs::create_directories(f / "snapshots" / "r2");
       }, false},
      {"small files without the weights", [](const fs::path& f) {
         fill_revision(f / "snapshots" / "r1");
         fs::remove(f / "snapshots" / "r1" / "model.safetensors");
       }, false},
      {"weights without the vocabulary", [](const fs::path& f) {
         fill_revision(f / "snapshots" / "r1");
         fs::remove(f / "snapshots" / "r1" / "vocab.txt");
       }, false},
      {"empty weights", [](const fs::path& f) {
         fill_revision(f / "snapshots" / "r1");
         write_file(f / "snapshots" / "r1" / "model.safetensors", "");
       }, false},
      {"weights linked to a missing blob", [](const fs::path& f) {
         fill_revision(f / "snapshots" / "r1");
         fs::remove(f / "snapshots" / "r1" / "model.safetensors");
         // The target is resolved from inside r1, so it means blobs/0123 in the model's folder,
         // which is not created here. The link itself exists, so this case fails if the check
         // stops following links.
         fs::create_symlink("../../blobs/0123", f / "snapshots" / "r1" / "model.safetensors");
       }, false},
      {"a complete revision", [](const fs::path& f) { fill_revision(f / "snapshots" / "r1"); }, true},
      {"a dangling link beside a complete revision", [](const fs::path& f) {
         fs::create_directories(f / "snapshots");
         // The scan must pass over this entry and go on to r1. Directory order is unspecified, so
         // the link may be met before or after the complete revision.
         fs::create_directory_symlink(f / "gone", f / "snapshots" / "a-dangling");
         fill_revision(f / "snapshots" / "r1");
       }, true},
      {"link to a complete directory", [](const fs::path& f) {
         fill_revision(f / "elsewhere");
         fs::create_directories(f / "snapshots");
         fs::create_directory_symlink(f / "elsewhere", f / "snapshots" / "r1");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case keeps one layout's files from satisfying the next case.
    TempDir cache;
    ScopedEnv env;
    env.set("HUGGINGFACE_HUB_CACHE", cache.path().string());
    c.lay_out(cache / "models--org--model");
    EXPECT_EQ(models_are_cached({"org/model"}), c.cached);
  }
}

// A bare name is tried as "models--NAME" and then as "models--sentence-transformers--NAME". A name
// with a slash has one folder only, with each slash turned into "--", so "a/b/c" is looked up as
// "models--a--b--c".
TEST_F(HfEgressTest, LooksNamesUpInTheirFolders) {
  cache_model("models--sentence-transformers--all-MiniLM-L6-v2");
  cache_model("models--cross-encoder--ms-marco-MiniLM-L-6-v2");
  cache_model("models--bare");
  cache_model("models--a--b--c");
  struct Case {
    std::vector<std::string> names;
    bool cached;
  };
  // Every name in a list has to be found, so one missing or empty name makes the whole answer
  // false wherever it stands.
  const Case cases[] = {
      {{}, true},
      {{"all-MiniLM-L6-v2"}, true},  // found under the sentence-transformers prefix
      {{"bare"}, true},
      {{"cross-encoder/ms-marco-MiniLM-L-6-v2", "all-MiniLM-L6-v2"}, true},
      {{"a/b/c"}, true},
      {{"ms-marco-MiniLM-L-6-v2"}, false},  // an organisation's model is not found by its bare name
      {{"sentence-transformers/bare"}, false},  // the prefix is tried for bare names only
      {{"All-MiniLM-L6-v2"}, false},  // exact names, no case folding
      {{"all-MiniLM-L6-v2", ""}, false},
      {{"", "all-MiniLM-L6-v2"}, false},
      {{"all-MiniLM-L6-v2", "missing"}, false},
      {{(_cache / "models--bare").string()}, false},  // a path is not a hub name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(models_are_cached(c.names), c.cached);
  }
}

TEST_F(HfEgressTest, OfflineMapOnlyWhenUndecidedAndEverythingIsCached) {
  cache_model("models--sentence-transformers--all-MiniLM-L6-v2");
  const OfflineEnv offline{{"HF_HUB_OFFLINE", "1"}};
  EXPECT_EQ(offline_env_if_cached({"all-MiniLM-L6-v2"}), offline);
  // No models needed means nothing is missing, so the empty list also gives the offline map.
  EXPECT_EQ(offline_env_if_cached({}), offline);
  EXPECT_EQ(offline_env_if_cached({"all-MiniLM-L6-v2", "missing"}), OfflineEnv{});

  // A changed result does not reach later calls.
  OfflineEnv first = offline_env_if_cached({"all-MiniLM-L6-v2"});
  first["HF_HUB_OFFLINE"] = "0";
  first["OTHER"] = "x";
  EXPECT_EQ(offline_env_if_cached({"all-MiniLM-L6-v2"}), offline);

  // The variable already present, with any value, leaves the decision made.
  for (const char* value : {"0", "", "1"}) {
    SCOPED_TRACE(value);
    // Only the variable's presence matters, so "0" and "" block the decision just as "1" does.
    ScopedEnv env;
    env.set("HF_HUB_OFFLINE", value);
    EXPECT_EQ(offline_env_if_cached({"all-MiniLM-L6-v2"}), OfflineEnv{});
    // A map given by the caller replaces the process environment for that test only.
    EXPECT_EQ(offline_env_if_cached({"all-MiniLM-L6-v2"}, OfflineEnv{}), offline);
    EXPECT_EQ(offline_env_if_cached({"all-MiniLM-L6-v2"}, OfflineEnv{{"HF_HUB_OFFLINE", "0"}}), OfflineEnv{});
  }
}

TEST_F(HfEgressTest, ApplyingSetsTheVariableOnlyWhenDecided) {
  cache_model("models--cross-encoder--ms-marco-MiniLM-L-6-v2");
  // This call must come before the successful one: once the variable is set, an empty map would be
  // returned because of it and not because of the missing model.
  EXPECT_EQ(apply_offline_decision({"cross-encoder/ms-marco-MiniLM-L-6-v2", "missing"}), OfflineEnv{});
  EXPECT_FALSE(env_get("HF_HUB_OFFLINE").has_value());

  // The parentheses around the map are needed because the preprocessor would otherwise split the
  // macro's argument at the comma inside the braces.
  EXPECT_EQ(apply_offline_decision({"cross-encoder/ms-marco-MiniLM-L-6-v2"}), (OfflineEnv{{"HF_HUB_OFFLINE", "1"}}));
  EXPECT_EQ(env_get("HF_HUB_OFFLINE"), "1");

  ScopedEnv env;
  // Replaces the "1" left by the call above. The model is still cached, so an unchanged "0" shows
  // that an existing choice is kept.
  env.set("HF_HUB_OFFLINE", "0");
  EXPECT_EQ(apply_offline_decision({"cross-encoder/ms-marco-MiniLM-L-6-v2"}), OfflineEnv{});
  EXPECT_EQ(env_get("HF_HUB_OFFLINE"), "0");
}

}  // namespace
}  // namespace vorna::embeddings
