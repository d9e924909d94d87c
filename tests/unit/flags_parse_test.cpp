/*
 * Tests FlagSet::Parse against tables of accepted and refused command lines. It also checks the
 * order in which help, hidden flags and errors take effect, the expansion of @file arguments, and
 * ParseTruncatedInteger. Each case builds a fresh TestSet, so no value carries from one parse to
 * the next. The exception is RefusalKeepsPreviousValues, which parses one set several times to
 * show that a refused parse leaves earlier values in place.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/flags/arg_reader.h"
#include "platform/flags/convert.h"
#include "platform/flags/flag_set.h"
#include "support/temp_dir.h"

namespace marlquist::platform::flags {
namespace {

using Args = std::vector<std::string>;

// A set shaped like a real program's: two boolean short forms that may cluster, a text flag with
// a short form, and one flag of every other type.
struct TestSet {
  // Members are initialized in declaration order, so set must come first: every Flag reference
  // below binds to what set.Add returns.
  FlagSet set{"prog"};
  Flag& all = set.Add("all", Type::kBool, "all").Short('a');
  Flag& brief = set.Add("brief", Type::kBool, "brief").Short('b');
  Flag& out = set.Add("out", Type::kText, "output").Short('o').Default("-");
  Flag& wait = set.Add("wait", Type::kDuration, "wait").Default("1s");
  Flag& count = set.Add("count", Type::kInteger, "count").Default("100");
  Flag& name = set.Add("name", Type::kText, "name");

  // Passes fixed 80-column widths, the same values ChooseWidths gives when COLUMNS is unset and
  // neither stream is a terminal.
  Outcome Parse(const Args& args) { return set.Parse(args, Widths{80, 80}); }
};

// Every refusal is a single stderr line: the program name, "error:", the reason, and a pointer to
// --help.
std::string Refusal(const std::string& reason) {
  return "prog: error: " + reason + ", try --help\n";
}

TEST(FlagsParse, AcceptedCommandLines) {
  const struct {
    Args args;
    bool all, brief;
    std::string out, name;
    int64_t wait_ms, count;
  } cases[] = {
      {{}, false, false, "-", "", 1000, 100},
      {{"-ab"}, true, true, "-", "", 1000, 100},
      {{"-ba", "-ofile"}, true, true, "file", "", 1000, 100},
      {{"-abo", "file"}, true, true, "file", "", 1000, 100},
      {{"-abofile"}, true, true, "file", "", 1000, 100},
      {{"-o=x"}, false, false, "=x", "", 1000, 100},
      {{"--out=-"}, false, false, "-", "", 1000, 100},
      {{"--out="}, false, false, "", "", 1000, 100},
      {{"--out", ""}, false, false, "", "", 1000, 100},
      {{"--out=a=b"}, false, false, "a=b", "", 1000, 100},
      {{"--name", "with space"}, false, false, "-", "with space", 1000, 100},
      {{"--no-all", "--brief"}, false, true, "-", "", 1000, 100},
      {{"--wait=1h30m"}, false, false, "-", "", 5'400'000, 100},
      {{"--wait=0"}, false, false, "-", "", 0, 100},
      {{"--wait=-1.5s"}, false, false, "-", "", -1500, 100},
      {{"--count=2.9"}, false, false, "-", "", 1000, 2},
      {{"--count=-2.9"}, false, false, "-", "", 1000, -2},
      {{"--count=1e2"}, false, false, "-", "", 1000, 100},
      {{"--count", "+.5e1"}, false, false, "-", "", 1000, 5},
      {{"--count=0"}, false, false, "-", "", 1000, 0},
      {{"--"}, false, false, "-", "", 1000, 100},
      {{"-a", "--"}, true, false, "-", "", 1000, 100},
  };
  for (const auto& c : cases) {
    TestSet t;
    const Outcome o = t.Parse(c.args);
    const std::string where = testing::PrintToString(c.args);
    ASSERT_FALSE(o.exit) << where << ": " << o.err;
    EXPECT_EQ(t.all.boolean(), c.all) << where;
    EXPECT_EQ(t.brief.boolean(), c.brief) << where;
    EXPECT_EQ(t.out.text(), c.out) << where;
    EXPECT_EQ(t.name.text(), c.name) << where;
    // duration() counts nanoseconds, so the table's milliseconds are scaled by 1,000,000; 1h30m is
    // 5,400,000 ms, or 5.4e12 ns.
    EXPECT_EQ(t.wait.duration().count(), c.wait_ms * 1'000'000) << where;
    EXPECT_EQ(t.count.integer(), c.count) << where;
  }
}

// A flag that takes a value refuses a next word beginning with -, including - alone, -- and -2ms,
// but accepts such a value after =. A boolean takes no =value, even an empty one. --no- applies
// only to booleans, and --no-all counts as a second all. Positional words are unexpected,
// including anything after --. Integers are read as floats first, so 0x10 and inf are syntax
// errors; 1e400 overflows the float, and 1e19 fits a float but not int64.
TEST(FlagsParse, RefusedCommandLines) {
  const struct {
    Args args;
    std::string reason;
  } cases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"--no-out"}, "unknown long flag '--no-out'"},
      {{"--no-bogus"}, "unknown long flag '--no-bogus'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-ax"}, "unknown short flag '-x'"},
      {{"-a-"}, "unknown short flag '--'"},
      {{"-\xc3\xa9"}, "unknown short flag '-\xc3\xa9'"},
      {{"-\xff"}, "unknown short flag '-\xef\xbf\xbd'"},
      {{"--out"}, "expected argument for flag '--out'"},
      {{"-o"}, "expected argument for flag '-o'"},
      {{"-ao"}, "expected argument for flag '-o'"},
      {{"--out", "-a"}, "expected argument for flag '--out'"},
      {{"--out", "-"}, "expected argument for flag '--out'"},
      {{"--out", "--", "x"}, "expected argument for flag '--out'"},
      {{"--wait", "-2ms"}, "expected argument for flag '--wait'"},
      {{"--all=false"}, "unexpected false"},
      {{"--all="}, "unexpected "},
      {{"start"}, "unexpected start"},
      {{"-"}, "unexpected -"},
      {{""}, "unexpected "},
      {{"--", "--all"}, "unexpected --all"},
      {{"--", "--"}, "unexpected --"},
      {{"--", "@nofile"}, "unexpected @nofile"},
      {{"-a", "-a"}, "flag 'all' cannot be repeated"},
      {{"--all", "--no-all"}, "flag 'all' cannot be repeated"},
      {{"-o", "x", "--out=y"}, "flag 'out' cannot be repeated"},
      {{"--count=abc"}, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {{"--count="}, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {{"--count=0x10"}, R"(strconv.ParseFloat: parsing "0x10": invalid syntax)"},
      {{"--count=inf"}, R"(strconv.ParseFloat: parsing "inf": invalid syntax)"},
      {{"--count=1e400"}, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {{"--count=1e19"}, R"(strconv.ParseInt: parsing "1e19": value out of range)"},
      {{"--wait=5"}, R"(time: missing unit in duration "5")"},
      {{"--wait=1d"}, R"(time: unknown unit "d" in duration "1d")"},
      // The first unmatched token ends the scan: a later bad value is never reached.
      {{"start", "--count=abc"}, "unexpected start"},
      // A conversion error is reported before a later repeat, in command-line order.
      {{"--count=abc", "-a", "-a"}, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
  };
  for (const auto& c : cases) {
    TestSet t;
    const Outcome o = t.Parse(c.args);
    const std::string where = testing::PrintToString(c.args);
    // Each refusal exits with status 1, writes nothing to stdout and prints exactly the Refusal
    // line to stderr.
    EXPECT_TRUE(o.exit) << where;
    EXPECT_EQ(o.status, 1) << where;
    EXPECT_EQ(o.out, "") << where;
    EXPECT_EQ(o.err, Refusal(c.reason)) << where;
  }
}

// Unknown flags, missing arguments and stray words stop the scan and refuse even after --help.
// Repeats and bad values are checked later, so a --help anywhere on the line wins over them, and
// --help=1 is refused as a boolean given a value.
TEST(FlagsParse, HelpAgainstRefusals) {
  const struct {
    Args args;
    bool help;  // else refused
  } cases[] = {
      {{"--help"}, true},
      {{"--help", "--help"}, true},       // a repeat is a value error: help wins
      {{"--help", "--count=abc"}, true},  // so is a bad value
      {{"--count=abc", "--help"}, true},
      {{"--help", "start"}, false},  // an unmatched token refuses even after help
      {{"--help", "--bogus"}, false},
      {{"--help", "--out"}, false},
      {{"--help=1"}, false},
  };
  for (const auto& c : cases) {
    TestSet t;
    const Outcome o = t.Parse(c.args);
    const std::string where = testing::PrintToString(c.args);
    EXPECT_TRUE(o.exit) << where;
    EXPECT_EQ(o.status, c.help ? 0 : 1) << where;
    // Help from --help goes to stderr, yet the exit status is 0.
    EXPECT_EQ(o.err.starts_with("usage: prog [<flags>]\n"), c.help) << where << o.err;
  }
  TestSet t;
  // --no-help is an ordinary false boolean, so parsing goes on and sets all.
  const Outcome o = t.Parse({"--no-help", "-a"});
  EXPECT_FALSE(o.exit) << o.err;
  EXPECT_TRUE(t.all.boolean());
}

TEST(FlagsParse, RefusalKeepsPreviousValues) {
  TestSet t;
  ASSERT_FALSE(t.Parse({"-o", "first", "--count=7"}).exit);
  // This parse scans -o second before failing on --count=abc, yet out still reads first: nothing
  // from a refused parse is kept.
  ASSERT_TRUE(t.Parse({"-o", "second", "--count=abc"}).exit);
  EXPECT_EQ(t.out.text(), "first");
  EXPECT_EQ(t.count.integer(), 7);
  // A second parse of the same arguments gives the same values.
  ASSERT_FALSE(t.Parse({"-o", "first", "--count=7"}).exit);
  EXPECT_EQ(t.out.text(), "first");
}

TEST(FlagsParse, HiddenFlagsActBeforeRefusals) {
  TestSet t;
  // --help-man acts during the scan, printing the man page to stdout and exiting with 0 before the
  // unknown --bogus is reached; with --bogus first, the scan stops at it instead.
  Outcome o = t.Parse({"--help-man", "--bogus"});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with(".TH")) << o.out;
  o = t.Parse({"--bogus", "--help-man"});  // never reached
  EXPECT_EQ(o.status, 1);
  o = t.Parse({"--help-long"});
  EXPECT_TRUE(o.out.starts_with("usage: prog [<flags>]\n")) << o.out;
  EXPECT_EQ(o.err, "");
  o = t.Parse({"--completion-script-bash"});
  EXPECT_NE(o.out.find("complete -F"), std::string::npos);
  // The words after --completion-bash are treated as the line being completed, and only the last
  // one is matched.
  o = t.Parse({"--completion-bash", "start", "--wa"});  // the words are not parsed
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "--wait\n");
}

// Each test gets its own testing_support::TempDir; Write stores the content byte for byte and
// returns the file's path.
class TempDir : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  testing_support::TempDir dir_{"mq-flags"};
};

using ArgsFile = TempDir;

TEST_F(ArgsFile, ExpandsWhereItStands) {
  // Each line becomes one word with its inner and trailing spaces kept and the CR before the
  // newline dropped; # lines are skipped. The file's words stand between -b and --count=3.
  const std::string f = Write("args", "# a comment\n--name\nwith  two spaces \r\n-a\n");
  TestSet t;
  const Outcome o = t.Parse({"-b", "@" + f, "--count=3"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(t.name.text(), "with  two spaces ");
  EXPECT_TRUE(t.all.boolean());
  EXPECT_TRUE(t.brief.boolean());
  EXPECT_EQ(t.count.integer(), 3);

  // A value may come from the first line of a file, and files may name files.
  const std::string inner = Write("inner", "x.txt");
  // outer's only line is @inner, which expands in turn, so --out gets x.txt, inner's first line,
  // which needs no newline.
  const std::string outer = Write("outer", "@" + inner + "\n");
  TestSet u;
  ASSERT_FALSE(u.Parse({"--out", "@" + outer}).exit);
  EXPECT_EQ(u.out.text(), "x.txt");
}

TEST_F(ArgsFile, Refusals) {
  // The empty line becomes an empty word, refused just like an empty argument.
  const std::string empty_line = Write("empty_line", "-a\n\n");
  const std::string self = Write("self", "");
  // self is rewritten to name itself, so expansion recurses until the nesting limit stops it.
  Write("self", "@" + self + "\n");
  const std::string missing = (dir_.path() / "missing").string();
  const struct {
    Args args;
    std::string reason;
  } cases[] = {
      {{"@" + empty_line}, "unexpected "},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@" + missing},
       "failed to open arguments file \"" + missing + "\": open " + missing +
           ": no such file or directory"},
      {{"@" + dir_.path().string()},
       "failed to read arguments from \"" + dir_.path().string() + "\": read " +
           dir_.path().string() + ": is a directory"},
      {{"@" + self},
       "failed to read arguments from \"" + self + "\": too many nested argument files"},
  };
  for (const auto& c : cases) {
    TestSet t;
    EXPECT_EQ(t.Parse(c.args).err, Refusal(c.reason)) << c.args[0];
  }
}

TEST_F(ArgsFile, LineLengthLimit) {
  // A line of kMaxArgsLine - 1 bytes passes with or without a newline, while one byte more is
  // refused with the token-too-long error.
  const std::string longest(kMaxArgsLine - 1, 'x');
  const struct {
    std::string content;
    bool ok;
  } cases[] = {
      {"--name\n" + longest + "\n", true},
      {"--name\n" + longest, true},
      {"--name\n" + longest + "x\n", false},
      {"--name\n" + longest + "x", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string f = Write("long" + std::to_string(i), cases[i].content);
    TestSet t;
    const Outcome o = t.Parse({"@" + f});
    EXPECT_EQ(o.exit, !cases[i].ok) << i;
    if (cases[i].ok) {
      EXPECT_EQ(t.name.text(), longest);
    } else {
      EXPECT_EQ(o.err, Refusal("failed to read arguments from \"" + f +
                               "\": bufio.Scanner: token too long"));
    }
  }
}

TEST(FlagsConvert, TruncatedInteger) {
  const struct {
    std::string in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0.9", true, 0},
      {"42", true, 42},
      {"1.", true, 1},
      {".9", true, 0},
      {"-7.99", true, -7},
      {"1E3", true, 1000},
      {"25e-1", true, 2},
      {"1e-400", true, 0},
      {"9223372036854775807", false, 0},  // rounds to 2^63 as a double
      {"-9223372036854775808", true, INT64_MIN},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1_000", false, 0},
      {"nan", false, 0},
      {"e5", false, 0},
      {"1e", false, 0},
      {".", false, 0},
      {"--1", false, 0},
  };
  // The text must be a whole decimal float with no spaces, underscores, repeated signs, or bare e
  // or dot. It is then truncated toward zero and checked against the int64 range: 25e-1 is 2.5 and
  // gives 2, 1e-400 gives 0, and INT64_MIN is exact as a double, so it passes.
  for (const auto& c : cases) {
    auto r = ParseTruncatedInteger(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace marlquist::platform::flags
