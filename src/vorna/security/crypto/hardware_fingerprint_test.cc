#include "vorna/security/crypto/hardware_fingerprint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::crypto {
namespace {

// A fake machine: a file tree under a temp root and scripted commands.
class FakeMachine {
 public:
  FakeMachine() : _dir() {}

  void file(const std::string& path, const std::string& content) {
    auto full = _dir.path() / path.substr(1);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  void dir(const std::string& path) { std::filesystem::create_directories(_dir.path() / path.substr(1)); }
  // `argv` joined by blanks -> what it gives.
  void command(const std::string& argv, ProbeRun run) { _commands[argv] = std::move(run); }
  void prints(const std::string& argv, const std::string& out) { command(argv, ProbeRun{ProbeRun::Kind::EXITED, 0, out, ""}); }

  ProbeEnv env(std::string platform = "linux") {
    ProbeEnv e;
    e.root = _dir.path();
    e.platform = [platform] { return platform; };
    e.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::string key;
      for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
      ran.push_back(key);
      auto it = _commands.find(key);
      if (it == _commands.end()) return ProbeRun{ProbeRun::Kind::START_FAILED, 0, "", "No such file or directory"};
      return it->second;
    };
    return e;
  }

  std::vector<std::string> ran;

 private:
  testing::TempDir _dir;
  std::map<std::string, ProbeRun> _commands;
};

std::string hex(const std::string& raw) { return hex_encode(raw); }

TEST(FingerprintHashTest, WorkedExampleAndEncodingRules) {
  ComponentMap unsupported;
  unsupported.insert_or_assign("motherboard_uuid", "");
  unsupported.insert_or_assign("disk_serial", "");
  unsupported.insert_or_assign("cpu_id", "");
  unsupported.insert_or_assign("instance_uuid", "abc");
  EXPECT_EQ(hex(compute_fingerprint_hash(unsupported)),
            "49eb8f9b127c3edc4223e65af02f93a2f8e622454aae154791e6b8bb3dc61da5");

  ComponentMap empty;
  EXPECT_EQ(hex(compute_fingerprint_hash(empty)), sha256_hex(""));
  ComponentMap cpu_only;
  cpu_only.insert_or_assign("cpu_id", "");
  EXPECT_NE(compute_fingerprint_hash(cpu_only), compute_fingerprint_hash(empty));

  ComponentMap ab_c, a_bc;
  ab_c.insert_or_assign("ab", "c");
  a_bc.insert_or_assign("a", "bc");
  EXPECT_NE(compute_fingerprint_hash(ab_c), compute_fingerprint_hash(a_bc));

  ComponentMap forward, backward;
  forward.insert_or_assign("x", "1");
  forward.insert_or_assign("Y", "2");
  backward.insert_or_assign("Y", "2");
  backward.insert_or_assign("x", "1");
  EXPECT_EQ(compute_fingerprint_hash(forward), compute_fingerprint_hash(backward));

  ComponentMap accented;
  accented.insert_or_assign("n", "\xc3\xa9");
  std::string stream = std::string("\x01\0\0\0n\x02\0\0\0\xc3\xa9", 11);
  EXPECT_EQ(hex(compute_fingerprint_hash(accented)), sha256_hex(stream));
}

TEST(FingerprintTest, UnsupportedPlatformWarnsAndHashesTheInstanceOnly) {
  FakeMachine m;
  LogCapture logs;
  auto logger = get_logger("vorna.security.crypto.hardware_fingerprint");
  auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  ProbeEnv env = m.env("sunos");
  std::string fp = collect_and_hash("abc", env);
  logger->set_level(level);
  EXPECT_EQ(hex(fp), "49eb8f9b127c3edc4223e65af02f93a2f8e622454aae154791e6b8bb3dc61da5");
  EXPECT_TRUE(m.ran.empty());
  auto lines = logs.messages("vorna.security.crypto.hardware_fingerprint");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[SEC-3] Unsupported platform 'sunos' for hardware fingerprint -- using empty components (fingerprint "
            "will be instance-UUID only)");
  EXPECT_EQ(lines[1], "[SEC-3] HW fingerprint components missing: ['motherboard_uuid', 'disk_serial', 'cpu_id']");

  EXPECT_TRUE(verify_fingerprint(fp, "abc", nullptr, env));
  EXPECT_FALSE(verify_fingerprint(fp, "abd", nullptr, env));
  EXPECT_FALSE(verify_fingerprint(std::string_view(fp).substr(0, 31), "abc", nullptr, env));
  EXPECT_FALSE(verify_fingerprint(hex(fp), "abc", nullptr, env));
  // A collector's own instance entry is replaced; extra names are hashed.
  auto collector = [] {
    ComponentMap c;
    c.insert_or_assign("instance_uuid", "zzz");
    c.insert_or_assign("motherboard_uuid", "");
    c.insert_or_assign("disk_serial", "");
    c.insert_or_assign("cpu_id", "");
    return c;
  };
  EXPECT_TRUE(verify_fingerprint(fp, "abc", collector, env));
}

struct ChainCase {
  const char* name;
  std::function<void(FakeMachine&)> setup;
  std::string board, disk, cpu;
};

TEST(ProbeChainTest, LinuxSourcesInOrder) {
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\nmodel name\t: Xeon A\n"
      "stepping\t: 7\n\nprocessor\t: 1\nmodel name\t: Xeon B\n";
  const std::string cpu_digest = [] {
    std::string h = sha256_hex("cpu family=6|model=85|model name=Xeon A|stepping=7|vendor_id=GenuineIntel").substr(0, 16);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  const std::vector<ChainCase> cases = {
      {"nothing at all", [](FakeMachine&) {}, "", "", ""},
      {"dmidecode wins, mixed case placeholder skipped",
       [](FakeMachine& m) {
         m.prints("dmidecode -s system-uuid", "  Not Specified \n");
         m.file("/sys/class/dmi/id/product_uuid", "To Be Filled By O.E.M.\n");
         m.file("/etc/machine-id", "abc123\n");
       },
       "abc123", "", ""},
      {"all-F uuid kept, product uuid unread",
       [](FakeMachine& m) {
         m.prints("dmidecode -s system-uuid", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n");
         m.file("/sys/class/dmi/id/product_uuid", "other\n");
       },
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "", ""},
      {"non-zero exit with output gives nothing",
       [](FakeMachine& m) {
         m.command("dmidecode -s system-uuid", ProbeRun{ProbeRun::Kind::EXITED, 1, "1234-5678", ""});
         m.file("/var/lib/dbus/machine-id", "dbus-id");
       },
       "dbus-id", "", ""},
      {"serial file stripped, first device wins",
       [](FakeMachine& m) {
         m.file("/sys/block/sda/device/serial", "  SERIAL-A  \n");
         m.file("/sys/block/vda/device/serial", "SERIAL-V");
       },
       "", "SERIAL-A", ""},
      {"lsblk first non-blank line",
       [](FakeMachine& m) { m.prints("lsblk -dno SERIAL", "\n   \nS123\nS456\n"); }, "", "S123", ""},
      {"by-id second pass",
       [](FakeMachine& m) {
         m.dir("/dev/disk/by-id");
         m.file("/dev/disk/by-id/usb-Y", "");
         m.file("/dev/disk/by-id/usb-Y-part1", "");
         m.file("/dev/disk/by-id/lvm-pv-uuid-Q", "");
         m.file("/dev/disk/by-id/dm-name-root", "");
       },
       "", "dm-name-root", ""},
      {"by-id first pass skips partitions",
       [](FakeMachine& m) {
         m.file("/dev/disk/by-id/ata-X-part1", "");
         m.file("/dev/disk/by-id/ata-X", "");
         m.file("/dev/disk/by-id/dm-a", "");
       },
       "", "ata-X", ""},
      {"udevadm short serial wins",
       [](FakeMachine& m) {
         m.file("/dev/sda", "");
         m.prints("udevadm info --query=property --name=/dev/sda", "ID_SERIAL=LONG_1\nID_SERIAL_SHORT=SHORT1\n");
       },
       "", "SHORT1", ""},
      {"udevadm empty short serial empties, next device tried",
       [](FakeMachine& m) {
         m.file("/dev/sda", "");
         m.file("/dev/vda", "");
         m.prints("udevadm info --query=property --name=/dev/sda", "ID_SERIAL=LONG_1\nID_SERIAL_SHORT=\n");
         m.prints("udevadm info --query=property --name=/dev/vda", "ID_SERIAL=VDA_LONG\n");
       },
       "", "VDA_LONG", ""},
      {"cpuinfo digest of the first processor",
       [&](FakeMachine& m) { m.file("/proc/cpuinfo", cpuinfo); }, "", "", cpu_digest},
      {"dmidecode processor id keeps its lines",
       [&](FakeMachine& m) {
         m.prints("dmidecode -s processor-id", "AA BB\r\nCC DD\n");
         m.file("/proc/cpuinfo", cpuinfo);
       },
       "", "", "AA BB\nCC DD"},
      {"time-out gives nothing",
       [](FakeMachine& m) {
         m.command("dmidecode -s system-uuid", ProbeRun{ProbeRun::Kind::TIMED_OUT, 0, "", "timed out"});
         m.file("/etc/machine-id", "mid");
       },
       "mid", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.setup(m);
    ComponentMap got = collect_hardware_ids(m.env());
    std::vector<std::string> names;
    for (const auto& [k, v] : got) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"motherboard_uuid", "disk_serial", "cpu_id"}));
    EXPECT_EQ(*got.get("motherboard_uuid"), c.board);
    EXPECT_EQ(*got.get("disk_serial"), c.disk);
    EXPECT_EQ(*got.get("cpu_id"), c.cpu);
  }
}

TEST(ProbeChainTest, UdevadmRunsOnlyForExistingDevicesAndFailuresAreLogged) {
  FakeMachine m;
  m.file("/dev/nvme0n1", "");
  auto logger = get_logger("vorna.security.crypto.hardware_fingerprint");
  auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  LogCapture logs;
  probes::collect_linux(m.env());
  logger->set_level(level);
  int udev_runs = 0;
  for (const auto& r : m.ran) udev_runs += r.starts_with("udevadm") ? 1 : 0;
  EXPECT_EQ(udev_runs, 1);
  EXPECT_TRUE(logs.contains(
      "Hardware probe command failed: ['dmidecode', '-s', 'system-uuid'] -> No such file or directory"));
}

TEST(ProbeChainTest, ProbeOutputThatIsNotUtf8IsKeptAsBytes) {
  FakeMachine m;
  m.prints("dmidecode -s system-uuid", " \xff\xfe-id \n");
  EXPECT_EQ(*probes::collect_linux(m.env()).get("motherboard_uuid"), "\xff\xfe-id");
}

TEST(ProbeChainTest, WindowsTakesTheFirstValueRow) {
  FakeMachine m;
  m.prints("wmic csproduct get UUID", "UUID  \r\r\nU-1\r\r\nU-2\r\n");
  m.prints("wmic diskdrive get SerialNumber", "SerialNumber\n\n");
  ComponentMap got = collect_hardware_ids(m.env("Windows"));
  EXPECT_EQ(*got.get("motherboard_uuid"), "U-1");
  EXPECT_EQ(*got.get("disk_serial"), "");
  EXPECT_EQ(*got.get("cpu_id"), "");
  EXPECT_EQ(probes::parse_wmic_output("ProcessorId\nBFEBFBFF000306C3\n"), "BFEBFBFF000306C3");
}

TEST(SystemProbeTest, RealChildrenExitTimeOutAndGoMissing) {
  ProbeEnv env = ProbeEnv::system();
  env.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(probes::run_command(env, {"sh", "-c", "printf '  value\\n'"}), "value");
  EXPECT_EQ(probes::run_command(env, {"sh", "-c", "echo out; exit 3"}), "");
  EXPECT_EQ(env.run({"sh", "-c", "sleep 5"}, env.timeout).kind, ProbeRun::Kind::TIMED_OUT);
  EXPECT_EQ(env.run({"no-such-probe-program"}, env.timeout).kind, ProbeRun::Kind::START_FAILED);
  // The real machine yields three entries, whatever their values.
  EXPECT_EQ(collect_hardware_ids().size(), 3u);
  EXPECT_EQ(collect_and_hash("x").size(), 32u);
}

}  // namespace
}  // namespace vorna::crypto
