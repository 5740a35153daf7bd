// The description, argument and example builders of every tool, and the catalogue in its fixed
// order. Argument names, type texts and descriptions are what the model reads: they are fixed
// texts, not wording to improve.
#include "base/no_destructor.h"
#include "ondrix/blocks/fixed_guidance.h"
#include "ondrix/blocks/text.h"
#include "tools_internal.h"

namespace ondrix::prompts::tools {
using texts::ToolTextId;
using T = ToolTextId;

namespace {

// Gives the block an empty behaviour list. A block that a behaviour should switch has to be made
// with Block::make_text directly, as composed() does for its usage.
Block leaf(std::string_view name, std::string text) {
  return Block::make_text(std::move(text), {}, name);
}

// The order of the two children matters: tool_summary_usage_and_details_from_prompt takes the
// first compiled part as the summary and the second as the usage. The usage comes as a finished
// string so that callers can fill placeholders or join texts beforehand.
Block two_part(std::string_view name, ToolTextId summary, std::string usage) {
  std::vector<Block> kids;
  kids.push_back(leaf("summary", texts::prepared(summary)));
  kids.push_back(leaf("usage", std::move(usage)));
  return Block::make_children(std::move(kids), {}, name);
}

// For tools whose usage text is used as prepared, with no placeholder to fill.
Block plain(std::string_view name, ToolTextId summary, ToolTextId usage) {
  return two_part(name, summary, texts::prepared(usage));
}

// Reads `count` consecutive ids starting at `first`, so the enum must keep the examples of one
// tool together and in order. With conversate_example_1 and 3 it takes that id and the next two.
// Nothing checks the range here: too large a count would run into whatever ids follow.
std::vector<ToolExample> examples_from(ToolTextId first, std::size_t count) {
  std::vector<ToolExample> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(texts::prepared(static_cast<ToolTextId>(static_cast<std::size_t>(first) + i)));
  return out;
}

// The usage of a tool that takes SQL: the shared rules first, then its own text.
std::string sql_usage(const std::vector<std::string>& reserved, ToolTextId own) {
  // The keyword list is filled into the shared rules before the tool's own text is appended, so
  // that text does not pass through the replacement. A blank line separates the two.
  std::string u = sql::shared_sql_instructions(reserved);
  u += "\n\n";
  u += texts::prepared(own);
  return u;
}

// conversate and write_report: their own text, then the span and source rules, shown only while
// the DSL guidance is on.
Block composed(std::string_view name, ToolTextId summary, ToolTextId usage) {
  // Everything goes into one string because one block carries the tag. The tool's own usage text
  // is therefore switched together with the rules appended to it.
  std::string u = texts::prepared(usage);
  u += '\n';
  u += LABEL_SPAN_RULES;
  u += '\n';
  u += SOURCES_RULES;
  std::vector<Block> kids;
  kids.push_back(leaf("summary", texts::prepared(summary)));
  // With dsl_guidelines off this block drops out and the summary is left alone. The reader in
  // definition.cpp then compiles again with all behaviours on, finds this block and keeps an empty
  // usage carrying its tag, so the tool itself remains in the catalogue.
  kids.push_back(Block::make_text(std::move(u), {Behavior::dsl_guidelines}, "usage"));
  return Block::make_children(std::move(kids), {}, name);
}

using Args = std::vector<ToolArgument>;
// Wraps plain arguments in the variant that tool_definition accepts. The order is kept, and it is
// the order in which the finished definition lists them.
std::vector<ToolArgRecord> records(Args args) {
  std::vector<ToolArgRecord> out;
  out.reserve(args.size());
  for (auto& a : args) out.emplace_back(std::move(a));
  return out;
}

// Prompt rendering on batch threads may still read them while the process exits.
const ToolArgument& output_name_arg() {
  // Built on first use, which the language makes safe across threads, and never destroyed. Callers
  // receive a reference and copy it into their own argument list, so a wording change here reaches
  // each tool that names this function.
  static const veltrane::base::NoDestructor<ToolArgument> held(
      ToolArgument{"output_name", "str", "output label for the new column"});
  return *held;
}
const ToolArgument& input_variable_arg() {
  static const veltrane::base::NoDestructor<ToolArgument> held(
      ToolArgument{"input_variable", "str", "qualified label for the input variable"});
  return *held;
}
// The wording limits the variables to one table. The equation and predicate tools write out their
// own input_variables entry instead, without that limit.
const ToolArgument& input_variables_arg() {
  static const veltrane::base::NoDestructor<ToolArgument> held(ToolArgument{
      "input_variables", "list[str]", "qualified labels for input variables from the same table"});
  return *held;
}
// A raw string, so the quotes inside the type text need no escaping.
constexpr std::string_view TIME_BUCKETS =
    R"(Enum["microseconds", "milliseconds", "second", "minute", "hour", "day", "week", "month", "year"])";

// The complete argument list of z_score, word_count and force_cast.
Args single_input_args() { return {output_name_arg(), input_variable_arg()}; }

}  // namespace

// ---- shared builders ----

namespace filters {
// Writes the values as a quoted list: "=" and "<" become ['=', '<'], and an empty input gives [].
std::string op_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    out += items[i];
    out += '\'';
  }
  out += ']';
  return out;
}

