/*
 * Declares the schemas of the client and cloud log tables and the layout both use. Columns that a
 * log record fills itself take their names, and for the record time also the unit, from the
 * logging library's constants, so they follow changes made there. The cloud schema puts six such
 * columns first and then the attributes, which are generated from a constant table of names and
 * kinds. Some names occur in both schemas with different types, so a column's type has to be
 * looked up per table.
 */
#include "base/log_record.h"
#include "corvith/tables.h"
#include "tables/field_kinds_internal.h"

namespace veltrane::corvith::tables::logs {

using namespace detail;

namespace {

namespace record = base::log_record;

// The columns a log record fills itself, named by the keys its row carries them under and typed
// by what the logging library writes there.
arrow::FieldPtr record_text(std::string_view key, bool nullable = false) {
  // Required by default, unlike utf8(). The key is copied into a std::string because the builder
  // takes one.
  return utf8(std::string(key), nullable);
}
// Pass true where a record may come without a source line, as cloud_logs_schema() does.
arrow::FieldPtr record_line(bool nullable = false) {
  return int64(std::string(record::SOURCE_LINE), nullable);
}
arrow::FieldPtr recorded_at() {
  // The unit follows RecordedAtUnit at compile time, so a change of that type changes the column
  // type, and with it the schema bytes and hash. The tests expect microseconds.
  return arrow::field(std::string(record::RECORDED_AT),
                      arrow::timestamp(time_unit_of<record::RecordedAtUnit>()), false);
}

}  // namespace

// The first eleven columns and those after the message are nullable; the seven record columns
// between them are required, since no nullable flag is passed. recorded_at is the thirteenth
// column, index 12. Here status is an integer while delta and total are text; the cloud table has
// status as text, delta as a float and total as an integer.
arrow::SchemaPtr clients_schema() {
  return arrow::schema({
      utf8("user_id"),
      utf8("org_id"),
      utf8("machine_id"),
      utf8("machine_id_readable"),
      utf8("version"),
      utf8("name"),
      utf8("git_sha"),
      utf8("os"),
      utf8("os_version"),
      utf8("arch"),
      utf8("hostname"),
      record_text(record::KIND),
      recorded_at(),
      record_text(record::LEVEL),
      record_text(record::SUBSYSTEM),
      record_text(record::SOURCE_FILE),
      record_line(),
      record_text(record::MESSAGE),
      utf8("error_type"),
      utf8("error_message"),
      utf8("traceback"),
      utf8("client_ip"),
      utf8("method"),
      utf8("path"),
      int64("status"),
      float64("latency_ms"),
      utf8("milestone"),
      utf8("delta"),
      utf8("total"),
  });
}

namespace {

// The column types an attribute may have; cloud_log_fields() maps each to an Arrow field.
enum class Kind { Text, Int, Real, Bool };

struct Column {
  // Points at a string literal in the constant table, so no ownership is involved.
  const char* name;
  Kind kind;
};

// Declared order: as the canonical order, except that db_host follows host.
constexpr Column CLOUD_ATTRIBUTES[] = {
    {"account", Kind::Text},
    {"activity_count", Kind::Int},
    {"activity_id", Kind::Text},
    {"activity_type", Kind::Text},
    {"actor_id", Kind::Text},
    {"addr", Kind::Text},
    {"amount", Kind::Real},
    {"amount_cents", Kind::Int},
    {"architecture", Kind::Text},
    {"asset_path", Kind::Text},
    {"attachment_id", Kind::Text},
    {"attachment_type", Kind::Text},
    {"attempt", Kind::Int},
    {"attempted_user_id", Kind::Text},
    {"backoff_ms", Kind::Int},
    {"backtrace", Kind::Text},
    {"blob_count", Kind::Int},
    {"blob_path", Kind::Text},
    {"cdn_url", Kind::Text},
    {"chat_id", Kind::Text},
    {"client_ip", Kind::Text},
    {"connection_id", Kind::Text},
    {"consume_count", Kind::Int},
    {"consume_limit", Kind::Int},
    {"content_length", Kind::Int},
    {"content_type", Kind::Text},
    {"credit_balance", Kind::Real},
    {"credit_grant_amount", Kind::Real},
    {"credit_grant_id", Kind::Text},
    {"credit_rate_adjustment", Kind::Real},
    {"credits_spent", Kind::Real},
    {"creds_id", Kind::Text},
    {"current_balance", Kind::Real},
    {"current_version", Kind::Text},
    {"customer_id", Kind::Text},
    {"dataset_id", Kind::Text},
    {"delta", Kind::Real},
    {"domain", Kind::Text},
    {"duration_ms", Kind::Real},
    {"email", Kind::Text},
    {"email_domain", Kind::Text},
    {"email_id", Kind::Text},
    {"email_request_id", Kind::Text},
    {"email_send_id", Kind::Text},
    {"email_verification_sent", Kind::Bool},
    {"enable_byoks", Kind::Bool},
    {"enable_internal_plan", Kind::Bool},
    {"enabled", Kind::Bool},
    {"endpoint_type", Kind::Text},
    {"error", Kind::Text},
    {"error_body", Kind::Text},
    {"error_type", Kind::Text},
    {"existing_user_id", Kind::Text},
    {"failures", Kind::Int},
    {"feature", Kind::Text},
    {"feature_key", Kind::Text},
    {"filename", Kind::Text},
    {"grant_amount", Kind::Real},
    {"group", Kind::Text},
    {"guidance_id", Kind::Text},
    {"has_refresh_token", Kind::Bool},
    {"host", Kind::Text},
    {"db_host", Kind::Text},
    {"id", Kind::Text},
    {"inference_id", Kind::Text},
    {"invitation_id", Kind::Text},
    {"invitee_email", Kind::Text},
    {"inviter_email", Kind::Text},
    {"invoice_id", Kind::Text},
    {"invoice_status", Kind::Text},
    {"is_custom", Kind::Bool},
    {"is_primary", Kind::Bool},
    {"latest_version", Kind::Text},
    {"ledger_id", Kind::Text},
    {"ledger_state", Kind::Text},
    {"machine_id", Kind::Text},
    {"magic_link_id", Kind::Text},
    {"max_retries", Kind::Int},
    {"member_count", Kind::Int},
    {"membership_id", Kind::Text},
    {"method", Kind::Text},
    {"new_balance", Kind::Real},
    {"new_customer_id", Kind::Text},
    {"new_email", Kind::Text},
    {"new_name", Kind::Text},
    {"new_role", Kind::Text},
    {"new_status", Kind::Text},
    {"old_customer_id", Kind::Text},
    {"old_status", Kind::Text},
    {"operation", Kind::Text},
    {"org_id", Kind::Text},
    {"org_name", Kind::Text},
    {"org_plan_id", Kind::Text},
    {"panic_location", Kind::Text},
    {"panic_payload", Kind::Text},
    {"partition_date", Kind::Text},
    {"permission_role", Kind::Text},
    {"plan_id", Kind::Text},
    {"platform", Kind::Text},
    {"price_cents", Kind::Int},
    {"primary_email", Kind::Text},
    {"product_id", Kind::Text},
    {"prompt_key", Kind::Text},
    {"provider_count", Kind::Int},
    {"provider_id", Kind::Text},
    {"provider_message_id", Kind::Text},
    {"provider_type", Kind::Text},
    {"record_id", Kind::Text},
    {"redirect_url", Kind::Text},
    {"reference_id", Kind::Text},
    {"reference_type", Kind::Text},
    {"refund_id", Kind::Text},
    {"released_by", Kind::Text},
    {"required_permission", Kind::Text},
    {"response", Kind::Text},
    {"response_body", Kind::Text},
    {"role", Kind::Text},
    {"signed_url_length", Kind::Int},
    {"signup_id", Kind::Text},
    {"status", Kind::Text},
    {"status_code", Kind::Int},
    {"stripe_credit_grant_id", Kind::Text},
    {"subscription_id", Kind::Text},
    {"successes", Kind::Int},
    {"target", Kind::Text},
    {"target_role", Kind::Text},
    {"to", Kind::Text},
    {"token", Kind::Text},
    {"token_hash", Kind::Text},
    {"token_hash_prefix", Kind::Text},
    {"token_id", Kind::Text},
    {"token_prefix", Kind::Text},
    {"token_type", Kind::Text},
    {"total", Kind::Int},
    {"total_attempts", Kind::Int},
    {"uri", Kind::Text},
    {"user_agent", Kind::Text},
    {"user_email", Kind::Text},
    {"user_email_id", Kind::Text},
    {"user_id", Kind::Text},
    {"user_role", Kind::Text},
    {"using_read_replica", Kind::Bool},
    {"verification_link_id", Kind::Text},
    {"version", Kind::Text},
    {"waitlist_id", Kind::Text},
};

}  // namespace

// Emits one nullable field per table entry, in table order. The position of an entry therefore
// sets its declared column position: host is at index 61 here and, with six record columns before
// it, becomes column 67.
arrow::FieldVector cloud_log_fields() {
  arrow::FieldVector out;
  out.reserve(std::size(CLOUD_ATTRIBUTES));
  for (const auto& c : CLOUD_ATTRIBUTES) {
    // There is no default case: a new Kind needs a case of its own, or its columns would be left
    // out of the result.
    switch (c.kind) {
      case Kind::Text:
        out.push_back(utf8(c.name));
        break;
      case Kind::Int:
        out.push_back(int64(c.name));
        break;
      case Kind::Real:
        out.push_back(float64(c.name));
        break;
      case Kind::Bool:
        // bool_field() rather than a bare int8, so that the column carries the bool8 metadata.
        out.push_back(bool_field(c.name));
        break;
    }
  }
  return out;
}

// Gives 6 + 145 = 151 columns. db_host is declared at index 68, right after host, and the
// registry's alignment moves it to the end, index 150; code that works by index must know which of
// the two schemas it holds.
arrow::SchemaPtr cloud_logs_schema() {
  // A cloud record may come without its caller's file and line.
  arrow::FieldVector fields = {recorded_at(),
                               record_text(record::LEVEL),
                               record_text(record::SUBSYSTEM),
                               record_text(record::SOURCE_FILE, true),
                               record_line(true),
                               record_text(record::MESSAGE)};
  auto attributes = cloud_log_fields();
  fields.insert(fields.end(), attributes.begin(), attributes.end());
  return arrow::schema(std::move(fields));
}

// Serves both log tables, which works because each schema declares recorded_at, and as a required
// column. A table without that column would need a layout of its own.
TableLayout clients_layout() {
  const std::string on(record::RECORDED_AT);
  return {{{1, on}, {2, on}, {3, on}}, {}};
}

}  // namespace veltrane::corvith::tables::logs
