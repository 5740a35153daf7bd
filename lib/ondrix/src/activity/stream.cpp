#include "activity/stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "activity/compact_json.h"
#include "base/no_destructor.h"
#include "base/thread_slot.h"
#include "corvith/registry.h"
#include "mirefold/auth_token.h"
#include "mirefold/ingest.h"
#include "mirefold/runtime.h"
#include "quennet/ingest.h"
#include "settings/settings.h"
#include "tasks/fork.h"
#include "tasks/thread_start.h"

namespace ondrix::activity {
namespace {

namespace mf = veltrane::mirefold;

// Buffers each thread keeps (a thread that has none to give writes into one of the call's own).
veltrane::base::ThreadSlot<std::string> g_made_scratch;
veltrane::base::ThreadSlot<std::string> g_metadata_scratch;
using Object = Json::object_t;

// Views, so that no lookup measures its key again.
struct Lift {
  std::string_view column;
  std::string_view key;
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

using FlatRow = quennet::ingest::FlatRow;

// Fills one flat row; every value is copied into the row, so nothing of the record is kept.
using Node = MetadataSource::Node;
using Kind = MetadataSource::Kind;

class RowWriter {
 public:
  // The row shares the metadata's text when it has a block of its own, and carries its arrays
  // and objects as parts of it instead of copies.
  RowWriter(FlatRow& row, const MetadataSource* source, const MetadataText* text)
      : row_(row), source_(source), text_(text) {
    if (text_) row_.share(text_->json.share());
    shared_ = static_cast<bool>(row_.shared());
  }

  // The bytes [begin, end) of the metadata's text as the text column `column`, or as JSON text.
  void part(std::string_view column, std::size_t begin, std::size_t end, bool json) {
    if (shared_) {
      if (json) return row_.add_json_text_part(column, begin, end - begin);
      return row_.add_text_part(column, begin, end - begin);
    }
    const std::string_view t = text_->json.view().substr(begin, end - begin);
    if (json) return row_.add_json_text(column, t);
    row_.add_text(column, t);
  }

  // Where a value's text lies in the metadata's text; `exact` asks for a text that reads back as
  // the value itself.
  bool range_of(Node v, bool exact, std::size_t& begin, std::size_t& end) const {
    if (!text_) return false;
    if (source_->text_range(v, begin, end)) return true;
    const MetadataText::Span* span = text_->find(v);
    if (!span || (exact && !span->exact)) return false;
    begin = span->begin;
    end = span->end;
    return true;
  }

  void text(std::string_view column, std::string_view v) { row_.add_text(column, v); }
  void opt_text(std::string_view column, const std::optional<std::string>& v) {
    if (v) row_.add_text(column, *v);
  }
  void integer(std::string_view column, std::int64_t v) { row_.add_int(column, v); }

  // A value of the metadata: a scalar as its field, an array or object as its text in the
  // metadata's text when that reads back as the value itself, else as a copy; a null is left out.
  void value(std::string_view column, Node v) {
    switch (source_->kind(v)) {
      case Kind::Null:
        return;
      case Kind::Scalar:
        return source_->add_scalar(row_, column, v);
      case Kind::Array:
      case Kind::Object:
        break;
    }
    if (std::size_t begin = 0, end = 0; range_of(v, true, begin, end))
      return part(column, begin, end, true);
    row_.add(column, source_->to_json(v));
  }
  // A value made for the row: as its text when that reads back as the value.
  void made(const char* column, Json v) {
    veltrane::base::ThreadOrLocal<std::string> kept(g_made_scratch);
    std::string& scratch = *kept;
    scratch.clear();
    bool exact = true;
    append_compact_json(scratch, v, &exact);
    if (exact) {
      row_.add_json_text(column, scratch);
    } else {
      row_.add(column, std::move(v));
    }
  }

 private:
  FlatRow& row_;
  const MetadataSource* source_;
  const MetadataText* text_;
  bool shared_ = false;
};

Node member(const MetadataSource& src, Node object, std::string_view key) {
  return object ? src.member(object, key) : nullptr;
}

// The lifts of one object by the length of their keys: a member's key is matched against the
// few lifts of its own length, with no compare of keys that cannot be equal.
template <std::size_t N>
struct LiftIndex {
  static constexpr std::size_t MAX_KEY = 32;
  std::array<Lift, N> lifts{};                    // by key length
  std::array<std::uint8_t, MAX_KEY + 2> start{};  // lifts[start[n], start[n + 1]) have length n