// Both lists arrive with each call, so the text is filled anew every time. build_plot and
// build_spreadsheet share this section, and a change to it shows in both usages.
std::string filter_section(const std::vector<std::string>& filter_ops,
                           const std::vector<std::string>& extreme_ops) {
  std::string t = texts::prepared(T::filter_section);
  replace_all(t, "{ops_text}", op_list_text(filter_ops));
  replace_all(t, "{extreme_text}", op_list_text(extreme_ops));
  return t;
}
}  // namespace filters

namespace sql {
// An empty list is written as "n/a" so that the sentence around the placeholder still reads as a
// complete statement. Otherwise the words are joined with commas: "select" and "from" give
// "select, from".
std::string shared_sql_instructions(const std::vector<std::string>& reserved) {
  std::string list = reserved.empty() ? std::string("n/a") : join_texts(reserved, ", ");
  std::string t = texts::prepared(T::shared_sql_instructions);
  replace_all(t, "{reserved_keywords}", list);
  return t;
}
}  // namespace sql

namespace build_plot {
// `f` holds the filter operators and `e` the extreme ones; filter_section expects them in that
// order. Both have the same type, so the compiler would not notice a swap.
Block description(const std::vector<std::string>& f, const std::vector<std::string>& e) {
  // Filled in this order on the growing text, so a placeholder brought in by an earlier
  // replacement is filled by a later one.
  std::string u = texts::prepared(T::build_plot_usage);
  replace_all(u, "{filter_section}", filters::filter_section(f, e));
  replace_all(u, "{join_config_section}", join_configs::section("plot"));
  replace_all(u, "{max_point_cloud_points}", MAX_POINT_CLOUD_POINTS);
  return two_part("build_plot", T::build_plot_summary, std::move(u));
}
}  // namespace build_plot

namespace build_spreadsheet {
// Only the filter section is filled here; the join section and the point limit are replaced in the
// build_plot usage alone.
Block description(const std::vector<std::string>& f, const std::vector<std::string>& e) {
  std::string u = texts::prepared(T::build_spreadsheet_usage);
  replace_all(u, "{filter_section}", filters::filter_section(f, e));
  return two_part("build_spreadsheet", T::build_spreadsheet_summary, std::move(u));
}
}  // namespace build_spreadsheet

namespace build_plot_sql {
// One of four tools built on sql_usage, with build_spreadsheet_sql, transformation_sql and
// linear_forecast. A change to the shared SQL rules alters the prompt text of all four.
Block description(const std::vector<std::string>& reserved) {
  return two_part("build_plot_sql", T::build_plot_sql_summary,
                  sql_usage(reserved, T::build_plot_sql_usage));
}
}  // namespace build_plot_sql

namespace build_spreadsheet_sql {
Block description(const std::vector<std::string>& reserved) {
  return two_part("build_spreadsheet_sql", T::build_spreadsheet_sql_summary,
                  sql_usage(reserved, T::build_spreadsheet_sql_usage));
}
}  // namespace build_spreadsheet_sql

namespace transformation_sql {
Block description(const std::vector<std::string>& reserved) {
  return two_part("transformation_sql", T::transformation_sql_summary,
                  sql_usage(reserved, T::transformation_sql_usage));
}
// Returns the record type whose type field is called `type`; read_typed later copies it into
// `arg_type`, so the finished definition looks like any other. The first two entries repeat the
// wording of output_name_arg and input_variable_arg, because those return the other record type. A
// change there does not reach this list.
std::vector<TransformationSqlArgs> args() {
  return {
      {"output_name", "str", "output label for the new column"},
      {"input_variable", "str", "qualified label for the input variable"},
      {"target_table", "str", "fully qualified label for the target table"},
      {"sql", "str", "SQL expression to compute the new column"},
      {"column_type", "str None", "DuckDB type name for the output column"},
      {"joined_tables", "list[str] None", "additional joined tables used in the SQL expression"},
  };
}
}  // namespace transformation_sql

