/*
 * Uploads Arrow IPC streams to an HTTP ingest endpoint and adapts uploading and schema lookup to
 * the callbacks a sink uses. The factories check that a token is set, choose a schema lookup and
 * join it with an HTTP client in one shared ingest object. An upload parses the stream, compares
 * its schema hash with the table's, rewrites the batches if the two differ, then compresses and
 * posts the bytes. Failures travel as MirefoldIssue values and become SinkIssue kinds only in the
 * arrow_link functions. The ingest object keeps no token: auth_token is asked again for each
 * upload.
 */
#include "mirefold/ingest.h"

#include <zstd.h>

#include <chrono>
#include <memory>

#include "base/thread_slot.h"
#include "base/try.h"
#include "mirefold/auth_token.h"
#include "mirefold/ipc_stream.h"

namespace veltrane::mirefold {
namespace {

// Describes the body as it is after decompression; the zstd layer is announced separately in
// Content-Encoding.
constexpr std::string_view ARROW_STREAM_TYPE = "application/vnd.apache.arrow.stream";

// Returns a bare std::unexpected, which converts to whichever std::expected the caller returns.
std::unexpected<MirefoldIssue> http_issue(std::string text) {
  return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Http, std::move(text)));
}

// One compression context per thread: creating one per upload costs more than compressing a
// small batch. A thread that cannot keep one makes one for the upload alone.
struct ZstdFree {
  void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};
using ZstdContext = std::unique_ptr<ZSTD_CCtx, ZstdFree>;
base::ThreadSlot<ZstdContext> g_zstd;

}  // namespace

// Last step of both create and new_fixed_schema. It stores base_url as given, so callers must
// strip trailing slashes first: schema_source appends "/health" to it directly.
std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> MirefoldIngest::build(
    std::string base_url, std::uint64_t timeout_ms, std::int32_t zstd_level,
    std::shared_ptr<SchemaLookup> lookup) {
  std::shared_ptr<MirefoldIngest> ingest(new MirefoldIngest());
  try {
    ingest->client_ = http::make_client();
  } catch (const std::exception& e) {
    return http_issue(e.what());
  }
  ingest->base_url_ = std::move(base_url);
  ingest->timeout_ms_ = timeout_ms;
  ingest->zstd_level_ = zstd_level;
  ingest->lookup_ = std::move(lookup);
  return ingest;
}

// The token is checked first, so a missing one fails here and not at the first upload. Whatever
// issue token_value reports, the caller sees TokenMissing.
std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> MirefoldIngest::create(
    IngestSettings settings) {
  if (!auth_token::token_value()) return std::unexpected(MirefoldIssue::token_missing());
  std::string base = detail::strip_trailing_slashes(std::move(settings.base_url));
  // base is copied into the cache, not moved, because build still needs it below.
  ASSIGN_OR_RETURN(auto cache,
                   SchemaCache::create(base, settings.schema_ttl_ms, settings.timeout_ms));
  return build(std::move(base), settings.timeout_ms, settings.zstd_level, std::move(cache));
}

// Binds the ingest to one table. The lookup makes no request and answers for table_key alone, so
// an upload for another key ends in a Table issue before anything is posted.
std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> MirefoldIngest::new_fixed_schema(
    IngestSettings settings, std::string table_key, arrow::SchemaPtr schema) {
  if (!auth_token::token_value()) return std::unexpected(MirefoldIssue::token_missing());
  std::string base = detail::strip_trailing_slashes(std::move(settings.base_url));
  if (!schema) return std::unexpected(MirefoldIssue::arrow("no schema given"));
  // Must run before schema is moved into the SchemaInfo below.
  ASSIGN_OR_RETURN(auto hash, schema_hash(*schema));
  auto lookup = std::make_shared<FixedSchema>(
      std::move(table_key),
      SchemaInfo{std::move(schema), std::move(hash), detail::wall_clock_ms()});
  return build(std::move(base), settings.timeout_ms, settings.zstd_level, std::move(lookup));
}

// The token has to be set before create, which refuses to go on without one. Nothing here takes
// the token back if create then fails.
std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> MirefoldIngest::new_with_token(
    IngestSettings settings, std::string token) {
  TRY(auth_token::set_auth_token_inner(std::move(token)));
  return create(std::move(settings));
}

std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue>
MirefoldIngest::new_fixed_schema_with_token(IngestSettings settings, std::string table_key,
                                            arrow::SchemaPtr schema, std::string token) {
  TRY(auth_token::set_auth_token_inner(std::move(token)));
  return new_fixed_schema(std::move(settings), std::move(table_key), std::move(schema));
}

