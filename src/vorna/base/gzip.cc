#include "vorna/base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vorna/base/secure_bytes.h"
#include "vorna/base/thread.h"

namespace vorna {

namespace {

constexpr int GZIP_WINDOW_BITS = 31;       // 15-bit window with the gzip wrapper
constexpr int AUTO_HEADER_WINDOW_BITS = 47;  // 15 + 32: gzip or zlib header, detected
constexpr std::size_t CHUNK = 65536;

std::string zlib_message(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

bool is_gzip(std::string_view bytes) noexcept {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

struct GzipWriter::State {
  z_stream zs{};
  bool ready = false;
  ~State() {
    if (ready) deflateEnd(&zs);
  }
};

GzipWriter::GzipWriter(Sink sink, int level) : _sink(std::move(sink)), _state(std::make_unique<State>()) {
  if (level < 0 || level > 9) throw InvalidValueError("gzip level must be 0 to 9, got " + std::to_string(level));
  int rc = deflateInit2(&_state->zs, level, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Error("could not start gzip compression: " + zlib_message(_state->zs, rc));
  _state->ready = true;
}

GzipWriter::~GzipWriter() = default;

void GzipWriter::pump(int flush) {
  std::array<unsigned char, CHUNK> out;
  z_stream& zs = _state->zs;
  while (true) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) throw Error("gzip compression failed: " + zlib_message(zs, rc));
    std::size_t produced = out.size() - zs.avail_out;
    if (produced > 0) _sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return;
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return;
    }
  }
}

void GzipWriter::write(std::string_view bytes) {
  if (_finished) throw StateError("gzip stream already finished");
  z_stream& zs = _state->zs;
  while (!bytes.empty()) {
    std::size_t take = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(take);
    pump(Z_NO_FLUSH);
    bytes.remove_prefix(take);
  }
}

void GzipWriter::finish() {
  if (_finished) return;
  _state->zs.next_in = nullptr;
  _state->zs.avail_in = 0;
  pump(Z_FINISH);
  _finished = true;
}

std::string gzip_compress(std::string_view bytes, int level) {
  std::string out;
  GzipWriter writer([&out](std::string_view piece) { out.append(piece); }, level);
  writer.write(bytes);
  writer.finish();
  return out;
}

namespace {

constexpr int RAW_WINDOW_BITS = -15;   // raw deflate: the member's header and trailer are written here
constexpr std::size_t DICTIONARY_SIZE = 32768;  // deflate's whole window
constexpr std::size_t PIECES_AHEAD_PER_WORKER = 4;  // how far the workers may run ahead of the sink

// One piece of gzip_compress_pieces: its raw deflate bytes (ending on a byte
// boundary with a sync flush, or with the final block for the last piece)
// and the CRC-32 of its input.
struct CompressedPiece {
  std::string deflated;
  uLong crc = 0;
  bool done = false;
};

// Input handed to deflate at a time when a piece may be given up: a few
// milliseconds of work between two looks at `abandon`.
constexpr std::size_t ABANDON_CHECK_BYTES = 64 << 10;

// Deflates `input` as one piece of a member whose earlier input ends with
// `dictionary` (at most the window's 32 KiB; empty for the first piece).
// With `abandon`, the input goes in in slices (the same bytes come out) and
// the piece is given up, false, once `abandon` is set between two slices.
bool deflate_piece(std::string_view dictionary, std::string_view input, bool last, int level, CompressedPiece& piece,
                   const std::atomic<bool>* abandon = nullptr) {
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, RAW_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Error("could not start gzip compression: " + zlib_message(zs, rc));
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } end{zs};
  if (!dictionary.empty()) {
    // The window the piece would have had inside one stream, so matches may
    // reach back across the cut.
    rc = deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                              static_cast<uInt>(dictionary.size()));
    if (rc != Z_OK) throw Error("gzip compression failed: " + zlib_message(zs, rc));
  }
  std::string& out = piece.deflated;
  out.resize(deflateBound(&zs, static_cast<uLong>(input.size())) + 64);
  const std::size_t slice = abandon != nullptr ? ABANDON_CHECK_BYTES : std::max<std::size_t>(input.size(), 1);
  std::size_t fed = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = 0;
  std::size_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0 && fed < input.size()) {
      if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) return false;
      const std::size_t n = std::min(slice, input.size() - fed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + fed));
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const bool all_in = fed == input.size();
    const int flush = !all_in ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) throw Error("gzip compression failed: " + zlib_message(zs, rc));
    produced = out.size() - zs.avail_out;
    if (!all_in) continue;
    if (last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  out.resize(produced);
  piece.crc = crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size());
  return true;
}

