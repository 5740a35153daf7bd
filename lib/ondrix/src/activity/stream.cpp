#include "activity/stream.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "activity/compact_json.h"
#include "corvith/registry.h"
#include "mirefold/auth_token.h"
#include "mirefold/ingest.h"
#include "mirefold/runtime.h"
#include "settings/settings.h"

namespace ondrix::activity {
namespace {

namespace mf = veltrane::mirefold;
using Object = Json::object_t;

struct Lift {
  const char* column;
  const char* key;
};

constexpr const char* PROMPT_PARAMS = "prompt_params";
constexpr const char* SYSTEM_PROMPT_PARAMS = "system_prompt_params";

// Metadata keys taken unchanged into columns (completion_timestamp is converted on its own, and
// the two parameter objects are their text, since their members are columns too).
constexpr Lift METADATA_COLUMNS[] = {
    {"tool_call", "tool_call"},
    {"tool_result", "tool_result"},
    {"tool_result_prompts", "tool_result_prompts"},
    {"system_prompt_key", "system_prompt_key"},
    {"input_tokens", "input_tokens"},
    {"output_tokens", "output_tokens"},
    {"cache_read_tokens", "cache_read_tokens"},
    {"cache_write_5m", "cache_write_5m"},
    {"cache_write_1h", "cache_write_1h"},
    {"provider_retry_attempts", "provider_retry_attempts"},
    {"has_thinking_trace", "has_thinking_trace"},
    {"thinking_trace", "thinking_trace"},
    {"has_tool_result", "has_tool_result"},
    {"completion_output", "completion_output"},
    {"completion_preview", "completion_preview"},
    {"inference_id", "inference_id"},
    {"error_message", "error_message"},
    {"tool_result_description", "result_description"},
    {"tool_guidance", "guidance"},
    {"error_details_text", "error_details"},
};

constexpr Lift PROMPT_COLUMNS[] = {
    {"prompt_artifacts", "artifacts"},
    {"prompt_behaviors", "behaviors"},
    {"prompt_can_edit_guidance", "can_edit_guidance"},
    {"prompt_description", "description"},
    {"prompt_error_details_text", "error_details"},
    {"prompt_error_message", "error_message"},
    {"prompt_generated_columns", "generated_columns"},
    {"prompt_guidance", "guidance"},
    {"prompt_inspected_tables", "inspected_tables"},
    {"prompt_is_error", "is_error"},
    {"prompt_prior_thinking_trace", "prior_thinking_trace"},
    {"prompt_query", "query"},
    {"prompt_result", "result"},
    {"prompt_tool_result_prompts", "tool_result_prompts"},
};

constexpr Lift SYSTEM_COLUMNS[] = {
    {"system_allowed_tools", "allowed_tools"},
    {"system_behaviors", "behaviors"},
    {"system_can_edit_guidance", "can_edit_guidance"},
    {"system_conversation_history", "conversation_history"},
    {"system_dataset_map", "dataset_map"},
    {"system_enable_agent_sql", "enable_agent_sql"},
    {"system_filter_op_values", "filter_op_values"},
    {"system_extreme_op_values", "extreme_op_values"},
    {"system_duckdb_reserved_keywords", "duckdb_reserved_keywords"},
    {"system_guidance", "guidance"},
    {"system_hide_variables", "hide_variables"},
    {"system_indexed_guidance", "indexed_guidance"},
    {"system_joins", "joins"},
    {"system_variables", "variables"},
};

void insert_text(Object& cols, const char* column, const std::string& text) { cols[column] = text; }

template <class T>
void insert_opt(Object& cols, const char* column, const std::optional<T>& v) {
  if (v) cols[column] = *v;
}

// The key's value, moved out of the object (which is given up); nothing when the object is
// absent or lacks the key.
std::optional<Json> map_value(Json* object, const char* key) {
  if (!object) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  return std::move(*it);
}

void insert_value_opt(Object& cols, const char* column, std::optional<Json> v) {
  if (v && !v->is_null()) cols[column] = std::move(*v);
}

void lift_all(Object& cols, Json* object, std::span<const Lift> lifts) {
  for (const auto& l : lifts) insert_value_opt(cols, l.column, map_value(object, l.key));
}

Json* object_at(Json* parent, const char* key) {
  if (!parent) return nullptr;
  auto it = parent->find(key);
  return it != parent->end() && it->is_object() ? &*it : nullptr;
}

// A parameter object's whole value as a text column: the object as its compact JSON text, cut
// from the metadata's text (what the batch builder would write for it); any other value as is.
void insert_whole(Object& cols, const char* column, Json* meta, const char* key,
                  const std::optional<MetadataText::Span>& span, const MetadataText* text) {
  if (span && text) {
    cols[column] = text->json.substr(span->begin, span->end - span->begin);
    return;
  }
  auto it = meta->find(key);
  if (it == meta->end() || it->is_null()) return;
  // Without the text an object is copied: its members are still to be taken.
  cols[column] = it->is_object() ? Json(*it) : std::move(*it);
}

std::optional<std::int64_t> timestamp_micros(const Json& v) {
  if (v.is_number()) return micros(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = s.find_last_not_of(" \t\n\r\f\v");
  std::string t = s.substr(b, e - b + 1);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return micros(d);
}

std::optional<Json> artifacts_column(const std::optional<Json>& artifacts) {
  if (!artifacts || !artifacts->is_array()) return std::nullopt;
  Json out = Json::array();
  for (const auto& e : *artifacts) {
    if (!e.is_object() || e.empty() || !e.contains("type")) continue;
    Json o = Json::object();
    o["artifact_type"] = e["type"];
    auto copy = [&](const char* from, const char* to) {
      if (auto it = e.find(from); it != e.end()) o[to] = *it;
    };
    copy("id", "artifact_id");
    copy("description", "description");
    copy("subtitle", "subtitle");
    if (auto it = e.find("definition"); it != e.end())
      o[it->is_object() ? "definition" : "definition_text"] = *it;
    copy("data", "data_text");
    copy("sqls", "sqls");
    out.push_back(std::move(o));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> table_info_column(Json* system_params) {
  Json* tables = object_at(system_params, "table_metadata");
  if (!tables) return std::nullopt;
  Json out = Json::object();
  for (auto& [name, value] : tables->get_ref<Object&>()) {
    if (!value.is_object()) continue;
    Json t = Json::object();
    for (auto& [k, v] : value.get_ref<Object&>()) {
      const bool source_text = k == "source_spec" || k == "source_config";
      // Keys come in sorted order, so source_config is seen before source_spec, which wins.
      t[source_text ? std::string("source_spec_text") : k] = std::move(v);
    }
    out[name] = std::move(t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::mutex& stream_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::optional<SinkHandle>& stream_cell() {
  static auto* cell = new std::optional<SinkHandle>();
  return *cell;
}
std::atomic<bool>& stream_set() {
  static std::atomic<bool> set{false};
  return set;
}
StartGate& start_gate() {
  static auto* gate = new StartGate();
  return *gate;
}

// In test builds the ingestion token may come from the environment, since outside the desktop
// program nothing else sets it. Production builds ignore the override.
void token_from_test_override() {
  if (mf::auth_token::token_value()) return;
  std::string t = veltrane::settings::test_override("ONDRIX_INGEST_TOKEN");
  if (!t.empty()) (void)mf::auth_token::set_auth_token(std::move(t));
}

std::optional<SinkHandle> start_stream() {
  std::string url = veltrane::settings::value(veltrane::settings::Setting::INGEST_URL);
  if (url.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  auto schema = veltrane::corvith::table_schema(veltrane::corvith::AGENT_ACTIVITIES_TABLE);
  if (!schema) return std::nullopt;
  token_from_test_override();
  mf::IngestSettings settings{url, 30000, 600000, 3};
  const std::string key(veltrane::corvith::AGENT_ACTIVITIES_TABLE);
  auto client = mf::MirefoldIngest::new_fixed_schema(settings, key, *schema);
  if (!client) return std::nullopt;
  auto runtime = mf::MirefoldRuntime::create();
  if (!runtime) return std::nullopt;
  // Queue, batch, flush, refresh, resend and breaker take the library's defaults, the values the
  // log sink uses too; unlike it, this stream has no event hook and keeps trace rows.
  mf::ArrowSinkSettings s;
  s.name = "activity";
  s.level_limit = 4;
  return mf::start_sink(std::move(*runtime), mf::arrow_link::fixed_schema_source(*schema),
                        mf::arrow_link::arrow_dispatch(*client, key), s);
}

void stream_thread() {
  try {
    if (auto handle = start_stream()) {
      std::optional<SinkHandle> keep;
      {
        std::lock_guard lock(stream_mu());
        if (!stream_cell()) stream_cell() = *handle;
        keep = stream_cell();
        stream_set().store(true, std::memory_order_release);
      }
      pending_rows().drain(*keep);
    }
  } catch (...) {
    // A start that fails in any way leaves the rows waiting for the next attempt.
  }
  start_gate().finish();
}

}  // namespace

std::int64_t saturating_round(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

MetadataText write_metadata(const Json& metadata) {
  // Written into a buffer the thread keeps, then copied once at its final size: growing a fresh
  // text step by step costs several allocations, each of the larger ones a heap clean-up.
  thread_local std::string scratch;
  scratch.clear();
  MetadataText t;
  if (!metadata.is_object()) {
    append_compact_json(scratch, metadata);
    t.json = scratch;
    return t;
  }
  append_compact_object(
      scratch, metadata.get_ref<const Object&>(),
      [&](const std::string& key, const Json& value, std::size_t begin, std::size_t end) {
        if (!value.is_object()) return;
        if (key != PROMPT_PARAMS && key != SYSTEM_PROMPT_PARAMS) return;
        (key == PROMPT_PARAMS ? t.prompt_params : t.system_prompt_params) =
            MetadataText::Span{begin, end};
      });
  t.json = scratch;
  // A record of unusual size leaves no large buffer behind on the thread.
  if (scratch.capacity() > 65536) std::string().swap(scratch);
  return t;
}

RowEntry activity_row(const AgentActivity& a) {
  std::optional<Json> metadata = a.data.metadata;
  std::optional<MetadataText> text;
  if (metadata) text = write_metadata(*metadata);
  return activity_row_taking(a, metadata ? &*metadata : nullptr, text ? &*text : nullptr);
}

RowEntry activity_row_taking(const AgentActivity& a, Json* metadata, const MetadataText* text) {
  const ActivityData& d = a.data;
  RowEntry row;
  row.level = 2;
  Object& c = row.columns;
  insert_text(c, "activity_id", d.activity_id);
  insert_text(c, "activity_type", d.activity_type);
  c["started_at"] = micros(d.started_at);
  if (d.completed_at) c["completed_at"] = micros(*d.completed_at);
  insert_opt(c, "duration_ns", d.duration_ns);
  if (std::isfinite(d.credits)) c["credits"] = d.credits;
  insert_opt(c, "is_error", d.is_error);
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"parent_activity_id", &d.parent_activity_id},
      {"dataset_id", &d.dataset_id},
      {"chat_id", &a.chat_id},
      {"message_id", &a.message_id},
      {"model", &d.model},
      {"provider", &d.provider},
      {"tool_name", &a.tool_name},
      {"agent_driver", &d.agent_driver},
      {"error_type", &d.error_type},
      {"prompt_key", &d.prompt_key},
      {"query", &d.query}};
  for (const auto& [column, text] : texts) insert_opt(c, column, *text);
  insert_value_opt(c, "artifacts", artifacts_column(a.artifacts));

  Json* meta = metadata && metadata->is_object() ? metadata : nullptr;
  if (!meta) return row;
  lift_all(c, meta, METADATA_COLUMNS);
  if (auto ts = map_value(meta, "completion_timestamp"))
    if (auto us = timestamp_micros(*ts)) c["completion_timestamp"] = *us;
  insert_whole(c, "prompt_params_text", meta, PROMPT_PARAMS,
               text ? text->prompt_params : std::nullopt, text);
  insert_whole(c, "system_prompt_params_text", meta, SYSTEM_PROMPT_PARAMS,
               text ? text->system_prompt_params : std::nullopt, text);
  lift_all(c, object_at(meta, PROMPT_PARAMS), PROMPT_COLUMNS);
  Json* system = object_at(meta, SYSTEM_PROMPT_PARAMS);
  lift_all(c, system, SYSTEM_COLUMNS);
  insert_value_opt(c, "system_table_info", table_info_column(system));
  return row;
}

void PendingRows::append(RowEntry row) {
  std::lock_guard lock(mu_);
  if (rows_.size() >= capacity_) rows_.pop_front();
  rows_.push_back(std::move(row));
  waiting_.store(true, std::memory_order_release);
}

void PendingRows::drain(const SinkHandle& handle) {
  if (!waiting_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  while (!rows_.empty()) {
    handle.push(std::move(rows_.front()));
    rows_.pop_front();
  }
  waiting_.store(false, std::memory_order_release);
}

std::deque<RowEntry> PendingRows::take() {
  std::lock_guard lock(mu_);
  waiting_.store(false, std::memory_order_release);
  return std::exchange(rows_, {});
}

PendingRows& pending_rows() {
  static auto* rows = new PendingRows();
  return *rows;
}

bool StartGate::try_begin(std::uint64_t now) {
  if (now < next_ms_.load()) return false;
  bool expected = false;
  if (!starting_.compare_exchange_strong(expected, true)) return false;
  next_ms_.exchange(now + RETRY_MS);
  return true;
}

void StartGate::finish() { starting_.store(false); }

std::optional<SinkHandle> activity_stream_handle() {
  if (stream_set().load(std::memory_order_acquire)) {
    // The cell is written once, before the flag is raised, and never again: no lock to read it.
    const SinkHandle& h = *stream_cell();
    if (h.active()) pending_rows().drain(h);
    return h;
  }
  if (!start_gate().try_begin(now_ms())) return std::nullopt;
  try {
    std::thread(stream_thread).detach();
  } catch (...) {
    start_gate().finish();  // no thread: the next attempt comes after the usual wait
  }
  return std::nullopt;
}

}  // namespace ondrix::activity
