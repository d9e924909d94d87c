/*
 * Decodes a parsed YAML node into caller-owned fields that a Record lists by key, type and
 * pointer. DecodeDocument parses the text, then Record::Apply walks the top mapping and hands each
 * matching value to ApplyField. ApplyField resolves the scalar and either writes the target or
 * appends a misfit line; nested records recurse through Apply. Misfits are collected without
 * stopping the walk, then joined into one error.
 */
#include "platform/yaml/record.h"

#include <cmath>
#include <optional>
#include <utility>

#include "platform/yaml/scalar.h"

namespace marlquist::platform::yaml {

namespace {

// The value as shown in a misfit: cut after 7 bytes (on a character boundary) when long.
std::string Shown(const Node& node) {
  if (node.kind == Kind::kSequence || node.kind == Kind::kMapping) return "";
  const std::string& v = node.value;
  // Values up to 10 bytes are shown whole. Longer ones are cut at 7 bytes, stepping back past
  // UTF-8 continuation bytes (10xxxxxx) so that no character is split: "abcdefghijk" shows as
  // `abcdefg...`.
  if (v.size() <= 10) return " `" + v + "`";
  size_t cut = 7;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return " `" + v.substr(0, cut) + "...`";
}

std::string Misfit(const Node& node, std::string_view type) {
  return "line " + std::to_string(node.line) + ": cannot unmarshal " + ShortTag(node) +
         Shown(node) + " into " + std::string(type);
}

// A float truncated toward zero, when it fits a signed 64-bit integer.
std::optional<int64_t> Truncate(double f) {
  if (std::isnan(f)) return std::nullopt;
  const double t = std::trunc(f);
  // 2^63 is exact as a double; anything at or beyond it, infinities included, does not fit, while
  // -2^63 does. For example, -2.7 gives -2 and 1e19 gives nullopt.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// An integer or a float truncated, from a node that resolves to one of them.
std::optional<int64_t> Number(const Node& node, Resolved r) {
  if (r == Resolved::kInt) return ParseInt(node.value);
  if (r == Resolved::kFloat) {
    auto f = ParseFloat(node.value);
    return f ? Truncate(*f) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Record::Record(std::string type_name) : type_name_(std::move(type_name)) {}

Record& Record::Text(std::string key, std::string* field) {
  fields_.push_back({std::move(key), FieldType::kText, field, nullptr});
  return *this;
}

Record& Record::Integer(std::string key, int64_t* field) {
  fields_.push_back({std::move(key), FieldType::kInteger, field, nullptr});
  return *this;
}

Record& Record::Boolean(std::string key, bool* field) {
  fields_.push_back({std::move(key), FieldType::kBoolean, field, nullptr});
  return *this;
}

Record& Record::Duration(std::string key, base::Duration* field) {
  fields_.push_back({std::move(key), FieldType::kDuration, field, nullptr});
  return *this;
}

Record& Record::Nested(std::string key, Record record) {
  fields_.push_back({std::move(key), FieldType::kNested, nullptr,
                     std::make_shared<const Record>(std::move(record))});
  return *this;
}

void Record::Zero() const {
  for (const Field& f : fields_) {
    switch (f.type) {
      case FieldType::kText:
        static_cast<std::string*>(f.target)->clear();
        break;
      case FieldType::kInteger:
        *static_cast<int64_t*>(f.target) = 0;
        break;
      case FieldType::kBoolean:
        *static_cast<bool*>(f.target) = false;
        break;
      case FieldType::kDuration:
        *static_cast<base::Duration*>(f.target) = base::Duration(0);
        break;
      case FieldType::kNested:
        f.nested->Zero();
        break;
    }
  }
}

bool Record::Has(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return true;
  }
  return false;
}

void Record::Apply(const Node& node, std::vector<std::string>& misfits) const {
  if (Resolve(node) == Resolved::kNull) {
    Zero();
    return;
  }
  if (node.kind != Kind::kMapping) {
    misfits.push_back(Misfit(node, type_name_));
    return;
  }
  // Entries are applied in document order, so a key given twice is written twice and the later
  // value stays; non-scalar keys never match a field.
  for (const auto& [key, value] : node.entries) {
    if (key->kind != Kind::kScalar) continue;
    for (const Field& f : fields_) {
      if (f.key == key->value) ApplyField(f, *value, misfits);
    }
  }
}

void Record::ApplyField(const Field& f, const Node& value,
                        std::vector<std::string>& misfits) const {
  if (f.type == FieldType::kNested) {
    // A nested record takes the value whole, including null, which its Apply turns into zeroing
    // all of its fields.
    f.nested->Apply(value, misfits);
    return;
  }
  const Resolved r = Resolve(value);
  if (r == Resolved::kNull) {
    // A one-field temporary record reuses Zero's switch to reset just this target.
    Record zero("");
    zero.fields_.push_back(f);
    zero.Zero();
    return;
  }
  switch (f.type) {
    case FieldType::kText:
      // A text field takes any scalar as written, so 007 stays "007"; a sequence or mapping falls
      // through to the string misfit at the end.
      if (value.kind != Kind::kScalar) break;
      *static_cast<std::string*>(f.target) = value.value;
      return;
    case FieldType::kInteger:
      // A quoted "5" resolves to a text, so Number rejects it and it becomes a misfit.
      if (auto n = Number(value, r)) {
        *static_cast<int64_t*>(f.target) = *n;
        return;
      }
      misfits.push_back(Misfit(value, "int64"));
      return;
    case FieldType::kBoolean:
      // The resolution must be boolean and the text must also parse: a !!bool tag on "maybe"
      // resolves as boolean but fails ParseBool.
      if (r == Resolved::kBool) {
        if (auto b = ParseBool(value.value)) {
          *static_cast<bool*>(f.target) = *b;
          return;
        }
      }
      misfits.push_back(Misfit(value, "bool"));
      return;
    case FieldType::kDuration:
      // Numbers are tried first, so a plain 1500 gives Duration(1500) and 1.9 gives Duration(1);
      // only texts such as 1h30m reach ParseDuration.
      if (auto n = Number(value, r)) {
        *static_cast<base::Duration*>(f.target) = base::Duration(*n);
        return;
      }
      if (r == Resolved::kStr) {
        if (auto d = base::ParseDuration(value.value); d.ok()) {
          *static_cast<base::Duration*>(f.target) = *d;
          return;
        }
      }
      misfits.push_back(Misfit(value, "time.Duration"));
      return;
    case FieldType::kNested:
      return;
  }
  misfits.push_back(Misfit(value, "string"));
}

base::Status DecodeDocument(std::string_view text, const Record& record, NoDocument no_document) {
  auto doc = Document::Parse(text);
  if (!doc.ok()) return doc.error();
  if (doc->root() == nullptr) {
    // Empty text, or text that holds only comments, is either accepted without touching the record
    // or reported as EOF, as the caller chooses.
    if (no_document == NoDocument::kEof) return base::Error("EOF");
    return {};
  }
  std::vector<std::string> misfits;
  record.Apply(*doc->root(), misfits);
  if (misfits.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const std::string& m : misfits) msg += "\n  " + m;
  return base::Error(msg);
}

}  // namespace marlquist::platform::yaml
