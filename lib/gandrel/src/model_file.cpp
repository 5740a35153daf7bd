#include "gandrel/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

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

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  Result<uint64_t> u64() {
    if (left() < 8) return end_of_file();
    uint64_t v;
    std::memcpy(&v, in_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }
  Result<double> f64() {
    auto bits = u64();
    if (!bits) return std::unexpected(bits.error());
    return std::bit_cast<double>(*bits);
  }
  Result<std::optional<RowList>> matrix() {
    if (left() < 1) return end_of_file();
    const uint8_t tag = in_[pos_++];
    if (tag == TAG_ABSENT) return std::optional<RowList>{};
    if (tag != TAG_PRESENT)
      return io_error("tag for enum is not valid, found " + std::to_string(tag));
    auto rows = u64();
    if (!rows) return std::unexpected(rows.error());
    // Every row takes at least its 8-byte count, so a count beyond what is left can only end in
    // the end-of-file error; failing at once keeps a corrupt count from reserving memory.
    if (*rows > left() / 8) return end_of_file();
    RowList m;
    m.offsets.reserve(*rows + 1);
    for (uint64_t r = 0; r < *rows; ++r) {
      auto count = u64();
      if (!count) return std::unexpected(count.error());
      if (*count > left() / 8) return end_of_file();
      // An empty row leaves the list's storage unallocated: no copy from or into a null pointer.
      if (*count > 0) {
        const size_t start = m.values.size();
        m.values.resize(start + *count);
        std::memcpy(m.values.data() + start, in_.data() + pos_, 8 * *count);
        pos_ += 8 * *count;
      }
      m.end_row();
    }
    return std::optional<RowList>(std::move(m));
  }

 private:
  size_t left() const { return in_.size() - pos_; }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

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
  Reader r(bytes);
  UMAPState s;
  auto n_neighbors = r.u64();
  if (!n_neighbors) return std::unexpected(n_neighbors.error());
  auto n_components = r.u64();
  if (!n_components) return std::unexpected(n_components.error());
  auto min_dist = r.f64();
  if (!min_dist) return std::unexpected(min_dist.error());
  auto n_epochs = r.u64();
  if (!n_epochs) return std::unexpected(n_epochs.error());
  auto embedding = r.matrix();
  if (!embedding) return std::unexpected(embedding.error());
  auto training = r.matrix();
  if (!training) return std::unexpected(training.error());
  s.n_neighbors = *n_neighbors;
  s.n_components = *n_components;
  s.min_dist = *min_dist;
  s.n_epochs = *n_epochs;
  s.embedding = std::move(*embedding);
  s.training_data = std::move(*training);
  return s;
}

Result<void> save(const UMAP& model, const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  // The file is created (and truncated) before anything is encoded; there is no temporary file,
  // so a failed write leaves a partial file behind.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_error(errno);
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
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::vector<uint8_t> bytes;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  auto state = decode(bytes);
  if (!state) return std::unexpected(state.error());
  size_t limit = MAX_EXPANDED_MATRIX_BYTES;
  if (bytes.size() < limit / MAX_EXPANSION_FACTOR) limit = bytes.size() * MAX_EXPANSION_FACTOR;
  return UMAP::from_state(*state, limit);
}

}  // namespace veltrane::gandrel