namespace linear_forecast {
Block description(const std::vector<std::string>& reserved) {
  return two_part("linear_forecast", T::linear_forecast_summary,
                  sql_usage(reserved, T::linear_forecast_usage));
}
}  // namespace linear_forecast

namespace delegate_tasks {
// With no names the text says "None", which is what the catalogue entry gets, since it passes an
// empty list. A caller with a real list gets the names joined by commas in the order given.
Block description(const std::vector<std::string>& tool_names) {
  std::string names = tool_names.empty() ? std::string("None") : join_texts(tool_names, ", ");
  std::string u = texts::prepared(T::delegate_tasks_usage);
  replace_all(u, "{full_tools}", names);
  return two_part("delegate_tasks", T::delegate_tasks_summary, std::move(u));
}
// A single argument whose type text spells out the shape of each assignment. The adjacent literals
// form one string, so the space at the end of a piece is part of the text.
std::vector<ToolArgument> args() {
  return {{"assignments",
           "list[{task: str, tool: str, warning: str None, recovery_instructions: str None, "
           "schema_hint: str None}]",
           "ordered parallel assignments with optional warnings, recovery guidance, and schema "
           "hints"}};
}
std::vector<ToolExample> examples() { return examples_from(T::delegate_tasks_example_1, 1); }
}  // namespace delegate_tasks

namespace conversate {
// Only the first block takes the caller's name; the second is always "span_rules". home_message
// passes "instructions" and places both blocks directly after its summary.
std::vector<Block> rules_blocks_named(std::string_view name) {
  std::vector<Block> out;
  out.push_back(leaf(name, texts::prepared(T::home_message_instructions)));
  // The static mode is set on this block alone; the instructions block keeps the mode that
  // make_text gives it.
  out.push_back(leaf("span_rules", texts::prepared(T::home_message_span_rules))
                    .with_mode(blocks::CompileAs::static_));
  return out;
}
}  // namespace conversate

namespace transformations {
// Builds the same tree as two_part but from finished blocks, so a caller can give the summary or
// the usage its own tags or mode. The summary must still come first, because the reader goes by
// position.
Block summary_usage_block(std::string_view name, Block summary, Block usage) {
  std::vector<Block> kids;
  kids.push_back(std::move(summary));
  kids.push_back(std::move(usage));
  return Block::make_children(std::move(kids), {}, name);
}
}  // namespace transformations

namespace table_map {
// The map tools are not among the entries of build_specs. They are built through these three
// functions, so a change here does not alter the catalogue.
Block description() { return plain("table_map", T::table_map_summary, T::table_map_usage); }
std::vector<ToolArgument> args() {
  return {
      {"table_label", "str", "fully qualified table label (schema.table or database.schema.table)"},
      {"summary", "list[str]", "2-3 bullets describing table type and purpose"},
      {"grain", "list[str]", "bullets defining row grain and time grain"},
      {"aggregations", "list[str]", "safe rollups and what to avoid"},
      {"risks", "list[str]", "mixed-grain, fanout, or pre-aggregation risks"},
      {"assumptions", "list[str]", "explicit assumptions that affect interpretation"},
  };
}
// One example, in line with the single example that map_tool_definition is declared to show.
std::vector<ToolExample> examples() { return examples_from(T::table_map_example_1, 1); }
}  // namespace table_map

namespace dataset_map {
// Built like table_map, from two prepared texts and with no request data, so the result is the
// same on every call.
Block description() { return plain("dataset_map", T::dataset_map_summary, T::dataset_map_usage); }
std::vector<ToolArgument> args() {
  return {
      {"summary", "list[str]", "dataset-level bullets (2-3 items)"},
      {"tables", "list[{table_label: str, bullets: list[str]}]",
       "per-table bullets (1-2 per table) with {table_label, bullets}"},
      {"join_risks", "list[str]", "join + fanout risk bullets (2-4 items)"},
  };
}
std::vector<ToolExample> examples() { return examples_from(T::dataset_map_example_1, 1); }
}  // namespace dataset_map

// ---- the catalogue ----

