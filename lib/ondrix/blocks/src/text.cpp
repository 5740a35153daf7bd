/*
 * Prepares texts for a prompt: it strips markers and escapes, fills placeholders, wraps bodies in
 * headings and sections, and trims and counts Unicode text. With several values, filling first
 * tries a single pass and falls back to replacing one placeholder after the other when a value or
 * a stray brace could change what matches. The render functions fetch their templates from the
 * texts table and fill them with replace_all.
 */
#include "ondrix/blocks/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ondrix/blocks/texts.h"
#include "utf8/utf8.h"

namespace ondrix::prompts {

// The closing marker is removed only if the opening one was there: #"abc"#, #"abc" and #"abc all
// give abc, while abc"# stays as it is.
std::string unescape_lc(std::string text) {
  std::string_view body = text;
  if (body.size() >= 2 && body.starts_with("#\"")) {
    body.remove_prefix(2);
    if (body.ends_with("\"#"))
      body.remove_suffix(2);
    else if (body.ends_with('"'))
      body.remove_suffix(1);
  }
  if (body.empty()) return {};
  // Without a backslash there is nothing to decode. If no marker was cut off either, the argument
  // itself is returned and no copy is made.
  if (body.find('\\') == std::string_view::npos) {
    if (body.size() == text.size()) return text;
    return std::string(body);
  }
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash at the very end has no partner and is kept.
    if (c != '\\' || i + 1 == body.size()) {
      out += c;
      continue;
    }
    char next = body[i + 1];
    switch (next) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '"':
        out += '"';
        break;
      default:
        // Unknown escapes stay as written; the next character is copied on the next turn.
        out += '\\';
        continue;
    }
    // Steps over the character after the backslash, so an escaped backslash followed by n gives a
    // backslash and an n, not a line feed. The default case skips this step through its continue.
    ++i;
  }
  return out;
}

// Inserted values are not searched again, so a value may contain its own placeholder: {a} replaced
// by {a}{b} in "{a}-{a}" gives "{a}{b}-{a}{b}". The result is built aside, so value may even be a
// view into text.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder matches at every position without moving `from` forward, so the loop
  // below would not end.
  if (placeholder.empty()) return;
  std::size_t pos = text.find(placeholder);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(value);
    from = pos + placeholder.size();
    pos = text.find(placeholder, from);
  }
  out.append(text, from);
  text = std::move(out);
}

namespace {
// One pass over `text` into `out`, or false (with `out` as it was) when the values could form or
// hide a placeholder, so that filling in turn could give another text.
bool fill_in_one_pass(std::string& out, std::string_view text, std::span<const Fill> values) {
  // Distinct placeholders of the form {name} can match at most one at a place, so the order in
  // which they are tried does not matter.
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The single pass needs values without braces, and distinct placeholders that start with { and
    // have their first } at the end. Then no placeholder is the beginning of another, and no value
    // can bring in a brace.
    auto [placeholder, value] = values[i];
    if (value.find_first_of("{}") != std::string_view::npos || !placeholder.starts_with('{') ||
        placeholder.find('}') != placeholder.size() - 1)
      return false;
    for (std::size_t j = 0; j < i; ++j)
      if (values[j].first == placeholder) return false;
  }
  // `out` may already hold the caller's text, so a rollback must return to this size and not to
  // zero.
  const std::size_t start = out.size();
  std::size_t from = 0;
  std::size_t next = 0;  // texts mostly hold their placeholders in the order they are given
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', from)) {
    std::string_view rest = text.substr(open);
    const Fill* hit = nullptr;
    // Tries the expected placeholder first and all of them otherwise. In "{a} {b} {a}" the first
    // two are hit by the guess; then next is 2, past the end, and the scan finds {a}.
    if (next < values.size() && rest.starts_with(values[next].first)) {
      hit = &values[next];
    } else {
      for (const Fill& f : values)
        if (rest.starts_with(f.first)) {
          hit = &f;
          break;
        }
    }
    // A brace that opens none of the placeholders could join with a value into a new one.
    if (hit == nullptr) {
      out.resize(start);
      return false;
    }
    out.append(text, from, open - from);
    out.append(hit->second);
    from = open + hit->first.size();
    next = static_cast<std::size_t>(hit - values.data()) + 1;
  }
  out.append(text, from);
  return true;
}
}  // namespace

// Gives what replace_all would give when called for each value in order. With {a} as "{b}" and {b}
// as "x", the text "{a}{b}" becomes "{b}{b}" and then "xx", so the order of the values matters.
void fill_placeholders(std::string& text, std::span<const Fill> values) {
  std::string out;
  out.reserve(text.size() + 64);
  if (fill_in_one_pass(out, text, values)) {
    text = std::move(out);
    return;
  }
  for (auto [placeholder, value] : values) replace_all(text, placeholder, value);
}