void compress_piece(std::string_view all, std::size_t index, std::size_t count, int level, CompressedPiece& piece) {
  const std::size_t begin = index * GZIP_PIECE_SIZE;
  const std::size_t from = begin - std::min(begin, DICTIONARY_SIZE);
  deflate_piece(all.substr(from, begin - from), all.substr(begin, GZIP_PIECE_SIZE), index + 1 == count, level, piece);
}

// The member header as zlib writes it: no name, no time, the extra-flags
// byte of the level, Unix as the system.
std::array<char, 10> member_header(int level) {
  return {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, static_cast<char>(level == 9 ? 2 : (level < 2 ? 4 : 0)), 3};
}

void append_u32_le(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

void gzip_compress_pieces(std::string_view bytes, int level, std::size_t workers, const GzipWriter::Sink& sink) {
  if (level < 0 || level > 9) throw InvalidValueError("gzip level must be 0 to 9, got " + std::to_string(level));
  const std::size_t count = bytes.empty() ? 1 : (bytes.size() + GZIP_PIECE_SIZE - 1) / GZIP_PIECE_SIZE;
  workers = std::min(workers, count);

  const std::array<char, 10> header_bytes = member_header(level);
  const std::string_view header(header_bytes.data(), header_bytes.size());

  uLong crc = crc32_z(0, nullptr, 0);
  auto emit = [&](std::size_t index, CompressedPiece& piece) {
    sink(piece.deflated);
    const std::size_t length = std::min(GZIP_PIECE_SIZE, bytes.size() - index * GZIP_PIECE_SIZE);
    crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(length));
    piece = CompressedPiece{};
  };

  std::vector<CompressedPiece> pieces(count);
  if (workers <= 1) {
    sink(header);
    for (std::size_t i = 0; i < count; ++i) {
      compress_piece(bytes, i, count, level, pieces[i]);
      emit(i, pieces[i]);
    }
  } else {
    // Workers take the next piece in order and may run at most a window of
    // pieces ahead of the one the sink waits for, so the compressed bytes
    // held at once stay bounded. Everything below is guarded by `mutex`
    // except the pieces' contents, each written by one worker before it sets
    // `done` under the mutex and read by the calling thread after it sees it.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t emitted = 0;
    bool stop = false;
    std::exception_ptr failure;
    const std::size_t window = workers * PIECES_AHEAD_PER_WORKER;
    auto work = [&] {
      set_thread_name("gzip-piece");
      for (;;) {
        std::size_t index = 0;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stop || next >= count || next < emitted + window; });
          if (stop || next >= count) return;
          index = next++;
        }
        try {
          compress_piece(bytes, index, count, level, pieces[index]);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!failure) failure = std::current_exception();
          stop = true;
          changed.notify_all();
          return;
        }
        std::lock_guard lock(mutex);
        pieces[index].done = true;
        changed.notify_all();
      }
    };
    std::vector<std::jthread> threads;
    // Stops and joins the workers however this scope ends (they hold
    // references to everything above).
    struct Join {
      std::mutex& mutex;
      std::condition_variable& changed;
      bool& stop;
      std::vector<std::jthread>& threads;
      ~Join() {
        {
          std::lock_guard lock(mutex);
          stop = true;
        }
        changed.notify_all();
        threads.clear();
      }
    } join{mutex, changed, stop, threads};
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    // Only now, so whatever the sink does first overlaps the first pieces.
    sink(header);
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pieces[i].done || failure != nullptr; });
        if (!pieces[i].done) std::rethrow_exception(failure);
      }
      emit(i, pieces[i]);
      {
        std::lock_guard lock(mutex);
        emitted = i + 1;
      }
      changed.notify_all();
    }
  }

  std::string trailer;
  append_u32_le(trailer, static_cast<std::uint32_t>(crc));
  append_u32_le(trailer, static_cast<std::uint32_t>(bytes.size() & 0xffffffffu));
  sink(trailer);
}

