/*
 * Tests how a Record schema decodes the first YAML document into bound C++ fields through
 * DecodeDocument. Rec holds the default values and builds a fresh binding each time Fields() is
 * called. Decode turns the status into an empty string on success or the error message otherwise,
 * so each table case can compare strings and then check which fields left their defaults. The
 * cases cover how scalars are converted for each target type, type-mismatch messages, empty and
 * null documents, malformed input and alias expansion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/yaml/record.h"
#include "platform/yaml/scalar.h"

namespace marlquist::platform::yaml {
namespace {

// Each field starts at a non-zero or non-empty default, so a test can tell an untouched field from
// one the decoder set or cleared.
struct Rec {
  std::string text = "t";
  int64_t integer = 1;
  bool boolean = false;
  base::Duration duration{1};
  std::string inner = "i";

  // The YAML keys (int, bool, dur, sub) differ from the member names. sub nests a record named
  // test.Sub, and that name is the type reported in mismatch errors.
  Record Fields() {
    return Record("test.Rec")
        .Text("text", &text)
        .Integer("int", &integer)
        .Boolean("bool", &boolean)
        .Duration("dur", &duration)
        .Nested("sub", Record("test.Sub").Text("inner", &inner));
  }
};

// kEof makes input with no document an error whose message is EOF; kAccept, used further down,
// lets it pass.
std::string Decode(const std::string& doc, Rec& r) {
  auto st = DecodeDocument(doc, r.Fields(), NoDocument::kEof);
  return st.ok() ? "" : st.error().message();
}

TEST(YamlScalars, AcceptedForms) {
  // Each row gives the expected value of all four flat fields, and a field the row doesn't set
  // keeps its default. The rows show that a later duplicate key wins and that floats are truncated
  // toward zero: -2.5e1 gives -25, .5 gives 0, and a duration of 1.9 gives 1 ns. A bare integer
  // duration counts nanoseconds, null or ~ clears the field, and keys outside the schema, such as
  // a or [a], are skipped.
  const struct {
    std::string doc;
    bool boolean;
    int64_t integer;
    int64_t duration_ns;
    std::string text;
  } cases[] = {
      {"bool: true", true, 1, 1, "t"},
      {"bool: TRUE", true, 1, 1, "t"},
      {"bool: yes", true, 1, 1, "t"},
      {"bool: On", true, 1, 1, "t"},
      {"{bool: true, bool: NO}", false, 1, 1, "t"},
      {"bool: !!bool true", true, 1, 1, "t"},
      {"int: 0800", false, 800, 1, "t"},
      {"int: +12", false, 12, 1, "t"},
      {"int: -12", false, -12, 1, "t"},
      {"int: 0o17", false, 15, 1, "t"},
      {"int: 0xff", false, 255, 1, "t"},
      {"int: -9223372036854775808", false, INT64_MIN, 1, "t"},
      {"int: 1.", false, 1, 1, "t"},
      {"int: -2.5e1", false, -25, 1, "t"},
      {"int: .5", false, 0, 1, "t"},
      {"int: !!int '42'", false, 42, 1, "t"},
      {"int: !!float 7.9", false, 7, 1, "t"},
      {"dur: 1500000000", false, 1, 1'500'000'000, "t"},
      {"dur: 1.9", false, 1, 1, "t"},
      {"dur: 1m30s", false, 1, 90'000'000'000, "t"},
      {"dur: '-2ms'", false, 1, -2'000'000, "t"},
      {"dur: 0", false, 1, 0, "t"},
      {"dur: ~", false, 1, 0, "t"},
      {"text: 1.50", false, 1, 1, "1.50"},
      {"text: \"quoted: yes\"", false, 1, 1, "quoted: yes"},
      {"text: |\n  block\n  two\n", false, 1, 1, "block\ntwo\n"},
      {"text: on", false, 1, 1, "on"},
      {"text: !!str null", false, 1, 1, "null"},
      {"text: null", false, 1, 1, ""},
      {"text: !custom x", false, 1, 1, "x"},
      {"a: &x hello\ntext: *x", false, 1, 1, "hello"},
      {"? text\n: complex key form", false, 1, 1, "complex key form"},
      {"[a]: 1\ntext: s", false, 1, 1, "s"},
  };
  for (const auto& c : cases) {
    // A fresh Rec for each case keeps defaults from leaking between rows.
    Rec r;
    ASSERT_EQ(Decode(c.doc, r), "") << c.doc;
    EXPECT_EQ(r.boolean, c.boolean) << c.doc;
    EXPECT_EQ(r.integer, c.integer) << c.doc;
    EXPECT_EQ(r.duration.count(), c.duration_ns) << c.doc;
    EXPECT_EQ(r.text, c.text) << c.doc;
  }
}

TEST(YamlScalars, Misfits) {
  const struct {
    std::string doc;
    std::string line;
  } cases[] = {
      {"bool: 'yes'", "line 1: cannot unmarshal !!str `yes` into bool"},
      {"bool: y", "line 1: cannot unmarshal !!str `y` into bool"},
      {"bool: 0", "line 1: cannot unmarshal !!int `0` into bool"},
      {"int: '9100'", "line 1: cannot unmarshal !!str `9100` into int64"},
      {"int: 1_000", "line 1: cannot unmarshal !!str `1_000` into int64"},
      {"int: .inf", "line 1: cannot unmarshal !!float `.inf` into int64"},
      {"int: .nan", "line 1: cannot unmarshal !!float `.nan` into int64"},
      {"int: 1e19", "line 1: cannot unmarshal !!float `1e19` into int64"},
      {"int: 9223372036854775808", "line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"int: !!int abc", "line 1: cannot unmarshal !!int `abc` into int64"},
      {"int: {}", "line 1: cannot unmarshal !!map into int64"},
      {"dur: '3600'", "line 1: cannot unmarshal !!str `3600` into time.Duration"},
      {"dur: true", "line 1: cannot unmarshal !!bool `true` into time.Duration"},
      {"text: []", "line 1: cannot unmarshal !!seq into string"},
      {"sub: 5", "line 1: cannot unmarshal !!int `5` into test.Sub"},
      {"\n\ntext: x\nint:\n  - 1\n", "line 5: cannot unmarshal !!seq into int64"},
      {"text: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\nsub: [1]",
       "line 2: cannot unmarshal !!seq into test.Sub"},
      {"int: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "line 1: cannot unmarshal !!str `\xc3\xa9\xc3\xa9\xc3\xa9...` into int64"},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(Decode(c.doc, r), "yaml: unmarshal errors:\n  " + c.line) << c.doc;
    // Integer, boolean, duration and the nested field stay at their defaults in every row; text is
    // not checked here.
    EXPECT_EQ(r.integer, 1) << c.doc;
    EXPECT_FALSE(r.boolean) << c.doc;
    EXPECT_EQ(r.duration.count(), 1) << c.doc;
    EXPECT_EQ(r.inner, "i") << c.doc;
  }
}

TEST(YamlDocuments, NullsEmptinessAndLaterDocuments) {
  Rec r;
  // Empty and comment-only input holds no document, so with kEof the result is the EOF message and
  // text is left unchanged.
  EXPECT_EQ(Decode("", r), "EOF");
  EXPECT_EQ(Decode("# c\n\n", r), "EOF");
  EXPECT_EQ(r.text, "t");
  EXPECT_TRUE(DecodeDocument("", r.Fields(), NoDocument::kAccept).ok());

  // A null value for the nested record clears its inner field but leaves sibling fields alone.
  EXPECT_EQ(Decode("sub:\n", r), "");
  EXPECT_EQ(r.inner, "");
  EXPECT_EQ(r.text, "t");

  Rec z;
  z.boolean = true;
  // A document holding only a start marker has a null root, which resets every bound field to zero
  // or empty, even a boolean that was set to true.
  EXPECT_EQ(Decode("--- # just a start\n", z), "");
  EXPECT_EQ(z.text, "");
  EXPECT_EQ(z.integer, 0);
  EXPECT_FALSE(z.boolean);
  EXPECT_EQ(z.duration.count(), 0);
  EXPECT_EQ(z.inner, "");

  // Only the first document is read, even when a later one is malformed.
  Rec m;
  EXPECT_EQ(Decode("int: 5\n...\n---\nint: [\n", m), "");
  EXPECT_EQ(m.integer, 5);
}

TEST(YamlDocuments, MalformedAppliesNothing) {
  // Each input fails while parsing: an unclosed flow sequence, a tab used as indentation, an
  // undefined alias, and 5000 nested openings. The error starts with yaml: but is not an unmarshal
  // error. int stays 1 even though int: 5 comes first, so parsing finishes before any field is
  // set.
  for (const std::string& doc :
       std::vector<std::string>{"int: 5\ntext: [", "int: 5\n\tbad: tab", "int: 5\ntext: *nowhere",
                                std::string(5000, '[')}) {
    Rec r;
    const std::string err = Decode(doc, r);
    EXPECT_TRUE(err.starts_with("yaml: ")) << err;
    EXPECT_EQ(err.find("unmarshal"), std::string::npos) << err;
    EXPECT_EQ(r.integer, 1) << doc;
  }
}

TEST(YamlDocuments, AliasesAreShared) {
  // A document whose aliases would expand to billions of nodes stays small.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level i holds ten aliases of level i-1, so fully expanding a9 would give 10^10 leaves;
  // decoding still succeeds and sets text.
  for (int i = 1; i < 10; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  doc += "text: done\n";
  Rec r;
  EXPECT_EQ(Decode(doc, r), "");
  EXPECT_EQ(r.text, "done");
}

}  // namespace
}  // namespace marlquist::platform::yaml