// Appends the filled text to `out` without copying `text` first, except in the fallback. Neither
// `text` nor a value may be a view into `out`, since appending can move its buffer.
void append_filled(std::string& out, std::string_view text, std::span<const Fill> values) {
  if (values.size() == 1) {
    // One placeholder: replace_all is itself a single pass.
    auto [placeholder, value] = values[0];
    std::size_t from = 0;
    if (!placeholder.empty())
      for (std::size_t pos = text.find(placeholder); pos != std::string_view::npos;
           pos = text.find(placeholder, from)) {
        out.append(text, from, pos - from);
        out.append(value);
        from = pos + placeholder.size();
      }
    out.append(text, from);
    return;
  }
  // A refusal leaves `out` as it was, so the copy filled below can be appended whole.
  if (fill_in_one_pass(out, text, values)) return;
  std::string t(text);
  fill_placeholders(t, values);
  out += t;
}

// Cuts the text once at its placeholders, so that piece i is followed by slot i and there is one
// piece more than slots: "a{x}b" gives the pieces "a" and "b" around slot 0. The pieces are views,
// so the text must outlive them. A malformed or repeated placeholder, or a brace that opens none
// of them, sets usable_ to false.
SplitText::SplitText(std::string_view text, std::span<const std::string_view> placeholders) {
  for (std::size_t i = 0; i < placeholders.size(); ++i) {
    const std::string_view p = placeholders[i];
    if (!p.starts_with('{') || p.find('}') != p.size() - 1) usable_ = false;
    for (std::size_t j = 0; j < i; ++j)
      if (placeholders[j] == p) usable_ = false;
  }
  std::size_t from = 0;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', from)) {
    std::size_t hit = placeholders.size();
    for (std::size_t i = 0; i < placeholders.size(); ++i)
      if (text.substr(open).starts_with(placeholders[i])) hit = i;
    if (hit == placeholders.size()) {
      usable_ = false;
      break;
    }
    pieces_.push_back(text.substr(from, open - from));
    slots_.push_back(hit);
    from = open + placeholders[hit].size();
  }
  pieces_.push_back(text.substr(from));
}

// Succeeds only if the placeholder occurs exactly once; none, a second one or an empty placeholder
// gives nullopt. Both halves are views into `text`.
std::optional<std::pair<std::string_view, std::string_view>> split_at_placeholder(
    std::string_view text, std::string_view placeholder) {
  if (placeholder.empty()) return std::nullopt;
  const std::size_t pos = text.find(placeholder);
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t after = pos + placeholder.size();
  if (text.find(placeholder, after) != std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, pos), text.substr(after)};
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string render_heading(std::string_view title) {
  std::string t = texts::prepared(texts::TextId::heading_template);
  replace_all(t, "{heading}", title);
  return t;
}

// The heading goes in before the body, so a literal {heading} inside the body survives. A {body}
// inside the title, however, is filled with the body.
std::string render_section(std::string_view title, std::string_view body) {
  if (body.empty()) return render_heading(title);
  std::string t = texts::prepared(texts::TextId::section_template);
  replace_all(t, "{heading}", render_heading(title));
  replace_all(t, "{body}", body);
  return t;
}

// A body of white space alone gives no block, so no title appears with nothing under it. Title "T"
// and body "  body \n" give "\n\nT:\nbody"; the compile step later drops the leading line breaks.
std::optional<blocks::Block> titled_text_block(std::string_view title, std::string_view body) {
  std::string_view trimmed = trim_white_space(body);
  if (trimmed.empty()) return std::nullopt;
  std::string text;
  // The 4 covers the two leading line feeds and the colon with its line feed.
  text.reserve(title.size() + trimmed.size() + 4);
  text += "\n\n";
  text += title;
  text += ":\n";
  text += trimmed;
  std::vector<blocks::Block> kids;
  kids.push_back(blocks::Block::make_text(std::move(text), {}, "titled"));
  return blocks::Block::make_children(std::move(kids), {}, "text");
}

std::string_view trim_white_space(std::string_view text) {
  return veltrane::utf8::trim_white_space(text);
}

// Returns the byte length of the first n code points, so a cut there does not split a character:
// for "aé€" and n = 2 it is 1 + 2 = 3. A text with fewer than n gives its full size. U8_NEXT also
// moves past ill-formed bytes, so the loop always advances. Lengths pass through a 32-bit signed
// integer.
std::size_t scalar_prefix_bytes(std::string_view text, std::size_t n) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t taken = 0; i < len && taken < n; ++taken) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
  }
  return static_cast<std::size_t>(i);
}

// Counts an ill-formed sequence as one, in step with scalar_prefix_bytes.
std::size_t scalar_count(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::size_t n = 0;
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    ++n;
  }
  return n;
}

}  // namespace ondrix::prompts
