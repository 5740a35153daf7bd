#include "ondrix/blocks/texts.h"

#include <array>
#include <string>

#include "base/no_destructor.h"
#include "ondrix/blocks/text.h"
#include "text_cipher.h"

namespace ondrix::prompts::texts {
namespace {
struct Stored {
  TextId id;
  std::string_view name;
  std::string_view placeholders;
  bool prepared;
  std::string_view bytes;  // enciphered
};
// The table is written by the build step; the plain texts never enter the program file.
constexpr Stored STORED[] = {
#define PROMPT_TEXT_STORED(id, placeholders, prepared, bytes) \
  {TextId::id, #id, placeholders, prepared, std::string_view(bytes, sizeof(bytes) - 1)},
#include "texts_stored.inc"
#undef PROMPT_TEXT_STORED
};
constexpr std::size_t COUNT = std::size(STORED);
static_assert([] {
  for (std::size_t i = 0; i < COUNT; ++i)
    if (static_cast<std::size_t>(STORED[i].id) != i) return false;
  return true;
}());

struct Plain {
  std::array<std::string, COUNT> text;
  std::array<TextInfo, COUNT> info;
};

// Deciphered once per process on first use: the renderers read texts on every prompt, and the
// hot ones append views of them without copying.
const Plain& plain() {
  // Batch threads render prompts while the process exits.
  static const Plain& table = *[] {
    static veltrane::base::NoDestructor<Plain> held;
    auto* p = held.get();
    for (std::size_t i = 0; i < COUNT; ++i) {
      const Stored& s = STORED[i];
      p->text[i] = std::string(s.bytes);
      cipher::apply(p->text[i].data(), p->text[i].size(), i);
      p->info[i] = TextInfo{s.id, s.name, s.placeholders, s.prepared, p->text[i]};
    }
    return p;
  }();
  return table;
}
}  // namespace

std::span<const TextInfo> all() { return plain().info; }
std::string_view stored(TextId id) { return plain().text[static_cast<std::size_t>(id)]; }
std::string get(TextId id) { return std::string(stored(id)); }
std::string prepared(TextId id) { return unescape_lc(get(id)); }

}  // namespace ondrix::prompts::texts
