// The backup ledger and what is read from it: any ledger bytes give rows
// (objects only, newest first, at most the limit) or the error of a ledger
// that is not UTF-8; the health verdict and the status report over those
// rows give their answer or the verdict's documented ParseError.
#include <cstdlib>
#include <sstream>

#include "fuzz_support.h"
#include "vorna/backup/backup_ledger.h"
#include "vorna/base/error.h"
#include "vorna/cli/cli_backup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path dir = vorna::fuzz::scratch_dir() / "backups";
  vorna::fuzz::write_file(vorna::_ledger_path(dir), vorna::fuzz::as_text(data, size));
  try {
    const std::vector<vorna::Json> rows = vorna::read_ledger(dir, 5);
    if (rows.size() > 5) std::abort();
    for (const auto& row : rows) {
      if (!row.is_object()) std::abort();
    }
    if (!vorna::read_ledger(dir, 0).empty()) std::abort();
  } catch (const vorna::ParseError&) {
    return 0;  // not UTF-8
  }
  const vorna::Timestamp now = vorna::Timestamp::from_micros(1767225600000000);  // 2026-01-01
  try {
    const vorna::Json verdict = vorna::backup_status(dir, vorna::STALE_AFTER_HOURS, now);
    if (!verdict.is_object() || !verdict.contains("stalled")) std::abort();
    std::ostringstream report;
    vorna::cli::_print_backup_status(dir.string(), report, now);
  } catch (const vorna::ParseError&) {
    // The newest successful row has no readable finish time.
  }
  return 0;
}