  const Lift* find(std::string_view key) const {
    if (key.size() > MAX_KEY) return nullptr;
    for (std::size_t i = start[key.size()]; i < start[key.size() + 1]; ++i) {
      const std::string_view k = lifts[i].key;
      // Keys of one length mostly differ in their first or last byte.
      if (k.front() == key.front() && k.back() == key.back() &&
          std::memcmp(k.data(), key.data(), key.size()) == 0)
        return &lifts[i];
    }
    return nullptr;
  }
};

template <std::size_t N>
constexpr LiftIndex<N> index_lifts(const Lift (&from)[N]) {
  LiftIndex<N> index;
  std::copy(std::begin(from), std::end(from), index.lifts.begin());
  std::sort(index.lifts.begin(), index.lifts.end(),
            [](const Lift& a, const Lift& b) { return a.key.size() < b.key.size(); });
  std::size_t at = 0;
  for (std::size_t n = 0; n <= LiftIndex<N>::MAX_KEY + 1; ++n) {
    while (at < N && index.lifts[at].key.size() < n) ++at;
    index.start[n] = static_cast<std::uint8_t>(at);
  }
  return index;
}

constexpr auto METADATA_LIFTS = index_lifts(METADATA_COLUMNS);
constexpr auto PROMPT_LIFTS = index_lifts(PROMPT_COLUMNS);
constexpr auto SYSTEM_LIFTS = index_lifts(SYSTEM_COLUMNS);
static_assert(METADATA_LIFTS.start.back() == std::size(METADATA_COLUMNS));
static_assert(PROMPT_LIFTS.start.back() == std::size(PROMPT_COLUMNS));
static_assert(SYSTEM_LIFTS.start.back() == std::size(SYSTEM_COLUMNS));

// One walk over the object's members, each looked up among the lifts, so the row's fields come
// in the members' order.
template <std::size_t N>
void lift_all(RowWriter& w, const MetadataSource& src, Node object, const LiftIndex<N>& lifts) {
  if (!object) return;
  struct Walk {
    RowWriter& w;
    const LiftIndex<N>& lifts;
  } walk{w, lifts};
  src.members(
      object,
      [](void* context, std::string_view key, Node value) {
        auto& k = *static_cast<Walk*>(context);
        if (const Lift* lift = k.lifts.find(key)) k.w.value(lift->column, value);
      },
      &walk);
}

Node object_at(const MetadataSource& src, Node parent, std::string_view key) {
  Node v = member(src, parent, key);
  return v && src.kind(v) == Kind::Object ? v : nullptr;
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

std::optional<Json> table_info_column(const MetadataSource& src, Node system_params) {
  Node tables_node = object_at(src, system_params, "table_metadata");
  if (!tables_node) return std::nullopt;
  const Json tables = src.to_json(tables_node);
  Json out = Json::object();
  for (const auto& [name, value] : tables.get_ref<const Object&>()) {
    if (!value.is_object()) continue;
    Json t = Json::object();
    for (const auto& [k, v] : value.get_ref<const Object&>()) {
      const bool source_text = k == "source_spec" || k == "source_config";
      // Keys come in sorted order, so source_config is seen before source_spec, which wins.
      t[source_text ? std::string("source_spec_text") : k] = v;
    }
    out[name] = std::move(t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Writes an object's members, noting the place of each array or object; `top` for the metadata
// itself, whose two parameter objects are walked the same way.
void write_members(std::string& out, const Object& object, MetadataText& t, bool top) {
  append_compact_object(out, object, [&](const std::string& key, const Json& value) {
    const std::size_t begin = out.size();
    bool exact = true;
    if (top && value.is_object() && (key == PROMPT_PARAMS || key == SYSTEM_PROMPT_PARAMS)) {
      write_members(out, value.get_ref<const Object&>(), t, false);
    } else {
      append_compact_json(out, value, &exact);
    }
    if (value.is_structured()) t.spans.push_back({&value, begin, out.size(), exact});
  });
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::mutex& stream_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<SinkHandle>& stream_cell() {
  static veltrane::base::NoDestructor<std::optional<SinkHandle>> cell;
  return *cell;
}
std::atomic<bool>& stream_set() {
  static std::atomic<bool> set{false};
  return set;
}
StartGate& start_gate() {
  static StartGate gate;
  return gate;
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

const MetadataText::Span* MetadataText::find(const void* value) const {
  for (const Span& s : spans)
    if (s.value == value) return &s;
  return nullptr;
}

MetadataSource::Node JsonSource::member(Node object, std::string_view key) const {
  const Json& o = *static_cast<const Json*>(object);
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

void JsonSource::members(Node object, EachMember each, void* context) const {
  const Json& o = *static_cast<const Json*>(object);
  if (!o.is_object()) return;
  for (const auto& [key, value] : o.get_ref<const Object&>()) each(context, key, &value);
}

MetadataSource::Kind JsonSource::kind(Node v) const {
  const Json& j = *static_cast<const Json*>(v);
  if (j.is_null()) return Kind::Null;
  if (j.is_object()) return Kind::Object;
  if (j.is_array()) return Kind::Array;
  return Kind::Scalar;
}

void JsonSource::add_scalar(FlatRow& row, std::string_view column, Node v) const {
  row.add(column, *static_cast<const Json*>(v));
}

MetadataText write_metadata(const Json& metadata) {
  // Written into a buffer the thread keeps, then copied once into a recycled block: growing a
  // fresh text step by step costs several allocations, each of the larger ones a heap clean-up.
  veltrane::base::ThreadOrLocal<std::string> kept(g_metadata_scratch);
  std::string& scratch = *kept;
  scratch.clear();
  MetadataText t;
  if (metadata.is_object()) {
    t.spans.reserve(16);
    write_members(scratch, metadata.get_ref<const Object&>(), t, true);
  } else {
    append_compact_json(scratch, metadata);
  }
  t.json.assign(scratch);
  // The row copies the texts among the values; the text bounds them.
  t.row_bytes += scratch.size();
  // A record of unusual size leaves no large buffer behind on the thread.
  if (scratch.capacity() > 65536) std::string().swap(scratch);
  return t;
}

RowEntry activity_row(const AgentActivity& a) {
  const std::optional<Json>& metadata = a.data.metadata;
  if (!metadata) return activity_row(a, nullptr, nullptr);
  const MetadataText text = write_metadata(*metadata);
  const JsonSource source(*metadata);
  return activity_row(a, &source, &text);
}

namespace {

void fill_row(FlatRow& row, const AgentActivity& a, const MetadataSource* source,
              const MetadataText* text) {
  const ActivityData& d = a.data;
  RowWriter w(row, source, text);
  w.text("activity_id", d.activity_id);
  w.text("activity_type", d.activity_type);
  w.integer("started_at", micros(d.started_at));
  if (d.completed_at) w.integer("completed_at", micros(*d.completed_at));
  if (d.duration_ns) w.integer("duration_ns", *d.duration_ns);
  if (std::isfinite(d.credits)) row.add_float("credits", d.credits);
  if (d.is_error) row.add_bool("is_error", *d.is_error);
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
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
  for (const auto& [column, value] : texts) w.opt_text(column, *value);
  if (auto artifacts = artifacts_column(a.artifacts)) w.made("artifacts", std::move(*artifacts));

  if (!source || source->kind(source->root()) != Kind::Object) return;
  const MetadataSource& src = *source;
  const Node meta = src.root();
  lift_all(w, src, meta, METADATA_LIFTS);
  if (Node ts = src.member(meta, "completion_timestamp"); ts && src.kind(ts) == Kind::Scalar)
    if (auto us = timestamp_micros(src.to_json(ts))) w.integer("completion_timestamp", *us);
  // A parameter object's whole value is a text column: the object's own compact text.
  const std::pair<const char*, const char*> wholes[] = {
      {"prompt_params_text", PROMPT_PARAMS}, {"system_prompt_params_text", SYSTEM_PROMPT_PARAMS}};
  for (const auto& [column, key] : wholes) {
    Node v = src.member(meta, key);
    if (!v) continue;
    if (std::size_t begin = 0, end = 0;
        src.kind(v) == Kind::Object && w.range_of(v, false, begin, end)) {
      w.part(column, begin, end, false);
    } else {
      w.value(column, v);
    }
  }
  lift_all(w, src, object_at(src, meta, PROMPT_PARAMS), PROMPT_LIFTS);
  const Node system = object_at(src, meta, SYSTEM_PROMPT_PARAMS);
  lift_all(w, src, system, SYSTEM_LIFTS);
  if (auto info = table_info_column(src, system)) w.made("system_table_info", std::move(*info));
}

}  // namespace

RowEntry activity_row(const AgentActivity& a, const MetadataSource* metadata,
                      const MetadataText* text) {
  RowEntry row;
  row.level = 2;
  // A small record's row fits the row's own inline bytes. A larger one is sized once: its texts
  // and about this much for the record's own fields and the column names.
  constexpr std::size_t FIELDS_BYTES = 768;
  if (text && text->row_bytes > 256) row.flat.reserve(FIELDS_BYTES + text->row_bytes);
  fill_row(row.flat, a, metadata, text);
  row.flat.start_extras();  // every field is one of the table's own columns
  return row;
}

void PendingRows::append(RowEntry row) {
  std::lock_guard lock(mu_);
  if (!fresh_rows()) return;
  if (rows_.size() >= capacity_) rows_.pop_front();
  rows_.push_back(std::move(row));
  waiting_.store(true, std::memory_order_release);
}

void PendingRows::drain(const SinkHandle& handle) {
  if (!waiting_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (!fresh_rows()) return;
  while (!rows_.empty()) {
    handle.push(std::move(rows_.front()));
    rows_.pop_front();
  }
  waiting_.store(false, std::memory_order_release);
}

std::deque<RowEntry> PendingRows::take() {
  std::lock_guard lock(mu_);
  waiting_.store(false, std::memory_order_release);
  if (!fresh_rows()) return {};
  return std::exchange(rows_, {});
}

bool PendingRows::fresh_rows() noexcept {
  if (!rows_inherited_) return true;
  try {
    new (&rows_) std::deque<RowEntry>();
  } catch (...) {
    return false;
  }
  rows_inherited_ = false;
  return true;
}

void PendingRows::forget_after_fork() noexcept {
  new (&mu_) std::mutex();
  rows_inherited_ = true;
  waiting_.store(false, std::memory_order_relaxed);
}

PendingRows& pending_rows() {
  static veltrane::base::NoDestructor<PendingRows> rows;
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

namespace {
// A forked child has none of the stream's threads, which stayed in the parent with the rows they
// hold and their connections: the child forgets that stream and the rows that wait for it, and
// starts a stream of its own with its next row. What it forgets is left as the fork copied it,
// never destroyed; the locks are made anew, as another thread may have held one at the fork.
// Nothing here allocates: the handler runs in every child, also one about to exec, and another
// thread may have held the allocator's lock when the process was copied.
void forget_the_parents_stream() {
  new (&stream_mu()) std::mutex();
  new (&stream_cell()) std::optional<SinkHandle>();
  stream_set().store(false);
  new (&start_gate()) StartGate();
  pending_rows().forget_after_fork();
}
}  // namespace

const SinkHandle* activity_stream_handle() {
  // Everything the handler resets is made first, so that the handler itself makes nothing.
  static const bool fork_handled =
      ((void)stream_mu(), (void)stream_cell(), (void)start_gate(), (void)pending_rows(),
       veltrane::tasks::fork::join(veltrane::tasks::fork::ForkOrder::ActivityStream,
                                   {.in_child = forget_the_parents_stream}),
       true);
  (void)fork_handled;
  if (stream_set().load(std::memory_order_acquire)) {
    // The cell is written once, before the flag is raised, and never again: no lock to read it.
    const SinkHandle& h = *stream_cell();
    if (h.active()) pending_rows().drain(h);
    return &h;
  }
  if (!start_gate().try_begin(now_ms())) return nullptr;
  try {
    veltrane::tasks::start_thread(stream_thread);
  } catch (...) {
    start_gate().finish();  // no thread: the next attempt comes after the usual wait
  }
  return nullptr;
}

}  // namespace ondrix::activity
