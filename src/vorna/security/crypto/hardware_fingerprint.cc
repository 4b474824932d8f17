#include "vorna/security/crypto/hardware_fingerprint.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <openssl/evp.h>

#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/platform.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

std::shared_ptr<spdlog::logger> hardware_fingerprint_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.hardware_fingerprint"));
  return log;
}

constexpr std::array<std::string_view, 5> kSysFilePlaceholders = {
    "", "not specified", "to be filled by o.e.m.", "default string", "00000000-0000-0000-0000-000000000000"};
constexpr std::array<std::string_view, 2> kFirmwareUuidPlaceholders = {"not specified",
                                                                         "00000000-0000-0000-0000-000000000000"};
constexpr std::array<std::string_view, 4> kSerialFileDevices = {"nvme0n1", "sda", "vda", "xvda"};
constexpr std::array<std::string_view, 3> kUdevDevices = {"sda", "nvme0n1", "vda"};
constexpr std::array<std::string_view, 4> kDiskIdPrefixes = {"ata-", "nvme-", "scsi-", "wwn-"};
constexpr std::array<std::string_view, 5> kCpuKeys = {"cpu family", "model name", "model", "vendor_id", "stepping"};

// Reads text as the probes do: CR LF and a lone CR become LF. Then strips
// white space: Python's set for UTF-8 text; for bytes that are not UTF-8,
// ASCII white space only, so the bytes are kept rather than failing the
// whole fingerprint.
std::string decode_and_strip(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  if (utf8_valid(text)) return py_strip(text);
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string lower(std::string_view text) { return utf8_valid(text) ? unicode_lower(text) : ascii_lower(text); }

template <std::size_t N>
bool is_placeholder(std::string_view stripped, const std::array<std::string_view, N>& list) {
  std::string low = lower(stripped);
  return std::find(list.begin(), list.end(), low) != list.end();
}

std::filesystem::path under_root(const ProbeEnv& env, std::string_view path) {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return env.root / std::filesystem::path(std::string(rel));
}

std::string render_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += "'" + argv[i] + "'";
  }
  return out + "]";
}

std::string render_names(const std::vector<std::string>& names) { return render_argv(names); }

std::string sha256_raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

void append_u32_le(std::string& out, std::size_t value) {
  if (value > 0xFFFFFFFFu) throw InvalidValueError("fingerprint component longer than 4 GiB");
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool ends_with_partition(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  return name.substr(0, name.size() - digits).ends_with("-part");
}

}  // namespace

