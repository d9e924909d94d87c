#pragma once
// A parsed YAML document as a small tree of nodes that keeps what the decoding rules need and
// yaml-cpp's Node hides or loses: the order of duplicate keys, whether a scalar was quoted or
// explicitly tagged, and the line of every node.
//
// A Document is built once and then only read; it may be read from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace marlquist::platform::yaml {

enum class Kind { kNull, kScalar, kSequence, kMapping };

struct Node {
  Kind kind = Kind::kNull;
  // For scalars: "?" for a plain scalar without a tag, "!" for a quoted or block scalar without
  // a tag, otherwise the explicit tag in full ("tag:yaml.org,2002:int" for !!int).
  std::string tag;
  std::string value;
  int line = 0;                                              // 1-based
  std::vector<const Node*> items;                            // a sequence's items
  std::vector<std::pair<const Node*, const Node*>> entries;  // a mapping's keys and values
};

class Document {
 public:
  // Parses the first document of `text`; later documents are not read. Malformed input gives
  // the parser's error ("yaml: line L, column C: <reason>").
  static base::Result<Document> Parse(std::string_view text);

  // The top node, or nullptr when the text holds no document at all (empty, or only comments).
  const Node* root() const { return root_; }

  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

 private:
  friend class Builder;
  Document() = default;

  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
};

}  // namespace marlquist::platform::yaml
