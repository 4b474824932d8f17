#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorna::embeddings {

// The model hub's address: HF_ENDPOINT when set and not empty, else
// "https://huggingface.co"; without a trailing "/".
std::string hub_endpoint();

// True when HF_HUB_OFFLINE is set, unless it is set to a word that plainly
// means "no" ("", "0", "false", "no", "off", in any case).
bool hub_offline();

// The hub repository that a model name names: "ORG/NAME" as given, a bare
// name under "sentence-transformers/".
std::string hub_repo_id(const std::string& model_name);

// The files of a model repository that the runtime reads, relative to the
// snapshot directory. Weights are only ever fetched as model.safetensors.
const std::vector<std::string>& runtime_model_files();

// Fetches the runtime's files of `repo_id` at the hub's current main
// revision into `cache_dir`, in the hub's cache layout:
// models--ORG--NAME/blobs/<hash>, snapshots/<revision>/<file> as relative
// symbolic links to the blobs, and refs/main naming the revision, written
// last. Each file is written under a temporary name and renamed into place
// once complete; the weights' SHA-256 must match the hash the hub reports,
// and a file that fails any check leaves nothing behind. The snapshot's
// links are made only after every file is fetched and checked, so a failed
// download links nothing. Files of the
// snapshot that are already present are not fetched again. Returns the
// snapshot directory. Throws ModelLoadError on any failure.
std::filesystem::path download_snapshot(const std::string& repo_id, const std::filesystem::path& cache_dir,
                                        const std::string& endpoint);

// True when `snapshot_dir` holds every file a model cannot load without
// (config.json, vocab.txt and the weights), each a non-empty regular file
// once links are followed. A download links its files only once all of them
// are fetched and checked, so such a snapshot is a whole one.
bool snapshot_is_complete(const std::filesystem::path& snapshot_dir);

// The directory to load `model_name` from: a local model directory given by
// path, else the cached snapshot, else (unless `local_only` or the hub is
// offline) a fresh download into hub_cache_dir(). Throws ModelLoadError.
std::filesystem::path resolve_model_dir(const std::string& model_name, bool local_only);

}  // namespace vorna::embeddings