namespace ingest_http {

// Returns one complete zstd frame. The context may be shared by all ingests that upload on this
// thread, so every call sets its parameters afresh.
std::expected<std::vector<std::uint8_t>, MirefoldIssue> compress_zstd(
    std::span<const std::uint8_t> input, std::int32_t level) {
  base::ThreadOrLocal<ZstdContext> kept(g_zstd);
  ZstdContext& ctx = *kept;
  // Empty on the thread's first upload, or when the context is local to this call; otherwise the
  // earlier one is reused.
  if (!ctx) ctx.reset(ZSTD_createCCtx());
  auto io_issue = [](std::size_t code) {
    return std::unexpected(
        MirefoldIssue::with_text(MirefoldIssue::Kind::Io, ZSTD_getErrorName(code)));
  };
  if (!ctx)
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Io, "no zstd context"));
  // Clears the level and any frame left unfinished by an earlier failed call. zstd allows
  // parameters to be reset only between frames, so the session is reset along with them.
  ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  for (auto [param, value] :
       {std::pair{ZSTD_c_compressionLevel, static_cast<int>(level)},
        std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_checksumFlag, 0}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(ctx.get(), param, value);
    if (ZSTD_isError(rc)) return io_issue(rc);
  }
  // compressBound gives the worst-case size, so a single compress2 call has enough room. It is
  // above zero even for empty input, which still yields a valid frame.
  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  // compress2 knows the input size up front, so the frame header carries it.
  const std::size_t n =
      ZSTD_compress2(ctx.get(), out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(n)) return io_issue(n);
  out.resize(n);
  return out;
}

// Parsing, schema lookup, alignment, compression and the header check all come before the POST, so
// a failure in any of them means that no batch was sent. The lookup may make a GET of its own when
// it is a SchemaCache.
std::expected<void, MirefoldIssue> send_ipc(const Target& target, std::string_view table_key,
                                            std::string_view trace,
                                            std::span<const std::uint8_t> ipc) {
  ASSIGN_OR_RETURN(auto stream, ipc_stream::read_stream_bytes(ipc));
  ASSIGN_OR_RETURN(auto hash, schema_hash(*stream.schema));
  ASSIGN_OR_RETURN(auto info, target.lookup.get(table_key));

  // Declared outside the branch because body_source may view it until compress_zstd has run.
  std::vector<std::uint8_t> realigned;
  std::span<const std::uint8_t> body_source = ipc;
  // With equal hashes the caller's bytes go out as they came. Otherwise every batch is rebuilt:
  // columns (b, a) sent to a table (a, b, c), with c nullable, go out as a, b and a c full of
  // nulls. One batch that does not fit fails the whole upload.
  if (info.hash != hash) {
    std::vector<arrow::RecordBatchPtr> aligned;
    aligned.reserve(stream.batches.size());
    for (const auto& b : stream.batches) {
      ASSIGN_OR_RETURN(auto a, align_batch(*b, info.schema));
      aligned.push_back(std::move(a));
    }
    ASSIGN_OR_RETURN(realigned, ipc_stream::write_stream_bytes(info.schema, aligned));
    body_source = realigned;
  }
  ASSIGN_OR_RETURN(auto body, compress_zstd(body_source, target.zstd_level));
  ASSIGN_OR_RETURN(auto token, auth_token::token_value());

  // Values from outside must not split a header; refused before anything is sent.
  if (!http::header_value_ok(table_key) || !http::header_value_ok(trace)) {
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Table,
                                                    "table key or trace holds control characters"));
  }
  http::Request request;
  request.method = "POST";
  // A Target can be filled without going through the factories, so slashes are stripped again:
  // "host/" and "host" both give "host/ingest".
  request.url = detail::strip_trailing_slashes(std::string(target.base_url)) + "/ingest";
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Content-Type", std::string(ARROW_STREAM_TYPE)},
                     {"Content-Encoding", "zstd"},
                     {"X-Mirefold-Table", std::string(table_key)}};
  if (!trace.empty()) request.headers.push_back({"X-Mirefold-Trace", std::string(trace)});
  request.body.emplace(reinterpret_cast<const char*>(body.data()), body.size());
  request.total_timeout = std::chrono::milliseconds(target.timeout_ms);
  // The reply body is never read; a small limit keeps a misbehaving endpoint from filling memory.
  request.max_body_bytes = 64 * 1024;
  // A second way to stop besides the total timeout: the request counts as cancelled once the exit
  // deadline has passed.
  request.cancelled = [] { return exit_deadline_passed(); };
  auto reply = target.client.send(request);
  if (!reply) {
    // A reply head already arrived: its status decides, whatever happened to the body.
    if (reply.error().status) {
      // A 200 whose body then broke off is still a delivered upload, and a 413 still reaches
      // upload_issue as 413.
      const std::uint16_t status = *reply.error().status;
      if (status >= 200 && status <= 299) return {};
      return std::unexpected(MirefoldIssue::http_status(status));
    }
    // Without a status it is unknown whether the endpoint took the batch.
    return http_issue(reply.error().message);
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(MirefoldIssue::http_status(reply->status));
  }
  return {};
}

}  // namespace ingest_http

