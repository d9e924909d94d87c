#pragma once
// A module's hold on one flag of the process-wide set, typed by the flag's value: the module
// keeps a constant-initialized Handle, adds the flag through it at registration and reads the
// value through it after the parse. Reading before registration is a programming fault and
// aborts, naming the flag. Tests that register again (after flags::Init) re-point the handle.

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/base/duration.h"
#include "platform/flags/flag_set.h"

namespace marlquist::platform::flags {

namespace detail {
[[noreturn]] void ReadBeforeRegistration(const char* name);
}  // namespace detail

// T is the value's type: std::string (text), bool, base::Duration or int64_t (integer).
template <typename T>
class Handle {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                    std::is_same_v<T, base::Duration> || std::is_same_v<T, int64_t>,
                "a flag holds text, a boolean, a duration or an integer");

 public:
  using Value = std::conditional_t<std::is_same_v<T, std::string>, const std::string&, T>;

  constexpr explicit Handle(const char* name) : name_(name) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Adds the flag to `set` with the type that T names; returns it for the rest of its
  // definition (Short, Default, Hidden).
  Flag& Add(FlagSet& set, std::string help) {
    flag_ = &set.Add(name_, kType, std::move(help));
    return *flag_;
  }

  // The flag, for a check that replaces a value it refuses.
  Flag& flag() const {
    if (flag_ == nullptr) detail::ReadBeforeRegistration(name_);
    return *flag_;
  }

  // The value after the parse.
  Value value() const {
    const Flag& f = flag();
    if constexpr (std::is_same_v<T, std::string>) {
      return f.text();
    } else if constexpr (std::is_same_v<T, bool>) {
      return f.boolean();
    } else if constexpr (std::is_same_v<T, base::Duration>) {
      return f.duration();
    } else {
      return f.integer();
    }
  }

 private:
  static constexpr Type kType = std::is_same_v<T, std::string>      ? Type::kText
                                : std::is_same_v<T, bool>           ? Type::kBool
                                : std::is_same_v<T, base::Duration> ? Type::kDuration
                                                                    : Type::kInteger;
  const char* name_;
  Flag* flag_ = nullptr;
};

}  // namespace marlquist::platform::flags
