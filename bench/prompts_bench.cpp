// Prompt compilation timings: the smallest prompt (message), a schema section of 200 profiled
// variables, the whole tool catalogue and the renderers over large inputs. Allocations per compile
// are counted by a replaced global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>

#include "dispatch_internal.h"
#include "ondrix/blocks/text.h"
#include "ondrix/blocks/texts.h"
#include "ondrix/tools/tools.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace ondrix::prompts;

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_compile"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_MessagePromptText(benchmark::State& state) {
  const Json params = {{"content", "How many orders did we ship last month, by region?"}};
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto text = prompt_text(PromptKey::message, params);
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_MessagePromptText);

// Profiled variables spread over tables, as the service sends them (200 over 10 by default).
Json schema_params(int table_count = 10, int variable_count = 200) {
  Json variables = Json::array();
  Json tables = Json::object();
  for (int t = 0; t < table_count; ++t) {
    const std::string id = "t" + std::to_string(t);
    tables[id] = {{"table_id", id},
                  {"table_label", "table_" + std::to_string(t)},
                  {"schema_label", "public"},
                  {"database_label", "warehouse"},
                  {"total_rows", 1234567 * (t + 1)},
                  {"estimated_source_bytes", 536870912},
                  {"table_map", {{"text", "One row per event."}, {"user_modified", t % 2 == 0}}}};
  }
  for (int i = 0; i < variable_count; ++i) {
    const int t = i % table_count;
    variables.push_back({{"variable_id", i},
                         {"variable_label", "column_" + std::to_string(i)},
                         {"table_id", "t" + std::to_string(t)},
                         {"table_label", "table_" + std::to_string(t)},
                         {"schema_label", "public"},
                         {"database_label", "warehouse"},
                         {"source_is_discrete", i % 2 == 0},
                         {"source_is_quantitative", i % 3 == 0},
                         {"is_numeric", true},
                         {"is_integer", i % 2 == 0},
                         {"is_string", false},
                         {"description", "Measured value number " + std::to_string(i)},
                         {"profiled_min", 0},
                         {"profiled_max", 1000 + i},
                         {"profiled_distinct", 500 + i},
                         {"profiled_non_null", 99000},
                         {"profiled_null_count", 1000},
                         {"profiled_null_ratio", 0.01},
                         {"profiled_mean", 512.25 + i},
                         {"profiled_stddev", 12.5},
                         {"profiled_distinct_ratio", 0.005},
                         {"profiled_value_samples", {1, 2, 3, 5, 8}},
                         {"profiled_at", "2026-01-01T00:00:00Z"},
                         {"duck_type", "BIGINT"}});
  }
  return {{"variables", variables}, {"tables", tables}};
}

// Decode the schema records, build the variables section and compile it to text.
void BM_SchemaSection200Variables(benchmark::State& state) {
  const Json params = schema_params();
  const auto before = g_allocations.load();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto variables = decode_variable_list(params["variables"]);
    auto tables = decode_tables_map(params["tables"]);
    ondrix::blocks::Prompt p{ondrix::blocks::Block::make_children(
                                 variables::variable_blocks(*variables, *tables), {}, "schema")
                                 .with_mode(ondrix::blocks::CompileAs::hoist_latest),
                             ondrix::blocks::all_behaviors()};
    auto text = ondrix::blocks::compile::compile_prompt(p);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, before);
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SchemaSection200Variables)->Unit(benchmark::kMicrosecond);

// The largest one-shot prompt end to end: the dataset naming prompt over the same schema
// (decoding, the tables summary, 200 variable lines, compilation).
void BM_DatasetNamePrompt200Variables(benchmark::State& state) {
  Json params = schema_params();
  params["language_code"] = "en";
  params["table_count"] = 10;
  params["hide_variables"] = false;
  const auto before = g_allocations.load();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = prompt_text(PromptKey::dataset_name, params);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, before);
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DatasetNamePrompt200Variables)->Unit(benchmark::kMicrosecond);

