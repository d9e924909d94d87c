#pragma once
// One command-line flag: its definition (long name, optional short letter, value type, optional
// default text, help text, hidden marker) and the storage place of its value.
//
// Flags are created by FlagSet::Add and live as long as their set. Definitions are changed only
// during registration and values only by FlagSet::Parse, both on the main thread before other
// threads start; afterwards any thread may read the values.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/duration.h"

namespace marlquist::platform::flags {

enum class Type { kText, kBool, kDuration, kInteger };

class Flag {
 public:
  Flag(std::string name, Type type, std::string help);

  // Registration.
  Flag& Short(char letter);
  Flag& Default(std::string text);
  Flag& Hidden();

  const std::string& name() const { return name_; }
  char short_name() const { return short_; }
  Type type() const { return type_; }
  bool is_bool() const { return type_ == Type::kBool; }
  const std::optional<std::string>& default_text() const { return default_; }
  const std::string& help() const { return help_; }
  bool hidden() const { return hidden_; }

  // The value after the last successful parse (the zero value before it). Reading a value of
  // another type than the flag's is a programming fault.
  const std::string& text() const;
  bool boolean() const;
  base::Duration duration() const;
  int64_t integer() const;

  // Replaces a text value after the parse (a later check may reset a value it refuses).
  void SetText(std::string text);

 private:
  friend class FlagSet;

  std::string name_;
  Type type_;
  std::string help_;
  char short_ = 0;
  std::optional<std::string> default_;
  bool hidden_ = false;

  std::string text_;
  bool bool_ = false;
  base::Duration duration_{0};
  int64_t integer_ = 0;
};

}  // namespace marlquist::platform::flags
