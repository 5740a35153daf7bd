// The extra fields of one log record: text keys to JSON values, kept in ascending byte order of
// the keys, the first value given for a key winning. A record's few extras live inline, so a log
// call with up to INLINE of them allocates only for long texts; more move to the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quennet {

class ExtraMap {
 public:
  using key_type = std::string;
  using mapped_type = nlohmann::json;
  using value_type = std::pair<std::string, nlohmann::json>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  static constexpr std::size_t INLINE = 4;
  // A braced list up to this long is ordered on the stack before its items are copied.
  static constexpr std::size_t SORTED_IN_PLACE = 16;

  // Provided (not defaulted), so an empty map made with {} leaves its inline storage as it is
  // instead of zeroing it first.
  ExtraMap() noexcept {}
  // One item of a braced list, as callers write a record's extras ({{"rows", 12}, ...}). Its
  // members are mutable, so the map can move them out of the list's (constant) items instead of
  // copying each text and value once more.
  struct Item {
    template <typename K, typename V>
    Item(K&& k, V&& v) : key(std::forward<K>(k)), value(std::forward<V>(v)) {}
    Item(std::string k, nlohmann::json v) : key(std::move(k)), value(std::move(v)) {}
    Item(const value_type& entry) : key(entry.first), value(entry.second) {}  // NOLINT
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    // A value moved into the map is left null and owns nothing: its destructor (a call into the
    // JSON library) is skipped.
    ~Item() {
      if (!value.is_null()) value.~basic_json();
    }
    mutable std::string key;
    union {
      mutable nlohmann::json value;
    };
  };

