#include "vorna/base/gzip.h"

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/error.h"

namespace vorna {
namespace {

std::string sample(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 7919 % 1000) + "\n";
  out.resize(size);
  return out;
}

TEST(GzipTest, RoundTripsAcrossSizesAndLevels) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{3'000'000}}) {
    for (int level : {0, 6, 9}) {
      SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level));
      std::string bytes = sample(size);
      std::string packed = gzip_compress(bytes, level);
      EXPECT_TRUE(is_gzip(packed));
      // This sample repeats every few kilobytes and packs far tighter than
      // real text: the limit is the exact size here.
      EXPECT_EQ(gzip_decompress(packed, bytes.size()), bytes);
    }
  }
}

TEST(GzipTest, WriterFedInPiecesGivesOneStream) {
  std::string bytes = sample(200000);
  std::string packed;
  GzipWriter writer([&](std::string_view piece) { packed.append(piece); }, 9);
  for (std::size_t at = 0; at < bytes.size(); at += 4093) writer.write(std::string_view(bytes).substr(at, 4093));
  writer.finish();
  EXPECT_EQ(gzip_decompress(packed), bytes);
}

TEST(GzipTest, ReadsEveryMemberOfAStream) {
  std::string packed = gzip_compress("first\n", 9) + gzip_compress("", 1) + gzip_compress("second\n", 6);
  EXPECT_EQ(gzip_decompress(packed), "first\nsecond\n");
}

std::string compress_in_pieces(std::string_view bytes, int level, std::size_t workers) {
  std::string out;
  gzip_compress_pieces(bytes, level, workers, [&](std::string_view piece) { out.append(piece); });
  return out;
}

// The content of `packed` read as exactly one gzip member with nothing after
// it, as a reader that stops after the first member reads it.
std::string one_member(const std::string& packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  std::string out(1 << 16, '\0');
  std::size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first member";
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

TEST(GzipTest, PiecesMakeOneMemberOfTheSameBytesWhateverTheWorkers) {
  const std::size_t sizes[] = {0, 1, 70000, GZIP_PIECE_SIZE, GZIP_PIECE_SIZE + 1, 3 * GZIP_PIECE_SIZE + 12345};
  for (std::size_t size : sizes) {
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level));
      const std::string bytes = sample(size);
      const std::string alone = compress_in_pieces(bytes, level, 1);
      EXPECT_TRUE(compress_in_pieces(bytes, level, 5) == alone);
      EXPECT_TRUE(one_member(alone) == bytes);
      EXPECT_TRUE(gzip_decompress(alone, bytes.size()) == bytes);
      const std::string whole = gzip_compress(bytes, level);
      if (level == 0) continue;  // stored blocks are cut where the output buffer ends
      if (size <= GZIP_PIECE_SIZE) {
        // One piece is the very stream the one-shot compressor writes.
        EXPECT_TRUE(alone == whole);
      } else {
        // Each piece starts with the window before it, so cutting costs
        // only the flush markers, not the matches across the cuts.
        EXPECT_LE(alone.size(), whole.size() + whole.size() / 100 + 64);
      }
    }
  }
}

TEST(GzipTest, PiecesStopEveryWorkerWhenTheSinkFails) {
  const std::string bytes = sample(20 * GZIP_PIECE_SIZE);
  int calls = 0;
  auto failing = [&](std::string_view) {
    if (++calls == 3) throw std::runtime_error("disk full");
  };
  EXPECT_THROW(gzip_compress_pieces(bytes, 6, 8, failing), std::runtime_error);
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(gzip_compress_pieces(bytes, 10, 8, [](std::string_view) {}), InvalidValueError);
}

// The writer that takes its input a part at a time writes the member that
// gzip_compress_pieces writes for the whole input, however the input is cut
// and however many workers compress it.
TEST(GzipTest, PiecesWriterWritesTheMemberOfTheWholeInput) {
  const std::size_t sizes[] = {0, 1, 70000, GZIP_PIECE_SIZE, GZIP_PIECE_SIZE + 1, 3 * GZIP_PIECE_SIZE + 12345};
  for (std::size_t size : sizes) {
    const std::string bytes = sample(size);
    for (int level : {1, 9}) {
      const std::string expected = compress_in_pieces(bytes, level, 1);
      for (std::size_t cut : {std::size_t{4093}, GZIP_PIECE_SIZE, std::size_t{0}}) {
        for (std::size_t workers : {std::size_t{1}, std::size_t{5}}) {
          SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level) + ", written in parts of " +
                       std::to_string(cut) + " on " + std::to_string(workers) + " workers");
          std::string packed;
          GzipPiecesWriter writer([&](std::string_view piece) { packed.append(piece); }, level, workers);
          if (cut == 0) {
            writer.write(bytes);
          } else {
            for (std::size_t at = 0; at < bytes.size(); at += cut) writer.write(std::string_view(bytes).substr(at, cut));
          }
          writer.finish();
          EXPECT_TRUE(packed == expected);
        }
      }
    }
  }
}

