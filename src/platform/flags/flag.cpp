/*
 * Implements a flag's chained registration setters and its typed value accessors. Each typed read
 * or write first checks that the flag's declared type matches; on a mismatch it prints the flag's
 * name and the mismatch to standard error and aborts. FlagSet, a friend, writes the parsed values
 * straight into the fields, so SetText is the only way to change a value from outside.
 */
#include "platform/flags/flag.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace marlquist::platform::flags {

namespace {

void Expect(bool ok, const std::string& name, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "flag '%s': %s\n", name.c_str(), what);
  std::abort();
}

}  // namespace

Flag::Flag(std::string name, Type type, std::string help)
    : name_(std::move(name)), type_(type), help_(std::move(help)) {}

Flag& Flag::Short(char letter) {
  // Accepts only bytes from 0x21 to 0x7e other than '-'. Where char is signed, a byte above 0x7f
  // is negative and fails the first test.
  Expect(letter > ' ' && letter < 0x7f && letter != '-', name_, "short form must be a letter");
  short_ = letter;
  return *this;
}

Flag& Flag::Default(std::string text) {
  default_ = std::move(text);
  return *this;
}

Flag& Flag::Hidden() {
  hidden_ = true;
  return *this;
}

const std::string& Flag::text() const {
  Expect(type_ == Type::kText, name_, "read as text");
  return text_;
}

bool Flag::boolean() const {
  Expect(type_ == Type::kBool, name_, "read as boolean");
  return bool_;
}

base::Duration Flag::duration() const {
  Expect(type_ == Type::kDuration, name_, "read as duration");
  return duration_;
}

int64_t Flag::integer() const {
  Expect(type_ == Type::kInteger, name_, "read as integer");
  return integer_;
}

void Flag::SetText(std::string text) {
  Expect(type_ == Type::kText, name_, "set as text");
  text_ = std::move(text);
}

}  // namespace marlquist::platform::flags
