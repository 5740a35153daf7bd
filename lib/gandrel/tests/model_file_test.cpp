/*
 * Writes models to disk and loads them back, comparing files byte for byte and failures by error
 * kind and text. The fixture gives a test its own directory, and the byte builder composes files
 * by hand, so the loader is checked against the layout itself and not only against what save
 * writes. The layout is four 8-byte parameters, then two optional matrices, embedding first and
 * training rows second. The later tests turn to the operating system: missing paths, size limits,
 * pipes, devices and how much of a long file gets read.
 */
#include "gandrel/model_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "tasks/process_io.h"

namespace veltrane::gandrel {
namespace {

using veltrane::tasks::testing::bytes_read_by_this_process;

namespace fs = std::filesystem;

// The directory name joins the process id and the test name, so tests running at the same time in
// separate processes do not share files. TearDown removes the whole tree, including pipes and
// sparse files made inside it.
class GandrelModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("gandrel-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  void write(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    // The empty braces become the end-of-stream iterator, so the vector takes the whole file. A
    // file that cannot be opened gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

// A little-endian byte builder for hand-made files.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u64(uint64_t v) {
    // The lowest byte goes first whatever the host's byte order: 200 becomes c8 followed by seven
    // zero bytes.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
  // The 32 bytes that open a model file. The defaults equal those of a default-constructed UMAP,
  // as the 34-byte test shows, so tests about the matrices can leave them out.
  Bytes& params(uint64_t k = 15, uint64_t c = 2, double d = 0.1, uint64_t e = 200) {
    return u64(k).u64(c).f64(d).u64(e);
  }
  // A row carries its own value count, so {1, 2} takes 8 + 2 * 8 = 24 bytes, and a hand-made
  // matrix can have rows of different lengths.
  Bytes& row(std::initializer_list<double> v) {
    u64(v.size());
    for (double x : v) f64(x);
    return *this;
  }
};

Matrix points(size_t rows, size_t cols) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> u(-3, 3);
  Matrix m = *Matrix::zeros(rows, cols);
  for (double& v : m.values) v = u(gen);
  return m;
}

TEST_F(GandrelModelFile, UnfittedModelIsThirtyFourBytes) {
  // In order: 15, 2, the double 0.1 (bits 3fb999999999999a, stored lowest byte first), 200, and
  // two zero tags for the absent matrices, so 4 * 8 + 2 = 34 bytes.
  const std::vector<uint8_t> expected = {
      0x0f, 0,    0,    0,    0,    0,    0,    0,    0x02, 0, 0, 0, 0, 0, 0, 0, 0x9a,
      0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f, 0xc8, 0,    0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(save(UMAP(), path("m.bin")));
  EXPECT_EQ(read(path("m.bin")), expected);
  auto loaded = load(path("m.bin"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->n_neighbors, 15u);
  EXPECT_EQ(loaded->n_components, 2u);
  EXPECT_EQ(loaded->min_dist, 0.1);
  EXPECT_EQ(loaded->n_epochs, 200u);
  EXPECT_FALSE(loaded->embedding() || loaded->training_data() || loaded->has_index());
}

TEST_F(GandrelModelFile, FittedModelRoundTripsBitForBitAndFindsTheSameNeighbours) {
  const Matrix data = points(300, 8);
  UMAP model(7, 3, 0.25, 15);
  ASSERT_TRUE(model.fit_transform(data));
  ASSERT_TRUE(save(model, path("m.bin")));
  const auto bytes = read(path("m.bin"));
  // The 9 is a tag byte plus an 8-byte row count, and the 8 inside each product is the row's own
  // value count. That makes 32 + 9609 + 21609 = 31250 bytes, which leaves no room for an index.
  EXPECT_EQ(bytes.size(), 32 + (9 + 300 * (8 + 8 * 3)) + (9 + 300 * (8 + 8 * 8)));
  EXPECT_EQ(bytes.size(), encoded_size(model.to_state()));

  auto loaded = load(path("m.bin"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->n_neighbors, 7u);
  EXPECT_EQ(loaded->n_components, 3u);
  EXPECT_EQ(loaded->min_dist, 0.25);
  EXPECT_EQ(loaded->n_epochs, 15u);
  // Exact equality is meant here: doubles are stored as their bit patterns, so a tolerance would
  // hide a lossy encoding.
  EXPECT_EQ(loaded->embedding()->values, model.embedding()->values);
  EXPECT_EQ(*loaded->training_data(), data);
  const Matrix queries = points(50, 8);
  // The index is not in the file, so the loaded model has to rebuild it from the training rows.
  // Equal neighbours and distances therefore need a rebuild that gives the same graph as the fit.
  for (const Matrix* m : {&data, &queries}) {
    for (size_t i = 0; i < m->rows; ++i) {
      auto a = model.approximate_nearest_neighbors(m->row(i), 7);
      auto b = loaded->approximate_nearest_neighbors(m->row(i), 7);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->points, b->points);
      ASSERT_EQ(a->distances, b->distances);
    }
  }
  // Saving the loaded model gives the same file again.
  ASSERT_TRUE(save(*loaded, path("again.bin")));
  EXPECT_EQ(read(path("again.bin")), bytes);
}

TEST_F(GandrelModelFile, DamagedFilesGiveTheirLoadErrors) {
  const std::string eof = "io error: unexpected end of file";
  // 90 bytes: 32 of parameters, a tag, a row count, two rows of 24 and the absent second matrix's
  // tag. The cut at 32 + 1 + 8 + 8 + 12 = 61 ends four bytes into the first row's second value;
  // dropping the last byte removes only the second tag.
  const Bytes valid = Bytes().params().u8(1).u64(2).row({1, 2}).row({3, 4}).u8(0);
  // The two huge counts must end as an ordinary short read, so a count cannot be trusted for
  // allocation before its data arrives. A value count of 2^61 is the sharp case: times 8 bytes it
  // wraps to 0 in 64 bits.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"empty file", {}, eof},
      {"cut inside the parameters", Bytes().u64(15).u64(2).u8(0x9a).b, eof},
      {"cut before the first tag", Bytes().params().b, eof},
      {"cut inside a row count", Bytes().params().u8(1).u8(2).u8(0).b, eof},
      {"cut inside a row", {valid.b.begin(), valid.b.begin() + 32 + 1 + 8 + 8 + 12}, eof},
      {"missing second matrix", {valid.b.begin(), valid.b.end() - 1}, eof},
      {"tag 2", Bytes().params().u8(2).b, "tag for enum is not valid, found 2"},
      {"tag 255 on the second matrix", Bytes().params().u8(0).u8(255).b,
       "tag for enum is not valid, found 255"},
      {"huge row count", Bytes().params().u8(1).u64(~uint64_t{0}).u8(0).b, eof},
      {"huge value count", Bytes().params().u8(1).u64(1).u64(uint64_t{1} << 61).f64(1).u8(0).b,
       eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the stream truncates, so no bytes of a longer earlier case remain behind a shorter
    // one.
    write(path("bad.bin"), c.bytes);
    auto loaded = load(path("bad.bin"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ErrorKind::Io);
    EXPECT_EQ(loaded.error().message, c.message);
  }
}

TEST_F(GandrelModelFile, AcceptedShapes) {
  // Trailing bytes are ignored; a present matrix without rows loads as absent; a one-value row
  // is repeated across the row.
  write(path("a.bin"), Bytes()
                           .params(2, 2, 0.5, 7)
                           .u8(1)
                           .u64(0)
                           .u8(1)
                           .u64(3)
                           .row({1, 2, 3})
                           .row({9})
                           .row({4, 5, 6})
                           .u8(0xee)
                           .u8(0xff)
                           .b);
  auto loaded = load(path("a.bin"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The first matrix has tag 1 but a row count of 0, and the training rows begin straight after
  // that count.
  EXPECT_FALSE(loaded->embedding());
  ASSERT_TRUE(loaded->training_data());
  EXPECT_EQ(loaded->training_data()->values, (std::vector<double>{1, 2, 3, 9, 9, 9, 4, 5, 6}));
  EXPECT_TRUE(loaded->has_index());

  // An embedding without training rows: no index.
  write(path("b.bin"), Bytes().params().u8(1).u64(1).row({1, 2}).u8(0).b);
  auto embedding_only = load(path("b.bin"));
  ASSERT_TRUE(embedding_only);
  EXPECT_TRUE(embedding_only->embedding());
  EXPECT_FALSE(embedding_only->has_index());
}

TEST_F(GandrelModelFile, RaggedAndOverlyExpandingMatricesAreRefused) {
  // Three values fit neither the first row's width of 2 nor the one-value form that is repeated.
  // The bytes themselves decode, and the refusal is expected as Internal where damaged bytes give
  // Io.
  write(path("ragged.bin"), Bytes().params().u8(1).u64(2).row({1, 2}).row({1, 2, 3}).u8(0).b);
  auto ragged = load(path("ragged.bin"));
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().kind, ErrorKind::Internal);

  // A wide first row followed by many one-value rows would expand a 1.6 MB file to 80 GB.
  Bytes wide = Bytes().params().u8(1).u64(100001).u64(100000);
  for (int i = 0; i < 100000; ++i) wide.f64(i);
  // Such a row takes 16 bytes in the file but 800,000 once repeated across 100,000 columns.
  for (int i = 0; i < 100000; ++i) wide.row({1.0});
  wide.u8(0);
  write(path("wide.bin"), wide.b);
  // The clock starts after the file is written, so the five seconds cover the load alone.
  // Expanding first and checking afterwards would not fit.
  const auto start = std::chrono::steady_clock::now();
  auto refused = load(path("wide.bin"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);
  EXPECT_NE(refused.error().message.find("too large"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Modest repetition within the limits still loads.
  Bytes narrow = Bytes().params().u8(1).u64(3).row({1, 2, 3, 4}).row({7}).row({8}).u8(0);
  write(path("narrow.bin"), narrow.b);
  auto ok = load(path("narrow.bin"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->embedding()->values.size(), 12u);
}

TEST_F(GandrelModelFile, OperatingSystemErrors) {
  struct Case {
    const char* name;
    bool saving;
    std::string file;
    // The texts carry Linux error numbers: 2 is ENOENT and 21 is EISDIR. The NUL cases have no
    // number because such a name must be refused before a system call, which would see it end at
    // the NUL.
    std::string message;
  } cases[] = {
      {"save into a missing directory", true, path("missing/m.bin"),
       "No such file or directory (os error 2)"},
      {"load a missing file", false, path("missing.bin"), "No such file or directory (os error 2)"},
      {"load a directory", false, dir_.string(), "Is a directory (os error 21)"},
      {"save with a NUL", true, path("a") + std::string(1, '\0') + "b",
       "file name contained an unexpected NUL byte"},
      {"load with a NUL", false, path("a") + std::string(1, '\0') + "b",
       "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = c.saving ? save(UMAP(), c.file).error() : load(c.file).error();
    EXPECT_EQ(e.kind, ErrorKind::Io);
    EXPECT_EQ(e.message, c.message);
  }
}

// A write that fails part-way gives the system's text (a file-size limit stands in for a full
// disk, now that a device such as /dev/full is no model file).
TEST_F(GandrelModelFile, AFailedWriteGivesTheSystemsText) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails with
  // EFBIG and save can report it.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. At 16 bytes it falls
  // inside the 34-byte record.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save(UMAP(), path("m.bin"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // Asserted only after the limit and the handler are back, because a failing ASSERT returns at
  // once and would leave both in force for the rest of the process.
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::Io);
  EXPECT_EQ(saved.error().message, "File too large (os error 27)");
}

// Only regular files hold models: a FIFO (with or without a peer at its other end) and devices
// are refused at once, without waiting in the open for a peer and without reading a device that
// never ends; the file system entry stays as it was.
TEST_F(GandrelModelFile, OnlyRegularFilesAreOpened) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused =
      "not a regular file: a model file cannot be a FIFO, a device or a socket";
  struct Case {
    const char* name;
    bool saving;
    std::string file;
  } cases[] = {
      {"load a FIFO nobody writes", false, fifo},   {"save into a FIFO nobody reads", true, fifo},
      {"load /dev/urandom", false, "/dev/urandom"}, {"load /dev/zero", false, "/dev/zero"},
      {"save into /dev/null", true, "/dev/null"},   {"save into /dev/full", true, "/dev/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips a device that the machine running the test does not have.
    if (!fs::exists(c.file)) continue;
    const Error e = c.saving ? save(UMAP(), c.file).error() : load(c.file).error();
    EXPECT_EQ(e.kind, ErrorKind::Io);
    EXPECT_EQ(e.message, refused);
  }
  // A reader waiting at the other end: the save still refuses, and writes nothing into it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets the read end open without a writer. With this reader present, opening the pipe
  // for writing would succeed, so the refusal below has to come from the file's type.
  ASSERT_GE(reader, 0);
  auto saved = save(UMAP(), fifo);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, refused);
  char byte;
  // Zero means end of file. A writer still holding the pipe would give -1 here, and a written byte
  // would give 1.
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer left, nothing written
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A load reads the record and no further: a file that goes on far beyond it (here a sparse
// 256 MiB, which reads as zeros) costs the record's bytes, not the file's.
TEST_F(GandrelModelFile, ALoadReadsNoFurtherThanTheRecord) {
  const Bytes record = Bytes().params(3, 2, 0.5, 9).u8(1).u64(2).row({1, 2}).row({3, 4}).u8(0);
  write(path("long.bin"), record.b);
  // Extends the 90-byte record with a hole, which takes next to no disk space.
  ASSERT_EQ(::truncate(path("long.bin").c_str(), off_t{256} << 20), 0);
  const uint64_t before = bytes_read_by_this_process();
  auto loaded = load(path("long.bin"));
  // From here on this local hides the fixture's read(). The difference covers just the load, since
  // the counter is taken right before and right after it.
  const uint64_t read = bytes_read_by_this_process() - before;
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->n_epochs, 9u);
  EXPECT_EQ(loaded->embedding()->values, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_LE(read, 65536u + 4096u);  // one buffer's worth

  // The parameters and then only the zeros of a hole: two absent matrices, an unfitted model.
  write(path("zeros.bin"), Bytes().params().b);
  ASSERT_EQ(::truncate(path("zeros.bin").c_str(), off_t{256} << 20), 0);
  auto zeros = load(path("zeros.bin"));
  ASSERT_TRUE(zeros) << zeros.error().message;
  EXPECT_FALSE(zeros->embedding() || zeros->training_data());
}

}  // namespace
}  // namespace veltrane::gandrel
