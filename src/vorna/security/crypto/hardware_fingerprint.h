#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/secure_bytes.h"
#include "vorna/core/ordered_map.h"

// The machine fingerprint: SHA-256 over the machine's hardware identifiers
// (motherboard UUID, system disk serial, processor id, read by fixed chains
// of probes) and a store's instance UUID. It binds a store's key-encryption
// key to its machine, so every probe, its order and its cleaning are part of
// the stored format. Nothing is cached: every call probes again. Stateless;
// any thread may call. Logs through "vorna.security.crypto.hardware_fingerprint".
namespace vorna::crypto {

inline constexpr std::string_view COMPONENT_MOTHERBOARD_UUID = "motherboard_uuid";
inline constexpr std::string_view COMPONENT_DISK_SERIAL = "disk_serial";
inline constexpr std::string_view COMPONENT_CPU_ID = "cpu_id";
inline constexpr std::string_view COMPONENT_INSTANCE_UUID = "instance_uuid";
inline constexpr std::array<std::string_view, 4> ALL_COMPONENTS = {"cpu_id", "disk_serial", "instance_uuid",
                                                                   "motherboard_uuid"};

// Component name -> value, in insertion order; a component not found has
// the empty text.
using ComponentMap = core::OrderedMap<std::string, std::string>;

// How one probe command ended.
struct ProbeRun {
  enum class Kind { EXITED, TIMED_OUT, START_FAILED };
  Kind kind = Kind::EXITED;
  int status = 0;        // exit status when EXITED
  std::string out;       // standard output (standard error is discarded)
  std::string failure;   // what went wrong for TIMED_OUT and START_FAILED
};

// What the probes touch, replaceable in tests: the file-system root under
// which every probed path is read, the command runner (argument list, no
// shell; standard input inherited, standard error discarded; killed and
// reaped at the time-out), the time-out and the platform name.
struct ProbeEnv {
  std::filesystem::path root = "/";
  std::function<ProbeRun(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)> run;
  std::chrono::milliseconds timeout{10000};
  std::function<std::string()> platform;

  // The real machine: "/", child processes, 10 s, the running system's name.
  static ProbeEnv system();
};

// The three hardware components of this machine (of `env`), in the order
// motherboard_uuid, disk_serial, cpu_id. An unsupported platform logs a
// "[SEC-3] Unsupported platform ..." warning and gives three empty values.
ComponentMap collect_hardware_ids(const ProbeEnv& env = ProbeEnv::system());

// SHA-256 over every entry in ascending name order, each as: name length
// (u32 little-endian), name, value length (u32 LE), value. 32 raw bytes.
// Throws InvalidValueError for a name or value of 4 GiB or more.
std::string compute_fingerprint_hash(const ComponentMap& components);

// The fingerprint of this machine for `instance_uuid`.
std::string collect_and_hash(std::string_view instance_uuid, const ProbeEnv& env = ProbeEnv::system());

// Whether the fingerprint computed now (from `collector` when given, else
// from the probes) equals `stored_hash`, compared in constant time; any
// length other than 32 is unequal.
bool verify_fingerprint(ByteView stored_hash, std::string_view instance_uuid,
                        const std::function<ComponentMap()>& collector = nullptr,
                        const ProbeEnv& env = ProbeEnv::system());

namespace probes {
// The probe steps, exposed for tests.
std::string run_command(const ProbeEnv& env, const std::vector<std::string>& argv);
std::string read_sys_file(const ProbeEnv& env, std::string_view path);
std::string parse_wmic_output(std::string_view output);
std::string parse_disk_by_id(const ProbeEnv& env);
std::string parse_cpuinfo_id(const ProbeEnv& env);
ComponentMap collect_linux(const ProbeEnv& env);
ComponentMap collect_windows(const ProbeEnv& env);
}  // namespace probes

}  // namespace vorna::crypto