namespace {

// A derived-column tool: summary and usage through summary_usage_block.
template <ToolTextId Summary, ToolTextId Usage>
Block transformation(std::string_view name) {
  // The text ids are template arguments and only the name is passed at run time. TRANSFORM
  // supplies all three from one word, which keeps the name and its texts from drifting apart.
  return transformations::summary_usage_block(name, leaf("summary", texts::prepared(Summary)),
                                              leaf("usage", texts::prepared(Usage)));
}

// Makes the name and both text ids from one token: PLAIN(finish) uses "finish", T::finish_summary
// and T::finish_usage. A tool can use it only if the enum has ids of exactly that form. The
// keywords are ignored, so the description does not vary with the request.
#define PLAIN(tool) [](const Keywords&) { return plain(#tool, T::tool##_summary, T::tool##_usage); }
// Follows the same naming rule as PLAIN, but goes through transformation() for the derived-column
// tools.
#define TRANSFORM(tool) \
  [](const Keywords&) { return transformation<T::tool##_summary, T::tool##_usage>(#tool); }
// Starts at the id ending in _example_1 and takes `n` ids from there. When an example is added to
// or removed from the enum, the number at the tool's entry has to change with it.
#define EXAMPLES(tool, n) [] { return examples_from(T::tool##_example_1, n); }
// Variadic because the preprocessor splits on the commas inside the braces; __VA_ARGS__ puts the
// entries back together. The list is built when the lambda is called, so the shared arguments are
// copied at that point.
#define ARGS(...) []() -> std::vector<ToolArgRecord> { return records(Args{__VA_ARGS__}); }
// The return type has to be written out, since an empty pair of braces gives the compiler nothing
// to deduce it from.
#define NO_ARGS []() -> std::vector<ToolArgRecord> { return {}; }

using P = std::vector<std::pair<std::string_view, std::string_view>>;
// The pairs are views of string literals, so they stay valid for the whole run. The three derived
// sets differ only in latency; changing one changes every tool that names it.
const P& derived_low_latency_annotations() {
  static const veltrane::base::NoDestructor<P> held(
      P{{"latency", "low"}, {"memory_load", "medium"}});
  return *held;
}
const P& derived_medium_latency_annotations() {
  static const veltrane::base::NoDestructor<P> held(
      P{{"latency", "medium"}, {"memory_load", "medium"}});
  return *held;
}
const P& derived_high_latency_annotations() {
  static const veltrane::base::NoDestructor<P> held(
      P{{"latency", "high"}, {"memory_load", "medium"}});
  return *held;
}
// Also used by tools that are not conversations, such as calculator, new_joins and
// query_tool_history. An edit meant for the reply tools would reach those as well.
const P& conversation_annotations() {
  static const veltrane::base::NoDestructor<P> held(
      P{{"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "low"}});
  return *held;
}
// Differs from the SQL artifact set below only in latency, "low" here against "high" there.
const P& artifact_annotations() {
  static const veltrane::base::NoDestructor<P> held(
      P{{"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "N/A"}});
  return *held;
}
const P& sql_artifact_annotations() {
  static const veltrane::base::NoDestructor<P> held(
      P{{"latency", "high"}, {"prompt_user", "no"}, {"memory_load", "N/A"}});
  return *held;
}
// For write_report and finish, the two tools whose "terminal" value is an unconditional yes.
// delegate_tasks and give_up carry their own wording for that key.
const P& ends_loop_annotations() {
  static const veltrane::base::NoDestructor<P> held(
      P{{"latency", "low"}, {"terminal", "yes - ends the agent loop"}});
  return *held;
}

// The order of these calls is the fixed catalogue order that the header promises, 37 tools in all,
// so a new entry in the middle moves those after it. Each entry holds a name, three functions for
// description, arguments and examples, and the annotations. The functions are only stored here;
// the texts are built when they are called, with the keywords of that request.
std::vector<ToolSpec> build_specs() {
  std::vector<ToolSpec> s;
  // The only entry with the latency "user_wait"; its annotations are written in place because no
  // shared set fits.
  s.push_back({"ask_questions",
               PLAIN(ask_questions),
               ARGS({"questions", "list",
                     "list of question objects with id, question_text, other_placeholder, and "
                     "options"}),
               EXAMPLES(ask_questions, 1),
               {{"latency", "user_wait"}, {"prompt_user", "yes"}, {"memory_load", "low"}}});
  s.push_back({"conversate",
               [](const Keywords&) {
                 // composed() rather than PLAIN, because the usage needs the appended rules and
                 // the behaviour tag.
                 return composed("conversate", T::conversate_summary, T::conversate_usage);
               },
               ARGS({"reply", "string", "formatted reply text"},
                    {"followups", "list", "list of followup responses"},
                    {"background_tasks", "list[{task: str, tool: str, warning: str None}] None",
                     "optional delegated assignments to run in the background"},
                    {"stat_citation_labels", "list[str]",
                     "column labels for columns whose stats were referenced"}),
               EXAMPLES(conversate, 3), conversation_annotations()});
  // The description is built with an empty tool list, so it reads "None" where the names would
  // stand. The examples function already has the right signature and is passed directly, while the
  // arguments have to go through records() first.
  s.push_back(
      {"delegate_tasks",
       [](const Keywords&) { return delegate_tasks::description({}); },
       [] { return records(delegate_tasks::args()); },
       &delegate_tasks::examples,
       {{"latency", "high"}, {"terminal", "yes - when the single assignment is write_report"}}});
  s.push_back({"home_message",
               [](const Keywords&) {
                 // Built by hand because it has more than two parts. The instructions block
                 // follows the summary and so stands where other tools have their usage.
                 std::vector<Block> kids;
                 kids.push_back(leaf("summary", texts::prepared(T::home_message_summary)));
                 // The returned vector lives until the loop ends, so its blocks can be moved out
                 // instead of copied.
                 for (Block& b : conversate::rules_blocks_named("instructions"))
                   kids.push_back(std::move(b));
                 kids.push_back(leaf("sources", std::string(SOURCES_RULES)));
                 return Block::make_children(std::move(kids), {}, "home_message");
               },
               ARGS({"reply", "string", "formatted reply text"},
                    {"followups", "list", "list of followup responses"},
                    {"ask", "string", "exploration request phrased as a user request"},
                    {"clean", "string", "cleanup request phrased as a user request"},
                    {"report", "string", "report request phrased as a user request"}),
               EXAMPLES(home_message, 1), conversation_annotations()});
  s.push_back({"calculator", PLAIN(calculator),
               ARGS({"expressions", "list", "list of math expressions to evaluate"}),
               EXAMPLES(calculator, 2), conversation_annotations()});
  // The annotations are written out because no shared set has the memory load "none".
  s.push_back({"delete_transformation",
               PLAIN(delete_transformation),
               ARGS({"derived_variable_label", "str",
                     "fully qualified label for the derived variable to remove"}),
               EXAMPLES(delete_transformation, 1),
               {{"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "none"}}});
  // The description depends on the request's operator lists, so two requests can get different
  // text for this tool. The two Enum types are raw strings, which keeps their inner quotes
  // readable.
  s.push_back(
      {"build_plot",
       [](const Keywords& k) { return build_plot::description(k.filter_ops, k.extreme_ops); },
       ARGS(
           {"plot_description", "str", "short plot title for the artifact"},
           {"plot_subtitle", "str", "human-readable summary of the plot configuration"},
           {"x_var_name", "str", "qualified label for the x-axis variable"},
           {"y_var_name", "str None", "qualified label for the y-axis variable"},
           {"confounder_name", "str None", "qualified label for the confounder variable"},
           {"filters", "list[dict] None", "list of filter objects to apply"},
           {"y_aggregation",
            R"(Enum["count", "distinct", "first", "sum", "avg", "min", "max", "composite", "density"] None)",
            "aggregation to apply to the y variable"},
           {"top_x", "int None", "limit to top N results after sorting"},
           {"plot_type", R"(Enum["bar", "scatter", "line"] None)",
            "plot type override (bar, scatter, line)"},
           {"join_configs", "list[dict] None", "explicit join path for multi-table plots"}),
       EXAMPLES(build_plot, 4), artifact_annotations()});
  // Takes the operator lists just as build_plot does. It has its own annotations because its
  // latency is a sentence about the number of ids, not one of the shared values.
  s.push_back(
      {"build_spreadsheet",
       [](const Keywords& k) {
         return build_spreadsheet::description(k.filter_ops, k.extreme_ops);
       },
       ARGS({"spreadsheet_description", "str", "short spreadsheet title for the artifact"},
            {"spreadsheet_subtitle", "str",
             "human-readable summary of the spreadsheet configuration"},
            {"variable_labels", "list[str] None",
             "list of qualified variable labels for a row-level spreadsheet"},
            {"order_by", "dict None",
             "sort configuration with variableLabel, direction, and optional agg"},
            {"filters", "list[dict] None", "list of filter objects to apply"},
            {"group_by_var_labels", "list[str] None",
             "list of qualified variable labels to group by"},
            {"agg_vars", "list[dict] None", "aggregation specs for aggregate spreadsheets"},
            {"top_x", "int None", "limit to top N rows after sorting"},
            {"join_configs", "list[dict] None", "explicit join path for multi-table spreadsheets"}),
       EXAMPLES(build_spreadsheet, 6),
       {{"latency", "medium, scales directly with number of ids"},
        {"prompt_user", "no"},
        {"memory_load", "N/A"}}});
  // Like ask_questions, it is marked as prompting the user, which none of the shared annotation
  // sets does.
  s.push_back({"manage_guidance",
               PLAIN(manage_guidance),
               ARGS({"changes", "list[dict]",
                     "list of guidance changes with action, attachment_type, and fields"}),
               EXAMPLES(manage_guidance, 1),
               {{"latency", "low"}, {"prompt_user", "yes"}, {"memory_load", "N/A"}}});
  // The shared arguments come first and the tool's own follow, a pattern most of the
  // derived-column entries keep.
  s.push_back({"quantiles", TRANSFORM(quantiles),
               ARGS(output_name_arg(), input_variable_arg(),
                    {"ntiles", "int", "number of quantile buckets to create"}),
               EXAMPLES(quantiles, 2), derived_low_latency_annotations()});
  s.push_back({"kmeans", TRANSFORM(kmeans),
               ARGS(output_name_arg(), input_variables_arg(),
                    {"n_clusters", "int", "number of clusters to create"}),
               EXAMPLES(kmeans, 2), derived_medium_latency_annotations()});
  // The three tuning arguments are typed with a trailing None and described as optional; the two
  // shared ones are not.
  s.push_back({"anomaly_score", TRANSFORM(anomaly_score),
               ARGS(output_name_arg(), input_variables_arg(),
                    {"contamination", "float None", "optional expected anomaly share"},
                    {"n_estimators", "int None", "optional number of trees"},
                    {"max_samples", "int None", "optional sample count per tree"}),
               EXAMPLES(anomaly_score, 2), derived_medium_latency_annotations()});
  // Stands among the derived-column tools but is described as a SQL tool: the reserved keywords
  // reach its usage through sql_usage. The column arguments refer to columns of the query result,
  // as their descriptions say, not to qualified labels.
  s.push_back({"linear_forecast",
               [](const Keywords& k) { return linear_forecast::description(k.reserved); },
               ARGS({"query", "str", "SQL query that returns observed rows to forecast from"},
                    {"plot_description", "str", "short plot title for the artifact"},
                    {"plot_subtitle", "str", "human-readable summary of the forecast setup"},
                    {"target_table", "str", "primary table referenced by the SQL"},
                    {"time_column", "str", "column in the query result used to order the series"},
                    {"target_column", "str", "numeric column in the query result to forecast"},
                    {"feature_columns", "list[str] None",
                     "optional numeric driver columns in the query result"},
                    {"joined_tables", "list[str] None", "additional joined tables used in the SQL"},
                    {"trend_degree", "int None", "optional polynomial trend degree"},
                    {"seasonal_period", "int None", "optional seasonal cycle length in rows"},
                    {"seasonal_harmonics", "int None", "optional number of Fourier harmonics"},
                    {"alpha", "float None", "optional ridge regularization strength"},
                    {"log_target", "bool None", "optional log1p transform for the target"},
                    {"fit_intercept", "bool None", "optional flag to fit an intercept"},
                    {"clip_floor", "float None", "optional lower bound for the forecast bar"}),
               EXAMPLES(linear_forecast, 3),
               {{"latency", "medium"}, {"prompt_user", "no"}, {"memory_load", "medium"}}});
  // Writes its own output_name because the tool makes several columns: the value is a base name
  // here, not the label of one column.
  s.push_back({"pca", TRANSFORM(pca),
               ARGS({"output_name", "str", "base name for the new component columns"},
                    input_variables_arg(),
                    {"n_components", "int", "number of principal components to create"}),
               EXAMPLES(pca, 2), derived_medium_latency_annotations()});
  // The argument list is a ready-made function, so the lambda only converts it to records.
  s.push_back({"z_score", TRANSFORM(z_score), [] { return records(single_input_args()); },
               EXAMPLES(z_score, 2), derived_low_latency_annotations()});
  s.push_back({"word_count", TRANSFORM(word_count), [] { return records(single_input_args()); },
               EXAMPLES(word_count, 2), derived_low_latency_annotations()});
  s.push_back({"merge", TRANSFORM(merge), ARGS(output_name_arg(), input_variables_arg()),
               EXAMPLES(merge, 2), derived_low_latency_annotations()});
  // The operand types are matched to the operands by position, so the two lists have to be equally
  // long. The input variables are described here without the same-table wording of the shared
  // entry.
  s.push_back(
      {"equation", TRANSFORM(equation),
       ARGS(output_name_arg(),
            {"input_variables", "list[str]", "qualified labels for variables used in the equation"},
            {"equation_operands", "list", "operands used in the equation"},
            {"equation_operand_types", "list", "operand types aligned with equation_operands"},
            {"equation_ops", "list None", "operators between operands"}),
       EXAMPLES(equation, 2), derived_low_latency_annotations()});
  // The input variables are those that the filters mention, hence the separate description in
  // place of the shared one.
  s.push_back({"predicate", TRANSFORM(predicate),
               ARGS(output_name_arg(),
                    {"input_variables", "list[str]",
                     "qualified labels for variables referenced in filters"},
                    {"filters", "list[dict]", "filter objects used as the predicate"}),
               EXAMPLES(predicate, 2), derived_low_latency_annotations()});
  // TIME_BUCKETS is a view, and a view does not convert to std::string implicitly, hence the
  // explicit construction.
  s.push_back(
      {"time_bin", TRANSFORM(time_bin),
       ARGS(output_name_arg(), {"input_variable", "str", "qualified label for the time variable"},
            {"bucket", std::string(TIME_BUCKETS), "time bucket to truncate to"}),
       EXAMPLES(time_bin, 2), derived_low_latency_annotations()});
  // Names and filter groups are paired by index: the first name belongs to the first group. The
  // type is therefore a list of lists, one inner list of filters for each bucket.
  s.push_back(
      {"bucket", TRANSFORM(bucket),
       ARGS(output_name_arg(), input_variable_arg(),
            {"bucket_names", "list[str]", "bucket labels aligned with bucket_filters"},
            {"bucket_filters", "list[list[dict]]", "filter groups aligned with bucket_names"}),
       EXAMPLES(bucket, 4), derived_low_latency_annotations()});
  s.push_back({"force_cast", TRANSFORM(force_cast), [] { return records(single_input_args()); },
               EXAMPLES(force_cast, 2), derived_low_latency_annotations()});
  // The descriptions may be left out; when given, they line up with the labels by position.
  s.push_back(
      {"classify", TRANSFORM(classify),
       ARGS(output_name_arg(), input_variable_arg(),
            {"labels", "list[str]", "classification labels to assign"},
            {"descriptions", "list[str] None", "optional label descriptions aligned with labels"}),
       EXAMPLES(classify, 2), derived_high_latency_annotations()});
  s.push_back({"sem_extract", TRANSFORM(sem_extract),
               ARGS(output_name_arg(), input_variable_arg(),
                    {"query", "str", "semantic extraction target"}),
               EXAMPLES(sem_extract, 2), derived_high_latency_annotations()});
  s.push_back({"sem_filter", TRANSFORM(sem_filter),
               ARGS(output_name_arg(), input_variable_arg(),
                    {"filter_value", "str", "semantic value to score for"}),
               EXAMPLES(sem_filter, 2), derived_high_latency_annotations()});
  // Rated medium, unlike classify, sem_extract and sem_filter just above, which use the
  // high-latency set.
  s.push_back({"score", TRANSFORM(score),
               ARGS(output_name_arg(), input_variable_arg(),
                    {"to_value", "str", "target semantic direction"},
                    {"from_value", "str", "optional lower bound for bipolar scoring"}),
               EXAMPLES(score, 2), derived_medium_latency_annotations()});
  // Described through plain() like the non-derived tools, yet it shares the annotations of the
  // derived high-latency ones.
  s.push_back({"log", [](const Keywords&) { return plain("log", T::log_summary, T::log_usage); },
               ARGS({"label_variable", "str", "qualified label for the binary target variable"},
                    {"feature_variables", "list[str]", "list of qualified feature variable labels"},
                    {"lambda_value", "float None", "optional regularization strength"}),
               EXAMPLES(log, 2), derived_high_latency_annotations()});
  s.push_back({"query_tool_history",
               [](const Keywords&) {
                 // The usage contains a count to fill in, so PLAIN would leave the bare
                 // placeholder in the prompt.
                 std::string u = texts::prepared(T::query_tool_history_usage);
                 replace_all(u, "{count}", TOOL_HISTORY_COUNT);
                 return two_part("query_tool_history", T::query_tool_history_summary, std::move(u));
               },
               NO_ARGS, EXAMPLES(query_tool_history, 1), conversation_annotations()});
  s.push_back({"new_joins", PLAIN(new_joins),
               ARGS({"join_entries", "list[dict]",
                     "list of joins; each entry includes table_a_label, key_a_label, "
                     "table_b_label, key_b_label, and optional join_type"}),
               EXAMPLES(new_joins, 2), conversation_annotations()});
  // Shares composed() with conversate, so its usage also disappears when dsl_guidelines is off.
  // The list types are written "string[]" here, unlike the "list[str]" of other entries; these
  // texts are fixed and should not be made uniform.
  s.push_back(
      {"write_report",
       [](const Keywords&) {
         return composed("write_report", T::write_report_summary, T::write_report_usage);
       },
       ARGS({"report", "string", "complete markdown report"},
            {"tldr", "string", "single-sentence answer summary"},
            {"followups", "string[]",
             "followup questions starting with 'What is' or 'Why does' and including the "
             "CTA example"},
            {"cta", "string",
             "call-to-action sentence starting with an offer to clarify, then 'For "
             "example, ...'"},
            {"stat_citation_labels", "string[]", "column labels whose statistics were cited"}),
       EXAMPLES(write_report, 5), ends_loop_annotations()});
  // A tool may have no arguments, but it still needs an example and annotations, because the
  // definition constructor refuses empty lists of either.
  s.push_back({"finish", PLAIN(finish), NO_ARGS, EXAMPLES(finish, 1), ends_loop_annotations()});
  // The terminal note says no: the tool hands control back to the delegator, so the shared
  // loop-ending set would be wrong here.
  s.push_back({"give_up",
               PLAIN(give_up),
               ARGS({"reason", "string",
                     "detailed explanation with error_type, failed steps, attempts, and why "
                     "recovery is blocked"}),
               EXAMPLES(give_up, 2),
               {{"latency", "low"}, {"terminal", "no - returns control to the delegator"}}});
  s.push_back({"handoff_for_analysis", PLAIN(handoff_for_analysis), NO_ARGS,
               EXAMPLES(handoff_for_analysis, 1), conversation_annotations()});
  // Uses the reserved keywords but not the operator lists. Its plot_type has no trailing None,
  // unlike the one in build_plot.
  s.push_back(
      {"build_plot_sql", [](const Keywords& k) { return build_plot_sql::description(k.reserved); },
       ARGS({"plot_description", "str", "short plot title for the artifact"},
            {"plot_subtitle", "str", "human-readable summary of the plot configuration"},
            {"plot_type", R"(Enum["bar", "scatter", "line"])", "plot type to render"},
            {"target_table", "str", "fully qualified label for the primary table"},
            {"sql", "str", "SQL query that returns x_val and y_val columns"},
            {"x_axis_name", "str", "human-readable x-axis label"},
            {"y_axis_name", "str", "human-readable y-axis label"},
            {"joined_tables", "list[str] None", "additional joined tables used in the SQL"}),
       EXAMPLES(build_plot_sql, 2), sql_artifact_annotations()});
  // The headers are matched to the SQL output by position, so the order stated in the argument
  // text is part of the contract with the model.
  s.push_back(
      {"build_spreadsheet_sql",
       [](const Keywords& k) { return build_spreadsheet_sql::description(k.reserved); },
       ARGS({"spreadsheet_description", "str", "short spreadsheet title for the artifact"},
            {"spreadsheet_subtitle", "str",
             "human-readable summary of the spreadsheet configuration"},
            {"target_table", "str", "fully qualified label for the primary table"},
            {"sql", "str", "SQL query that returns the spreadsheet columns"},
            {"column_headers", "list[str]", "column header names in the same order as SQL output"},
            {"joined_tables", "list[str] None", "additional joined tables used in the SQL"}),
       EXAMPLES(build_spreadsheet_sql, 2), sql_artifact_annotations()});
  s.push_back({"transformation_sql",
               [](const Keywords& k) { return transformation_sql::description(k.reserved); },
               [] {
                 // records() accepts only ToolArgument, so these records are moved into the
                 // variant by hand. They are held there as TransformationSqlArgs until read_typed
                 // converts them.
                 std::vector<ToolArgRecord> out;
                 for (auto& a : transformation_sql::args()) out.emplace_back(std::move(a));
                 return out;
               },
               EXAMPLES(transformation_sql, 2), derived_high_latency_annotations()});
  // Two of the annotation values explain themselves in words, so no shared set can be used.
  s.push_back({"inspect_table",
               PLAIN(inspect_table),
               ARGS({"table_label", "str", "fully qualified table label to inspect"}),
               EXAMPLES(inspect_table, 1),
               {{"latency", "low, reads metadata only"},
                {"prompt_user", "no"},
                {"memory_load", "none, does not load table data"}}});
  return s;
}

#undef PLAIN
#undef TRANSFORM
#undef EXAMPLES
#undef ARGS
#undef NO_ARGS

}  // namespace

// The list is built once, on the first call, and concurrent first callers wait for it. The
// reference stays valid until the process ends. No request data is stored in it: operators and
// keywords are handed to the description functions each time a tool is built.
const std::vector<ToolSpec>& catalogue_specs() {
  // Batch threads still build tool prompts while the process exits.
  static const veltrane::base::NoDestructor<std::vector<ToolSpec>> specs(build_specs());
  return *specs;
}

}  // namespace ondrix::prompts::tools
