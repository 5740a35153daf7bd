#include "utf8/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>
#include <vector>

namespace veltrane::utf8 {

std::optional<std::string> from_charset(std::string_view bytes, std::string_view charset) {
  // An empty name would open ICU's default converter, which is not what a peer declared; a name
  // with a NUL in it names nothing.
  if (charset.empty() || charset.find('\0') != std::string_view::npos) return std::nullopt;
  if (bytes.size() > INT32_MAX) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(
      ucnv_open(std::string(charset).c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !cnv) return std::nullopt;

  // Measured first, then converted: a reply's body may be large, and most bytes give one unit.
  const auto* src = bytes.data();
  const auto len = static_cast<int32_t>(bytes.size());
  int32_t n = ucnv_toUChars(cnv.get(), nullptr, 0, src, len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  ucnv_reset(cnv.get());
  std::vector<UChar> units(static_cast<std::size_t>(n) + 1);
  n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), src, len, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Unpaired surrogates (which no charset should give) become U+FFFD too.
  int32_t written = 0;
  u_strToUTF8WithSub(nullptr, 0, &written, units.data(), n, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(written), '\0');
  u_strToUTF8WithSub(out.data(), written, &written, units.data(), n, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace veltrane::utf8
