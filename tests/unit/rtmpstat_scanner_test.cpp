// Our scanner held to expat: the same documents, whole and cut into pieces everywhere, must be
// accepted or refused alike and give the same records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmpstat/stat_decoder.h"
#include "support/fixture.h"
#include "support/stat_compare.h"
#include "xml/name_ranges.h"

namespace marlquist::rtmpstat {
namespace {

using platform::base::Result;
using testing_support::StatDifference;

// The scanner fed `doc` in pieces of `step` bytes (0: whole).
Result<RtmpStat> Scan(std::string_view doc, Detail detail, size_t step) {
  // The decoder under test always runs the scanner engine; expat is reached only through
  // DecodeStat in Disagreement.
  StatDecoder d(detail, Engine::kScanner);
  // Step 0 becomes one byte more than the document, so the loop below makes a single pass with the
  // whole text; for an empty document the loop feeds nothing and Finish alone gives the verdict.
  if (step == 0) step = doc.size() + 1;
  // substr clamps the last piece to what is left: a 7-byte document at step 3 is fed as pieces of
  // 3, 3 and 1 bytes.
  for (size_t i = 0; i < doc.size(); i += step) d.Feed(doc.substr(i, step));
  // The verdict and the records come from Finish, after every piece has been fed.
  return d.Finish();
}

// Empty when the scanner agrees with expat on `doc` fed in pieces of `step` bytes.
std::string Disagreement(std::string_view doc, Detail detail, size_t step) {
  // Expat is the reference and always gets the whole document at once; only the scanner is cut
  // into pieces.
  Result<RtmpStat> want = DecodeStat(doc, detail, Engine::kExpat);
  Result<RtmpStat> got = Scan(doc, detail, step);
  // A difference in acceptance is reported with both sides' views, for example "expat <its
  // message>, scanner accepts".
  if (want.ok() != got.ok()) {
    return "expat " + (want.ok() ? std::string("accepts") : want.error().message()) + ", scanner " +
           (got.ok() ? std::string("accepts") : got.error().message());
  }
  // When both refuse, only the refusal is compared, not the messages; when both accept,
  // StatDifference compares the records and gives an empty string if they match.
  return want.ok() ? StatDifference(*want, *got) : "";
}

// Wraps inner in a full record path with application app and stream s; inner lands inside the
// stream before its <active/> element, so it can hold further stream children.
std::string Stream(const std::string& inner) {
  return "<rtmp><server><application><name>app</name><live><stream><name>s</name>" + inner +
         "<active/></stream></live></application></server></rtmp>";
}

// Builds a root with an element x carrying n attributes a0 to a(n-1), then an uptime record so an
// accepted document has a record to compare; with duplicate, a(n/2) is repeated with another
// value, so n = 9 adds a4='2' after a8.
std::string Attrs(int n, bool duplicate) {
  std::string tag = "<x";
  for (int i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "='1'";
  if (duplicate) tag += " a" + std::to_string(n / 2) + "='2'";
  return "<rtmp>" + tag + "/><uptime>1</uptime></rtmp>";
}

// The corners of the language, each a document both must agree on.
const std::vector<std::string>& Corners() {
  // Built on the first call and kept for the process, since the test below walks the list once for
  // each detail level and piece size.
  static const std::vector<std::string> docs = {
      // Declarations and the prolog.
      "<?xml version='1.0'?><r><uptime>1</uptime></r>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n<r/>",
      "<?xml version='1.0' standalone='no' encoding='utf-8'?><r/>",
      "<?xml version = '1.0'  encoding = 'utf-8' ?><r/>",
      "<?xml version='1.0'encoding='utf-8'?><r/>",
      "<?xml version='1.0' standalone='maybe'?><r/>",
      "<?xml version='1.0' encoding=''?><r/>",
      "<?xml version='1.0' encoding='8bit'?><r/>",
      "<?xml version='1.0' foo='bar'?><r/>",
      "<?xml version='1.0\"?><r/>",
      "<?xml version='1 0'?><r/>",
      "<?xml?><r/>",
      "<?xml ?><r/>",
      "<?xml encoding='utf-8'?><r/>",
      "<?xml version='1.0' ?><?xml version='1.0'?><r/>",
      " <?xml version='1.0'?><r/>",
      "\xef\xbb\xbf<?xml version='1.0'?><r/>",
      "\xef\xbb\xbf\xef\xbb\xbf<r/>",
      "\xef\xbb<r/>",
      "<?XML version='1.0'?><r/>",
      "<?xml-stylesheet href='a'?><r/>",
      "<?pi?><r/>",
      "<?pi ?><r/>",
      "<?pi?x?><r/>",
      "<?pi x?"
      "?><r/>",
      "<?pi\xc2\xb7 x?><r/>",
      "<?\xc2\xb7 x?><r/>",
      "<!-- a -- b --><r/>",
      "<!---><r/>-->",
      "<!----><r/>",
      "<!-x--><r/>",
      "text<r/>",
      "&amp;<r/>",
      "]]><r/>",
      "<!DOCTYPE r><r><uptime>2</uptime></r>",
      "\n\n<!DOCTYPE r [<!ENTITY e '1'>]>\n<r><uptime>&e;</uptime></r>",
      "<!-- c -->\r\n<!DOCTYPE r [<!ELEMENT r ANY>]><r><uptime>3</uptime></r>",
      "<!doctype r><r/>",
      "<![CDATA[x]]><r/>",
      "<r/><!DOCTYPE r>",
      // Elements and attributes.
      "<r a='1' a='2'/>",
      "<r a='1' b='2' A='3'/>",
      Attrs(8, false),
      Attrs(9, true),
      Attrs(40, false),
      Attrs(40, true),
      "<r a='1'b='2'/>",
      "<r a = \"1\" ><uptime>4</uptime></r >",
      "<r a='<'/>",
      "<r a='>'/>",
      "<r a='&lt;&#60;&#x3c;'/>",
      "<r a='&nbsp;'/>",
      "<r a='&#0;'/>",
      "<r a='\t\n\r'/>",
      "<r a=\"'\" b='\"'/>",
      "<r a/>",
      "<r a=/>",
      "<r a='1'/ >",
      "<r/ >",
      "<r \n/>",
      "<:r/>",
      "<r:/>",
      "<-r/>",
      "<r.-_9/>",
      "<1r/>",
      "<r\xc2\xb7/>",
      "<\xc2\xb7r/>",
      "<\xc3\x80r\xcc\x80/>",
      "<r\xe4\xb8\x80/>",
      "<r\xf0\x90\x80\x80/>",
      "<r\xef\xbf\xbd/>",
      "<rtmp><uptime>1</uptime></rtmp >",
      "<rtmp><uptime>1</uptime></rtmp\n>",
      "<rtmp><uptime>1</uptime></ rtmp>",
      "<rtmp><uptime>1</uptime></rtmpx>",
      "<rtmp><uptime>1</uptime></rtm>",
      "<rtmp><a></a ><uptime>1</uptime></rtmp>",
      // Text, references, CDATA and comments in content.
      "<rtmp><uptime>&#x34;&#50;</uptime></rtmp>",
      "<rtmp><uptime>&#X34;</uptime></rtmp>",
      "<rtmp><uptime>&#;</uptime></rtmp>",
      "<rtmp><uptime>&#x;</uptime></rtmp>",
      "<rtmp><uptime>&#00000000000000000052;</uptime></rtmp>",
      "<rtmp>&#1114111;&#x10FFFF;</rtmp>",
      "<rtmp>&#1114112;</rtmp>",
      "<rtmp>&#x110000;</rtmp>",
      "<rtmp>&#4294967348;</rtmp>",
      "<rtmp>&#xD800;</rtmp>",
      "<rtmp>&#xFFFE;</rtmp>",
      "<rtmp>&#x9;&#xA;&#xD;&#x1F;</rtmp>",
      "<rtmp>&#x7F;&#x80;</rtmp>",
      "<rtmp>&amp &lt;</rtmp>",
      "<rtmp>&a\xc2\xb7;</rtmp>",
      "<rtmp>& amp;</rtmp>",
      "<rtmp>a]b]]c]]]</rtmp>",
      "<rtmp>]]></rtmp>",
      "<rtmp>]]]></rtmp>",
      "<rtmp><![CDATA[]]]></rtmp>",
      "<rtmp><![CDATA[a]]b]]]]><uptime><![CDATA[1\r\n]]></uptime></rtmp>",
      "<rtmp><![cdata[x]]></rtmp>",
      "<rtmp><![CDATA[\x01]]></rtmp>",
      "<rtmp><!-- --><!----><!-- - --><!--->--></rtmp>",
      "<rtmp><!-- -- --></rtmp>",
      "<rtmp><!- --></rtmp>",
      "<rtmp><!x></rtmp>",
      "<rtmp><?xml version='1.0'?></rtmp>",
      "<rtmp><?xMl x?></rtmp>",
      "<rtmp><?xml-x?><?xmlx?></rtmp>",
      "<rtmp><!DOCTYPE r></rtmp>",
      "<rtmp>\x7f\t</rtmp>",
      "<rtmp>\x0b</rtmp>",
      "<rtmp>\x00</rtmp>",
      "<rtmp>\r</rtmp>",
      "<rtmp><uptime>\r\r</uptime><naccepted>\r\n\n</naccepted></rtmp>",
      // UTF-8.
      "<rtmp>\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf</rtmp>",
      "<rtmp>\xc0\x80</rtmp>",
      "<rtmp>\xc1\xbf</rtmp>",
      "<rtmp>\xe0\x9f\xbf</rtmp>",
      "<rtmp>\xed\xa0\x80</rtmp>",
      "<rtmp>\xed\x9f\xbf</rtmp>",
      "<rtmp>\xef\xbf\xbe</rtmp>",
      "<rtmp>\xef\xbf\xbf</rtmp>",
      "<rtmp>\xf0\x8f\xbf\xbf</rtmp>",
      "<rtmp>\xf4\x90\x80\x80</rtmp>",
      "<rtmp>\xf5\x80\x80\x80</rtmp>",
      "<rtmp>\xf8\x88\x80\x80\x80</rtmp>",
      "<rtmp>\x80</rtmp>",
      "<rtmp>\xc2</rtmp>",
      "<rtmp>\xe2\x82</rtmp>",
      "<rtmp><!-- \xff --></rtmp>",
      "<rtmp a='\xed\xa0\x80'/>",
      "<rtmp><?pi \xc0\x80?></rtmp>",
      // End of input and what follows the root.
      "<rtmp><uptime>1</uptime></rtmp>junk<<&\xff",
      "<rtmp/>",
      "<rtmp",
      "<rtmp>",
      "<rtmp></rtmp",
      "<rtmp>&amp",
      "<rtmp><!-- ",
      "<rtmp>]",
      "<rtmp>]]",
      "<",
      "x",
      "",
      "\xfe\xff",
      "<\0r/>",
      // Records.
      Stream("<bw_in>5</bw_in><client><publishing/><dropped>3</dropped><avsync>-7</avsync>"
             "</client><meta><video><width>4</width><codec>H&#50;64</codec></video>"
             "<audio><channels>2</channels><profile><![CDATA[LC]]></profile></audio></meta>"),
      Stream("<name>renamed</name><p:bw_out>9</p:bw_out><client/><client><p:dropped>1</p:dropped>"
             "</client>"),
      // Runs longer than 16 bytes, which are skipped 16 at a time, in text and CDATA alike.
      Stream("<meta><video><codec><![CDATA[<not a tag> & no reference ]] ]>]\xc3\xa9 0123456789"
             "abcdef\r\n]]>&#x41; 0123456789abcdef&lt;0123456789abcdef\r\r</codec></video></meta>"),
      "<rtmp><![CDATA[0123456789abcdef0123\x01]]></rtmp>",
      "<rtmp><![CDATA[0123456789abcdef0123]]]]]></rtmp>",
      "<rtmp>0123456789abcdef0123456789]]></rtmp>",
      Stream("<bw_in>x</bw_in>"),
      Stream("<meta><video><width>w</width></video></meta>"),
  };
  return docs;
}

// Each corner is checked at both detail levels and five piece sizes, so the scanner decodes each
// document ten times against expat's verdict.
TEST(Scanner, AgreesWithExpatOnTheCorners) {
  for (const std::string& doc : Corners()) {
    for (Detail detail : {Detail::kBasic, Detail::kStreams}) {
      // 0 feeds the whole document, 1 cuts at every byte boundary, and 2, 3 and 5 move the cuts to
      // other offsets inside tokens and multi-byte sequences.
      for (size_t step : {0, 1, 2, 3, 5}) {
        // PrintToString escapes control and non-ASCII bytes so a failing document is readable in
        // the output.
        EXPECT_EQ(Disagreement(doc, detail, step), "")
            << testing::PrintToString(doc) << " in pieces of " << step;
      }
    }
  }
}

// A real capture cut at every byte into two pieces, and with the pieces of libcurl's size.
TEST(Scanner, AgreesWithExpatOnCapturesCutAnywhere) {
  for (const char* name :
       {"stat-02-three-streams-two-apps-two-players.xml", "stat-05-escaped-name-and-flv1.xml"}) {
    const std::string doc = testing_support::Fixture("nginx-rtmp", name);
    // The whole-capture check comes first with ASSERT, so the cut loop does not run on a capture
    // the engines already disagree on.
    ASSERT_EQ(Disagreement(doc, Detail::kStreams, 0), "") << name;
    // Cuts run from 1 to size - 1 so neither piece is empty; a capture of n bytes gives n - 1
    // decodes.
    for (size_t cut = 1; cut < doc.size(); ++cut) {
      StatDecoder d(Detail::kStreams, Engine::kScanner);
      d.Feed(std::string_view(doc).substr(0, cut));
      d.Feed(std::string_view(doc).substr(cut));
      Result<RtmpStat> got = d.Finish();
      // Every cut must be accepted; ASSERT stops at the first failing cut instead of reporting all
      // its neighbours too.
      ASSERT_TRUE(got.ok()) << name << " cut at " << cut << ": " << got.error().message();
      // Expat's records are decoded again from the whole capture for each cut and compared with
      // the scanner's.
      ASSERT_EQ(StatDifference(*DecodeStat(doc, Detail::kStreams, Engine::kExpat), *got), "")
          << name << " cut at " << cut;
    }
  }
}

// Every code point at the edges of the name ranges, first in a name and later in one.
TEST(Scanner, NameCharactersAreExpats) {
  // Encodes a code point below 0x10000 in two bytes below 0x800 and three otherwise: 0xB7 gives C2
  // B7 (0xC0 | 2, then 0x80 | 0x37) and 0x4E00 gives E4 B8 80; the filter below keeps larger
  // points away from it.
  auto utf8 = [](uint32_t c) {
    std::string s;
    if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  };
  // For each range it tries the point just outside each end and the two bounds themselves, so a
  // bound that is one off at either end shows as a disagreement.
  auto edges = [&](const auto& ranges, const char* before) {
    for (const xml::CodeRange& r : ranges) {
      for (uint32_t c : {r.lo - 1, r.lo, r.hi, r.hi + 1}) {
        // Skips ASCII, which the loop below covers, points above 0xFFFD and surrogates, which
        // UTF-8 cannot carry; lo - 1 at lo = 0 wraps to 0xFFFFFFFF and is dropped by the same
        // test.
        if (c < 0x80 || c > 0xFFFD || (c >= 0xD800 && c <= 0xDFFF)) continue;
        // With before empty the point is the name's first character, with "a" it follows one,
        // which is why the start ranges are probed with "" and the name ranges with "a".
        const std::string doc = std::string("<") + before + utf8(c) + "/>";
        EXPECT_EQ(Disagreement(doc, Detail::kBasic, 0), "") << std::hex << c;
      }
    }
  };
  edges(xml::kNameStartRanges, "");
  edges(xml::kNameRanges, "a");
  // Every ASCII byte from 0x20 to 0x7F, first and second in a name, with b after it so the name
  // does not end on the probed byte: '/' gives </b/> and <a/b/>.
  for (int c = 0x20; c < 0x80; ++c) {
    for (const char* before : {"", "a"}) {
      const std::string doc = std::string("<") + before + static_cast<char>(c) + "b/>";
      EXPECT_EQ(Disagreement(doc, Detail::kBasic, 0), "") << doc;
    }
  }
}

// The line an error names: lines end with LF, CR LF or a lone CR, anywhere in the document.
TEST(Scanner, ErrorsNameExpatsLine) {
  // Holds 80 line ends: 40 LF, then CR LF, CR, CR LF, LF, CR, then two CR LF and 33 lone CRs; each
  // copy moves the reported line on by 80, and small pieces split the CR LF pairs across Feed
  // calls.
  const std::string lines = std::string(40, '\n') + "\r\n\r\r\n\n\r" + std::string(20, ' ') +
                            "\r\n\r\n" + std::string(33, '\r');
  // Each document puts copies of lines before its trouble: a non-numeric uptime, a mismatched end
  // tag, an unknown reference after a comment, a 1025-byte name, a control byte, and in the last a
  // CR that pairs with the LF starting lines before a root left open.
  const std::vector<std::string> docs = {
      lines + "<rtmp><uptime>x</uptime></rtmp>",
      "<rtmp>" + lines + "<uptime>" + lines + "x</uptime></rtmp>",
      "<rtmp>" + lines + "<a></b></rtmp>",
      "<rtmp><!--" + lines + "-->" + lines + "&bad;</rtmp>",
      "<rtmp>" + lines + "<" + std::string(1025, 'n') + "/></rtmp>",
      "<rtmp>" + lines + "\x01</rtmp>",
      "<rtmp>\r" + lines + "\r<uptime>1</uptime>",
  };
  // Keeps the message up to its first ':', the part naming the line; a message without ':' is kept
  // whole, and an accepted document gives "accepted" so a verdict mismatch fails too.
  auto line = [](const Result<RtmpStat>& r) {
    return r.ok() ? std::string("accepted")
                  : r.error().message().substr(0, r.error().message().find(':'));
  };
  for (const std::string& doc : docs) {
    const std::string want = line(DecodeStat(doc, Detail::kBasic, Engine::kExpat));
    // 16 and 17 sit at and just past the 16-byte skip width, and 7 cuts the CR LF pairs at many
    // different places.
    for (size_t step : {0, 1, 7, 16, 17}) {
      EXPECT_EQ(line(Scan(doc, Detail::kBasic, step)), want)
          << testing::PrintToString(doc) << " in pieces of " << step;
    }
  }
}

}  // namespace
}  // namespace marlquist::rtmpstat
