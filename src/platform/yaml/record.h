#pragma once
// Decoding a YAML document over a plain record. A Record names the record's fields by their
// keys and points at them; DecodeDocument applies the first document of a text to them:
//   - the top is a mapping whose keys are matched exactly; unknown keys are passed over; a key
//     given twice is applied twice, so the later one wins;
//   - an absent key keeps its field; a null value sets the zero value (a null nested record, or
//     a null top, zeroes every field below it);
//   - text fields take any scalar as written; integer fields take integers and floats truncated
//     toward zero, never quoted texts; boolean fields take YAML booleans; duration fields take
//     integer nanoseconds, floats truncated to whole nanoseconds, or duration texts ("1h30m");
//   - a value that does not fit keeps its field, the rest is still applied, and the result is
//     one error listing each misfit on a line with its line number;
//   - malformed YAML applies nothing and gives the parser's error.
// The scalar forms accepted are listed in scalar.h.
//
// A Record holds pointers into the caller's record; decode on one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/yaml/document.h"

namespace marlquist::platform::yaml {

class Record {
 public:
  // `type_name` names the record in misfit messages ("exporter.Config").
  explicit Record(std::string type_name);

  Record& Text(std::string key, std::string* field);
  Record& Integer(std::string key, int64_t* field);
  Record& Boolean(std::string key, bool* field);
  Record& Duration(std::string key, base::Duration* field);
  Record& Nested(std::string key, Record record);

  // Applies `node` to the fields; misfit lines ("line 3: cannot unmarshal ...") are appended.
  void Apply(const Node& node, std::vector<std::string>& misfits) const;
  // Sets every field to its zero value.
  void Zero() const;
  // Whether `key` names one of the record's own fields (not one of a nested record's).
  bool Has(std::string_view key) const;

 private:
  enum class FieldType { kText, kInteger, kBoolean, kDuration, kNested };
  struct Field {
    std::string key;
    FieldType type;
    void* target;
    std::shared_ptr<const Record> nested;
  };

  void ApplyField(const Field& f, const Node& value, std::vector<std::string>& misfits) const;

  std::string type_name_;
  std::vector<Field> fields_;
};

// What an input without any document means.
enum class NoDocument {
  kAccept,  // nothing is applied and nothing is wrong
  kEof,     // the error "EOF"
};

// Parses `text` and applies its first document to `record`.
base::Status DecodeDocument(std::string_view text, const Record& record, NoDocument no_document);

}  // namespace marlquist::platform::yaml
