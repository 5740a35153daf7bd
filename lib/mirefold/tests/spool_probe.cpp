// Appends log-row batches to a spool file without end, printing a line after each append, for
// the test that kills it mid-append and reads the file back with pyarrow.
//
//   mirefold_spool_probe --dir D
#include <iostream>
#include <string>

#include "corvith/registry.h"
#include "mirefold/auth_token.h"
#include "mirefold/entry_batch.h"
#include "mirefold/sender.h"

using namespace veltrane;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--dir") return 2;
  (void)mirefold::auth_token::set_auth_token_inner("spool-probe");
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  const mirefold::SchemaInfo info{schema, mirefold::schema_hash(*schema).value(), 0};
  mirefold::SenderSettings settings;
  settings.base_url = "http://127.0.0.1:9";
  settings.spool_dir = argv[2];
  settings.max_size = std::uint64_t{1} << 40;
  settings.max_age_ms = std::uint64_t{1} << 40;
  settings.dispatch_interval_ms = 3600000;
  auto sender =
      mirefold::MirefoldSender::create(settings, mirefold::MirefoldRuntime::create().value())
          .value();
  mirefold::EntryBatch batch(schema);
  for (std::int64_t n = 1;; ++n) {
    for (int r = 0; r < 200; ++r) {
      batch.push(quennet::ingest::make_log_row(2, "PRB", "spool_probe.cpp", 1,
                                               "batch " + std::to_string(n), "default",
                                               {{"status", r}}));
    }
    auto rb = batch.finish().value();
    if (!mirefold::sender::write_to_spool(sender, "logs.clients", "", info, std::span(&rb, 1)))
      return 1;
    std::cout << n << std::endl;
  }
}
