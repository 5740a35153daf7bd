// The Arrow stream a row of agent.activities makes on its own, for tests that compare rows made
// in different ways byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvith/registry.h"
#include "mirefold/entry_batch.h"

namespace ondrix::activity::testing {

inline std::optional<std::vector<std::uint8_t>> arrow_bytes(quennet::ingest::RowEntry row) {
  auto schema = veltrane::corvith::table_schema(veltrane::corvith::AGENT_ACTIVITIES_TABLE);
  if (!schema) return std::nullopt;
  veltrane::mirefold::EntryBatch batch(*schema);
  if (!batch.push(std::move(row))) return std::nullopt;
  auto rb = batch.finish();
  return rb ? veltrane::mirefold::write_ipc(*schema, **rb) : std::nullopt;
}

}  // namespace ondrix::activity::testing