// A writer given its head at the end writes, start and sink together, the
// member of the input with the head in place: wherever the head ends
// against the cuts and the 32 KiB window before each piece, however far the
// input goes past it, on one worker or several.
TEST(GzipTest, PiecesWriterWithAHeadGivenLastWritesTheMemberOfTheWholeInput) {
  constexpr std::size_t window = 32768;
  const std::size_t heads[] = {1, 300, GZIP_PIECE_SIZE - window, GZIP_PIECE_SIZE - window + 1, GZIP_PIECE_SIZE + 5000,
                               2 * GZIP_PIECE_SIZE + 7};
  const std::size_t tails[] = {0, 10, 3 * GZIP_PIECE_SIZE + 123};
  for (std::size_t head_size : heads) {
    std::string head;
    for (std::size_t i = 0; head.size() < head_size; ++i) head += "{\"count\": " + std::to_string(i * i) + "}";
    head.resize(head_size);
    for (std::size_t tail : tails) {
      const std::string body = sample(tail);
      const std::string expected = compress_in_pieces(head + body, 9, 1);
      for (std::size_t workers : {std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE("a head of " + std::to_string(head_size) + " bytes and " + std::to_string(tail) +
                     " bytes after it, on " + std::to_string(workers) + " workers");
        std::string rest;
        GzipPiecesWriter writer([&](std::string_view piece) { rest.append(piece); }, 9, workers, head_size);
        writer.write(std::string(head_size, '\0'));
        for (std::size_t at = 0; at < body.size(); at += 65521) writer.write(std::string_view(body).substr(at, 65521));
        const std::string start = writer.finish_with_head(head);
        EXPECT_TRUE(start + rest == expected);
        EXPECT_EQ(gzip_decompress(start + rest, head_size + tail), head + body);
      }
    }
  }
}

TEST(GzipTest, PiecesWriterRefusesAHeadThatDoesNotFit) {
  GzipPiecesWriter short_input([](std::string_view) {}, 9, 1, 10);
  short_input.write("12345");
  EXPECT_THROW(short_input.finish_with_head("0123456789"), InvalidValueError);
  GzipPiecesWriter wrong_length([](std::string_view) {}, 9, 1, 10);
  wrong_length.write("0123456789abc");
  EXPECT_THROW(wrong_length.finish_with_head("012"), InvalidValueError);
  EXPECT_THROW(wrong_length.finish(), StateError);
  GzipPiecesWriter headless([](std::string_view) {}, 9, 1);
  EXPECT_THROW(headless.finish_with_head("x"), StateError);
}

TEST(GzipTest, PiecesWriterStopsItsWorkersWhenTheSinkFails) {
  const std::string bytes = sample(20 * GZIP_PIECE_SIZE);
  int calls = 0;
  auto failing = [&](std::string_view) {
    if (++calls == 3) throw std::runtime_error("disk full");
  };
  {
    GzipPiecesWriter writer(failing, 6, 8);
    EXPECT_THROW(
        {
          for (std::size_t at = 0; at < bytes.size(); at += 65536) writer.write(std::string_view(bytes).substr(at, 65536));
          writer.finish();
        },
        std::runtime_error);
  }  // the workers are joined here, with pieces still queued
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(GzipPiecesWriter([](std::string_view) {}, -1, 2), InvalidValueError);
}

TEST(GzipTest, RefusesDamagedAndTruncatedStreams) {
  std::string packed = gzip_compress(sample(50000), 9);
  std::string cut = packed.substr(0, packed.size() / 2);
  std::string flipped = packed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string bad_trailer = packed;
  bad_trailer[bad_trailer.size() - 6] = static_cast<char>(bad_trailer[bad_trailer.size() - 6] ^ 1);
  for (const auto* bytes : {&cut, &flipped, &bad_trailer}) {
    EXPECT_THROW(gzip_decompress(*bytes), GzipError);
  }
  EXPECT_FALSE(is_gzip("\x1f"));
  EXPECT_FALSE(is_gzip("plain text"));
}

// What a GzipInflater fed `bytes` in pieces of `step` gives: the inflated
// bytes, or the refusal's message.
std::string inflate_in_pieces(std::string_view bytes, std::size_t step, std::uint64_t max_out) {
  std::string out;
  try {
    GzipInflater inflater(max_out, [&](std::string_view piece) { out.append(piece); });
    for (std::size_t at = 0; at < bytes.size(); at += step) inflater.feed(bytes.substr(at, step));
    inflater.finish();
  } catch (const GzipError& error) {
    return std::string(dynamic_cast<const GzipTooLarge*>(&error) ? "too large: " : "refused: ") + error.what();
  }
  return out;
}

// inflate_in_pieces for an inflater that fills the caller's buffers of
// `piece_size`. Every piece but the last must be full; the buffers given
// back take turns between the one just handed over, a short one and none.
std::string inflate_into_buffers(std::string_view bytes, std::size_t step, std::uint64_t max_out,
                                 std::size_t piece_size) {
  std::string out;
  std::vector<std::size_t> sizes;
  try {
    GzipInflater inflater(max_out, piece_size, [&](std::string piece) {
      out.append(piece);
      sizes.push_back(piece.size());
      switch (sizes.size() % 3) {
        case 0:
          return piece;
        case 1:
          return std::string(piece_size / 2, 'x');
        default:
          return std::string();
      }
    });
    for (std::size_t at = 0; at < bytes.size(); at += step) inflater.feed(bytes.substr(at, step));
    inflater.finish();
  } catch (const GzipError& error) {
    return std::string(dynamic_cast<const GzipTooLarge*>(&error) ? "too large: " : "refused: ") + error.what();
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i + 1 < sizes.size()) {
      EXPECT_EQ(sizes[i], piece_size) << "piece " << i;
    } else {
      EXPECT_GE(sizes[i], 1u);
      EXPECT_LE(sizes[i], piece_size);
    }
  }
  return out;
}

