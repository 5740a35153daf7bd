/*
 * Turns a batch of activity records into one multipart POST and sends it with retries. Each record
 * is written twice: as a short summary in a shared JSON array, and in full as its own gzip part,
 * both starting from the same head fields. The batch upload builds the summaries, compresses the
 * records, assembles the form and then hands a single-attempt function to the retry helper, so a
 * retry resends the same bytes. Failures along this path end in a log line and a plain return. The
 * token cell is read once, before the work starts.
 */
#include "activity/upload.h"

#include <zlib.h>

#include <random>

#include "activity/compact_json.h"
#include "log_internal.h"
#include "retry_internal.h"
#include "utf8/controls.h"

namespace ondrix::activity {
namespace {

namespace http = veltrane::http;

// Appended directly to `api_base`, which carries no trailing slash, so the leading slash here is
// needed.
constexpr std::string_view UPLOAD_PATH = "/activities/ingest/v2";

// Compact JSON; text that is not valid UTF-8 is written with replacement characters rather than
// failing the whole batch.
std::string dump(const Json& v) {
  std::string out;
  append_compact_json(out, v);
  return out;
}

// Writes `"key":value,` pairs in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter() { out_ = "{"; }
  // `json` is pasted in as it stands and must already be valid JSON text. A buffer longer than the
  // opening brace means a pair came before, so the comma goes in front of the new pair and none
  // trails at the end.
  void raw(std::string_view key, std::string_view json) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;  // our own key names need no escaping
    out_ += "\":";
    out_ += json;
  }
  // Writes the key with empty text, then serialises the value straight into the buffer, which
  // saves a temporary string.
  void value(std::string_view key, const Json& v) {
    raw(key, "");
    append_compact_json(out_, v);
  }
  template <class T>
  void opt(std::string_view key, const std::optional<T>& v) {
    if (v) value(key, Json(*v));
  }
  // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Fields from activity_id to message_id: the head both forms share. `dataset_null` writes an
// absent dataset_id as null (the full form) instead of leaving it out (the summary).
void write_head(ObjectWriter& w, const AgentActivity& a, bool dataset_null) {
  const ActivityData& d = a.data;
  w.value("activity_id", d.activity_id);
  w.value("started_at", d.started_at);
  w.value("activity_type", d.activity_type);
  w.opt("parent_activity_id", d.parent_activity_id);
  w.value("credits", d.credits);
  if (d.dataset_id || dataset_null)
    w.value("dataset_id", d.dataset_id ? Json(*d.dataset_id) : Json());
  w.opt("chat_id", a.chat_id);
  w.opt("completed_at", d.completed_at);
  w.opt("duration_ns", d.duration_ns);
  w.opt("message_id", a.message_id);
  w.opt("model", d.model);
  w.opt("provider", d.provider);
  w.opt("tool_name", a.tool_name);
  w.opt("agent_driver", d.agent_driver);
  w.opt("is_error", d.is_error);
  w.opt("error_type", d.error_type);
  w.opt("prompt_key", d.prompt_key);
  w.opt("query", d.query);
}

// Trims only what has the expected shape: a value that is not an array comes back whole, and
// elements that are not objects are kept as they are. For example, [{"id":1,"body":"x"},7] becomes
// [{"id":1},7]; missing keys are not filled in.
Json reduced_artifacts(const Json& artifacts) {
  if (!artifacts.is_array()) return artifacts;
  Json out = Json::array();
  for (const auto& e : artifacts) {
    if (!e.is_object()) {
      out.push_back(e);
      continue;
    }
    Json kept = Json::object();
    for (const char* k : {"id", "type", "description"})
      if (auto it = e.find(k); it != e.end()) kept[k] = *it;
    out.push_back(std::move(kept));
  }
  return out;
}

std::expected<std::string, std::string> gzip(std::string_view data) {
  z_stream zs{};
  // 31 = a 32 KiB window with the gzip wrapper; zlib's default header has no name and mtime 0.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected("gzip init failed");
  std::string out;
  // `deflateBound` gives the worst-case compressed size, so the single `Z_FINISH` call below has
  // room for the whole stream and no output loop is needed.
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer from the worst-case size down to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected("gzip compression did not finish");
  return out;
}

// Quotes text for both part headers and logged id lists: a"b becomes "a\"b". Only quotes and
// backslashes are escaped; control characters pass through, which is why `build_form` checks names
// first.
std::string escape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string random_boundary() {
  // Once per upload: the system's source each time, with no generator kept per thread.
  std::random_device source;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string b = "----veltrane";
  // Three 32-bit words give 8 hex digits each, lowest digit first: 0x1234abcd is written as
  // dcba4321. With the 12-character prefix the boundary has 36 characters, within the 70 that
  // multipart allows.
  for (int i = 0; i < 3; ++i)
    for (std::uint32_t w = source(), d = 0; d < 8; ++d, w >>= 4) b += HEX[w % 16];
  return b;
}

// Owns the compressed bytes that a `FormPart` only views.
struct Part {
  std::string name;
  std::string gz;
};

// Makes one request and leaves `form` untouched, so that the next attempt can send it again. Any
// status outside 200 to 299, redirects included, becomes an error carrying that status.
std::expected<void, ActivityStreamError> attempt(const UploadConfig& config, const std::string& url,
                                                 const std::string& token, const Form& form) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", form.content_type}};
  req.body = form.body;
  req.total_timeout = config.request_timeout;
  auto resp = config.client->send(req);
  if (!resp) {
    // A request that cannot be built (a token no header can carry, a URL that is not allowed)
    // fails alike on every attempt: it is no network failure and is given up at once.
    const bool network = resp.error().kind != http::ErrorKind::Build;
    return std::unexpected(ActivityStreamError{resp.error().message, std::nullopt, network});
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  return std::unexpected(
      ActivityStreamError{"HTTP " + std::to_string(resp->status), resp->status, false});
}

}  // namespace

