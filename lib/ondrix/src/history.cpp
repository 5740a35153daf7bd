/*
 * Turns a chat history whose user entries are prompt keys with parameters into messages of plain
 * text, and records where each block lies in that text. compile_history first compiles the user
 * entries into blocks, then groups equal blocks across the whole history, lets the compile mode
 * decide which occurrences stay, and last joins the kept blocks through text_and_spans. Entries of
 * other roles pass through unchanged with an empty span list, so messages and spans stay parallel
 * to the input.
 */
#include <map>
#include <unordered_map>

#include "base/try.h"
#include "history_internal.h"
#include "ondrix/prompts/dispatch.h"
#include "utf8/utf8.h"

namespace ondrix {
namespace spans {

// CRLF and a lone CR each become one LF: "a\r\n\rb" gives "a\n\nb".
std::string normalize_prompt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Offsets are measured on normalized text, while the returned text joins the blocks as they are.
// Blocks "a\r\n" and "b" give spans 0-2 and 2-3, though the text has four bytes.
std::pair<std::string, std::vector<CompiledSpan>> text_and_spans(
    const std::vector<blocks::CompiledBlock>& blocks) {
  std::string text;
  std::vector<CompiledSpan> out;
  out.reserve(blocks.size());
  std::uint64_t offset = 0;
  for (const auto& b : blocks) {
    std::uint64_t len = veltrane::utf8::utf16_length(normalize_prompt_text(b.text));
    out.push_back(
        {b.segments, b.path, offset, offset + len, static_cast<std::uint8_t>(b.compile_as)});
    offset += len;
    text += b.text;
  }
  return {std::move(text), std::move(out)};
}

}  // namespace spans

namespace history_compiler {
namespace {

struct UserPrompt {
  std::vector<blocks::CompiledBlock> blocks;
  std::optional<std::string> thinking, thought_signature;
  PromptKey prompt_key;
};

// Both are indexes; prompt counts the compiled user prompts, not the history entries.
struct Occurrence {
  std::size_t prompt, block;
};

std::string joined(const std::vector<std::string>& segments) {
  std::string s;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) s += '.';
    s += segments[i];
  }
  return s;
}

}  // namespace

error::PromptResult<CompiledHistory> compile_history(const std::vector<ChatMessage>& history) {
  using error::PromptCompileError;
  std::vector<UserPrompt> users;
  std::vector<std::optional<std::size_t>> slots;  // a user prompt's index, or pass-through
  for (const auto& entry : history) {
    if (entry.role != Role::User) {
      slots.push_back(std::nullopt);
      continue;
    }
    ASSIGN_OR_RETURN(auto p, prompts::prompt(entry.prompt_key, entry.prompt_params));
    ASSIGN_OR_RETURN(auto cb, blocks::compile::compiled_blocks(p));
    slots.push_back(users.size());
    users.push_back({std::move(cb), entry.thinking, entry.thought_signature, entry.prompt_key});
  }

  // Dropped blocks are only flagged here, never erased, so the indexes held in the groups stay
  // valid.
  std::vector<std::vector<bool>> keep(users.size());
  using Identity = std::pair<std::uint8_t, std::vector<std::string>>;
  std::map<Identity, std::size_t> index;
  std::vector<std::vector<Occurrence>> groups;  // first-seen order
  for (std::size_t u = 0; u < users.size(); ++u) {
    keep[u].assign(users[u].blocks.size(), true);
    for (std::size_t b = 0; b < users[u].blocks.size(); ++b) {
      // The prompt key is part of the identity: equal segments under two different keys form two
      // groups.
      Identity id{static_cast<std::uint8_t>(users[u].prompt_key), users[u].blocks[b].segments};
      // groups.size() is the index a new group will get; for a known identity it is ignored and
      // the old index is found.
      auto [it, fresh] = index.try_emplace(std::move(id), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back({u, b});
    }
  }

  for (const auto& occ : groups) {
    auto& first = users[occ.front().prompt].blocks[occ.front().block];
    switch (static_cast<std::uint8_t>(first.compile_as)) {
      case 0:
        // One such block fails the whole history, even if it occurs once.
        return std::unexpected(
            PromptCompileError::compile_error("compile_as.defer is invalid in compiled history."));
      case 1:
        // The first occurrence stays, and each later one must match its text exactly before it is
        // dropped.
        for (std::size_t i = 1; i < occ.size(); ++i) {
          if (users[occ[i].prompt].blocks[occ[i].block].text != first.text)
            return std::unexpected(PromptCompileError::compile_error(
                "static block changed across history: " + joined(first.segments)));
          keep[occ[i].prompt][occ[i].block] = false;
        }
        break;
      case 2:
        // The latest text moves up to the first position: texts A, B, C leave just C, in the place
        // of A.
        if (occ.size() > 1) {
          first.text = users[occ.back().prompt].blocks[occ.back().block].text;
          for (std::size_t i = 1; i < occ.size(); ++i) keep[occ[i].prompt][occ[i].block] = false;
        }
        break;
      case 3:
        // The reverse of the case above: the last occurrence stays where it is and the earlier
        // ones go.
        for (std::size_t i = 0; i + 1 < occ.size(); ++i) keep[occ[i].prompt][occ[i].block] = false;
        break;
      default:
        // Other modes keep each occurrence.
        break;
    }
  }

  CompiledHistory out;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (!slots[i]) {
      out.messages.push_back(history[i]);
      out.spans.emplace_back();
      continue;
    }
    const auto& up = users[*slots[i]];
    std::vector<blocks::CompiledBlock> kept;
    for (std::size_t b = 0; b < up.blocks.size(); ++b)
      if (keep[*slots[i]][b]) kept.push_back(up.blocks[b]);
    // A prompt that lost all its blocks still yields a message, with empty text, so the positions
    // do not shift.
    auto [text, sp] = spans::text_and_spans(kept);
    ChatMessage m;
    m.role = Role::User;
    m.prompt_key = PromptKey::message;
    m.prompt_params = Json{{"content", std::move(text)}};
    m.thinking = up.thinking;
    m.thought_signature = up.thought_signature;
    out.messages.push_back(std::move(m));
    out.spans.push_back(std::move(sp));
  }
  return out;
}

}  // namespace history_compiler
}  // namespace ondrix