namespace probes {

std::string run_command(const ProbeEnv& env, const std::vector<std::string>& argv) {
  ProbeRun r = env.run(argv, env.timeout);
  switch (r.kind) {
    case ProbeRun::Kind::EXITED:
      return r.status == 0 ? decode_and_strip(r.out) : std::string();
    case ProbeRun::Kind::TIMED_OUT:
    case ProbeRun::Kind::START_FAILED:
      hardware_fingerprint_logger()->debug("Hardware probe command failed: {} -> {}", render_argv(argv), r.failure);
      return "";
  }
  return "";
}

std::string read_sys_file(const ProbeEnv& env, std::string_view path) {
  std::error_code ec;
  std::filesystem::path full = under_root(env, path);
  if (!std::filesystem::is_regular_file(full, ec)) return "";
  std::ifstream in(full, std::ios::binary);
  if (!in) return "";
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "";
  std::string stripped = decode_and_strip(raw);
  if (is_placeholder(stripped, kSysFilePlaceholders)) return "";
  return stripped;
}

std::string parse_wmic_output(std::string_view output) {
  std::vector<std::string> kept;
  for (const auto& line : py_splitlines(output)) {
    std::string s = decode_and_strip(line);
    if (!s.empty()) kept.push_back(std::move(s));
  }
  return kept.size() >= 2 ? kept[1] : std::string();
}

std::string parse_disk_by_id(const ProbeEnv& env) {
  std::error_code ec;
  std::filesystem::path dir = under_root(env, "/dev/disk/by-id");
  if (!std::filesystem::is_directory(dir, ec)) return "";
  auto list = [&]() {
    std::vector<std::string> names;
    std::error_code lec;
    for (std::filesystem::directory_iterator it(dir, lec), end; !lec && it != end; it.increment(lec)) {
      names.push_back(it->path().filename().string());
    }
    if (lec) names.clear();
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const auto& name : list()) {
    if (ends_with_partition(name)) continue;
    for (auto prefix : kDiskIdPrefixes) {
      if (std::string_view(name).starts_with(prefix)) return name;
    }
  }
  for (const auto& name : list()) {
    if (!ends_with_partition(name)) return name;
  }
  return "";
}

std::string parse_cpuinfo_id(const ProbeEnv& env) {
  std::string content = read_sys_file(env, "/proc/cpuinfo");
  if (content.empty()) return "";
  std::vector<std::pair<std::string, std::string>> recorded;
  for (const auto& line : py_splitlines(content)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = decode_and_strip(std::string_view(line).substr(0, colon));
    std::string value = decode_and_strip(std::string_view(line).substr(colon + 1));
    if (std::find(kCpuKeys.begin(), kCpuKeys.end(), key) == kCpuKeys.end()) continue;
    bool seen = std::any_of(recorded.begin(), recorded.end(), [&](const auto& kv) { return kv.first == key; });
    if (!seen) recorded.emplace_back(std::move(key), std::move(value));
  }
  if (recorded.empty()) return "";
  std::sort(recorded.begin(), recorded.end());
  std::string composite;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (i) composite += "|";
    composite += recorded[i].first + "=" + recorded[i].second;
  }
  std::string hex = sha256_hex(composite).substr(0, 16);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

ComponentMap collect_linux(const ProbeEnv& env) {
  ComponentMap out;

  std::string board = run_command(env, {"dmidecode", "-s", "system-uuid"});
  if (!board.empty() && is_placeholder(board, kFirmwareUuidPlaceholders)) board.clear();
  for (auto path : {"/sys/class/dmi/id/product_uuid", "/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (!board.empty()) break;
    board = read_sys_file(env, path);
  }
  out.insert_or_assign(std::string(COMPONENT_MOTHERBOARD_UUID), std::move(board));

  std::string disk;
  for (auto dev : kSerialFileDevices) {
    disk = read_sys_file(env, "/sys/block/" + std::string(dev) + "/device/serial");
    if (!disk.empty()) break;
  }
  if (disk.empty()) {
    std::string listing = run_command(env, {"lsblk", "-dno", "SERIAL"});
    if (!listing.empty()) {
      for (const auto& line : py_splitlines(listing)) {
        std::string s = decode_and_strip(line);
        if (!s.empty()) {
          disk = std::move(s);
          break;
        }
      }
    }
  }
  if (disk.empty()) disk = parse_disk_by_id(env);
  if (disk.empty()) {
    for (auto dev : kUdevDevices) {
      std::string dev_path = "/dev/" + std::string(dev);
      std::error_code ec;
      if (!std::filesystem::exists(under_root(env, dev_path), ec)) continue;
      std::string props = run_command(env, {"udevadm", "info", "--query=property", "--name=" + dev_path});
      if (!props.empty()) {
        for (const auto& line : py_splitlines(props)) {
          std::string_view l = line;
          if (l.starts_with("ID_SERIAL_SHORT=")) {
            disk = decode_and_strip(l.substr(l.find('=') + 1));
            break;
          }
          if (l.starts_with("ID_SERIAL=") && disk.empty()) disk = decode_and_strip(l.substr(l.find('=') + 1));
        }
      }
      if (!disk.empty()) break;
    }
  }
  out.insert_or_assign(std::string(COMPONENT_DISK_SERIAL), std::move(disk));

  std::string cpu = run_command(env, {"dmidecode", "-s", "processor-id"});
  if (cpu.empty()) cpu = parse_cpuinfo_id(env);
  out.insert_or_assign(std::string(COMPONENT_CPU_ID), std::move(cpu));
  return out;
}

ComponentMap collect_windows(const ProbeEnv& env) {
  ComponentMap out;
  out.insert_or_assign(std::string(COMPONENT_MOTHERBOARD_UUID),
                       parse_wmic_output(run_command(env, {"wmic", "csproduct", "get", "UUID"})));
  out.insert_or_assign(std::string(COMPONENT_DISK_SERIAL),
                       parse_wmic_output(run_command(env, {"wmic", "diskdrive", "get", "SerialNumber"})));
  out.insert_or_assign(std::string(COMPONENT_CPU_ID),
                       parse_wmic_output(run_command(env, {"wmic", "cpu", "get", "ProcessorId"})));
  return out;
}

}  // namespace probes

ComponentMap collect_hardware_ids(const ProbeEnv& env) {
  (void)crypto_package();
  std::string platform = ascii_lower(env.platform ? env.platform() : platform_name());
  ComponentMap components;
  if (platform == "windows") {
    components = probes::collect_windows(env);
  } else if (platform == "linux") {
    components = probes::collect_linux(env);
  } else {
    hardware_fingerprint_logger()->warn(
        "[SEC-3] Unsupported platform '{}' for hardware fingerprint -- using empty components (fingerprint will be "
        "instance-UUID only)",
        platform);
    for (auto name : {COMPONENT_MOTHERBOARD_UUID, COMPONENT_DISK_SERIAL, COMPONENT_CPU_ID}) {
      components.insert_or_assign(std::string(name), std::string());
    }
  }
  std::vector<std::string> found, missing;
  for (const auto& [name, value] : components) (value.empty() ? missing : found).push_back(name);
  if (!found.empty())
    hardware_fingerprint_logger()->debug("[SEC-3] HW fingerprint components found: {}", render_names(found));
  if (!missing.empty())
    hardware_fingerprint_logger()->debug("[SEC-3] HW fingerprint components missing: {}", render_names(missing));
  return components;
}

std::string compute_fingerprint_hash(const ComponentMap& components) {
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const auto& [name, value] : components) entries.emplace_back(name, value);
  std::sort(entries.begin(), entries.end());
  std::string stream;
  for (const auto& [name, value] : entries) {
    append_u32_le(stream, name.size());
    stream.append(name);
    append_u32_le(stream, value.size());
    stream.append(value);
  }
  return sha256_raw(stream);
}

std::string collect_and_hash(std::string_view instance_uuid, const ProbeEnv& env) {
  (void)crypto_package();
  ComponentMap components = collect_hardware_ids(env);
  components.insert_or_assign(std::string(COMPONENT_INSTANCE_UUID), std::string(instance_uuid));
  return compute_fingerprint_hash(components);
}

bool verify_fingerprint(ByteView stored_hash, std::string_view instance_uuid,
                        const std::function<ComponentMap()>& collector, const ProbeEnv& env) {
  (void)crypto_package();
  ComponentMap components = collector ? collector() : collect_hardware_ids(env);
  components.insert_or_assign(std::string(COMPONENT_INSTANCE_UUID), std::string(instance_uuid));
  std::string current = compute_fingerprint_hash(components);
  return constant_time_equal(ByteView(current).span(), stored_hash.span());
}

}  // namespace vorna::crypto