struct GzipPiecesWriter::State {
  // One piece handed to the workers: its input, the window before it and,
  // once `piece.done` is set under `mutex`, its compressed bytes.
  struct Job {
    std::string input;
    std::string dictionary;
    std::uint64_t begin = 0;  // where `input` starts in the member's input
    bool last = false;
    CompressedPiece piece;
  };

  GzipWriter::Sink sink;
  int level = 0;
  std::size_t workers = 0;
  // The caller's side: input not yet cut into a piece, the window of the
  // input before it, and what the trailer needs.
  std::string current;
  std::string window;
  uLong crc = crc32_z(0, nullptr, 0);
  std::uint64_t length = 0;
  std::uint64_t submitted = 0;  // input cut into pieces so far
  bool header_written = false;
  bool finished = false;
  // With a head: its length, and the pieces it reaches, held in order
  // until it is known; the member's header then goes out with them.
  std::size_t head_size = 0;
  std::vector<std::unique_ptr<Job>> held;

  // Shared with the workers, under `mutex`: the pieces not yet emitted, in
  // order, and how many of them a worker has taken. A job's contents belong
  // to the worker that took it until it sets `done`.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Job>> jobs;
  std::size_t taken = 0;
  bool stop = false;
  // Set when the writer goes without finishing its member (an interrupt or
  // a failure ended the work): the pieces under way are given up, so that
  // the teardown waits for no more than a slice of each.
  std::atomic<bool> abandoned{false};
  std::exception_ptr failure;
  std::vector<std::jthread> threads;

  ~State() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    abandoned.store(true, std::memory_order_relaxed);
    changed.notify_all();
    threads.clear();
  }

  void work() {
    set_thread_name("gzip-piece");
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || taken < jobs.size(); });
        if (stop) return;
        job = jobs[taken++].get();
      }
      try {
        if (!deflate_piece(job->dictionary, job->input, job->last, level, job->piece, &abandoned)) return;
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
        stop = true;
        changed.notify_all();
        return;
      }
      std::lock_guard lock(mutex);
      job->piece.done = true;
      changed.notify_all();
    }
  }

  void emit(Job& job) {
    if (!header_written) {
      const std::array<char, 10> header = member_header(level);
      sink(std::string_view(header.data(), header.size()));
      header_written = true;
    }
    sink(job.piece.deflated);
    crc = crc32_combine(crc, job.piece.crc, static_cast<z_off_t>(job.input.size()));
    length += job.input.size();
  }

  // Writes the member's trailer for `crc_of_all` and `length_of_all` and lets the
  // workers go.
  void close_member(uLong crc_of_all, std::uint64_t length_of_all) {
    std::string trailer;
    append_u32_le(trailer, static_cast<std::uint32_t>(crc_of_all));
    append_u32_le(trailer, static_cast<std::uint32_t>(length_of_all & 0xffffffffu));
    sink(trailer);
    finished = true;
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    threads.clear();
  }

  // Emits the first pending piece, waiting for it; rethrows a worker's error.
  void emit_front() {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return jobs.front()->piece.done || failure != nullptr; });
      if (!jobs.front()->piece.done) std::rethrow_exception(failure);
      job = std::move(jobs.front());
      jobs.pop_front();
      --taken;
    }
    changed.notify_all();
    emit(*job);
  }

  // Emits the pieces at the front that are done, without waiting.
  void emit_ready() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (failure) std::rethrow_exception(failure);
        if (jobs.empty() || !jobs.front()->piece.done) return;
      }
      emit_front();
    }
  }

  void submit(std::string input, bool last) {
    auto job = std::make_unique<Job>();
    job->dictionary = window;
    if (input.size() >= DICTIONARY_SIZE) {
      window.assign(input, input.size() - DICTIONARY_SIZE, DICTIONARY_SIZE);
    } else {
      window.append(input);
      if (window.size() > DICTIONARY_SIZE) window.erase(0, window.size() - DICTIONARY_SIZE);
    }
    job->begin = submitted;
    submitted += input.size();
    job->input = std::move(input);
    job->last = last;
    if (job->begin - job->dictionary.size() < head_size) {
      held.push_back(std::move(job));
      return;
    }
    if (workers <= 1) {
      deflate_piece(job->dictionary, job->input, job->last, level, job->piece);
      emit(*job);
      return;
    }
    if (threads.empty()) {
      threads.reserve(workers);
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
    }
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (failure) std::rethrow_exception(failure);
        if (jobs.size() < workers * PIECES_AHEAD_PER_WORKER) {
          jobs.push_back(std::move(job));
          break;
        }
      }
      emit_front();
    }
    changed.notify_all();
    emit_ready();
  }
};