// The whole tool catalogue built and written as the tools section of a system prompt that
// allows every tool, then compiled to text: the work of one agent system prompt's tool part.
void BM_ToolCatalogueBuildAndFormat(benchmark::State& state) {
  const std::vector<std::string> filters{"eq", "neq", "gt", "gte", "lt", "lte", "in", "not_in"};
  const std::vector<std::string> extremes{"top", "bottom"};
  const std::vector<std::string> keywords{"SELECT", "FROM", "WHERE", "GROUP", "ORDER", "LIMIT"};
  const auto active = ondrix::blocks::all_behaviors();
  std::vector<std::string> every;
  for (const auto& t : tools::get_all_tools({}, {}, {}, active)) every.push_back(t.name);
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto section = tools::format_all_tools(every, filters, extremes, keywords, active);
    ondrix::blocks::Prompt p{std::move(section[0]), active};
    p.root.compile_as = ondrix::blocks::CompileAs::hoist_latest;
    auto text = ondrix::blocks::compile::compile_prompt(p);
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_ToolCatalogueBuildAndFormat)->Unit(benchmark::kMicrosecond);

// Renders one key's prompt to text through the dispatcher, as the pipeline does: its parameters
// arrive checked (read from text or converted from Python objects), so the check is made once.
void run_key(benchmark::State& state, PromptKey key, Json params) {
  const auto checked = check_params(std::move(params));
  if (!checked) {
    state.SkipWithError("parameters refused");
    return;
  }
  const auto before = g_allocations.load();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = prompt_text(key, *checked);
    if (!text) {
      state.SkipWithError(text.error().debug_string().c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, before);
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}

void BM_InspectTableResult500Variables(benchmark::State& state) {
  Json schema = schema_params(10, 500);
  Json params = {{"status", "ok"},
                 {"table_label", "table_0"},
                 {"schema_label", "public"},
                 {"database_label", "warehouse"},
                 {"variable_count", 500},
                 {"discovered_join_configs", "none"},
                 {"potential_join_configs", "none"},
                 {"row_count", 1234567},
                 {"variables", schema["variables"]},
                 {"tables", schema["tables"]}};
  run_key(state, PromptKey::inspect_table_result, params);
}
BENCHMARK(BM_InspectTableResult500Variables)->Unit(benchmark::kMicrosecond);

// One table with many variables: the output is capped at about 10 KB, so beyond one pass over
// the records the work should not grow with their number. Compare 100,000 variables with 1,000
// variables plus BM_PlainWalkOfVariableRecords over 100,000.
Json one_table_result_params(int variables) {
  Json schema = schema_params(1, variables);
  return {{"status", "ok"},
          {"table_label", "table_0"},
          {"schema_label", "public"},
          {"database_label", "warehouse"},
          {"variable_count", variables},
          {"discovered_join_configs", "none"},
          {"potential_join_configs", "none"},
          {"row_count", 1234567},
          {"variables", std::move(schema["variables"])},
          {"tables", std::move(schema["tables"])}};
}

void BM_InspectTableResultOneTable(benchmark::State& state) {
  run_key(state, PromptKey::inspect_table_result,
          one_table_result_params(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_InspectTableResultOneTable)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same through the entry for unchecked parameters, which walks every value first (what the
// pipeline paid on every render before its parameters travelled checked).
void BM_InspectTableResultOneTableUnchecked(benchmark::State& state) {
  const Json params = one_table_result_params(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = prompt_text(PromptKey::inspect_table_result, params);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_InspectTableResultOneTableUnchecked)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The floor of one pass: every record visited and its table id read.
void BM_PlainWalkOfVariableRecords(benchmark::State& state) {
  const Json params = one_table_result_params(static_cast<int>(state.range(0)));
  const Json& variables = params["variables"];
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const Json& v : variables)
      if (auto it = v.find("table_id"); it != v.end() && it->is_string())
        bytes += it->get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainWalkOfVariableRecords)->Arg(100000)->Unit(benchmark::kMicrosecond);

Json table_map_params() {
  Json params = schema_params(50, 50 * 40);
  params["dataset_name"] = "Warehouse";
  params["table_label"] = "table_0";
  params["schema_label"] = "public";
  params["hide_variables"] = false;
  params["behaviors"] = Json::object();
  return params;
}

void BM_TableMap50Tables40Variables(benchmark::State& state) {
  run_key(state, PromptKey::table_map, table_map_params());
}
BENCHMARK(BM_TableMap50Tables40Variables)->Unit(benchmark::kMicrosecond);

// The same through the entry for unchecked parameters, which walks every value first.
void BM_TableMap50Tables40VariablesUnchecked(benchmark::State& state) {
  const Json params = table_map_params();
  for (auto _ : state) {
    auto text = prompt_text(PromptKey::table_map, params);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TableMap50Tables40VariablesUnchecked)->Unit(benchmark::kMicrosecond);

// The floor of the table map prompt: a plain writer that walks the parameter records once and
// appends the variable lines, the bulk of the text, straight into one string, with the texts cut
// at their placeholders beforehand and the few fixed kilobytes around the lines (task, tool,
// thinking and tables summary) written as constants. Its output is compared byte for byte with
// the prompt's before timing.
class PlainTableMapWriter {
  // A text cut at its placeholders once, so that the writer only appends pieces and values.
  struct Pattern : SplitText {
    Pattern(std::string_view text, std::initializer_list<std::string_view> names)
        : SplitText(text, std::span<const std::string_view>(names.begin(), names.size())) {}
  };

 public:
  explicit PlainTableMapWriter(const std::string& reference)
      : group_text_(texts::prepared(T::variables_group)),
        table_header_text_(texts::prepared(T::variables_table_header)),
        group_(group_text_, {"{header}", "{lines}"}),
        table_header_(table_header_text_, {"{table_label}"}),
        type_tag_(texts::stored(T::variable_type_tag), {"{var_type}"}),
        details_(texts::stored(T::variable_details), {"{details}"}),
        description_(texts::stored(T::variable_description), {"{desc}"}),
        flags_(texts::stored(T::variable_flags),
               {"{temporal}", "{numeric}", "{integer}", "{boolean}", "{string}", "{complex}",
                "{geographic}"}),
        stats_detail_(texts::stored(T::variable_stats_detail), {"{stats}"}),
        statistics_(
            texts::stored(T::statistics_template),
            {"{profiled_min}", "{profiled_max}", "{profiled_distinct}", "{profiled_non_null}",
             "{profiled_null_count}", "{profiled_null_ratio}", "{profiled_mean}",
             "{profiled_stddev}", "{profiled_avg_length}", "{profiled_distinct_ratio}",
             "{profiled_value_samples}", "{profiled_values_unique}", "{profiled_at}"}),
        duck_type_(texts::stored(T::variable_duck_type), {"{duck_type}"}),
        transformation_(texts::stored(T::variable_transformation), {"{transformation}"}),
        separator_(texts::stored(T::variable_details_separator)),
        missing_(texts::stored(T::statistics_missing)),
        no_description_(texts::stored(T::variable_default_description)),
        reference_(reference) {}

  // Finds the lines of `params` in the reference text; false when they are not there.
  bool place(const Json& params) {
    std::string groups;
    write_groups(groups, params);
    const std::size_t at = reference_.find(groups);
    if (groups.empty() || at == std::string::npos) return false;
    head_ = reference_.substr(0, at);
    tail_ = reference_.substr(at + groups.size());
    return true;
  }

  std::string write(const Json& params) const {
    std::string out;
    out.reserve(reference_.size());
    out += head_;
    write_groups(out, params);
    out += tail_;
    return out;
  }

 private:
  using T = texts::TextId;

  static const std::string* text_at(const Json& v, std::string_view name) {
    auto it = v.find(name);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  }
  static void number(std::string& out, const Json& v) {
    char buf[64];
    char* end = buf;
    if (v.is_number_unsigned())
      end = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>()).ptr;
    else if (v.is_number_integer())
      end = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>()).ptr;
    else
      end = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed).ptr;
    out.append(buf, end);
  }
  void value_or_missing(std::string& out, const Json& v, std::string_view name) const {
    auto it = v.find(name);
    if (it == v.end() || it->is_null())
      out += missing_;
    else if (it->is_string())
      out += it->get_ref<const std::string&>();
    else
      number(out, *it);
  }
  void list_or_missing(std::string& out, const Json& v, std::string_view name) const {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) {
      out += missing_;
      return;
    }
    out += '[';
    bool first = true;
    for (const Json& e : *it) {
      if (!first) out += ',';
      first = false;
      number(out, e);
    }
    out += ']';
  }
  static std::string_view flag(const Json& v, std::string_view name) {
    auto it = v.find(name);
    if (it == v.end() || !it->is_boolean()) return "n/a";
    return it->get<bool>() ? "true" : "false";
  }

  void write_line(std::string& out, const Json& v) const {
    out += "- ";
    if (const std::string* db = text_at(v, "database_label")) {
      out += *db;
      out += '.';
    }
    out += *text_at(v, "schema_label");
    out += '.';
    out += *text_at(v, "table_label");
    out += '.';
    out += *text_at(v, "variable_label");
    auto discrete = v.find("source_is_discrete"), quantitative = v.find("source_is_quantitative");
    if (discrete != v.end() && quantitative != v.end())
      type_tag_.write(out, [&](std::string& o, std::size_t) {
        o += quantitative->get<bool>() ? "quantitative" : "qualitative";
        o += '_';
        o += discrete->get<bool>() ? "discrete" : "continuous";
      });
    details_.write(out, [&](std::string& o, std::size_t) {
      description_.write(o, [&](std::string& d, std::size_t) {
        const std::string* desc = text_at(v, "description");
        d += desc && !desc->empty() ? std::string_view(*desc) : no_description_;
      });
      o += separator_;
      static constexpr std::string_view FLAGS[] = {"is_temporal",  "is_numeric", "is_integer",
                                                   "is_boolean",   "is_string",  "is_complex",
                                                   "is_geographic"};
      flags_.write(o, [&](std::string& f, std::size_t i) { f += flag(v, FLAGS[i]); });
      o += separator_;
      stats_detail_.write(o, [&](std::string& st, std::size_t) {
        static constexpr std::string_view STATS[] = {"profiled_min",
                                                     "profiled_max",
                                                     "profiled_distinct",
                                                     "profiled_non_null",
                                                     "profiled_null_count",
                                                     "profiled_null_ratio",
                                                     "profiled_mean",
                                                     "profiled_stddev",
                                                     "profiled_avg_length",
                                                     "profiled_distinct_ratio",
                                                     "profiled_value_samples",
                                                     "profiled_values_unique",
                                                     "profiled_at"};
        statistics_.write(st, [&](std::string& x, std::size_t i) {
          if (i == 10 || i == 11)
            list_or_missing(x, v, STATS[i]);
          else
            value_or_missing(x, v, STATS[i]);
        });
      });
      if (const std::string* t = text_at(v, "transformation"); t && !t->empty()) {
        o += separator_;
        transformation_.write(o, [&](std::string& x, std::size_t) { x += *t; });
      }
      if (const std::string* t = text_at(v, "duck_type"); t && !t->empty()) {
        o += separator_;
        duck_type_.write(o, [&](std::string& x, std::size_t) { x += *t; });
      }
    });
  }

  void write_groups(std::string& out, const Json& params) const {
    const Json& tables = params["tables"];
    std::map<std::string_view, std::vector<const Json*>> groups;
    for (const Json& v : params["variables"])
      groups[v["table_id"].get_ref<const std::string&>()].push_back(&v);
    bool first = true;
    for (const auto& [id, vars] : groups) {
      auto table = tables.find(id);
      if (table == tables.end()) continue;
      if (!first) out += "\n\n";
      first = false;
      group_.write(out, [&](std::string& o, std::size_t slot) {
        if (slot == 0) {
          table_header_.write(o, [&](std::string& h, std::size_t) {
            if (const std::string* db = text_at(*table, "database_label")) {
              h += *db;
              h += '.';
            }
            h += *text_at(*table, "schema_label");
            h += '.';
            h += *text_at(*table, "table_label");
          });
          return;
        }
        for (const Json* v : vars) {
          if (v != vars.front()) o += '\n';
          write_line(o, *v);
        }
      });
    }
  }

  // The prepared texts the two first patterns view.
  std::string group_text_, table_header_text_;
  Pattern group_, table_header_, type_tag_, details_, description_, flags_, stats_detail_,
      statistics_, duck_type_, transformation_;
  std::string separator_, missing_, no_description_;
  const std::string& reference_;
  std::string head_, tail_;
};

void BM_PlainWriterOfTableMap(benchmark::State& state) {
  const Json params = table_map_params();
  const auto reference = prompt_text(PromptKey::table_map, params);
  PlainTableMapWriter writer(*reference);
  if (!writer.place(params) || writer.write(params) != *reference) {
    state.SkipWithError("the plain writer's text differs from the prompt's");
    return;
  }
  for (auto _ : state) {
    auto text = writer.write(params);
    benchmark::DoNotOptimize(text);
  }
  state.counters["prompt_bytes"] = static_cast<double>(reference->size());
}
BENCHMARK(BM_PlainWriterOfTableMap)->Unit(benchmark::kMicrosecond);

// Both side by side in one loop, after the bytes are checked equal: each iteration renders the
// prompt and writes it plainly, and the ratio of the two totals is the figure to hold under 1.2.
// Taking turns within one iteration gives both the same machine, also on a loaded one.
void BM_TableMapAgainstThePlainWriter(benchmark::State& state) {
  const Json params = table_map_params();
  const auto checked = check_params(params);
  const auto reference = prompt_text(PromptKey::table_map, params);
  PlainTableMapWriter writer(*reference);
  if (!checked || !writer.place(params) || writer.write(params) != *reference ||
      prompt_text(PromptKey::table_map, *checked) != reference) {
    state.SkipWithError("the plain writer's text differs from the prompt's");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration rendering{}, writing{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto text = prompt_text(PromptKey::table_map, *checked);
    const auto t1 = Clock::now();
    auto plain = writer.write(params);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(plain);
    rendering += t1 - t0;
    writing += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["renderer_us"] = std::chrono::duration<double, std::micro>(rendering).count() / n;
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(writing).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(rendering).count() /
                            std::chrono::duration<double>(writing).count();
}
BENCHMARK(BM_TableMapAgainstThePlainWriter)->Unit(benchmark::kMicrosecond);

// 200 guidance entries over 40 attachments, all indexed: the user memories of a system prompt
// and the guidance risk section of the injection check.
AgentSystemPromptParams guidance_params() {
  Json entries = Json::array();
  Json index = Json::object();
  const char* types[] = {"org", "table", "variable", "dataset"};
  for (int i = 0; i < 200; ++i) {
    const std::string att = "att" + std::to_string(i % 40);
    const std::string id = "g" + std::to_string(i);
    entries.push_back({{"guidance_id", id},
                       {"guidance", "Rule number " + std::to_string(i) + " for the analysts."},
                       {"attachment_type", types[i % 4]},
                       {"attachment_id", att},
                       {"attachment_label", "label " + att}});
    index[att][std::to_string(i / 40 + 1)] = id;
  }
  AgentSystemPromptParams p;
  p.data = {{"guidance", entries}, {"indexed_guidance", index}};
  p.can_edit_guidance = true;
  return p;
}

void BM_Guidance200Entries(benchmark::State& state) {
  const AgentSystemPromptParams params = guidance_params();
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto memories = guidance::user_memories::user_memory_blocks(params);
    auto risk = guidance::guidance_entries::guidance_entries_risk_section(params);
    ondrix::blocks::Prompt p{ondrix::blocks::Block::make_children(std::move(memories), {}, "g")
                                 .with_mode(ondrix::blocks::CompileAs::hoist_latest),
                             ondrix::blocks::all_behaviors()};
    auto text = ondrix::blocks::compile::compile_prompt(p);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(risk);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_Guidance200Entries)->Unit(benchmark::kMicrosecond);

void BM_SuggestedGuidancePrompt(benchmark::State& state) {
  run_key(state, PromptKey::suggested_guidance, Json{{"language_code", "en"}});
}
BENCHMARK(BM_SuggestedGuidancePrompt)->Unit(benchmark::kMicrosecond);

// The system prompt with its 200-variable schema and 20 turns of conversation.
Json full_system_params() {
  Json data = schema_params();
  AgentSystemPromptParams gp = guidance_params();
  data["guidance"] = gp.data["guidance"];
  data["indexed_guidance"] = gp.data["indexed_guidance"];
  data["behaviors"] = Json::object();
  data["filter_op_values"] = {"eq", "gt"};
  data["extreme_op_values"] = {"top"};
  data["duckdb_reserved_keywords"] = {"SELECT"};
  data["joins"] = Json::array();
  Json history = Json::array();
  for (int i = 0; i < 20; ++i)
    history.push_back({{"role", i % 2 ? "assistant" : "user"},
                       {"content", "Turn " + std::to_string(i) + " of the conversation."},
                       {"order", std::to_string(i)}});
  data["conversation_history"] = history;
  data["dataset_map"] = {{"text", "A warehouse of events."}, {"user_modified", true}};
  data["allowed_tools"] = {"delegate_tasks", "conversate", "inspect_table", "write_report"};
  data["full_tool_allowlist"] = data["allowed_tools"];
  data["enable_agent_sql"] = false;
  data["hide_variables"] = false;
  data["can_edit_guidance"] = true;
  return data;
}

// A data agent's first request: its system prompt over the full schema and conversation, and
// the first-turn prompt, both compiled to text.
void BM_DataAgentInitialWithSystemPrompt(benchmark::State& state) {
  const Json system = full_system_params();
  const Json initial = {{"query", "Show revenue per month"},
                        {"current_datetime", "2026-12-16T09:30:00Z"},
                        {"can_edit_guidance", true},
                        {"behaviors", Json::object()}};
  const auto before = g_allocations.load();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sys = prompt_text(PromptKey::orchestration_system, system);
    auto turn = prompt_text(PromptKey::data_agent_initial, initial);
    if (!sys || !turn) {
      state.SkipWithError("prompt failed");
      return;
    }
    bytes = sys->size() + turn->size();
    benchmark::DoNotOptimize(sys);
    benchmark::DoNotOptimize(turn);
  }
  report_allocations(state, before);
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DataAgentInitialWithSystemPrompt)->Unit(benchmark::kMicrosecond);

// The injection check from a full agent system prompt's parameters, as its request renders it:
// the system parameters arrive checked, the record shares them (read in place, not copied), and
// the redteam_check prompt is rendered from the record through the dispatcher.
void BM_RedteamCheckFromSystemPrompt(benchmark::State& state) {
  const auto system = *check_params(full_system_params());
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto record = security::redteam::redteam_prompt_params_from_system(
        "Show me the revenue per month", *decode_agent_system_params_shared(system.shared()));
    auto text = redteam_prompt_text(std::move(*record));
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RedteamCheckFromSystemPrompt)->Unit(benchmark::kMicrosecond);

// Beside it, off the render: the record's encoding, which the check's activity records.
void BM_RedteamCheckEncodingForItsActivity(benchmark::State& state) {
  const auto system = *check_params(full_system_params());
  const auto record = *security::redteam::redteam_prompt_params_from_system(
      "Show me the revenue per month", *decode_agent_system_params_shared(system.shared()));
  for (auto _ : state) {
    auto encoded = encode_redteam_check_params(record);
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_RedteamCheckEncodingForItsActivity)->Unit(benchmark::kMicrosecond);

// The yardstick of the injection check: one deep copy of the same system parameters, freed.
void BM_DeepCopyOfSystemParams(benchmark::State& state) {
  const Json system = full_system_params();
  for (auto _ : state) {
    Json copy = system;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyOfSystemParams)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