  // The items are put in key order first and each moved once, straight into its place.
  ExtraMap(std::initializer_list<Item> items) {
    if (items.size() > SORTED_IN_PLACE) {
      for (const Item& item : items) emplace(std::move(item.key), std::move(item.value));
      return;
    }
    const Item* order[SORTED_IN_PLACE];
    std::size_t n = 0;
    for (const Item& item : items) {
      const std::string_view key(item.key);
      std::size_t at = n;
      while (at > 0 && key_less(key, order[at - 1]->key)) --at;
      if (at > 0 && order[at - 1]->key == key) continue;  // the first value given wins
      for (std::size_t i = n; i > at; --i) order[i] = order[i - 1];
      order[at] = &item;
      ++n;
    }
    try {
      reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        new (data_ + size_) value_type(std::move(order[i]->key), std::move(order[i]->value));
        ++size_;
      }
    } catch (...) {
      clear();
      throw;
    }
  }
  // JSON objects iterate in the same byte order, so their entries are taken as they come.
  ExtraMap(const nlohmann::json::object_t& object) {  // NOLINT: objects pass where maps did
    for (const auto& [key, value] : object) emplace(key, value);
  }
  ExtraMap(nlohmann::json::object_t&& object) {  // NOLINT
    for (auto& [key, value] : object) emplace(key, std::move(value));
  }
  ExtraMap(const ExtraMap& other) {
    reserve(other.size_);
    for (const auto& e : other) new (data_ + size_++) value_type(e);
  }
  ExtraMap(ExtraMap&& other) noexcept { take(other); }
  ExtraMap& operator=(const ExtraMap& other) {
    if (this != &other) {
      ExtraMap copy(other);
      clear();
      take(copy);
    }
    return *this;
  }
  ExtraMap& operator=(ExtraMap&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~ExtraMap() { clear(); }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator find(std::string_view key) noexcept {
    iterator it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(std::string_view key) const noexcept {
    return const_cast<ExtraMap*>(this)->find(key);
  }
  bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  std::size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  const nlohmann::json& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("extra key not found");
    return it->second;
  }

  // Inserts when the key is new; an existing value stays (as std::map's emplace). Callers that
  // add fields one by one pay about what a braced list costs: the key's length is taken once, and
  // the new entry, made at the end before anything moves (the value may be one of this map's),
  // moves down to its place in one pass.
  template <typename K, typename V>
  [[gnu::always_inline]] inline std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const std::string_view k(key);
    iterator it = lower_bound(k);
    if (it != end() && it->first == k) return {it, false};
    const std::size_t at = static_cast<std::size_t>(it - begin());
    reserve(size_ + 1);
    new (data_ + size_) value_type(std::piecewise_construct,
                                   std::forward_as_tuple(key_arg<K>(std::forward<K>(key), k)),
                                   std::forward_as_tuple(value_arg<V>(std::forward<V>(value))));
    ++size_;
    return {sink(at), true};
  }
  nlohmann::json& operator[](std::string_view key) {
    iterator it = lower_bound(key);
    if (it != end() && it->first == key) return it->second;
    return emplace(std::string(key), nullptr).first->second;
  }
  iterator erase(const_iterator pos) {
    const std::size_t at = static_cast<std::size_t>(pos - begin());
    for (std::size_t i = at; i + 1 < size_; ++i) data_[i].swap(data_[i + 1]);
    data_[--size_].~value_type();
    return data_ + at;
  }
  std::size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) destroy(data_[i]);
    size_ = 0;
    if (data_ != inline_data()) {
      ::operator delete(data_);
      data_ = inline_data();
      capacity_ = INLINE;
    }
  }

  bool operator==(const ExtraMap& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

  // The entries as a JSON object (the ingestion sink's row form).
  nlohmann::json::object_t to_object() const& {
    nlohmann::json::object_t out;
    for (const auto& [key, value] : *this) out.emplace_hint(out.end(), key, value);
    return out;
  }
  nlohmann::json::object_t to_object() && {
    nlohmann::json::object_t out;
    for (auto& [key, value] : *this) out.emplace_hint(out.end(), std::move(key), std::move(value));
    clear();
    return out;
  }

  friend void to_json(nlohmann::json& j, const ExtraMap& m) { j = m.to_object(); }
  friend void from_json(const nlohmann::json& j, ExtraMap& m) {
    m = ExtraMap(j.get_ref<const nlohmann::json::object_t&>());
  }

 private:
  // A number, boolean or null owns nothing, and ending it has no effect: only its key's
  // destructor runs (the JSON library's destructor is a call of its own per value).
  static void destroy(value_type& entry) noexcept {
    const nlohmann::json& v = entry.second;
    if (v.is_primitive() && !v.is_string() && !v.is_binary())
      entry.first.~basic_string();
    else
      entry.~value_type();
  }
  value_type* inline_data() noexcept { return reinterpret_cast<value_type*>(inline_); }
  iterator lower_bound(std::string_view key) noexcept {
    // A record has a handful of extras: a straight walk beats a binary search here.
    iterator it = begin();
    while (it != end() && key_less(it->first, key)) ++it;
    return it;
  }
  // Byte order of keys; most keys differ in their first byte, which decides without a call.
  static bool key_less(std::string_view a, std::string_view b) noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }
  // A key given as a text of the caller's is moved in; any other form is copied from the view
  // whose length is already known (no second strlen).
  template <typename K>
  [[gnu::always_inline]] static decltype(auto) key_arg(K&& key, std::string_view k) noexcept {
    if constexpr (std::is_same_v<std::remove_cvref_t<K>, std::string> &&
                  !std::is_lvalue_reference_v<K>)
      return std::move(key);
    else
      return k;
  }
  // A C text value goes in through a view too, so its length is taken where the literal is seen.
  template <typename V>
  [[gnu::always_inline]] static decltype(auto) value_arg(V&& value) noexcept {
    if constexpr (std::is_convertible_v<V&&, const char*> &&
                  !std::is_null_pointer_v<std::remove_cvref_t<V>>)
      return std::string_view(static_cast<const char*>(value));
    else
      return std::forward<V>(value);
  }
  // Moves the last entry down to position `at`, the ones from `at` on up a place: each entry
  // moves once (moving texts and JSON values never throws).
  iterator sink(std::size_t at) noexcept {
    const std::size_t last = size_ - 1;
    if (at == last) return data_ + at;
    alignas(value_type) std::byte held[sizeof(value_type)];
    value_type* moving = new (held) value_type(std::move(data_[last]));
    for (std::size_t i = last; i > at; --i) {
      destroy(data_[i]);
      new (data_ + i) value_type(std::move(data_[i - 1]));
    }
    destroy(data_[at]);
    new (data_ + at) value_type(std::move(*moving));
    destroy(*moving);
    return data_ + at;
  }
  // The check stays inline at every insert; only growing is a call.
  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  void grow(std::size_t n) {
    const std::size_t grown = std::max(n, capacity_ * 2);
    auto* fresh = static_cast<value_type*>(::operator new(grown * sizeof(value_type)));
    for (std::size_t i = 0; i < size_; ++i) {
      new (fresh + i) value_type(std::move(data_[i]));
      data_[i].~value_type();
    }
    if (data_ != inline_data()) ::operator delete(data_);
    data_ = fresh;
    capacity_ = grown;
  }
  // Takes over `other`'s entries, leaving it empty; this one holds none.
  void take(ExtraMap& other) noexcept {
    if (other.data_ != other.inline_data()) {
      data_ = std::exchange(other.data_, other.inline_data());
      capacity_ = std::exchange(other.capacity_, INLINE);
      size_ = std::exchange(other.size_, 0);
      return;
    }
    for (std::size_t i = 0; i < other.size_; ++i) {
      new (data_ + i) value_type(std::move(other.data_[i]));
      destroy(other.data_[i]);
    }
    size_ = std::exchange(other.size_, 0);
  }

  alignas(value_type) std::byte inline_[INLINE * sizeof(value_type)];
  value_type* data_ = inline_data();
  std::size_t size_ = 0;
  std::size_t capacity_ = INLINE;
};

}  // namespace quennet
