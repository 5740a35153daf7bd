// The schemas of the telemetry tables as declared (before canonical alignment) and their layouts.
#pragma once

#include "arrow/type.h"
#include "corvith/schemas.h"

namespace veltrane::corvith::tables {

namespace logs {
arrow::SchemaPtr clients_schema();
arrow::FieldVector cloud_log_fields();
arrow::SchemaPtr cloud_logs_schema();
TableLayout clients_layout();
}  // namespace logs

namespace agent {
arrow::FieldVector axis_fields();
arrow::FieldVector join_fields();
arrow::FieldVector variable_fields();
arrow::FieldVector table_map_fields();
arrow::FieldVector artifact_sql_fields();
arrow::FieldVector result_prompt_fields();
arrow::SchemaPtr activities_schema();
TableLayout activities_layout();
}  // namespace agent

}  // namespace veltrane::corvith::tables
