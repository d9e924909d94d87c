#pragma once
// Descriptor of one metric: fully qualified name, help text and the ordered variable label
// names. Built once during start-up and immutable afterwards, so any thread may read it without
// a lock; samples refer to it by pointer, so it must outlive every gather that sees them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace marlquist::platform::expo {

// The value type of a sample and of its family (the numbers are the wire enum's).
enum class ValueType : uint8_t { kCounter = 0, kGauge = 1, kUntyped = 3 };

// Name of the type as the wire enum spells it ("GAUGE").
const char* ValueTypeEnumName(ValueType t);
// Name of the type in the text format's TYPE line ("gauge").
std::string_view ValueTypeTextName(ValueType t);

// Classic metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);
// Classic label name: [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__".
bool IsValidLabelName(std::string_view name);

class Desc {
 public:
  // Never fails: an invalid descriptor records why in error(), and building a sample from it
  // is then refused.
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels);

  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  size_t label_count() const { return variable_labels_.size(); }

  // Label names sorted by name (byte order) and, for each, its index in variable_labels().
  // Samples keep their label values in this sorted order.
  const std::vector<std::string>& sorted_labels() const { return sorted_labels_; }
  const std::vector<uint32_t>& sorted_to_variable() const { return sorted_to_variable_; }

  // Why the descriptor is unusable, if it is.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<std::string> sorted_labels_;
  std::vector<uint32_t> sorted_to_variable_;
  std::optional<base::Error> error_;
};

}  // namespace marlquist::platform::expo