std::string inflate_whole(std::string_view bytes, std::uint64_t max_out) {
  try {
    return gzip_decompress(bytes, max_out);
  } catch (const GzipError& error) {
    return std::string(dynamic_cast<const GzipTooLarge*>(&error) ? "too large: " : "refused: ") + error.what();
  }
}

TEST(GzipTest, AnInflaterFedInPiecesGivesWhatDecompressGivesAndRefusesAlike) {
  const std::string text = sample(300000);
  const std::string packed = gzip_compress(text, 9);
  std::string flipped = packed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  const std::string zeros(2'000'000, '\0');
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t max_out;
  } cases[] = {
      {"one member", packed, 1 << 30},
      {"three members, one empty", gzip_compress("first\n", 9) + gzip_compress("", 1) + packed, 1 << 30},
      {"trailing bytes that start no member", packed + "xyz", 1 << 30},
      {"a trailing half of a gzip magic", packed + "\x1f", 1 << 30},
      {"empty", "", 1 << 30},
      {"truncated", packed.substr(0, packed.size() / 2), 1 << 30},
      {"damaged", flipped, 1 << 30},
      {"not gzip at all", "plain text, long enough to be read as a header", 1 << 30},
      {"over the cap", gzip_compress(zeros, 9), 1'999'999},
      {"at the cap", gzip_compress(zeros, 9), 2'000'000},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1} << 24}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const std::string whole = inflate_whole(c.bytes, c.max_out);
      EXPECT_EQ(inflate_in_pieces(c.bytes, step, c.max_out), whole);
      for (std::size_t piece_size : {std::size_t{1}, std::size_t{4096}, std::size_t{300000}, std::size_t{1} << 20}) {
        SCOPED_TRACE("into buffers of " + std::to_string(piece_size));
        EXPECT_EQ(inflate_into_buffers(c.bytes, step, c.max_out, piece_size), whole);
      }
    }
  }
}

// A damaged stream gives the same bytes before its damage shows however it
// is cut, and zlib may hand out the last of them with the error: whether
// they pass the cap decides the refusal, wherever the cuts fall.
TEST(GzipTest, AStreamDamagedPastTheCapIsRefusedAlikeWhereverItIsCut) {
  std::string packed = gzip_compress(std::string(120000, '\0'), 9);
  packed[packed.size() - 8] = static_cast<char>(packed[packed.size() - 8] ^ 1);  // the trailer's CRC-32
  for (std::uint64_t cap : {std::uint64_t{60000}, std::uint64_t{100000}, std::uint64_t{120000}}) {
    const std::string whole = inflate_whole(packed, cap);
    EXPECT_EQ(whole.rfind(cap < 120000 ? "too large: " : "refused: ", 0), 0u) << whole;
    for (std::size_t cut = 0; cut <= packed.size(); ++cut) {
      SCOPED_TRACE("a cap of " + std::to_string(cap) + ", cut at " + std::to_string(cut));
      auto refusal = [&](auto&& inflater) {
        try {
          inflater.feed(std::string_view(packed).substr(0, cut));
          inflater.feed(std::string_view(packed).substr(cut));
          inflater.finish();
        } catch (const GzipError& error) {
          return std::string(dynamic_cast<const GzipTooLarge*>(&error) ? "too large: " : "refused: ") + error.what();
        }
        return std::string("inflated");
      };
      EXPECT_EQ(refusal(GzipInflater(cap, [](std::string_view) {})), whole);
      EXPECT_EQ(refusal(GzipInflater(cap, std::size_t{1} << 20, [](std::string piece) { return piece; })), whole);
    }
  }
}