namespace arrow_link {

namespace {

// The rows both tables share; they differ in 404 and 413 only. Every kind is named, so a new
// one does not pass unseen as Other; each outcome keeps the issue's words as its cause.
SinkIssue common_issue(const MirefoldIssue& issue) {
  using K = MirefoldIssue::Kind;
  using S = SinkIssue::Kind;
  std::string cause = issue.display();
  switch (issue.kind()) {
    case K::TokenMissing:
    case K::TokenConflict:
      return SinkIssue::of(S::TokenInvalid, std::move(cause));
    case K::Http:
      return SinkIssue::of(S::ServiceUnreachable, std::move(cause));
    // 400, 415 and 422 refuse the request itself and keep their number in the issue. 401 and 403
    // join the token kinds. The rest, such as 429 or 500, count as the service being unreachable.
    // 413 does not get here, since both callers handle it first.
    case K::HttpStatus: {
      const std::uint16_t status = issue.status();
      if (status == 400 || status == 415 || status == 422)
        return SinkIssue::bad_request(status, std::move(cause));
      if (status == 401 || status == 403) return SinkIssue::of(S::TokenInvalid, std::move(cause));
      return SinkIssue::of(S::ServiceUnreachable, std::move(cause));
    }
    case K::Io:
    case K::Arrow:
    case K::Schema:
    case K::Spool:
    case K::Table:
    case K::Json:
    case K::Runtime:
      return SinkIssue::of(S::Other, std::move(cause));
  }
  // Every named kind returns above; this covers a value outside the enumerators.
  return SinkIssue::of(S::Other, std::move(cause));
}

}  // namespace

// 413 is picked out first because common_issue would report it as ServiceUnreachable. Issues from
// the schema lookup inside send_ipc pass through here too.
SinkIssue upload_issue(const MirefoldIssue& issue) {
  if (issue.kind() == MirefoldIssue::Kind::HttpStatus && issue.status() == 413) {
    return SinkIssue::of(SinkIssue::Kind::BodyTooLarge, issue.display());
  }
  return common_issue(issue);
}

// A 413 becomes Other and not BodyTooLarge, because a schema request carries no body that could be
// made smaller.
SinkIssue schema_issue(const MirefoldIssue& issue) {
  if (issue.kind() == MirefoldIssue::Kind::HttpStatus) {
    if (issue.status() == 404) return SinkIssue::of(SinkIssue::Kind::NoSchema, issue.display());
    if (issue.status() == 413) return SinkIssue::of(SinkIssue::Kind::Other, issue.display());
  }
  return common_issue(issue);
}

// The closure owns a share of the ingest, which keeps the lookup and client borrowed by Target
// alive during each call.
ArrowDispatch arrow_dispatch(std::shared_ptr<MirefoldIngest> ingest, std::string table_key) {
  return [ingest = std::move(ingest),
          table_key = std::move(table_key)](std::span<const std::uint8_t> bytes) -> DispatchResult {
    const ingest_http::Target target{ingest->base_url(), *ingest->schema_lookup(),
                                     *ingest->client(), ingest->timeout_ms(), ingest->zstd_level()};
    // The empty trace leaves out the X-Mirefold-Trace header.
    auto sent = ingest_http::send_ipc(target, table_key, "", bytes);
    if (sent) return {};
    return std::unexpected(upload_issue(sent.error()));
  };
}

SchemaSource fixed_schema_source(arrow::SchemaPtr schema) {
  return FixedSchemaSource{std::move(schema)};
}

// Each call probes /health before it asks the lookup, so a service that is down is reported even
// when the schema is fixed or still cached.
SchemaSource schema_source(std::shared_ptr<MirefoldIngest> ingest, std::string table_key) {
  return [ingest = std::move(ingest), table_key = std::move(table_key)]() -> SchemaResult {
    http::Request health;
    // The probe sends no Authorization header, so its success says nothing about the token.
    health.url = ingest->base_url() + "/health";
    health.total_timeout = std::chrono::milliseconds(ingest->timeout_ms());
    health.max_body_bytes = 64 * 1024;
    auto reply = ingest->client()->send(health);
    if (!reply)
      return std::unexpected(
          SinkIssue::of(SinkIssue::Kind::ServiceUnreachable, "health: " + reply.error().message));
    if (reply->status < 200 || reply->status > 299)
      return std::unexpected(SinkIssue::of(SinkIssue::Kind::ServiceUnreachable,
                                           "health: status " + std::to_string(reply->status)));
    auto info = ingest->schema_lookup()->get(table_key);
    if (!info) return std::unexpected(schema_issue(info.error()));
    return info->schema;
  };
}

}  // namespace arrow_link

}  // namespace veltrane::mirefold