GzipPiecesWriter::GzipPiecesWriter(GzipWriter::Sink sink, int level, std::size_t workers, std::size_t head_size)
    : _state(std::make_unique<State>()) {
  if (level < 0 || level > 9) throw InvalidValueError("gzip level must be 0 to 9, got " + std::to_string(level));
  _state->sink = std::move(sink);
  _state->level = level;
  _state->workers = workers;
  _state->head_size = head_size;
  // The member's header goes out with the held pieces, not through the sink.
  _state->header_written = head_size > 0;
  _state->current.reserve(GZIP_PIECE_SIZE);
}

GzipPiecesWriter::~GzipPiecesWriter() = default;

void GzipPiecesWriter::write(std::string_view bytes) {
  State& s = *_state;
  if (s.finished) throw StateError("gzip stream already finished");
  while (!bytes.empty()) {
    // A full piece is handed on only once more input follows it: the last
    // piece ends the member, the others end on a sync flush.
    if (s.current.size() == GZIP_PIECE_SIZE) {
      std::string piece;
      piece.reserve(GZIP_PIECE_SIZE);
      piece.swap(s.current);
      s.submit(std::move(piece), false);
    }
    const std::size_t take = std::min(bytes.size(), GZIP_PIECE_SIZE - s.current.size());
    s.current.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

void GzipPiecesWriter::finish() {
  State& s = *_state;
  if (s.finished) return;
  if (s.head_size > 0) throw StateError("a gzip stream with a head is finished with its head");
  s.submit(std::move(s.current), true);
  while (true) {
    {
      std::lock_guard lock(s.mutex);
      if (s.jobs.empty()) break;
    }
    s.emit_front();
  }
  s.close_member(s.crc, s.length);
}

std::string GzipPiecesWriter::finish_with_head(std::string_view head) {
  State& s = *_state;
  if (s.finished) throw StateError("gzip stream already finished");
  if (s.head_size == 0) throw StateError("this gzip stream has no head to give");
  if (head.size() != s.head_size || s.submitted + s.current.size() < s.head_size) {
    throw InvalidValueError("a gzip stream's head must be the " + std::to_string(s.head_size) +
                            " bytes written for it, got " + std::to_string(head.size()));
  }
  s.submit(std::move(s.current), true);
  while (true) {
    {
      std::lock_guard lock(s.mutex);
      if (s.jobs.empty()) break;
    }
    s.emit_front();
  }
  // The stand-ins of the head, in the held pieces' input and in the windows
  // before them, give way to the head itself.
  auto patch = [&](std::string& bytes, std::uint64_t begin) {
    if (begin >= head.size()) return;
    const std::size_t n = std::min<std::uint64_t>(bytes.size(), head.size() - begin);
    std::memcpy(bytes.data(), head.data() + begin, n);
  };
  const std::array<char, 10> header = member_header(s.level);
  std::string start(header.data(), header.size());
  uLong crc = crc32_z(0, nullptr, 0);
  std::uint64_t length = 0;
  for (const std::unique_ptr<State::Job>& job : s.held) {
    patch(job->input, job->begin);
    patch(job->dictionary, job->begin - job->dictionary.size());
    deflate_piece(job->dictionary, job->input, job->last, s.level, job->piece);
    start += job->piece.deflated;
    crc = crc32_combine(crc, job->piece.crc, static_cast<z_off_t>(job->input.size()));
    length += job->input.size();
  }
  s.held.clear();
  crc = crc32_combine(crc, s.crc, static_cast<z_off_t>(s.length));
  length += s.length;
  s.close_member(crc, length);
  return start;
}

std::uint64_t gzip_inflate_limit(std::uint64_t compressed_size) noexcept {
  if (compressed_size >= GZIP_MAX_INFLATED / GZIP_MAX_RATIO) return GZIP_MAX_INFLATED;
  return std::min(GZIP_MAX_INFLATED, compressed_size * GZIP_MAX_RATIO + GZIP_RATIO_ALLOWANCE);
}

std::uint64_t gzip_inflate_ratio_limit(std::uint64_t compressed_size) noexcept {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (compressed_size >= (most - GZIP_RATIO_ALLOWANCE) / GZIP_MAX_RATIO) return most;
  return compressed_size * GZIP_MAX_RATIO + GZIP_RATIO_ALLOWANCE;
}

std::string gzip_decompress(std::string_view bytes) { return gzip_decompress(bytes, gzip_inflate_limit(bytes.size())); }

namespace {

// Inflates every member of `bytes` in chunks, handing each chunk to `sink`
// as it comes, and returns the total. Throws GzipError for a damaged or
// truncated stream and GzipTooLarge as soon as the total would pass
// `max_out`; nothing beyond one chunk is held here.
template <typename Sink>
std::uint64_t inflate_members(std::string_view bytes, std::uint64_t max_out, Sink&& sink) {
  std::uint64_t total = 0;
  std::array<unsigned char, CHUNK> buffer;
  std::size_t offset = 0;
  // One inflate per member; a stream may hold several members back to back.
  do {
    z_stream zs{};
    int rc = inflateInit2(&zs, AUTO_HEADER_WINDOW_BITS);
    if (rc != Z_OK) throw GzipError("could not start gzip decompression: " + zlib_message(zs, rc));
    std::string_view rest = bytes.substr(offset);
    std::size_t fed = 0;
    bool ended = false;
    while (!ended) {
      if (zs.avail_in == 0) {
        std::size_t take = std::min<std::size_t>(rest.size() - fed, std::numeric_limits<uInt>::max());
        if (take == 0) {
          inflateEnd(&zs);
          throw GzipError("gzip stream is truncated");
        }
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data() + fed));
        zs.avail_in = static_cast<uInt>(take);
        fed += take;
      }
      zs.next_out = buffer.data();
      zs.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      // The output before an error is the same however the stream was cut,
      // and zlib may hand out its last part with the error: the cap is
      // judged on it first, so the refusal does not depend on the cuts.
      const std::size_t produced = buffer.size() - zs.avail_out;
      if (produced > max_out - total) {
        inflateEnd(&zs);
        throw GzipTooLarge("the compressed data inflates to more than " + std::to_string(max_out) +
                           " bytes, which is more than a file of its size can honestly hold; refusing it");
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        std::string message = zlib_message(zs, rc);
        inflateEnd(&zs);
        throw GzipError("gzip stream is damaged: " + message);
      }
      total += produced;
      sink(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced));
      if (rc == Z_STREAM_END) ended = true;
    }
    offset += fed - zs.avail_in;
    inflateEnd(&zs);
  } while (offset < bytes.size() && is_gzip(bytes.substr(offset)));
  // Bytes after the last member that do not start another one are ignored,
  // as gzip itself treats trailing garbage.
  return total;
}

}  // namespace

