/*
 * Names the metric value types and checks metric and label names. Desc's constructor records a
 * sorted copy of its variable labels with a map back to their original positions, then stores the
 * first problem it finds in error_ instead of failing. Checks run in order: metric name, each
 * label name, then duplicates.
 */
#include "platform/expo/desc.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "platform/base/ascii.h"
#include "platform/base/quote.h"

namespace marlquist::platform::expo {
namespace {

// Letters and '_', which both metric and label names may start with.
bool IsNameStart(char c) {
  return base::IsAsciiLetter(c) || c == '_';
}

}  // namespace

const char* ValueTypeEnumName(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "COUNTER";
    case ValueType::kGauge:
      return "GAUGE";
    case ValueType::kUntyped:
      return "UNTYPED";
  }
  // A value outside the enumerators falls through the switch to the untyped name.
  return "UNTYPED";
}

std::string_view ValueTypeTextName(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "counter";
    case ValueType::kGauge:
      return "gauge";
    case ValueType::kUntyped:
      return "untyped";
  }
  return "untyped";
}

// Metric names may hold ':' anywhere, first place included, and digits after the first place, so
// "1a" fails and ":a1" passes.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsNameStart(c) || c == ':' || (i > 0 && base::IsAsciiDigit(c)))) return false;
  }
  return true;
}

// Label names reject a leading "__" and any ':', so "__x" and "a:b" fail while "_a1" passes.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsNameStart(c) || (i > 0 && base::IsAsciiDigit(c)))) return false;
  }
  return true;
}

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)) {
  // order[i] is the original index of the i-th label in sorted order; {"b","a"} gives {1,0}, and
  // stable_sort keeps equal names in their given order.
  std::vector<uint32_t> order(variable_labels_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    return variable_labels_[a] < variable_labels_[b];
  });
  sorted_to_variable_ = order;
  for (uint32_t i : order) sorted_labels_.push_back(variable_labels_[i]);

  if (!IsValidMetricName(fq_name_)) {
    error_ = base::Error(fmt::format("{} is not a valid metric name", base::Quote(fq_name_)));
    return;
  }
  for (const std::string& label : variable_labels_) {
    if (!IsValidLabelName(label)) {
      error_ = base::Error(fmt::format("{} is not a valid label name for metric {}",
                                       base::Quote(label), base::Quote(fq_name_)));
      return;
    }
  }
  // Equal names sit side by side once sorted, so one adjacent scan finds any duplicate.
  if (std::adjacent_find(sorted_labels_.begin(), sorted_labels_.end()) != sorted_labels_.end()) {
    error_ = base::Error(fmt::format("duplicate label names in variable labels for metric {}",
                                     base::Quote(fq_name_)));
  }
}

}  // namespace marlquist::platform::expo
