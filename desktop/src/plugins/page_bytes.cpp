#include "page_bytes.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/try.h"
#include "codec/base64.h"
#include "codec/json_string.h"
#include "utf8/utf8.h"

namespace veltrane::desktop {
namespace {

// Room for the largest read's answer on its way (342 MiB, counted four times: 1,368 MiB), or for
// the read of one of the largest bodies beside another one unread; far below what a page asking
// for many reads at once made the program hold when only the first copy of an answer counted.
constexpr std::size_t PAGE_BYTES_LIMIT = 1536ull << 20;
// Two of the largest bodies, where the page could hold 256 of them before.
constexpr std::size_t UNREAD_BODY_BYTES_LIMIT = 512ull << 20;

std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::string size_text(std::size_t bytes) {
  if (bytes < (1u << 20)) return std::to_string(bytes) + " bytes";
  return std::to_string((bytes + (1u << 19)) >> 20) + " MiB";
}

}  // namespace

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->give_back(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Lease::~Lease() {
  if (budget_) budget_->give_back(bytes_);
}

std::expected<void, std::string> ByteBudget::Lease::resize(std::size_t bytes) {
  if (!budget_) return std::unexpected(std::string("no budget behind this lease"));
  if (bytes <= bytes_) {
    budget_->give_back(bytes_ - bytes);
  } else if (const ByteBudget* full = budget_->add(bytes - bytes_)) {
    return std::unexpected(full->refusal(bytes));
  }
  bytes_ = bytes;
  return {};
}

const ByteBudget* ByteBudget::add(std::size_t bytes) {
  std::size_t now = held_.load();
  do {
    if (bytes > limit_ || now > limit_ - bytes) return this;
  } while (!held_.compare_exchange_weak(now, now + bytes));
  if (!whole_) return nullptr;
  const ByteBudget* full = whole_->add(bytes);
  if (full) held_.fetch_sub(bytes);
  return full;
}

void ByteBudget::give_back(std::size_t bytes) {
  held_.fetch_sub(bytes);
  if (whole_) whole_->give_back(bytes);
}

std::string ByteBudget::refusal(std::size_t asked) const {
  if (asked > limit_)
    return "this read would hold " + size_text(asked) + ", more than the " + size_text(limit_) +
           " the page's reads may hold at once";
  return "too much file and reply data is held for the page at once (" + size_text(held()) +
         " of " + size_text(limit_) + "); read it again once earlier reads have finished";
}

std::expected<ByteBudget::Lease, std::string> ByteBudget::take(std::size_t bytes) {
  if (const ByteBudget* full = add(bytes)) return std::unexpected(full->refusal(bytes));
  return Lease(this, bytes);
}

ByteBudget& page_bytes() {
  static ByteBudget budget(PAGE_BYTES_LIMIT);
  return budget;
}

ByteBudget& unread_body_bytes() {
  static ByteBudget budget(UNREAD_BODY_BYTES_LIMIT, &page_bytes());
  return budget;
}

std::size_t json_held_bytes(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  // A map node: its links and colour beside the key and the value.
  constexpr std::size_t MAP_NODE_BYTES = 32 + sizeof(std::string) + sizeof(nlohmann::json);
  std::size_t total = sizeof(nlohmann::json);
  // Without recursion: the nesting of what a page sends is bounded only by its length.
  std::vector<const nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    const nlohmann::json& v = *todo.back();
    todo.pop_back();
    switch (v.type()) {
      case Type::string:
        total += sizeof(std::string) + v.get_ref<const std::string&>().capacity();
        break;
      case Type::binary:
        total += sizeof(nlohmann::json::binary_t) + v.get_binary().capacity();
        break;
      case Type::object:
        total += sizeof(nlohmann::json::object_t);
        for (auto it = v.begin(); it != v.end(); ++it) {
          total += MAP_NODE_BYTES + it.key().capacity();
          todo.push_back(&it.value());
        }
        break;
      case Type::array:
        total += sizeof(nlohmann::json::array_t) +
                 v.get_ref<const nlohmann::json::array_t&>().capacity() * sizeof(nlohmann::json);
        for (const auto& member : v) todo.push_back(&member);
        break;
      default:
        break;  // held in the node itself
    }
  }
  return total;
}

std::expected<ByteBudget::Lease, std::string> hold_arguments(const nlohmann::json& args,
                                                             std::string_view command) {
  const std::size_t bytes = json_held_bytes(args);
  ByteBudget& budget = page_bytes();
  if (auto lease = budget.take(bytes)) return std::move(*lease);
  return std::unexpected("the arguments of `" + std::string(command) + "` hold " +
                         size_text(bytes) + ", which do not fit in what the page's calls may " +
                         "hold at once (" + size_text(budget.held()) + " of " +
                         size_text(budget.limit()) + "); call it again once earlier calls have " +
                         "finished");
}

void hold_until_delivered(webview::Reply& reply, ByteBudget::Lease lease) {
  reply.hold_until_delivered(std::make_shared<ByteBudget::Lease>(std::move(lease)));
}

std::size_t text_answer_bytes(std::string_view text) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Eight bytes at once while none needs an escape or starts a multi-byte character (most
    // answers are base64 or plain text): a whole answer is measured in a fraction of the time.
    if (text.size() - i >= 8 && !codec::json_word_needs_care(load_word(text.data() + i))) {
      total += 8;
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Twice escaped: `"` -> \" -> \\\", a newline -> \n -> \\n, NUL -> \u0000 -> \\u0000.
      if (c == '"' || c == '\\')
        total += 4;
      else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
        total += 3;
      else if (c < 0x20)
        total += 7;
      else
        total += 1;
      ++i;
      continue;
    }
    const auto d = utf8::decode(text, i);
    total += d.valid ? d.length : d.length * utf8::REPLACEMENT.size();
    i += d.length;
  }
  return total;
}

