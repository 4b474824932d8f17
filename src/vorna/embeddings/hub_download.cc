#include "vorna/embeddings/hub_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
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

namespace vorna::embeddings {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";
constexpr std::size_t MAX_API_REPLY_BYTES = 16u << 20;
constexpr std::uint64_t MAX_FILE_BYTES = 64ull << 30;
const std::vector<std::string> REQUIRED_FILES = {"config.json", "vocab.txt", "model.safetensors"};

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct EvpDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// A name part of a repository id or a revision: the hub's own character set,
// never "." or "..", so it can be used in a URL and a path as it stands.
bool safe_name_part(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.' || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Headers of every response of one transfer (a redirect adds one), names
// lower-cased.
struct Transfer {
  std::vector<std::map<std::string, std::string>> responses;
  std::string body;           // for in-memory transfers
  std::size_t body_cap = 0;
  int fd = -1;                // for file transfers
  EVP_MD_CTX* sha = nullptr;
  std::uint64_t written = 0;
  bool write_failed = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (starts_with(line, "HTTP/")) {
    t->responses.emplace_back();
  } else if (auto colon = line.find(':'); colon != std::string::npos && !t->responses.empty()) {
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    t->responses.back()[ascii_lower(line.substr(0, colon))] = value;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->fd < 0) {
    if (t->body.size() + n > t->body_cap) {
      t->write_failed = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }
  if (t->written + n > MAX_FILE_BYTES) {
    t->write_failed = true;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  EVP_DigestUpdate(t->sha, data, n);
  t->written += n;
  return n;
}

// Runs one GET of `url`, following redirects. Returns the final status.
long http_get(const std::string& url, bool https_only, Transfer& transfer) {
  ensure_curl_initialised();
  CurlPtr curl(curl_easy_init());
  if (!curl) throw ModelLoadError("cannot start an HTTP client");
  const char* protocols = https_only ? "https" : "http,https";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of hanging the model's loading forever.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "vorna-embeddings/0.1");
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    if (transfer.write_failed) {
      throw ModelLoadError(fmt::format("{}: the reply could not be stored (too large or a write failed)", url));
    }
    throw ModelLoadError(fmt::format("{}: {}", url, curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The hash the hub gives for a file: X-Linked-Etag (large files, on the
// hub's own reply before any redirect to storage), else its ETag.
std::string reported_hash(const Transfer& t) {
  if (t.responses.empty()) return {};
  const auto& first = t.responses.front();
  std::string tag;
  if (auto it = first.find("x-linked-etag"); it != first.end()) {
    tag = it->second;
  } else if (auto it2 = first.find("etag"); it2 != first.end()) {
    tag = it2->second;
  }
  if (starts_with(tag, "W/")) tag = tag.substr(2);
  tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
  return ascii_lower(tag);
}

void write_small_file_atomically(const fs::path& path, const std::string& text) {
  try {
    write_private_file_atomically(path, text, /*create_parents=*/false);
  } catch (const fs::filesystem_error& error) {
    throw ModelLoadError(fmt::format("{}: cannot be written: {}", path.string(), error.code().message()));
  }
}

std::atomic<unsigned> temp_counter{0};

// Downloads one file of the snapshot into blobs/, checks it and returns the
// blob's name; the snapshot directory is not touched.
std::string fetch_blob(const std::string& endpoint, bool https_only, const std::string& repo_id,
                       const std::string& revision, const std::string& file, const fs::path& repo_dir) {
  const fs::path blobs = repo_dir / "blobs";
  fs::create_directories(blobs);
  const fs::path tmp =
      blobs / fmt::format("download.{}.{}.incomplete", ::getpid(), temp_counter.fetch_add(1));
  Transfer t;
  t.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (t.fd < 0) throw ModelLoadError(fmt::format("{}: cannot be created: {}", tmp.string(), std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, EvpDeleter> sha(EVP_MD_CTX_new());
  t.sha = sha.get();
  auto discard = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    ::unlink(tmp.c_str());
  };
  try {
    if (!sha || EVP_DigestInit_ex(t.sha, EVP_sha256(), nullptr) != 1) throw ModelLoadError("SHA-256 unavailable");
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", endpoint, repo_id, revision, file);
    const long status = http_get(url, https_only, t);
    if (status != 200) throw ModelLoadError(fmt::format("{}: the hub answered HTTP {}", url, status));
    if (::fsync(t.fd) != 0) throw ModelLoadError(fmt::format("{}: cannot be written", tmp.string()));
    ::close(t.fd);
    t.fd = -1;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(t.sha, digest, &digest_len);
    const std::string actual = hex_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
    const std::string reported = reported_hash(t);
    std::string blob_name;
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
    fs::rename(tmp, blob, ec);
    if (ec) throw ModelLoadError(fmt::format("{}: cannot be put in place: {}", blob.string(), ec.message()));
    return blob_name;
  } catch (...) {
    discard();
    throw;
  }
}

// Links `file` of the snapshot directory to its blob, replacing any link
// of that name at once.
void link_file(const std::string& file, const std::string& blob_name, const fs::path& snapshot_dir) {
  const fs::path link = snapshot_dir / file;
  fs::create_directories(link.parent_path());
  std::string target = "../../blobs/" + blob_name;
  for (char c : file) {
    if (c == '/') target = "../" + target;
  }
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

bool hub_offline() {
  auto value = env_get("HF_HUB_OFFLINE");
  if (!value) return false;
  const std::string v = ascii_lower(py_strip(*value));
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

std::string hub_repo_id(const std::string& model_name) {
  if (model_name.find('/') == std::string::npos) return "sentence-transformers/" + model_name;
  return model_name;
}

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

  Transfer api;
  api.body_cap = MAX_API_REPLY_BYTES;
  const std::string api_url = fmt::format("{}/api/models/{}/revision/main", endpoint, repo_id);
  const long status = http_get(api_url, https_only, api);
  if (status != 200) {
    throw ModelLoadError(fmt::format("model '{}' cannot be listed: the hub answered HTTP {}", repo_id, status));
  }
  Json info;
  try {
    info = json_parse(api.body);
  } catch (const Error& e) {
    throw ModelLoadError(fmt::format("model '{}': the hub's file list is not JSON: {}", repo_id, e.what()));
  }
  if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() || !info.contains("siblings") ||
      !info["siblings"].is_array()) {
    throw ModelLoadError(fmt::format("model '{}': the hub's file list lacks \"sha\" or \"siblings\"", repo_id));
  }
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
  for (const auto& needed : REQUIRED_FILES) {
    if (std::find(listed.begin(), listed.end(), needed) == listed.end()) {
      throw ModelLoadError(fmt::format(
          "model '{}' has no {} on the hub (weights are only loaded from model.safetensors)", repo_id, needed));
    }
  }

  std::string folder = "models--" + repo_id;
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
      if (fs::exists(snapshot_dir / file, ec)) continue;
      fetched.emplace_back(file, fetch_blob(endpoint, https_only, repo_id, revision, file, repo_dir));
    }
    for (const auto& [file, blob_name] : fetched) link_file(file, blob_name, snapshot_dir);
  } catch (const fs::filesystem_error& e) {
    throw ModelLoadError(fmt::format("the model cache cannot be written: {}", e.what()));
  }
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
    return !ec && size > 0;
  });
}

fs::path resolve_model_dir(const std::string& model_name, bool local_only) {
  if (model_name.empty()) throw ModelLoadError("no model name given");
  std::error_code ec;
  if (fs::is_directory(model_name, ec) && fs::exists(fs::path(model_name) / "config.json", ec)) {
    return fs::path(model_name);
  }
  const auto cached = find_cached_snapshot(model_name);
  if (cached && snapshot_is_complete(*cached)) return *cached;
  if (local_only || hub_offline()) {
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
