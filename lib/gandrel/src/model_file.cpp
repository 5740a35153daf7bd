#include "gandrel/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/try.h"

namespace veltrane::gandrel {
namespace {

static_assert(std::endian::native == std::endian::little, "the model file is little-endian");

constexpr uint8_t TAG_ABSENT = 0;
constexpr uint8_t TAG_PRESENT = 1;

std::unexpected<Error> os_error(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return io_error(std::string(text) + " (os error " + std::to_string(code) + ")");
}

std::unexpected<Error> end_of_file() { return io_error("io error: unexpected end of file"); }

size_t matrix_size(const std::optional<RowList>& m) {
  if (!m) return 1;
  return 9 + 8 * m->size() + 8 * m->values.size();
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f64(double v) { raw(&v, 8); }
  void matrix(const std::optional<RowList>& m) {
    if (!m) return u8(TAG_ABSENT);
    u8(TAG_PRESENT);
    u64(m->size());
    for (size_t r = 0; r < m->size(); ++r) {
      auto row = m->row(r);
      u64(row.size());
      raw(row.data(), 8 * row.size());
    }
  }

 private:
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<uint8_t>& out_;
};

// Where the decoder's bytes come from: a buffer in memory, or a file read only as far as the
// record reaches (a file that is larger than its record, or sparse, is not read whole).
class Source {
 public:
  virtual ~Source() = default;
  // Exactly n bytes, else the end-of-file error (or the read's own error).
  virtual Result<void> take(void* out, size_t n) = 0;
  // An upper bound on the bytes still to come, which no count read from the file may pass.
  virtual uint64_t left() const = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> in) : in_(in) {}
  Result<void> take(void* out, size_t n) override {
    if (left() < n) return end_of_file();
    if (n > 0) std::memcpy(out, in_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  uint64_t left() const override { return in_.size() - pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  Result<void> take(void* out, size_t n) override {
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (begin_ == end_) {
        // A large piece goes straight to its place; small ones come through the buffer.
        if (n >= sizeof buf_) {
          ASSIGN_OR_RETURN(auto got, read_some(dst, n));
          dst += got;
          n -= got;
          continue;
        }
        ASSIGN_OR_RETURN(auto got, read_some(buf_, sizeof buf_));
        begin_ = 0;
        end_ = got;
      }
      const size_t step = std::min(n, end_ - begin_);
      std::memcpy(dst, buf_ + begin_, step);
      begin_ += step;
      dst += step;
      n -= step;
    }
    return {};
  }
  uint64_t left() const override {
    const uint64_t taken = read_ - (end_ - begin_);
    return taken < size_ ? size_ - taken : 0;
  }

 private:
  Result<size_t> read_some(uint8_t* dst, size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_, dst, n);
      if (got > 0) {
        read_ += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      if (got == 0) return end_of_file();
      if (errno != EINTR) return os_error(errno);
    }
  }
  int fd_;
  uint64_t size_;
  uint64_t read_ = 0;
  uint8_t buf_[65536];
  size_t begin_ = 0, end_ = 0;
};

// A count read from the file never reserves more than this before its values have arrived (a
// corrupt count fails at the end of the file instead of exhausting memory).
constexpr size_t MAX_BYTES_AHEAD = size_t{1} << 20;
constexpr size_t MAX_ROWS_AHEAD = MAX_BYTES_AHEAD / 24;
constexpr size_t MAX_VALUES_AHEAD = MAX_BYTES_AHEAD / 8;

class Reader {
 public:
  explicit Reader(Source& in) : in_(in) {}