// A request that could not be built has neither the network flag nor a status, so it falls through
// to false and ends the retries.
bool ActivityStreamError::retryable() const {
  if (network) return true;
  if (!status_code) return false;
  switch (*status_code) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 529:
      return true;
    default:
      return false;
  }
}

std::string summary_json(const AgentActivity& a) {
  ObjectWriter w;
  write_head(w, a, false);
  if (a.artifacts) w.raw("artifacts", dump(reduced_artifacts(*a.artifacts)));
  return std::move(w).finish();
}

// The text must be written before the tree is reset. From then on the full form takes its metadata
// from `metadata_json`, since the record no longer holds any.
QueuedActivity queued(AgentActivity a) {
  QueuedActivity q;
  if (a.data.metadata) {
    std::string text;
    append_compact_json(text, *a.data.metadata);
    q.metadata_json.emplace(text);
    a.data.metadata.reset();
  }
  q.record = std::move(a);
  return q;
}

namespace {

// Text already written wins over the tree and is inserted without parsing. With neither present,
// the `metadata` key is left out.
std::string record_json(const AgentActivity& a,
                        const std::optional<quennet::ingest::PooledText>& metadata_json) {
  ObjectWriter w;
  write_head(w, a, true);
  if (a.artifacts) w.value("artifacts", *a.artifacts);
  if (metadata_json)
    w.raw("metadata", metadata_json->view());
  else if (a.data.metadata)
    w.value("metadata", *a.data.metadata);
  return std::move(w).finish();
}

}  // namespace

std::string record_json(const QueuedActivity& q) { return record_json(q.record, q.metadata_json); }

std::string record_json(const AgentActivity& a) { return record_json(a, std::nullopt); }

std::expected<std::string, std::string> compress_activity(const AgentActivity& a) {
  return gzip(record_json(a));
}

namespace {

template <class Record, class IdOf>
std::string quoted_ids(std::span<const Record> batch, IdOf id_of) {
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) out += ", ";
    out += escape_quoted(id_of(batch[i]));
  }
  out += ']';
  return out;
}

std::string id_list(std::span<const QueuedActivity> batch) {
  // The explicit return type passes the id by reference; without it the lambda would return a
  // copy.
  return quoted_ids(batch, [](const QueuedActivity& q) -> const std::string& {
    return q.record.data.activity_id;
  });
}

}  // namespace

std::string id_list(std::span<const AgentActivity> batch) {
  return quoted_ids(
      batch, [](const AgentActivity& a) -> const std::string& { return a.data.activity_id; });
}