struct GzipInflater::State {
  std::uint64_t max_out = 0;
  // One of the two: views of each inflated chunk, or whole pieces.
  GzipWriter::Sink sink;
  PieceSink piece_sink;
  std::size_t piece_size = CHUNK;
  z_stream zs{};
  bool in_member = false;
  bool started = false;   // a first member was begun
  bool ignoring = false;  // past the last member: what follows is not one
  std::uint64_t total = 0;
  std::string pending;    // the start of what follows a member, too short to tell
  MemberSink member_ends;  // told of each member's end, when the caller checks the data
  bool checked_here = true;  // whether zlib checks the current member's data itself
  std::string tail;          // the last input bytes the current member took, up to 8
  // Where inflating writes: the first `filled` bytes are inflated and not
  // yet handed on.
  std::string out;
  std::size_t filled = 0;

  ~State() {
    if (in_member) inflateEnd(&zs);
    secure_zero(out.data(), out.size());
  }

  void end_member() {
    inflateEnd(&zs);
    in_member = false;
  }

  void make_room() {
    if (out.size() < piece_size) out.resize(piece_size);
  }

  // Hands on the bytes inflated so far: as a view at once, or as a piece
  // when it is full (or `last`).
  void hand_on(bool last) {
    if (filled == 0) return;
    if (!piece_sink) {
      sink(std::string_view(out.data(), filled));
      filled = 0;
      return;
    }
    if (filled < piece_size && !last) return;
    out.resize(filled);
    filled = 0;
    out = piece_sink(std::move(out));
    if (!last) make_room();
  }

