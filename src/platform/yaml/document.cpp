/*
 * Builds a Document from the first YAML document of a text by feeding yaml-cpp's event parser into
 * Builder. Builder makes one Node per event, keeps a stack of open sequences and mappings, and
 * attaches each node to the innermost open one. Anchors map to their node, so an alias attaches
 * that same node again. Parse turns any parser exception into an error, adding the 1-based line
 * and column when yaml-cpp gives a position.
 */
#include "platform/yaml/document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>

namespace marlquist::platform::yaml {

// Turns yaml-cpp's parse events into Nodes. Aliases share the anchored node, so a document
// that repeats an alias many times costs no copies.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node* n = Make(mark, Kind::kNull, anchor);
    Attach(n);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it != anchors_.end()) {
      Attach(it->second);
    } else {
      // An alias to an anchor never seen attaches a fresh null node in its place, which keeps a
      // mapping's key/value pairing in step.
      Attach(Make(YAML::Mark(), Kind::kNull, 0));
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* n = Make(mark, Kind::kScalar, anchor);
    n->tag = tag;
    n->value = value;
    Attach(n);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Make(mark, Kind::kSequence, anchor), tag);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Make(mark, Kind::kMapping, anchor), tag);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open_ {
    Node* node;
    const Node* pending_key = nullptr;
  };

  Node* Make(const YAML::Mark& mark, Kind kind, YAML::anchor_t anchor) {
    // Each node is heap-allocated and owned by the document, so the raw pointers handed out stay
    // valid as nodes_ grows and when the Document is moved.
    doc_.nodes_.push_back(std::make_unique<Node>());
    Node* n = doc_.nodes_.back().get();
    n->kind = kind;
    n->line = mark.line + 1;
    // Anchor 0 means none; a reused anchor overwrites the entry, so later aliases get the newest
    // node.
    if (anchor != 0) anchors_[anchor] = n;
    return n;
  }

  void Attach(const Node* n) {
    if (stack_.empty()) {
      // Only the first top-level node becomes the root; any later top-level node is not attached.
      if (doc_.root_ == nullptr) doc_.root_ = n;
      return;
    }
    Open_& top = stack_.back();
    // In a mapping, nodes arrive as key, then value: the key waits in pending_key until its value
    // comes, and then the pair is appended, which keeps duplicate keys in document order.
    if (top.node->kind == Kind::kSequence) {
      top.node->items.push_back(n);
    } else if (top.pending_key == nullptr) {
      top.pending_key = n;
    } else {
      top.node->entries.emplace_back(top.pending_key, n);
      top.pending_key = nullptr;
    }
  }

  void Open(Node* n, const std::string& tag) {
    n->tag = tag;
    // The container joins its parent before being pushed, so it does not become its own first
    // child.
    Attach(n);
    stack_.push_back({n});
  }

  void Close() {
    if (!stack_.empty()) stack_.pop_back();
  }

  Document& doc_;
  std::vector<Open_> stack_;
  std::map<YAML::anchor_t, const Node*> anchors_;
};

base::Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Builder builder(doc);
    if (!parser.HandleNextDocument(builder)) doc.root_ = nullptr;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Error("yaml: " + e.msg);
    return base::Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                       std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return base::Error(std::string("yaml: ") + e.what());
  }
  return doc;
}

}  // namespace marlquist::platform::yaml
