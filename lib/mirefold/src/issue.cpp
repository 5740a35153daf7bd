/*
 * Reads the payload of a MirefoldIssue and renders it as text. The accessors fall back to an empty
 * string or 0 when the payload holds something else, so display can call them without checking
 * first.
 */
#include "mirefold/issue.h"

#include "base/no_destructor.h"

namespace veltrane::mirefold {

// The reference points into this issue, or to the shared empty string, so it must not outlive the
// issue.
const std::string& MirefoldIssue::text() const {
  // Sink threads may still report an issue while the process exits.
  static const base::NoDestructor<std::string> empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : *empty;
}

// 0 is not a valid HTTP status, so it can stand for "none held".
std::uint16_t MirefoldIssue::status() const {
  const auto* s = std::get_if<std::uint16_t>(&payload_);
  return s ? *s : 0;
}

std::string MirefoldIssue::display() const {
  switch (kind_) {
    case Kind::TokenMissing:
      return "mirefold token missing";
    case Kind::TokenConflict:
      return "mirefold token conflict: " + text();
    case Kind::Http:
      return "mirefold http: " + text();
    case Kind::HttpStatus:
      return "mirefold http status: " + std::to_string(status());
    case Kind::Io:
      return "mirefold io: " + text();
    case Kind::Arrow:
      return "mirefold arrow: " + text();
    case Kind::Schema:
      return "mirefold schema: " + text();
    case Kind::Spool:
      return "mirefold spool: " + text();
    case Kind::Table:
      return "mirefold table: " + text();
    case Kind::Json:
      return "mirefold json: " + text();
    case Kind::Runtime:
      return "mirefold runtime: " + text();
  }
  return text();
}

}  // namespace veltrane::mirefold