TEST(GzipTest, StopsAtTheSizeCap) {
  // A small stream that inflates a thousandfold, across two members.
  const std::string zeros(4'000'000, '\0');
  const std::string bomb = gzip_compress(zeros, 9) + gzip_compress(zeros, 9);
  ASSERT_LT(bomb.size(), 20000u);
  EXPECT_EQ(gzip_decompress(bomb, 8'000'000).size(), 8'000'000u);
  for (std::size_t cap : {std::size_t{0}, std::size_t{1000}, std::size_t{4'000'000}, std::size_t{7'999'999}}) {
    SCOPED_TRACE(cap);
    EXPECT_THROW(gzip_decompress(bomb, cap), GzipError);
  }
}

TEST(GzipTest, RefusesAStreamThatInflatesFarBeyondItsSize) {
  // About 1 KB that inflates to 1 MB of zeros, and the same bomb packed in
  // many members: both are refused before the output grows past the limit.
  std::string bomb = gzip_compress(std::string(1'000'000, '\0'), 9);
  ASSERT_LT(bomb.size(), 1100u);
  std::string members;
  for (int i = 0; i < 8; ++i) members += bomb;
  for (const auto* bytes : {&bomb, &members}) {
    SCOPED_TRACE(bytes->size());
    EXPECT_THROW(gzip_decompress(*bytes), GzipTooLarge);
  }
  EXPECT_THROW(gzip_decompress(gzip_compress("twelve bytes", 9), 11), GzipTooLarge);
  EXPECT_EQ(gzip_decompress(gzip_compress("twelve bytes", 9), 12), "twelve bytes");
  EXPECT_EQ(gzip_inflate_limit(1000), 1000 * GZIP_MAX_RATIO + GZIP_RATIO_ALLOWANCE);
  EXPECT_EQ(gzip_inflate_limit(std::uint64_t{1} << 40), GZIP_MAX_INFLATED);
  // Without the whole-output bound: a 4 GB payload that honestly holds
  // 10 GB passes, the ratio still bounds it, and a huge size saturates.
  struct Case {
    std::uint64_t compressed;
    std::uint64_t limit;
  };
  for (const Case& c : {Case{1000, 1000 * GZIP_MAX_RATIO + GZIP_RATIO_ALLOWANCE},
                        Case{std::uint64_t{4} << 30, (std::uint64_t{4} << 30) * GZIP_MAX_RATIO + GZIP_RATIO_ALLOWANCE},
                        Case{~std::uint64_t{0} / 10, ~std::uint64_t{0}}}) {
    SCOPED_TRACE(c.compressed);
    EXPECT_EQ(gzip_inflate_ratio_limit(c.compressed), c.limit);
  }
  EXPECT_GT(gzip_inflate_ratio_limit(std::uint64_t{4} << 30), std::uint64_t{10} << 30);
}

TEST(GzipTest, ARefusedStreamCostsAChunkNotWhatItInflatesTo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  // 256 MiB of zeros in about 250 KB, refused at a cap just below its size
  // by a process that may grow by 96 MiB only: holding the inflated bytes
  // up to the cap would run out of memory long before the refusal.
  std::string bomb;
  {
    GzipWriter writer([&bomb](std::string_view bytes) { bomb.append(bytes); }, 9);
    const std::string mib(1u << 20, '\0');
    for (int i = 0; i < 256; ++i) writer.write(mib);
    writer.finish();
  }
  ASSERT_LT(bomb.size(), 400'000u);
  auto run = [&bomb] {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{96} << 20);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(3);
    try {
      gzip_decompress(bomb, (std::uint64_t{256} << 20) - 1);
    } catch (const GzipTooLarge&) {
      std::_Exit(0);
    } catch (const std::bad_alloc&) {
      std::_Exit(2);
    }
    std::_Exit(1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorna
