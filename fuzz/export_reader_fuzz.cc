// The export reader on bytes in memory, gzip included: any bytes give a
// verified export or a vorna::Error, and inflating never holds more than
// the limit a file of that size allows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/base/gzip.h"
#include "vorna/interchange/export_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(vorna::fuzz::as_text(data, size));
  // The inflater that takes a stream in pieces (a backup's payload as it is
  // opened) gives what the whole-stream inflation gives, or refuses alike.
  std::string whole;
  std::string whole_refusal;
  try {
    whole = vorna::gzip_decompress(bytes);
    if (whole.size() > vorna::gzip_inflate_limit(bytes.size())) std::abort();
  } catch (const vorna::Error& error) {
    whole_refusal = error.what();
  }
  std::string pieces;
  std::string pieces_refusal;
  try {
    vorna::GzipInflater inflater(vorna::gzip_inflate_limit(bytes.size()),
                                 [&pieces](std::string_view piece) { pieces.append(piece); });
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    inflater.feed(std::string_view(bytes).substr(0, cut));
    inflater.feed(std::string_view(bytes).substr(cut));
    inflater.finish();
  } catch (const vorna::Error& error) {
    pieces_refusal = error.what();
  }
  if (pieces_refusal != whole_refusal || (whole_refusal.empty() && pieces != whole)) std::abort();
  // Inflated straight into buffers of a size the input picks: the same
  // bytes, or a refusal too (the piece may meet damage before the cap that
  // a smaller chunk meets first, so the two refusals may differ).
  std::string buffered;
  bool buffered_refused = false;
  try {
    const std::size_t piece_size = size < 2 ? 1 : 1 + (static_cast<std::size_t>(data[1]) << 8 | data[size - 1]);
    vorna::GzipInflater inflater(vorna::gzip_inflate_limit(bytes.size()), piece_size, [&](std::string piece) {
      if (piece.empty() || piece.size() > piece_size) std::abort();
      buffered.append(piece);
      return piece;
    });
    inflater.feed(bytes);
    inflater.finish();
  } catch (const vorna::Error&) {
    buffered_refused = true;
  }
  if (buffered_refused != !whole_refusal.empty() || (!buffered_refused && buffered != whole)) std::abort();
  // With the members' data checks left to a check that follows the pieces
  // (as a backup's verification runs it beside the inflation): the same
  // bytes, or a refusal too.
  std::string checked;
  bool check_refused = false;
  try {
    vorna::GzipDataCheck check;
    vorna::GzipInflater inflater(vorna::gzip_inflate_limit(bytes.size()), 4096, [&](std::string piece) {
      check.take(piece);
      checked.append(piece);
      return piece;
    });
    inflater.leave_data_check_to([&check](const vorna::GzipMemberEnd& end) { check.expect(end); });
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    inflater.feed(std::string_view(bytes).substr(0, cut));
    inflater.feed(std::string_view(bytes).substr(cut));
    inflater.finish();
    check.finish();
  } catch (const vorna::Error&) {
    check_refused = true;
  }
  if (check_refused != !whole_refusal.empty() || (!check_refused && checked != whole)) std::abort();
  std::string verified_refusal;
  std::size_t verified_records = 0;
  try {
    vorna::VerifiedExport verified = vorna::_verify_export_bytes(bytes, "fuzz.jsonl");
    verified_records = verified.nodes.size() + verified.edges.size() + verified.tombstones.size();
  } catch (const vorna::Error& error) {
    verified_refusal = error.what();
  }
  // The same text read as a stream, cut in two where the input says: the
  // same refusal, or the same records.
  if (bytes.substr(0, 8) == "VORNABAK" || (vorna::is_gzip(bytes) && !whole_refusal.empty())) return 0;
  const std::string& text = vorna::is_gzip(bytes) ? whole : bytes;
  std::string streamed_refusal;
  std::size_t streamed_records = 0;
  try {
    vorna::ExportStreamReader reader("fuzz.jsonl", [&](std::vector<vorna::ExportRecord>& batch, const vorna::Json&) {
      streamed_records += batch.size();
    });
    const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    reader.feed(std::string_view(text).substr(0, cut));
    reader.feed(std::string_view(text).substr(cut));
    reader.finish();
  } catch (const vorna::Error& error) {
    streamed_refusal = error.what();
  }
  if (streamed_refusal != verified_refusal || (verified_refusal.empty() && streamed_records != verified_records)) {
    std::abort();
  }
  return 0;
}