// A part's content must not contain the delimiter, or a reader would end the part early. Contents
// are searched while the body is built, and on a clash the whole body is thrown away and rebuilt
// with a new random boundary.
std::expected<Form, std::string> build_form(std::span<const FormPart> parts) {
  for (const auto& p : parts)
    if (veltrane::utf8::has_ascii_control(p.name))
      return std::unexpected("part name holds a control character");
  for (;;) {
    const std::string boundary = random_boundary();
    const std::string delimiter = "--" + boundary;
    Form f;
    f.content_type = "multipart/form-data; boundary=" + boundary;
    bool clash = false;
    for (const auto& p : parts) {
      if (p.content.find(delimiter) != std::string_view::npos) clash = true;
      f.body += delimiter + "\r\nContent-Disposition: form-data; name=" + escape_quoted(p.name) +
                "\r\nContent-Type: " + p.content_type + "\r\n\r\n";
      f.body += p.content;
      f.body += "\r\n";
    }
    // The two dashes after the delimiter mark the end of the form; with no parts, this line is the
    // entire body.
    f.body += delimiter + "--\r\n";
    if (!clash) return f;
  }
}

void send_batch(std::span<const AgentActivity> batch, const UploadConfig& config,
                const TokenCell& jwt) {
  std::vector<QueuedActivity> records;
  records.reserve(batch.size());
  for (const auto& a : batch) records.push_back(queued(a));
  send_batch(records, config, jwt);
}

void send_batch(std::span<const QueuedActivity> batch, const UploadConfig& config,
                const TokenCell& jwt) {
  if (batch.empty()) return;
  // One copy serves every attempt for this batch, so a token set during the retries takes effect
  // from the next batch.
  const std::string token = jwt.get();
  const std::string count = std::to_string(batch.size());

  std::string summaries = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) summaries += ',';
    summaries += summary_json(batch[i].record);
  }
  summaries += ']';

  std::vector<Part> parts;
  // Compression is all or nothing: one record that fails or throws drops the whole batch before
  // anything is sent.
  try {
    parts.reserve(batch.size());
    for (const auto& q : batch) {
      auto gz = gzip(record_json(q));
      if (!gz) {
        log::odx(log::Level::Error, "activity_batch_compression_failed activity_count=" + count +
                                        " error=" + gz.error());
        return;
      }
      parts.push_back({"activity_" + q.record.data.activity_id, std::move(*gz)});
    }
  } catch (const std::exception& e) {
    log::odx(log::Level::Error,
             "activity_batch_compression_panic activity_count=" + count + " error=" + e.what());
    return;
  }

  // These entries view `summaries` and the strings in `parts`, so both must stay alive and
  // unchanged until `build_form` has copied them into the body.
  std::vector<FormPart> form_parts;
  form_parts.push_back({"activities", "application/json", summaries});
  for (const auto& p : parts) form_parts.push_back({p.name, "application/gzip", p.gz});
  auto form = build_form(form_parts);
  if (!form) {
    // The sink refuses such ids before they are queued; this guards the headers all the same.
    log::odx(log::Level::Error, "activities_stream_failed activity_count=" + count +
                                    " error=" + form.error() + " status_code=None");
    return;
  }

  const std::string url = config.api_base + std::string(UPLOAD_PATH);
  // Nothing cancels this token, so the retries run until success, an error that is not retryable,
  // or the configured limit.
  veltrane::tasks::CancelToken never;
  auto result = with_logged_retry(
      config.retry, *config.clock, never, [&] { return attempt(config, url, token, *form); },
      [](const ActivityStreamError& e) { return e.retryable(); },
      [](const ActivityStreamError& e) { return e.message; });
  if (result) {
    log::odx(log::Level::Info,
             "activities_streamed_v2 activity_count=" + count + " activity_ids=" + id_list(batch));
    return;
  }
  const auto& e = result.error();
  // Written as Some(503) when the server answered, and None when there was no reply or no request.
  std::string status =
      e.status_code ? "Some(" + std::to_string(*e.status_code) + ")" : std::string("None");
  log::odx(log::Level::Error, "activities_stream_failed activity_count=" + count +
                                  " error=" + e.message + " status_code=" + status);
}

}  // namespace ondrix::activity
