// The one dynamically typed value tree that every codec produces or consumes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brelm {

struct Null {
  friend bool operator==(Null, Null) = default;
};

class Value;

using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
// An object is an ordered sequence of pairs, not a map: keys may repeat and
// every codec keeps them all, in order.
using Object = std::vector<std::pair<std::string, Value>>;

// The alternatives stand in declaration order of the kinds; `Kind` below
// names their indices.
enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, Str, Bytes, Array, Object };

class Value {
public:
  using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Bytes,
                               Array, Object>;

  Value() = default;
  Value(const Value &) = default;
  Value(Value &&) noexcept = default;
  Value &operator=(const Value &) = default;
  Value &operator=(Value &&) noexcept = default;
  // Trees can be as deep as their producer allows, so containers are taken
  // apart with a heap work list instead of one native frame per level.
  ~Value() {
    if (is_nonempty_container()) destroy_iteratively();
  }

  Value(Null) {}
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::uint64_t u) : data_(u) {}
  explicit Value(std::int64_t i) : data_(i) {}
  explicit Value(double d) : data_(d) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Bytes b) : data_(std::move(b)) {}
  explicit Value(Array a) : data_(std::move(a)) {}
  explicit Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }

  template <class T> bool is() const noexcept { return std::holds_alternative<T>(data_); }
  template <class T> const T &as() const { return std::get<T>(data_); }
  template <class T> T &as() { return std::get<T>(data_); }

  // Floats compare by value (so NaN != NaN); tests that need bit equality
  // compare the bits themselves.
  friend bool operator==(const Value &, const Value &) = default;

private:
  bool is_nonempty_container() const noexcept {
    if (const auto *array = std::get_if<Array>(&data_)) return !array->empty();
    if (const auto *object = std::get_if<Object>(&data_)) return !object->empty();
    return false;
  }
  // Moves every descendant container into one work list, so each value is
  // destroyed with its children already gone. Should the list itself fail to
  // grow, a child is simply destroyed in place, one level deeper.
  void destroy_iteratively() noexcept {
    std::vector<Value> pending;
    auto defer = [&pending](Value &child) {
      if (!child.is_nonempty_container()) return;
      try {
        pending.push_back(std::move(child));
      } catch (...) {
      }
    };
    auto take_children = [&defer](Value &v) {
      if (auto *array = std::get_if<Array>(&v.data_)) {
        for (Value &child : *array)
          defer(child);
        array->clear();
      } else if (auto *object = std::get_if<Object>(&v.data_)) {
        for (auto &pair : *object)
          defer(pair.second);
        object->clear();
      }
    };
    take_children(*this);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      take_children(v);
    }
  }

  Storage data_;
};

} // namespace brelm
