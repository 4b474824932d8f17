/*
 * Finds the directory a model is loaded from and, when no usable copy is on disk, downloads one
 * into the hub's cache layout. resolve_model_dir tries a local directory, then the cached
 * snapshot, and goes to the network only if neither serves and offline mode is off. A download
 * lists the repository, stores each checked file under blobs/, links the files into
 * snapshots/REVISION and writes refs/main last. That order matters, because later starts judge the
 * cache by what the snapshot directory shows. Temporary names followed by renames keep unfinished
 * files and links from appearing under their final names.
 */
#include "vorna/embeddings/hub_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/embeddings/sentence_model.h"
#include "vorna/net/http.h"

namespace vorna::embeddings {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";
// 16 MiB, the limit for a reply held in memory such as the file list.
constexpr std::size_t MAX_API_REPLY_BYTES = 16u << 20;
// 64 GiB, the limit for a file streamed to disk. The ull suffix is needed because the value does
// not fit in 32 bits.
constexpr std::uint64_t MAX_FILE_BYTES = 64ull << 30;
// Used both to refuse a repository before downloading and to judge a snapshot complete. Each name
// here must also be in runtime_model_files, or it would never be fetched and no download would
// count as complete.
const std::vector<std::string> REQUIRED_FILES = {"config.json", "vocab.txt", "model.safetensors"};

// A name part of a repository id or a revision: the hub's own character set,
// never "." or "..", so it can be used in a URL and a path as it stands.
bool safe_name_part(std::string_view s) {
  // Refusing a leading '.' rules out "." and "..", and '/' is not in the allowed set, so an
  // accepted string is always a single path component.
  if (s.empty() || s.size() > 128 || s.front() == '.' || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// One GET of `url` with the hub's settings: redirects followed, a stall
// time-out, the body capped (or streamed to `sink_fd` with its SHA-256).
net::GetReply http_get(const std::string& url, bool https_only, int sink_fd = -1) {
  net::GetOptions options;
  options.headers = {"User-Agent: vorna-embeddings/0.1"};
  options.policy = https_only ? net::ProtocolPolicy::HTTPS_ONLY : net::ProtocolPolicy::HTTP_OR_HTTPS;
  options.body_cap = MAX_API_REPLY_BYTES;
  options.sink_fd = sink_fd;
  options.file_cap = MAX_FILE_BYTES;
  try {
    return net::http_get(url, options);
  } catch (const net::HttpError& error) {
    // Transport failures become ModelLoadError with the URL in front. An HTTP error status is not
    // handled here, so callers have to check reply.status themselves.
    throw ModelLoadError(fmt::format("{}: {}", url, error.what()));
  }
}

// The hash the hub gives for a file: X-Linked-Etag (large files, on the
// hub's own reply before any redirect to storage), else its ETag.
std::string reported_hash(const net::GetReply& reply) {
  // An empty result means that no hash was reported.
  if (reply.responses.empty()) return {};
  const auto& first = reply.responses.front();
  std::string tag;
  if (auto it = first.find("x-linked-etag"); it != first.end()) {
    tag = it->second;
  } else if (auto it2 = first.find("etag"); it2 != first.end()) {
    tag = it2->second;
  }
  // The weak-tag prefix goes first, then the quotes: W/"ABC" becomes abc. Lower case is needed
  // because fetch_blob compares the result with the computed hash as plain text.
  if (starts_with(tag, "W/")) tag = tag.substr(2);
  tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
  return ascii_lower(tag);
}

void write_small_file_atomically(const fs::path& path, const std::string& text) {
  try {
    // Parent directories are not created, so the caller must have made them; download_snapshot
    // creates refs/ before it fetches anything.
    write_private_file_atomically(path, text, /*create_parents=*/false);
  } catch (const fs::filesystem_error& error) {
    throw ModelLoadError(fmt::format("{}: cannot be written: {}", path.string(), error.code().message()));
  }
}

// Together with the process id this gives each temporary file or link its own name, so threads and
// processes sharing a cache do not write to the same one.
std::atomic<unsigned> temp_counter{0};

// Downloads one file of the snapshot into blobs/, checks it and returns the
// blob's name; the snapshot directory is not touched.
std::string fetch_blob(const std::string& endpoint, bool https_only, const std::string& repo_id,
                       const std::string& revision, const std::string& file, const fs::path& repo_dir) {
  const fs::path blobs = repo_dir / "blobs";
  fs::create_directories(blobs);
  const fs::path tmp =
      blobs / fmt::format("download.{}.{}.incomplete", ::getpid(), temp_counter.fetch_add(1));
  // O_EXCL makes the open fail if the name exists, so a file left by an earlier process with the
  // same id is never written into.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw ModelLoadError(fmt::format("{}: cannot be created: {}", tmp.string(), std::strerror(errno)));
  // Tracks whether fd is still ours. Closing it twice could close a descriptor that another thread
  // has been given in the meantime.
  bool open_fd = true;
  auto discard = [&] {
    if (open_fd) ::close(fd);
    open_fd = false;
    ::unlink(tmp.c_str());
  };
  try {
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", endpoint, repo_id, revision, file);
    const net::GetReply reply = http_get(url, https_only, fd);
    if (reply.status != 200) throw ModelLoadError(fmt::format("{}: the hub answered HTTP {}", url, reply.status));
    // The data is flushed before the rename, so that a crash does not leave a final blob name on a
    // file whose contents never reached the disk.
    if (::fsync(fd) != 0) throw ModelLoadError(fmt::format("{}: cannot be written", tmp.string()));
    ::close(fd);
    open_fd = false;

    const std::string& actual = reply.sha256;
    const std::string reported = reported_hash(reply);
    std::string blob_name;
    // A 64-digit value is a SHA-256 and must equal the hash of the received bytes. Without one the
    // weights are refused, while a small file is named by its 40-digit hash or, failing that, by
    // its own SHA-256.
    if (is_hex(reported, 64)) {
      if (reported != actual) {
        throw ModelLoadError(fmt::format("{} of {}: SHA-256 {} does not match the hub's {}; the file was discarded",
                                         file, repo_id, actual, reported));
      }
      blob_name = reported;
    } else if (file == "model.safetensors") {
      throw ModelLoadError(
          fmt::format("{} of {}: the hub reported no SHA-256 for the weights; the file was discarded", file, repo_id));
    } else {
      // Small files carry the hub's git object hash, which names the blob.
      blob_name = is_hex(reported, 40) ? reported : actual;
    }

    const fs::path blob = blobs / blob_name;
    std::error_code ec;
    // Both names are in blobs/, so the rename is a single step on one file system and replaces a
    // blob of the same name.
    fs::rename(tmp, blob, ec);
    if (ec) throw ModelLoadError(fmt::format("{}: cannot be put in place: {}", blob.string(), ec.message()));
    return blob_name;
  } catch (...) {
    // Reached by every failure after the open, including a failed rename, so no temporary file
    // stays behind.
    discard();
    throw;
  }
}

// Links `file` of the snapshot directory to its blob, replacing any link
// of that name at once.
void link_file(const std::string& file, const std::string& blob_name, const fs::path& snapshot_dir) {
  const fs::path link = snapshot_dir / file;
  fs::create_directories(link.parent_path());
  // The target is relative to the link's own directory, so it holds if the whole cache is moved.
  // "config.json" gets "../../blobs/NAME"; "1_Pooling/config.json" lies one level deeper and gets
  // "../../../blobs/NAME".
  std::string target = "../../blobs/" + blob_name;
  for (char c : file) {
    if (c == '/') target = "../" + target;
  }
  // A symlink cannot be created over an existing name, so it is made under a temporary one and
  // renamed, which replaces an old link without a moment when the name is missing.
  const fs::path tmp_link = link.string() + fmt::format(".{}.{}.link", ::getpid(), temp_counter.fetch_add(1));
  std::error_code ec;
  fs::create_symlink(target, tmp_link, ec);
  if (!ec) fs::rename(tmp_link, link, ec);
  if (ec) {
    fs::remove(tmp_link, ec);
    throw ModelLoadError(fmt::format("{}: cannot be linked", link.string()));
  }
}

}  // namespace

std::string hub_endpoint() {
  std::string endpoint = env_get("HF_ENDPOINT").value_or("");
  if (endpoint.empty()) endpoint = DEFAULT_ENDPOINT;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// Unset, blank, "0", "false", "no" and "off" in any letter case leave the hub online, and any
// other value turns it off. This differs from offline_env_if_cached, which looks only at whether
// the variable is present.
bool hub_offline() {
  auto value = env_get("HF_HUB_OFFLINE");
  if (!value) return false;
  const std::string v = ascii_lower(py_strip(*value));
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

// "all-MiniLM-L6-v2" becomes "sentence-transformers/all-MiniLM-L6-v2"; a name that has a slash is
// used as it is.
std::string hub_repo_id(const std::string& model_name) {
  if (model_name.find('/') == std::string::npos) return "sentence-transformers/" + model_name;
  return model_name;
}

// Names are relative to the snapshot directory and may contain a subdirectory. Those not in
// REQUIRED_FILES are optional and are skipped when the repository does not list them.
const std::vector<std::string>& runtime_model_files() {
  static const std::vector<std::string> files = {
      "config.json",       "tokenizer_config.json",     "special_tokens_map.json",
      "vocab.txt",         "modules.json",              "sentence_bert_config.json",
      "model.safetensors", "1_Pooling/config.json",     "config_sentence_transformers.json",
  };
  return files;
}

fs::path download_snapshot(const std::string& repo_id, const fs::path& cache_dir, const std::string& endpoint) {
  const auto slash = repo_id.find('/');
  // The split is at the first slash, so "a/b/c" leaves "b/c" as its second part and is refused for
  // the slash in it.
  if (slash == std::string::npos || !safe_name_part(repo_id.substr(0, slash)) ||
      !safe_name_part(repo_id.substr(slash + 1))) {
    throw ModelLoadError(fmt::format("'{}' is not a model repository id (ORG/NAME)", repo_id));
  }
  bool https_only;
  if (starts_with(endpoint, "https://")) {
    https_only = true;
  } else if (starts_with(endpoint, "http://")) {
    https_only = false;
  } else {
    throw ModelLoadError(fmt::format("hub address '{}' is not an http(s) URL", endpoint));
  }

  const std::string api_url = fmt::format("{}/api/models/{}/revision/main", endpoint, repo_id);
  const net::GetReply api = http_get(api_url, https_only);
  if (api.status != 200) {
    throw ModelLoadError(fmt::format("model '{}' cannot be listed: the hub answered HTTP {}", repo_id, api.status));
  }
  Json info;
  try {
    info = json_parse(api.body);
  } catch (const Error& e) {
    throw ModelLoadError(fmt::format("model '{}': the hub's file list is not JSON: {}", repo_id, e.what()));
  }
  // The order of the tests matters: each key is known to exist before its type is looked at.
  if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() || !info.contains("siblings") ||
      !info["siblings"].is_array()) {
    throw ModelLoadError(fmt::format("model '{}': the hub's file list lacks \"sha\" or \"siblings\"", repo_id));
  }
  // The files are requested by this commit and not by "main", so a change to the repository during
  // the download cannot mix two revisions in one snapshot.
  const std::string revision = info["sha"].get<std::string>();
  if (!safe_name_part(revision)) {
    throw ModelLoadError(fmt::format("model '{}': the hub named an unusable revision", repo_id));
  }
  std::vector<std::string> listed;
  for (const auto& sibling : info["siblings"]) {
    if (sibling.is_object() && sibling.contains("rfilename") && sibling["rfilename"].is_string()) {
      listed.push_back(sibling["rfilename"].get<std::string>());
    }
  }
  // Checked before any directory is created, so an unsuitable repository leaves nothing in the
  // cache.
  for (const auto& needed : REQUIRED_FILES) {
    if (std::find(listed.begin(), listed.end(), needed) == listed.end()) {
      throw ModelLoadError(fmt::format(
          "model '{}' has no {} on the hub (weights are only loaded from model.safetensors)", repo_id, needed));
    }
  }

  std::string folder = "models--" + repo_id;
  // One slash is left at this point, so "org/name" gives "models--org--name", the same folder name
  // that hf_egress.cc looks up.
  folder.replace(folder.find('/'), 1, "--");
  const fs::path repo_dir = cache_dir / folder;
  const fs::path snapshot_dir = repo_dir / "snapshots" / revision;
  try {
    fs::create_directories(snapshot_dir);
    fs::create_directories(repo_dir / "refs");
  } catch (const fs::filesystem_error& e) {
    throw ModelLoadError(fmt::format("the model cache cannot be written: {}", e.what()));
  }
  // Only the runtime's own files, picked from a fixed list: a repository's
  // pickled or other weights are never fetched, and no name from the hub's
  // reply becomes a path.
  // Every file is fetched and checked before any is linked: a snapshot
  // directory never shows part of a model, so a failed download cannot leave
  // one that reads as cached but does not load.
  std::vector<std::pair<std::string, std::string>> fetched;  // file, blob name
  try {
    for (const auto& file : runtime_model_files()) {
      if (std::find(listed.begin(), listed.end(), file) == listed.end()) continue;
      std::error_code ec;
      // Follows the link, so a file already in place is not fetched again, while one whose blob is
      // gone is fetched and its link replaced.
      if (fs::exists(snapshot_dir / file, ec)) continue;
      fetched.emplace_back(file, fetch_blob(endpoint, https_only, repo_id, revision, file, repo_dir));
    }
    for (const auto& [file, blob_name] : fetched) link_file(file, blob_name, snapshot_dir);
  } catch (const fs::filesystem_error& e) {
    throw ModelLoadError(fmt::format("the model cache cannot be written: {}", e.what()));
  }
  // Written only after all links are in place, so a failed download leaves the previous refs/main
  // as it was.
  write_small_file_atomically(repo_dir / "refs" / "main", revision);
  return snapshot_dir;
}

bool snapshot_is_complete(const fs::path& snapshot_dir) {
  return std::all_of(REQUIRED_FILES.begin(), REQUIRED_FILES.end(), [&](const std::string& f) {
    // Follows the link to its blob: a dangling link is a missing file.
    std::error_code ec;
    const auto status = fs::status(snapshot_dir / f, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(snapshot_dir / f, ec);
    // An empty file counts as missing, and so does one whose size cannot be read.
    return !ec && size > 0;
  });
}

fs::path resolve_model_dir(const std::string& model_name, bool local_only) {
  if (model_name.empty()) throw ModelLoadError("no model name given");
  std::error_code ec;
  // config.json is required so that an unrelated directory that happens to have the model's name
  // is not taken for a model.
  if (fs::is_directory(model_name, ec) && fs::exists(fs::path(model_name) / "config.json", ec)) {
    return fs::path(model_name);
  }
  const auto cached = find_cached_snapshot(model_name);
  // An incomplete snapshot is not an error yet: when the hub may be used, the download below
  // fetches what is missing.
  if (cached && snapshot_is_complete(*cached)) return *cached;
  if (local_only || hub_offline()) {
    // When both reasons hold, the caller's local_only is the one reported.
    const std::string why = local_only ? "loading is limited to the local cache" : "HF_HUB_OFFLINE is set";
    if (cached) {
      throw ModelLoadError(fmt::format("model '{}' in the cache at {} lacks config.json, vocab.txt or "
                                       "model.safetensors, and {}",
                                       model_name, cached->string(), why));
    }
    throw ModelLoadError(
        fmt::format("model '{}' is not in the model cache at {}, and {}", model_name, hub_cache_dir().string(), why));
  }
  return download_snapshot(hub_repo_id(model_name), hub_cache_dir(), hub_endpoint());
}

}  // namespace vorna::embeddings