std::size_t json_answer_bytes(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  // A text's quotes are escaped once more inside the bridge's text: \" on each side.
  auto text = [](std::string_view s) { return text_answer_bytes(s) + 4; };
  switch (value.type()) {
    case Type::string:
      return text(value.get_ref<const std::string&>());
    case Type::object: {
      std::size_t total = 2;
      for (const auto& [key, member] : value.items())
        total += text(key) + 2 + json_answer_bytes(member);  // a colon and a comma
      return total;
    }
    case Type::array: {
      std::size_t total = 2;
      for (const auto& member : value) total += json_answer_bytes(member) + 1;
      return total;
    }
    case Type::binary:  // as a list of numbers, up to four bytes each
      return 2 + 4 * value.get_binary().size();
    default:
      return 32;  // a number, a boolean or null
  }
}

std::expected<void, std::string> check_answer_size(std::size_t bytes, std::string_view what) {
  return check_answer_text_size(bytes + ANSWER_ENVELOPE_BYTES, bytes, what);
}

std::expected<void, std::string> check_answer_text_size(std::size_t with_envelope,
                                                        std::size_t bytes, std::string_view what) {
  if (with_envelope <= MAX_ANSWER_BYTES) return {};
  return std::unexpected("the answer to this " + std::string(what) + " would take " +
                         std::to_string(bytes) + " bytes, more than the " +
                         std::to_string(MAX_ANSWER_BYTES) +
                         " bytes an answer to the page may take");
}

namespace {

// Every answer of every command passes here, so every answer counts against the page's budget
// from the moment it is given until the web view has taken it: the value as it is held, while it
// is written out, and its copies on the way. A command that counted its answer itself (it holds
// a lease until delivery) is not counted twice. An answer without room fails the call with the
// reason; the page may ask again.
class BoundedReply : public webview::Reply {
 public:
  BoundedReply(std::shared_ptr<webview::Reply> reply, std::string command)
      : reply_(std::move(reply)), command_(std::move(command)) {}
  void resolve(nlohmann::json value) override {
    const std::size_t bytes = json_answer_bytes(value);
    if (auto fits = check_answer_size(bytes, what()); !fits) return reply_->reject(fits.error());
    auto held = hold_answer(json_held_bytes(value), bytes);
    if (!held) return refuse(held.error());
    reply_->resolve(std::move(value));
  }
  void reject(nlohmann::json error) override {
    const std::size_t bytes = json_answer_bytes(error);
    if (auto fits = check_answer_size(bytes, what()); !fits) return reply_->reject(fits.error());
    auto held = hold_answer(json_held_bytes(error), bytes);
    if (!held) return refuse(held.error());
    reply_->reject(std::move(error));
  }
  void resolve_ordered(nlohmann::ordered_json value) override {
    // Measured as the plain form, which holds the same members.
    const nlohmann::json plain(value);
    const std::size_t bytes = json_answer_bytes(plain);
    if (auto fits = check_answer_size(bytes, what()); !fits) return reply_->reject(fits.error());
    auto held = hold_answer(2 * json_held_bytes(plain), bytes);
    if (!held) return refuse(held.error());
    reply_->resolve_ordered(std::move(value));
  }
  void resolve_answer_text(std::string answer_text) override {
    // The text holds its envelope already.
    const std::size_t bytes = text_answer_bytes(answer_text);
    if (auto fits = check_answer_text_size(bytes, bytes, what()); !fits)
      return reply_->reject(fits.error());
    // The text is the first of its copies.
    auto held = hold_answer(0, bytes - webview::answer_text_bytes(0));
    if (!held) return refuse(held.error());
    reply_->resolve_answer_text(std::move(answer_text));
  }
  void hold_until_delivered(std::shared_ptr<void> hold) override {
    counted_ = true;
    reply_->hold_until_delivered(std::move(hold));
  }

 private:
  std::string what() const { return "call of `" + command_ + "`"; }

  // Takes what an answer of `bytes` on its way holds until delivered, and, for the length of the
  // answering call, `value_bytes` for the value it is made of. Nothing when the command counted
  // its answer already.
  std::expected<ByteBudget::Lease, std::string> hold_answer(std::size_t value_bytes,
                                                            std::size_t bytes) {
    if (counted_) return ByteBudget::Lease();
    ASSIGN_OR_RETURN(auto value, page_bytes().take(value_bytes));
    ASSIGN_OR_RETURN(auto copies,
                     page_bytes().take(answer_hold_bytes(webview::answer_text_bytes(bytes))));
    reply_->hold_until_delivered(std::make_shared<ByteBudget::Lease>(std::move(copies)));
    return value;
  }

  void refuse(const std::string& why) {
    reply_->reject("the answer to `" + command_ + "` does not fit in what the page's calls may " +
                   "hold at once: " + why);
  }

  std::shared_ptr<webview::Reply> reply_;
  std::string command_;
  bool counted_ = false;
};

}  // namespace

std::shared_ptr<webview::Reply> bounded_reply(std::shared_ptr<webview::Reply> reply,
                                              std::string command) {
  return std::make_shared<BoundedReply>(std::move(reply), std::move(command));
}

}  // namespace veltrane::desktop