  // Inflates from `in` until it is used up or the member ends; answers the
  // bytes taken.
  std::size_t inflate_some(std::string_view in) {
    const std::size_t offered = std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(offered);
    for (;;) {
      const std::size_t room = piece_size - filled;
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
      zs.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&zs, Z_NO_FLUSH);
      // The cap before the error, as inflate_members judges them.
      const std::size_t produced = room - zs.avail_out;
      if (produced > max_out - total) {
        end_member();
        throw GzipTooLarge("the compressed data inflates to more than " + std::to_string(max_out) +
                           " bytes, which is more than a file of its size can honestly hold; refusing it");
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        std::string message = zlib_message(zs, rc);
        end_member();
        throw GzipError("gzip stream is damaged: " + message);
      }
      total += produced;
      filled += produced;
      const std::size_t taken = offered - zs.avail_in;
      if (rc == Z_STREAM_END && member_ends) {
        // The member's end is told before the bytes that hold it go on.
        GzipMemberEnd end;
        end.end = total;
        end.checked = checked_here;
        if (!checked_here) {
          // The trailer is the last eight bytes the member took.
          std::string last = tail;
          last.append(in.substr(taken >= 8 ? taken - 8 : 0, std::min<std::size_t>(taken, 8)));
          if (last.size() < 8) throw GzipError("gzip stream is damaged: its trailer could not be read");
          const auto* t = reinterpret_cast<const unsigned char*>(last.data() + last.size() - 8);
          auto le32 = [](const unsigned char* b) {
            return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                   (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
          };
          end.crc = le32(t);
          end.length = le32(t + 4);
        }
        member_ends(end);
        // The member's last bytes go on now, so that its check does not
        // wait for bytes of the members after it.
        hand_on(/*last=*/true);
        make_room();
      } else {
        hand_on(/*last=*/false);
      }
      if (rc == Z_STREAM_END) {
        end_member();
        return taken;
      }
      if (zs.avail_in == 0 && zs.avail_out != 0) {
        keep_tail(in.substr(0, taken));
        return offered;
      }
    }
  }

  // Keeps the last eight bytes the member took, of which its trailer will
  // be made when the member ends in a later piece of input.
  void keep_tail(std::string_view taken) {
    if (checked_here) return;
    if (taken.size() >= 8) {
      tail.assign(taken.substr(taken.size() - 8));
      return;
    }
    tail.append(taken);
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
  }
};

namespace {

// Whether a member that starts with `bytes` is a gzip member without a
// header check, whose data check zlib may leave to the caller.
bool data_check_may_wait(std::string_view bytes) {
  return bytes.size() >= 4 && is_gzip(bytes) && static_cast<unsigned char>(bytes[2]) == Z_DEFLATED &&
         (static_cast<unsigned char>(bytes[3]) & 0x02) == 0;
}

}  // namespace

GzipInflater::GzipInflater(std::uint64_t max_out, GzipWriter::Sink sink) : _state(std::make_unique<State>()) {
  _state->max_out = max_out;
  _state->sink = std::move(sink);
  _state->make_room();
}

GzipInflater::GzipInflater(std::uint64_t max_out, std::size_t piece_size, PieceSink sink)
    : _state(std::make_unique<State>()) {
  if (piece_size == 0) throw InvalidValueError("an inflater's pieces must hold at least one byte");
  _state->max_out = max_out;
  _state->piece_sink = std::move(sink);
  _state->piece_size = std::min<std::size_t>(piece_size, std::numeric_limits<uInt>::max());
  _state->make_room();
}

GzipInflater::~GzipInflater() = default;

void GzipInflater::leave_data_check_to(MemberSink ends) { _state->member_ends = std::move(ends); }