  Result<uint64_t> u64() {
    uint64_t v;
    TRY(in_.take(&v, 8));
    return v;
  }
  Result<double> f64() {
    ASSIGN_OR_RETURN(auto bits, u64());
    return std::bit_cast<double>(bits);
  }
  Result<std::optional<RowList>> matrix() {
    uint8_t tag;
    TRY(in_.take(&tag, 1));
    if (tag == TAG_ABSENT) return std::optional<RowList>{};
    if (tag != TAG_PRESENT)
      return io_error("tag for enum is not valid, found " + std::to_string(tag));
    ASSIGN_OR_RETURN(auto rows, u64());
    // Every row takes at least its 8-byte count, so a count beyond what is left can only end in
    // the end-of-file error; failing at once keeps a corrupt count from reserving memory.
    if (rows > in_.left() / 8) return end_of_file();
    RowList m;
    m.offsets.reserve(std::min<uint64_t>(rows, MAX_ROWS_AHEAD) + 1);
    for (uint64_t r = 0; r < rows; ++r) {
      ASSIGN_OR_RETURN(auto count, u64());
      if (count > in_.left() / 8) return end_of_file();
      // The row grows as its values arrive. An empty row leaves the list's storage unallocated:
      // no copy from or into a null pointer.
      for (uint64_t remaining = count; remaining > 0;) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(remaining, MAX_VALUES_AHEAD));
        const size_t start = m.values.size();
        m.values.resize(start + step);
        TRY(in_.take(m.values.data() + start, 8 * step));
        remaining -= step;
      }
      m.end_row();
    }
    return std::optional<RowList>(std::move(m));
  }

 private:
  Source& in_;
};

Result<UMAPState> decode_from(Source& in) {
  Reader r(in);
  UMAPState s;
  ASSIGN_OR_RETURN(auto n_neighbors, r.u64());
  ASSIGN_OR_RETURN(auto n_components, r.u64());
  ASSIGN_OR_RETURN(auto min_dist, r.f64());
  ASSIGN_OR_RETURN(auto n_epochs, r.u64());
  ASSIGN_OR_RETURN(auto embedding, r.matrix());
  ASSIGN_OR_RETURN(auto training, r.matrix());
  s.n_neighbors = n_neighbors;
  s.n_components = n_components;
  s.min_dist = min_dist;
  s.n_epochs = n_epochs;
  s.embedding = std::move(embedding);
  s.training_data = std::move(training);
  return s;
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::unexpected<Error> nul_in_path() {
  return io_error("file name contained an unexpected NUL byte");
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<Error> not_regular() {
  return io_error("not a regular file: a model file cannot be a FIFO, a device or a socket");
}

// The size of the regular file open at `fd`; a directory gives the error a read of it gives,
// any other kind of entry the refusal above.
Result<uint64_t> require_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular();
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

size_t encoded_size(const UMAPState& s) {
  return 32 + matrix_size(s.embedding) + matrix_size(s.training_data);
}

std::vector<uint8_t> encode(const UMAPState& s) {
  std::vector<uint8_t> out;
  out.reserve(encoded_size(s));
  Writer w(out);
  w.u64(s.n_neighbors);
  w.u64(s.n_components);
  w.f64(s.min_dist);
  w.u64(s.n_epochs);
  w.matrix(s.embedding);
  w.matrix(s.training_data);
  return out;
}

Result<UMAPState> decode(std::span<const uint8_t> bytes) {
  MemorySource in(bytes);
  return decode_from(in);
}

Result<void> save(const UMAP& model, const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  // Opened without blocking and without truncating, so that a FIFO (which would wait for a
  // reader) or a device is refused before anything happens to it; a regular file is then
  // truncated before anything is encoded. There is no temporary file, so a failed write leaves
  // a partial file behind.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat st{};
    // A FIFO without a reader refuses a non-blocking writer with ENXIO.
    if (code == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return not_regular();
    return os_error(code);
  }
  TRY(require_regular(fd.get()));
  if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
  const std::vector<uint8_t> bytes = encode(model.to_state());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return io_error("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<UMAP> load(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  ASSIGN_OR_RETURN(auto size, require_regular(fd.get()));
  // Read only as far as the record goes: what follows it is ignored, so it is never read.
  FileSource in(fd.get(), size);
  ASSIGN_OR_RETURN(auto state, decode_from(in));
  size_t limit = MAX_EXPANDED_MATRIX_BYTES;
  if (size < limit / MAX_EXPANSION_FACTOR) limit = size * MAX_EXPANSION_FACTOR;
  return UMAP::from_state(state, limit);
}

}  // namespace veltrane::gandrel
