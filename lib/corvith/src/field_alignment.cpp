/*
 * Puts the fields of a schema into a fixed order without adding, dropping or renaming any.
 * field_orders_for picks the entries of one table, and align_fields and align_data_type then call
 * each other down the type tree, extending the path at each step. Nested types are rebuilt first;
 * then, if an entry names the current path, the fields at that level are rearranged. The selection
 * has to come first, because the two align functions compare paths only and do not look at the
 * table key.
 */
#include "corvith/field_alignment.h"

#include <string>
#include <unordered_map>

#include "base/log_record.h"

namespace veltrane::corvith {

namespace {

// A name that the struct lacks is skipped, and a field missing from this list goes behind the
// listed ones. Field order is part of an Arrow schema, so moving the name of an existing field
// changes the table's schema bytes and hash.
constexpr std::string_view DEFINITION_ORDER[] = {
    "artifact_type",  "label",         "subtitle",       "plot_type", "axis",
    "filters",        "aggregations",  "joins",          "top_x",     "sort_order",
    "column_headers", "target_table",  "joined_tables",  "warnings",  "columns",
    "order_by",       "group_by_vars", "aggregate_vars", "sql",       "sqls"};

// The record's own columns first, named as its row carries them.
constexpr std::string_view CLOUD_LOGS_ORDER[] = {base::log_record::RECORDED_AT,
                                                 base::log_record::LEVEL,
                                                 base::log_record::SUBSYSTEM,
                                                 base::log_record::SOURCE_FILE,
                                                 base::log_record::SOURCE_LINE,
                                                 base::log_record::MESSAGE,
                                                 "account",
                                                 "activity_count",
                                                 "activity_id",
                                                 "activity_type",
                                                 "actor_id",
                                                 "addr",
                                                 "amount",
                                                 "amount_cents",
                                                 "architecture",
                                                 "asset_path",
                                                 "attachment_id",
                                                 "attachment_type",
                                                 "attempt",
                                                 "attempted_user_id",
                                                 "backoff_ms",
                                                 "backtrace",
                                                 "blob_count",
                                                 "blob_path",
                                                 "cdn_url",
                                                 "chat_id",
                                                 "client_ip",
                                                 "connection_id",
                                                 "consume_count",
                                                 "consume_limit",
                                                 "content_length",
                                                 "content_type",
                                                 "credit_balance",
                                                 "credit_grant_amount",
                                                 "credit_grant_id",
                                                 "credit_rate_adjustment",
                                                 "credits_spent",
                                                 "creds_id",
                                                 "current_balance",
                                                 "current_version",
                                                 "customer_id",
                                                 "dataset_id",
                                                 "delta",
                                                 "domain",
                                                 "duration_ms",
                                                 "email",
                                                 "email_domain",
                                                 "email_id",
                                                 "email_request_id",
                                                 "email_send_id",
                                                 "email_verification_sent",
                                                 "enable_byoks",
                                                 "enable_internal_plan",
                                                 "enabled",
                                                 "endpoint_type",
                                                 "error",
                                                 "error_body",
                                                 "error_type",
                                                 "existing_user_id",
                                                 "failures",
                                                 "feature",
                                                 "feature_key",
                                                 "filename",
                                                 "grant_amount",
                                                 "group",
                                                 "guidance_id",
                                                 "has_refresh_token",
                                                 "host",
                                                 "id",
                                                 "inference_id",
                                                 "invitation_id",
                                                 "invitee_email",
                                                 "inviter_email",
                                                 "invoice_id",
                                                 "invoice_status",
                                                 "is_custom",
                                                 "is_primary",
                                                 "latest_version",
                                                 "ledger_id",
                                                 "ledger_state",
                                                 "machine_id",
                                                 "magic_link_id",
                                                 "max_retries",
                                                 "member_count",
                                                 "membership_id",
                                                 "method",
                                                 "new_balance",
                                                 "new_customer_id",
                                                 "new_email",
                                                 "new_name",
                                                 "new_role",
                                                 "new_status",
                                                 "old_customer_id",
                                                 "old_status",
                                                 "operation",
                                                 "org_id",
                                                 "org_name",
                                                 "org_plan_id",
                                                 "panic_location",
                                                 "panic_payload",
                                                 "partition_date",
                                                 "permission_role",
                                                 "plan_id",
                                                 "platform",
                                                 "price_cents",
                                                 "primary_email",
                                                 "product_id",
                                                 "prompt_key",
                                                 "provider_count",
                                                 "provider_id",
                                                 "provider_message_id",
                                                 "provider_type",
                                                 "record_id",
                                                 "redirect_url",
                                                 "reference_id",
                                                 "reference_type",
                                                 "refund_id",
                                                 "released_by",
                                                 "required_permission",
                                                 "response",
                                                 "response_body",
                                                 "role",
                                                 "signed_url_length",
                                                 "signup_id",
                                                 "status",
                                                 "status_code",
                                                 "stripe_credit_grant_id",
                                                 "subscription_id",
                                                 "successes",
                                                 "target",
                                                 "target_role",
                                                 "to",
                                                 "token",
                                                 "token_hash",
                                                 "token_hash_prefix",
                                                 "token_id",
                                                 "token_prefix",
                                                 "token_type",
                                                 "total",
                                                 "total_attempts",
                                                 "uri",
                                                 "user_agent",
                                                 "user_email",
                                                 "user_email_id",
                                                 "user_id",
                                                 "user_role",
                                                 "using_read_replica",
                                                 "verification_link_id",
                                                 "version",
                                                 "waitlist_id",
                                                 "db_host"};

// Paths are compared as whole strings with those the recursion builds. The field "artifacts" gives
// "artifacts", its list item "artifacts[]", and that struct's child "artifacts[].definition",
// where the first entry applies. A path takes effect only where a struct's fields, or the top
// level, are reached under it. The entries hold views of the static arrays above, so copies of
// them stay valid.
constexpr FieldOrder ORDERS[] = {
    {"agent.activities", "artifacts[].definition", DEFINITION_ORDER},
    {"logs.cloud", "", CLOUD_LOGS_ORDER},
};

// Extends a path by one step. ("", "account", true) gives "account", with no leading dot;
// ("artifacts[]", "definition", true) gives "artifacts[].definition"; ("artifacts", "[]", false)
// gives "artifacts[]".
std::string child_path(std::string_view path, std::string_view suffix, bool dotted) {
  std::string out(path);
  if (!out.empty() && dotted) out += '.';
  out += suffix;
  return out;
}

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this source.
const std::span<const FieldOrder> FIELD_ORDERS = ORDERS;

// A table without entries gets an empty vector, with which align_fields keeps every field list in
// its declared order. Passing all of FIELD_ORDERS to align_fields instead would apply the empty
// path of "logs.cloud" to the top level of other tables too.
std::vector<FieldOrder> field_orders_for(std::string_view table_key) {
  std::vector<FieldOrder> out;
  for (const auto& o : FIELD_ORDERS) {
    if (o.table_key == table_key) out.push_back(o);
  }
  return out;
}

// Returns as many fields as it was given: the listed ones first, in the order of the list, then
// the rest as they stood. Start with an empty path for the top level of a schema.
arrow::FieldVector align_fields(std::string_view path, const arrow::FieldVector& fields,
                                std::span<const FieldOrder> orders) {
  arrow::FieldVector aligned;
  aligned.reserve(fields.size());
  // Every field is descended into, even when no entry names this level, because an entry may name
  // a deeper one: "artifacts[].definition" is reached through two levels that have no entry of
  // their own.
  for (const auto& f : fields) {
    aligned.push_back(
        f->with_type(align_data_type(child_path(path, f->name(), true), f->type(), orders)));
  }
  // The first entry for a path wins; a second one with the same path has no effect.
  const FieldOrder* order = nullptr;
  for (const auto& o : orders) {
    if (o.path == path) {
      order = &o;
      break;
    }
  }
  if (!order) return aligned;

  // The keys are views of names held by the fields in aligned, so aligned must stay unchanged
  // while the index is in use.
  std::unordered_map<std::string_view, std::size_t> index;
  // For a repeated name the index keeps the last position. With fields b, x, a, b the index holds
  // a at 2 and b at 3, and the first b is left for the final loop.
  for (std::size_t i = 0; i < aligned.size(); ++i) index[aligned[i]->name()] = i;  // later wins
  // Tracks positions rather than names, so that two fields of the same name are told apart.
  std::vector<bool> taken(aligned.size(), false);
  arrow::FieldVector out;
  out.reserve(aligned.size());
  for (auto name : order->names) {
    auto it = index.find(name);
    // Skips a listed name that this schema does not have, and one listed twice, which would
    // otherwise put the same field out twice.
    if (it == index.end() || taken[it->second]) continue;
    taken[it->second] = true;
    out.push_back(aligned[it->second]);
  }
  // Adds what the list did not claim, in its former order. Fields b, x, a, b under the order a, b,
  // c come out as a, the last b, the first b, x. A column added to a schema but not to its list
  // therefore lands behind all the listed ones.
  for (std::size_t i = 0; i < aligned.size(); ++i) {
    if (!taken[i]) out.push_back(aligned[i]);
  }
  return out;
}

// Rebuilds a type with the field lists inside it aligned. The path is that of the value having
// this type, so each case adds only the step that leads to its children.
arrow::DataTypePtr align_data_type(std::string_view path, const arrow::DataTypePtr& type,
                                   std::span<const FieldOrder> orders) {
  using arrow::TypeId;
  switch (type->id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      const auto& item = type->field(0);
      // The item's own name is not part of the path, so renaming a list item does not detach an
      // entry below it.
      auto item_path = child_path(path, "[]", false);
      // The old type goes along because the new item alone does not tell which of the three list
      // kinds to rebuild, or the length of a fixed-size one.
      return arrow::list_like(*type,
                              item->with_type(align_data_type(item_path, item->type(), orders)));
    }
    case TypeId::Struct:
      // The path is passed on unchanged, since a struct's field list goes by the path of the
      // struct itself; align_fields adds the child names.
      return arrow::struct_(align_fields(path, type->fields(), orders));
    case TypeId::Map: {
      // A map's single child is the struct of key and value. For a map m it gets the path
      // "m{entry}", and a value field v in it gets "m{entry}.v". Arrow takes the first child of
      // that struct as the key, so an order given for such a path must name the key first.
      const auto& entries = type->field(0);
      auto entries_path = child_path(path, "{entry}", false);
      // Whether the keys are sorted belongs to the map type and not to its entries field, so it
      // has to be carried over separately.
      return arrow::map(entries->with_type(align_data_type(entries_path, entries->type(), orders)),
                        type->keys_sorted());
    }
    default:
      // The same type object is handed back. A nested kind without a case above also ends the
      // descent here, so no entry can reach fields inside it.
      return type;
  }
}

}  // namespace veltrane::corvith
