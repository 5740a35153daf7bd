// Test helper for the cross-reader checks: writes the sample streams, dumps any stream in the
// neutral JSON form, and re-writes a stream after reading it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "base/try.h"
#include "sample_batches.h"

namespace arrow = veltrane::arrow;

namespace {

// A file that cannot be opened gives an empty vector, which the stream reader then reports as
// truncated input.
std::vector<std::uint8_t> slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Opening for output empties an existing file first, so old content does not remain behind shorter
// new content.
void spit(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int usage() {
  std::cerr << "usage: veltrane_arrow_tool fixtures DIR | dump FILE | rewrite IN OUT | fill "
               "SCHEMA_IN OUT ROWS\n";
  return 64;
}

// A column of `rows` entries: nulls, or zero and empty values where the field is not nullable.
arrow::Result<arrow::ArrayDataPtr> filler(const arrow::Field& f, std::int64_t rows) {
  // Nullable fields of any type that make_null_array supports take this way out; the switch below
  // serves the non-nullable ones.
  if (f.nullable()) return arrow::make_null_array(f.type(), rows);
  ASSIGN_OR_RETURN(auto b, arrow::make_builder(f.type()));
  for (std::int64_t i = 0; i < rows; ++i) {
    switch (f.type()->id()) {
      case arrow::TypeId::Utf8:
      case arrow::TypeId::Binary:
        b->as<arrow::StringBuilder>().append("");
        break;
      case arrow::TypeId::Float64:
        b->as<arrow::Float64Builder>().append(0);
        break;
      case arrow::TypeId::Int64:
      case arrow::TypeId::Timestamp:
        // Row i holds the value i, so three rows give 0, 1, 2. Timestamps go through the same
        // 64-bit builder.
        b->as<arrow::Int64Builder>().append(i);
        break;
      default:
        // The type is looked at once per row, so with zero rows this error cannot occur and the
        // column is simply empty.
        return arrow::fail("no filler for non-nullable " + f.to_string());
    }
  }
  return b->finish();
}

}  // namespace

// Exit codes tell the calling script what went wrong: 2 when the input cannot be read, 1 when
// building or writing fails, and the code of usage() for wrong arguments.
int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "fixtures") {
    for (const auto& s : arrow::samples::sample_streams()) {
      auto bytes = arrow::ipc::write_stream(s.schema, s.batches);
      if (!bytes) {
        std::cerr << s.name << ": " << bytes.error().message << "\n";
        return 1;
      }
      // The .arrow and .json files of a sample share a base name, so another reader's result can
      // be compared with the matching dump.
      spit(std::string(argv[2]) + "/" + s.name + ".arrow", *bytes);
      std::ofstream(std::string(argv[2]) + "/" + s.name + ".json")
          << arrow::samples::dump_json(*s.schema, s.batches);
    }
    return 0;
  }
  // Both commands start by reading the whole stream, so they report damaged input alike.
  if (cmd == "dump" || (cmd == "rewrite" && argc == 4)) {
    auto contents = arrow::ipc::read_stream(slurp(argv[2]));
    if (!contents) {
      std::cerr << "error: " << contents.error().message << "\n";
      return 2;
    }
    if (cmd == "dump") {
      std::cout << arrow::samples::dump_json(*contents->schema, contents->batches) << "\n";
      return 0;
    }
    auto bytes = arrow::ipc::write_stream(contents->schema, contents->batches);
    if (!bytes) {
      std::cerr << "error: " << bytes.error().message << "\n";
      return 1;
    }
    spit(argv[3], *bytes);
    return 0;
  }
  if (cmd == "fill" && argc == 5) {
    // Only the schema is taken from the input; batches in it play no part in the output.
    auto schema = arrow::ipc::read_stream_schema(slurp(argv[2]));
    if (!schema) {
      std::cerr << "error: " << schema.error().message << "\n";
      return 2;
    }
    std::int64_t rows = std::stoll(argv[4]);
    std::vector<arrow::ArrayDataPtr> columns;
    for (const auto& f : (*schema)->fields()) {
      auto c = filler(*f, rows);
      if (!c) {
        std::cerr << "error: " << c.error().message << "\n";
        return 1;
      }
      columns.push_back(*c);
    }
    // The row count is passed on its own because a schema without fields has no column to take it
    // from.
    auto batch = arrow::RecordBatch::make(*schema, rows, columns);
    // A failed batch is turned into a failed write result, so the single check below covers both
    // steps.
    auto bytes = batch
                     ? arrow::ipc::write_stream(*schema, std::vector<arrow::RecordBatchPtr>{*batch})
                     : arrow::Result<std::vector<std::uint8_t>>(std::unexpected(batch.error()));
    if (!bytes) {
      std::cerr << "error: " << bytes.error().message << "\n";
      return 1;
    }
    spit(argv[3], *bytes);
    return 0;
  }
  // Reached by an unknown command, or by a known one with the wrong number of arguments.
  return usage();
}
