/*
 * Tests the help text, the man page and the shell completion output of a FlagSet. FormatHelp,
 * WrapWords, ChooseWidths, BaseName and Completions are compared with exact strings, and
 * FormatManPage is rendered through groff and man when those tools exist. The completion-script
 * tests run this same test binary through a symlink named prog. The static initializer
 * kRunAsProgram then parses that command line with the flags from AddProgramFlags and exits before
 * any test starts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/flags/command_line.h"
#include "platform/flags/completion.h"
#include "platform/flags/flag_set.h"
#include "platform/flags/help.h"
#include "support/temp_dir.h"

namespace marlquist::platform::flags {
namespace {

// These flags are shared by the man page, completion and as-program runs. Every FlagSet already
// holds help, so only its short form is added here.
void AddProgramFlags(FlagSet& set) {
  set.Lookup("help")->Short('h');
  set.Add("verbose", Type::kBool, "Talk more.").Short('v');
  set.Add("config", Type::kText, "Configuration file").Short('c').Default("/etc/prog.yaml");
  set.Add("retry_interval", Type::kDuration, "Wait between tries").Default("1s");
}

// When the completion scripts below run this binary as "prog", it answers as that program.
const bool kRunAsProgram = [] {
  // Only a child started with this variable set takes this path; in a normal test run the
  // initializer yields false and does nothing else.
  if (std::getenv("FLAGS_HELP_TEST_AS_PROGRAM") == nullptr) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // /proc/self/cmdline separates the arguments with NUL bytes, and the first one is the program
  // name, which the Parse call below skips.
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  FlagSet set("prog");
  AddProgramFlags(set);
  const Outcome o = set.Parse({args.begin() + 1, args.end()}, Widths{});
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fflush(stdout);
  // _exit ends the process at once, so gtest never starts, and the parse status becomes the exit
  // code the shell sees.
  _exit(o.status);
}();

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  // Reads the command's stdout to EOF in 4096-byte chunks; stderr is captured only where the
  // command itself redirects it with 2>&1.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool Have(const std::string& tool) {
  // command -v succeeds only when the shell can find the tool, so tests that need it skip instead
  // of failing.
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(FlagsHelp, LayoutWrapsAndBreaksWideCells) {
  FlagSet set("prog");
  set.Add("a", Type::kText, "alpha beta gamma").Short('a');
  set.Add("a-very-long-flag-name-that-is-wide", Type::kText, "wide one").Default("v");
  set.Add("hidden", Type::kBool, "never shown").Hidden();
  // At width 30 the help column wraps onto indented lines. The cell that is wider than its column
  // keeps its own line, padded by two spaces, and its help moves to the next line. The hidden flag
  // does not appear.
  EXPECT_EQ(FormatHelp(set, 30),
            "usage: prog [<flags>]\n"
            "\n"
            "Flags:\n"
            "      --help  Show\n"
            "              context-sensitive\n"
            "              help (also try\n"
            "              --help-long and\n"
            "              --help-man).\n"
            "  -a, --a=A   alpha beta gamma\n"
            "      --a-very-long-flag-name-that-is-wide=\"v\"  \n"
            "              wide one\n"
            "\n");
  // Without any short form the cells lose their four-space indent.
  FlagSet plain("p");
  // An integer default prints bare as --n=3, whereas the text default above prints in quotes.
  plain.Add("n", Type::kInteger, "count").Default("3");
  EXPECT_EQ(FormatHelp(plain, 200),
            "usage: p [<flags>]\n\nFlags:\n"
            "  --help  Show context-sensitive help (also try --help-long and --help-man).\n"
            "  --n=3   count\n\n");
}

TEST(FlagsHelp, WrapWords) {
  EXPECT_EQ(WrapWords("", 10), std::vector<std::string>{""});
  // Runs of spaces collapse to one and the ends are trimmed. A word is never split, so a width of
  // zero or less puts each word on a line of its own.
  EXPECT_EQ(WrapWords("  a  b ", 10), std::vector<std::string>{"a b"});
  EXPECT_EQ(WrapWords("aaaa bbbb cc", 9), (std::vector<std::string>{"aaaa bbbb", "cc"}));
  EXPECT_EQ(WrapWords("aaaa bbbb", 8), (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_EQ(WrapWords("\xc3\xa9\xc3\xa9 x", 4), std::vector<std::string>{"\xc3\xa9\xc3\xa9 x"});
  EXPECT_EQ(WrapWords("a b", -5), (std::vector<std::string>{"a", "b"}));
}

TEST(FlagsHelp, ChooseWidths) {
  const struct {
    const char* columns;
    int err_tty, out_tty, want_err, want_out;
  } cases[] = {
      {"100", 0, 0, 100, 100},       {"100", 50, 60, 100, 100}, {"+7", 0, 0, 7, 7},
      {"-5", 0, 0, -5, -5},          {nullptr, 0, 0, 80, 80},   {nullptr, 120, 0, 120, 80},
      {"", 0, 90, 80, 90},           {"abc", 40, 0, 40, 80},    {"10x", 0, 0, 80, 80},
      {"99999999999", 0, 0, 80, 80}, {"+-5", 0, 0, 80, 80},
  };
  // A COLUMNS value that parses as a whole integer with at most one sign sets both widths, even a
  // negative one. Otherwise each stream uses its terminal width when that is nonzero, and 80 when
  // it is not. For example, "abc" with err_tty 40 gives err 40 and out 80, and an overflowing or
  // empty value falls back in the same way.
  for (const auto& c : cases) {
    const Widths w = ChooseWidths(c.columns, c.err_tty, c.out_tty);
    EXPECT_EQ(w.err, c.want_err) << (c.columns ? c.columns : "unset");
    EXPECT_EQ(w.out, c.want_out) << (c.columns ? c.columns : "unset");
  }
}

TEST(FlagsHelp, BaseName) {
  EXPECT_EQ(BaseName("/usr/bin/prog"), "prog");
  EXPECT_EQ(BaseName("./prog"), "prog");
  EXPECT_EQ(BaseName("prog"), "prog");
  // Trailing slashes are dropped before the last element is taken; a path made only of a slash
  // stays "/" and an empty one becomes ".".
  EXPECT_EQ(BaseName("/x/prog/"), "prog");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

TEST(FlagsHelp, ManPageRenders) {
  FlagSet set("prog", "does things");
  AddProgramFlags(set);
  const std::string page = FormatManPage(set);
  // FormatManPage still runs when the tools are missing and the test skips.
  if (!Have("groff") || !Have("man")) GTEST_SKIP() << "groff or man missing";
  const testing_support::TempDir dir("mq-manpage");
  const auto path = dir.path() / "prog.1";
  std::ofstream(path) << page;
  // groff reports every warning; a clean page prints nothing.
  EXPECT_EQ(Shell("groff -man -ww -z " + path.string() + " 2>&1"), "");
  // MANPAGER=cat and MANWIDTH=80 make man print the rendered page as plain text at a fixed width.
  const std::string text = Shell("MANPAGER=cat MANWIDTH=80 man -l " + path.string() + " 2>&1");
  EXPECT_NE(text.find("prog - does things"), std::string::npos) << text;
  EXPECT_NE(text.find("-c, --config=\"/etc/prog.yaml\""), std::string::npos) << text;
  EXPECT_NE(text.find("--retry_interval=1s"), std::string::npos) << text;
  // The hidden completion flags must not appear anywhere in the page.
  EXPECT_EQ(text.find("completion"), std::string::npos) << text;
}

TEST(FlagsHelp, Completions) {
  FlagSet set("prog");
  AddProgramFlags(set);
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{""}, "--help\n--verbose\n--config\n--retry_interval\n"},
      {{"--c"}, "--config\n"},
      {{"-v", "--re"}, "--retry_interval\n"},
      {{"--no-v"}, "--no-verbose\n"},
      {{"--x"}, ""},
      {{"--config", ""}, ""},  // a value: the shell completes file names
      {{"-vc", ""}, ""},
      {{"--config", "=", ""}, ""},  // bash splits words at "="
      {{"--config=/e"}, ""},
      {{"--", "--"}, ""},
      {{"word"}, ""},
      {{"--completion"}, ""},  // hidden flags are not offered
  };
  // Long names are offered only while the current word starts a flag, and the --no- form only for
  // booleans. Nothing is offered after --, for a plain word, or where a value is due (after
  // --config, after a cluster ending in -c, or after =), so the shell falls back to file names.
  for (const auto& c : cases) {
    EXPECT_EQ(Completions(set, c.words), c.want) << testing::PrintToString(c.words);
  }
}

class CompletionScripts : public testing::Test {
 protected:
  void SetUp() override {
    // The link resolves to this binary's real path, and PATH starts with the temp dir, so "prog"
    // in any shell command below runs this test binary as the program.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    dir_.path() / "prog");
    env_ = "FLAGS_HELP_TEST_AS_PROGRAM=1 PATH=" + dir_.path().string() + ":$PATH ";
  }
  std::string Script(const std::string& flag, const std::string& name) {
    const std::string path = (dir_.path() / name).string();
    // Runs prog with a script-printing flag and saves its stdout where the shell can source it;
    // name is the file name the script is saved under.
    std::ofstream(path) << Shell(env_ + "prog " + flag);
    return path;
  }

  testing_support::TempDir dir_{"mq-completion"};
  std::string env_;
};

TEST_F(CompletionScripts, Bash) {
  if (!Have("bash")) GTEST_SKIP() << "no bash";
  const std::string script = Script("--completion-script-bash", "prog.bash");
  // Sets COMP_WORDS and COMP_CWORD as bash would, then calls the generated function directly. It
  // prints COMPREPLY one entry per line, followed by the registration that complete -p reports.
  auto complete = [&](const std::string& words, int cword) {
    return Shell(
        env_ + "bash -c 'source " + script + "; COMP_WORDS=(" + words +
        "); COMP_CWORD=" + std::to_string(cword) +
        "; _prog_bash_autocomplete; printf \"%s\\n\" \"${COMPREPLY[@]}\"; complete -p prog'");
  };
  EXPECT_EQ(complete("prog --co", 1),
            "--config\ncomplete -o default -F _prog_bash_autocomplete prog\n");
  EXPECT_EQ(complete("prog -v --r", 2),
            "--retry_interval\ncomplete -o default -F _prog_bash_autocomplete prog\n");
  // COMPREPLY is empty here, and printf with no arguments still prints one newline; complete -o
  // default then lets bash complete file names.
  EXPECT_EQ(complete("prog --config \"\"", 2),
            "\ncomplete -o default -F _prog_bash_autocomplete prog\n");
}

TEST_F(CompletionScripts, Zsh) {
  if (!Have("zsh")) GTEST_SKIP() << "no zsh";
  const std::string script = Script("--completion-script-zsh", "_prog");
  // compadd and _files stand in for the completion system, which needs a terminal.
  auto complete = [&](const std::string& words, int current) {
    // The stubs print what they receive: compadd drops its first argument, _files prints FILES,
    // and compdef shows the registration made when the script is sourced.
    return Shell(env_ +
                 "zsh -f -c 'compadd() { shift; print -l -- \"$@\"; }; "
                 "_files() { print FILES; }; compdef() { print compdef \"$@\"; }; "
                 "source " +
                 script + "; words=(" + words + "); CURRENT=" + std::to_string(current) +
                 "; _prog'");
  };
  EXPECT_EQ(complete("prog --v", 2), "compdef _prog prog\n--verbose\n");
  // After -c the word is a value, so the script hands off to _files.
  EXPECT_EQ(complete("prog -c \"\"", 3), "compdef _prog prog\nFILES\n");
  EXPECT_EQ(complete("prog \"\"", 2),
            "compdef _prog prog\n--help\n--verbose\n--config\n--retry_interval\n");
}

}  // namespace
}  // namespace marlquist::platform::flags