void GzipInflater::feed(std::string_view bytes) {
  State& st = *_state;
  if (st.ignoring) return;
  std::string joined;
  if (!st.pending.empty()) {
    joined = st.pending;
    joined.append(bytes);
    st.pending.clear();
    bytes = joined;
  }
  while (!bytes.empty()) {
    if (!st.in_member) {
      // The first member begins whatever its bytes; a later one only where
      // a gzip header starts.
      if (st.started) {
        if (bytes.size() < 2) {
          st.pending.assign(bytes);
          return;
        }
        if (!is_gzip(bytes)) {
          st.ignoring = true;
          return;
        }
      }
      st.zs = z_stream{};
      const int rc = inflateInit2(&st.zs, AUTO_HEADER_WINDOW_BITS);
      if (rc != Z_OK) throw GzipError("could not start gzip decompression: " + zlib_message(st.zs, rc));
      st.in_member = true;
      st.started = true;
      st.checked_here = !st.member_ends || !data_check_may_wait(bytes);
      st.tail.clear();
      if (!st.checked_here) inflateValidate(&st.zs, 0);
    }
    bytes.remove_prefix(st.inflate_some(bytes));
  }
}

void GzipInflater::finish() {
  State& st = *_state;
  if (st.in_member || !st.started) {
    if (st.in_member) st.end_member();
    throw GzipError("gzip stream is truncated");
  }
  st.hand_on(/*last=*/true);
}

struct GzipDataCheck::State {
  std::mutex mutex;
  std::deque<GzipMemberEnd> ends;  // told, not yet reached by the bytes taken
  std::uint64_t taken = 0;         // bytes taken so far
  std::uint64_t member_start = 0;  // where the current member's bytes began
  uLong crc = crc32_z(0L, Z_NULL, 0);
  std::optional<std::string> failure;  // the first mismatch

  // The member told first, when it ends at or before `until`.
  std::optional<GzipMemberEnd> next_end(std::uint64_t until) {
    std::lock_guard lock(mutex);
    if (ends.empty() || ends.front().end > until) return std::nullopt;
    GzipMemberEnd end = ends.front();
    ends.pop_front();
    return end;
  }

  void close_member(const GzipMemberEnd& end) {
    if (!end.checked && !failure) {
      if (static_cast<std::uint32_t>(crc) != end.crc) {
        failure = "incorrect data check";
      } else if (static_cast<std::uint32_t>((end.end - member_start) & 0xffffffffULL) != end.length) {
        failure = "incorrect length check";
      }
    }
    member_start = end.end;
    crc = crc32_z(0L, Z_NULL, 0);
  }
};

GzipDataCheck::GzipDataCheck() : _state(std::make_unique<State>()) {}
GzipDataCheck::~GzipDataCheck() = default;

void GzipDataCheck::expect(const GzipMemberEnd& end) {
  std::lock_guard lock(_state->mutex);
  _state->ends.push_back(end);
}

void GzipDataCheck::take(std::string_view bytes) {
  State& st = *_state;
  for (;;) {
    // Members that end where the bytes so far end are closed before the
    // next byte counts toward another.
    std::optional<GzipMemberEnd> end = st.next_end(st.taken + bytes.size());
    const std::size_t part = end ? static_cast<std::size_t>(end->end - st.taken) : bytes.size();
    if (!st.failure && part > 0) {
      st.crc = crc32_z(st.crc, reinterpret_cast<const Bytef*>(bytes.data()), part);
    }
    st.taken += part;
    bytes.remove_prefix(part);
    if (!end) return;
    st.close_member(*end);
  }
}

void GzipDataCheck::finish() {
  State& st = *_state;
  take({});
  if (st.failure) throw GzipError("gzip stream is damaged: " + *st.failure);
}

std::string gzip_decompress(std::string_view bytes, std::uint64_t max_out) {
  // The first pass only counts, so a stream past the cap is refused without
  // ever holding what it inflates to; the second fills a buffer of the exact
  // size, which also spares the copies of a growing one.
  const std::uint64_t size = inflate_members(bytes, max_out, [](std::string_view) {});
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  inflate_members(bytes, size, [&out](std::string_view chunk) { out.append(chunk); });
  return out;
}

}  // namespace vorna
