/*
 * Tests the decoder that turns a stat XML document into an RtmpStat, with every case run on both
 * the scanner and the expat engine. DecodeStat takes a whole document, a Detail level and an
 * engine. StatDecoder takes the same input in pieces through Feed and reports the outcome from
 * Finish. The cases cover integer fields, documents refused and passed over, the order of active
 * streams, chunked input, limits on depth, names and parser memory, and fields kept only with
 * Detail::kStreams. The expat engine takes its parsers from a shared pool, which the
 * hostile-document test inspects afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtmpstat/my_int.h"
#include "rtmpstat/stat_decoder.h"
#include "support/fixture.h"
#include "xml/parser_pool.h"

namespace marlquist::rtmpstat {
namespace {

using platform::base::Result;
using testing_support::Fixture;

// Every case runs on both engines: our scanner and expat, which it is held to.
class Decoder : public ::testing::TestWithParam<Engine> {};

// Wraps fields in an rtmp root so they are read as top-level stat fields.
std::string Doc(const std::string& inner) {
  return "<rtmp>" + inner + "</rtmp>";
}

// Signs and leading zeros are accepted, and the full int64 range is kept. No whitespace is
// trimmed, except that text of exactly two line feeds, after CR and CRLF become LF, counts as
// empty and gives 0. Text of direct children is skipped, but the text around them joins:
// "1<x>junk</x>2" gives 12.
TEST_P(Decoder, MyIntTable) {
  const struct {
    std::string element;  // the whole uptime element
    bool ok;
    int64_t want;
  } cases[] = {
      {"<uptime></uptime>", true, 0},
      {"<uptime/>", true, 0},
      {"<uptime>42</uptime>", true, 42},
      {"<uptime>-3</uptime>", true, -3},
      {"<uptime>+7</uptime>", true, 7},
      {"<uptime>007</uptime>", true, 7},
      {"<uptime>\n\n</uptime>", true, 0},
      {"<uptime>\r\n\r\n</uptime>", true, 0},  // line ends are normalised first
      {"<uptime>\r\r</uptime>", true, 0},
      {"<uptime>\n</uptime>", false, 0},
      {"<uptime>\n\n\n</uptime>", false, 0},
      {"<uptime> </uptime>", false, 0},
      {"<uptime> 1</uptime>", false, 0},
      {"<uptime>1 </uptime>", false, 0},
      {"<uptime>\t\t</uptime>", false, 0},
      {"<uptime>+</uptime>", false, 0},
      {"<uptime>-</uptime>", false, 0},
      {"<uptime>+-1</uptime>", false, 0},
      {"<uptime>1_000</uptime>", false, 0},
      {"<uptime>0x1f</uptime>", false, 0},
      {"<uptime>9223372036854775807</uptime>", true, INT64_MAX},
      {"<uptime>-9223372036854775808</uptime>", true, INT64_MIN},
      {"<uptime>9223372036854775808</uptime>", false, 0},
      {"<uptime>-9223372036854775809</uptime>", false, 0},
      {"<uptime>4<!-- c -->2</uptime>", true, 42},    // comments are not text
      {"<uptime><![CDATA[4]]>2</uptime>", true, 42},  // CDATA is
      {"<uptime>&#52;&#x32;</uptime>", true, 42},     // character references
      {"<uptime>1<x>junk</x>2</uptime>", true, 12},   // text of children does not count
      {"<uptime>\n<x/>\n</uptime>", true, 0},         // two line feeds around a child
      {"<uptime>\n<x/></uptime>", false, 0},
      {"<uptime>1</uptime><uptime>2</uptime>", true, 2},  // the last occurrence wins
      {"<Uptime>5</Uptime>", true, 0},                    // names are case-sensitive
      {"<p:uptime>5</p:uptime>", true, 5},                // prefixes are ignored
  };
  for (const auto& c : cases) {
    // The error text is read only when decoding failed, since an ok Result has none.
    Result<RtmpStat> r = DecodeStat(Doc(c.element), Detail::kBasic, GetParam());
    ASSERT_EQ(r.ok(), c.ok) << c.element << (r.ok() ? "" : ": " + r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->Uptime, c.want) << c.element;
    }
  }
}

TEST_P(Decoder, MyIntErrorsNameTextAndKind) {
  // Syntax is judged over the whole text before range, so an overlong number with a trailing
  // letter is reported as invalid syntax, not out of range.
  EXPECT_EQ(ParseMyInt("x1").error().message(), R"(invalid integer "x1": invalid syntax)");
  EXPECT_EQ(ParseMyInt("99999999999999999999").error().message(),
            R"(invalid integer "99999999999999999999": value out of range)");
  EXPECT_EQ(ParseMyInt("99999999999999999999x").error().message(),
            R"(invalid integer "99999999999999999999x": invalid syntax)");
  Result<RtmpStat> r =
      DecodeStat("<rtmp>\n\n<naccepted>\n</naccepted></rtmp>", Detail::kBasic, GetParam());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(line 4: <naccepted>: invalid integer "\n": invalid syntax)");
}

// Documents refused as a whole, and the fault each error names.
TEST_P(Decoder, Refusals) {
  const struct {
    std::string name, body, want;  // want: a part of the error text
  } cases[] = {
      {"empty body", "", "line 1: unexpected end of input"},
      {"whitespace and a comment", "  \n<!-- x -->\n", "unexpected end of input"},
      {"root never closed", "<rtmp><uptime>1</uptime>", "unexpected end of input"},
      {"tags out of order", "<rtmp><a><b></a></b></rtmp>", "line 1: mismatched tag"},
      {"prefixed tags must match too", "<rtmp><p:a></q:a></rtmp>", "mismatched tag"},
      {"bad tag in a skipped element", "<rtmp><meta><x></meta></rtmp>", "mismatched tag"},
      {"undefined entity", "<rtmp>&nbsp;</rtmp>", "undefined entity"},
      {"entity declared in the DTD and used",
       "<!DOCTYPE r [<!ENTITY e \"7\">]><r><uptime>&e;</uptime></r>",
       R"(reference to entity "e" is not allowed)"},
      {"declared entity used in an attribute",
       "<!DOCTYPE r [<!ENTITY e \"7\">]><r><x a=\"&e;\"/></r>",
       R"(reference to entity "e" is not allowed)"},
      {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>",
       "not allowed"},
      {"billion laughs",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "]><r>&d;</r>",
       R"(reference to entity "d" is not allowed)"},
      {"declared encoding other than UTF-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
       "unsupported encoding"},
      {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>",
       "unsupported encoding"},
      {"UTF-16 input with a byte order mark", std::string("\xff\xfe<\0r\0/\0>\0", 10), "UTF-16"},
      {"UTF-16 big-endian input", std::string("\xfe\xff\0<\0r\0/\0>", 10), "UTF-16"},
      {"UTF-16 input without a mark", std::string("<\0r\0/\0>\0", 8), "UTF-16"},
      {"version 1.1", "<?xml version=\"1.1\"?><r/>", R"(unsupported XML version "1.1")"},
      {"invalid UTF-8", "<rtmp><name>\xff</name></rtmp>", "not well-formed"},
      {"forbidden control character", "<rtmp>\x01</rtmp>", "not well-formed"},
      {"forbidden character reference", "<rtmp>&#0;</rtmp>", "line 1"},
      {"two roots are not reached, but a bad attribute is", "<rtmp a=1></rtmp>", "not well-formed"},
      {"bad number in a client's dropped",
       Doc("<server><application><live><stream><client><dropped>x</dropped></client>"
           "</stream></live></application></server>"),
       R"(<dropped>: invalid integer "x")"},
      {"bad number in a stream without the active marker",
       Doc("<server><application><live><stream><time>-</time></stream></live>"
           "</application></server>"),
       "<time>"},
      {"bad number in live's nclients",
       Doc("<server><application><live><nclients>1.5</nclients></live></application></server>"),
       "<nclients>"},
  };
  for (const auto& c : cases) {
    Result<RtmpStat> r = DecodeStat(c.body, Detail::kBasic, GetParam());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

// What the decoder passes over without failing.
TEST_P(Decoder, Ignored) {
  const struct {
    std::string name, body;
    int64_t uptime;
  } cases[] = {
      {"declaration in any letter case",
       "<?xml version=\"1.0\" encoding=\"uTf-8\"?><r><uptime>3</uptime></r>", 3},
      {"byte order mark", "\xef\xbb\xbf<r><uptime>3</uptime></r>", 3},
      {"prolog comments, PIs and a DTD",
       "<!-- a --><?pi x?><!DOCTYPE r [<!ENTITY e \"unused\">]>\n<r><uptime>3</uptime></r>", 3},
      {"root of any name", "<anything><uptime>3</uptime></anything>", 3},
      {"attributes", "<r a=\"&amp;\"><uptime x=\"y\">3</uptime></r>", 3},
      {"malformed text after the root", "<r><uptime>3</uptime></r><<&&\xff junk", 3},
      {"a second root after the first", "<r><uptime>3</uptime></r><r><uptime>4</uptime></r>", 3},
      {"unknown elements skipped whole",
       "<r><meta><uptime>9</uptime><server/></meta><uptime>3</uptime></r>", 3},
      {"a document of another kind", "<html><body><p>hello</p></body></html>", 0},
  };
  for (const auto& c : cases) {
    Result<RtmpStat> r = DecodeStat(c.body, Detail::kBasic, GetParam());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Uptime, c.uptime) << c.name;
  }
}

// The application's name is the last name element under it, "app2". The name inside active is not
// taken. A marker counts whatever its content, as "x" does for l2. The numbers are the count of
// client children.
TEST_P(Decoder, ActiveStreamsInOrder) {
  // Streams under active come first, then the marked ones under live; unmarked live streams,
  // streams directly under application and streams under play are not active.
  const std::string body =
      Doc("<server><application><name>app</name>"
          "<live><stream><name>l1</name><active/></stream>"
          "<stream><name>waiting</name><client/><client/></stream>"
          "<stream><name>l2</name><active>x</active><bw_in>5</bw_in></stream></live>"
          "<active><stream><name>a1</name><client/></stream><name>ignored</name></active>"
          "<stream><name>direct</name></stream><play><stream><name>p</name></stream></play>"
          "<active><stream><name>a2</name><active/></stream></active>"
          "<name>app2</name></application></server>");
  Result<RtmpStat> r = DecodeStat(body, Detail::kBasic, GetParam());
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> names;
  ForEachActiveStream(*r, [&](const ApplicationStat& app, const StreamStat& s) {
    names.push_back(app.Name + "/" + s.Name + "/" + std::to_string(s.Clients));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"app2/a1/1", "app2/a2/0", "app2/l1/0", "app2/l2/0"}));
  // Live[1] holds l2's bw_in, so the unmarked "waiting" stream is not kept between l1 and l2.
  EXPECT_EQ(r->Servers[0].Applications[0].Live[1].BwIn, 5);
}

// Names keep all their text after entity decoding and CRLF-to-LF normalization. CDATA content is
// kept raw, so "<y>" stays literal.
TEST_P(Decoder, NamesKeepTheirText) {
  Result<RtmpStat> r = DecodeStat(
      Doc("<server><application><name>a&amp;b</name><live><stream><name>\r\nx<![CDATA[<y>]]>\r\n"
          "</name><active/></stream></live></application></server>"),
      Detail::kBasic, GetParam());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Servers[0].Applications[0].Name, "a&b");
  EXPECT_EQ(r->Servers[0].Applications[0].Live[0].Name, "\nx<y>\n");
}

// Feeding one byte, seven bytes or 4096 bytes at a time must give the same figures as decoding the
// whole body, so no token may depend on arriving in one piece.
TEST_P(Decoder, FedInPiecesOfAnySize) {
  const std::string body = Fixture("nginx-rtmp", "stat-02-three-streams-two-apps-two-players.xml");
  Result<RtmpStat> whole = DecodeStat(body, Detail::kBasic, GetParam());
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  for (size_t step : {1, 7, 4096}) {
    StatDecoder d(Detail::kBasic, GetParam());
    for (size_t i = 0; i < body.size(); i += step) {
      ASSERT_TRUE(d.Feed(std::string_view(body).substr(i, step)));
    }
    Result<RtmpStat> r = d.Finish();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->BytesOut, whole->BytesOut);
    EXPECT_EQ(r->Servers[0].Applications[1].Live[0].BwVideo, 73256);
  }
}

// `depth` elements open one inside the other, the root included, all closed again.
std::string Nested(int depth) {
  std::string open = "<rtmp><uptime>3</uptime>", close = "</rtmp>";
  for (int i = 1; i < depth; ++i) {
    open += "<a>";
    close.insert(0, "</a>");
  }
  return open + close;
}

// Documents at and just past the bounds on nesting and on names.
TEST_P(Decoder, BoundsOnDepthAndNames) {
  const std::string name1024(1024, 'n'), name1025(1025, 'n');
  const struct {
    std::string name, body, want;  // want: empty when the document decodes
  } cases[] = {
      {"256 deep", Nested(256), ""},
      {"257 deep", Nested(257), "line 1: elements nested deeper than 256"},
      {"257 deep inside a field", Doc("<uptime>" + Nested(256) + "</uptime>"), "deeper than 256"},
      {"element name of 1024 bytes", Doc("<uptime>3</uptime><" + name1024 + "/>"), ""},
      {"element name of 1025 bytes", Doc("<" + name1025 + "/>"),
       "line 1: element name longer than 1024 bytes"},
      {"long root name", "<" + name1025 + "/>", "element name longer than 1024 bytes"},
      {"long prefixed name", Doc("<p:" + name1024 + "/>"), "element name longer than 1024"},
      {"attribute name of 1024 bytes", Doc("<uptime " + name1024 + "=\"1\">3</uptime>"), ""},
      {"attribute name of 1025 bytes", Doc("<x a=\"1\" " + name1025 + "=\"1\"/>"),
       "line 1: attribute name longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    Result<RtmpStat> r = DecodeStat(c.body, Detail::kBasic, GetParam());
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Uptime, 3) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

// A hostile document is refused while it arrives, before its bulk is read, and the parser that
// read it is not kept in the pool with what it grew to.
TEST_P(Decoder, HostileDocumentsRefusedEarlyAndNotKept) {
  // The filler is 1 MiB of 'x', and opens is at least as long, built from "<a>" tags that never
  // close.
  const std::string mib(1 << 20, 'x');
  std::string opens;
  while (opens.size() < mib.size()) opens += "<a>";
  const struct {
    std::string name, head;
    const std::string& filler;  // fed up to 30 times
    std::string want;
  } cases[] = {
      {"never-closed nesting", "<rtmp>", opens, "line 1: elements nested deeper than 256"},
      {"a huge element name", "<rtmp><", mib, "markup needs more than 8 MiB of parser memory"},
      {"a huge attribute value", "<rtmp><x a=\"", mib, "more than 8 MiB of parser memory"},
      {"a huge comment", "<rtmp><!--", mib, "more than 8 MiB of parser memory"},
  };
  for (const auto& c : cases) {
    StatDecoder d(Detail::kBasic, GetParam());
    bool refused = !d.Feed(c.head);
    int fed = 0;
    // A false Feed means the decoder has refused the input, so feeding stops at that point.
    for (; fed < 30 && !refused; ++fed) refused = !d.Feed(c.filler);
    EXPECT_TRUE(refused) << c.name;
    // Nesting is refused within the first filler once depth passes 256. Names, attribute values
    // and comments are refused by the 8 MiB cap on parser memory.
    EXPECT_LE(fed, 9) << c.name;  // refused within the first 9 MiB
    // Finish after a refused Feed still reports the refusal's error rather than a partial result.
    Result<RtmpStat> r = d.Finish();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
  }
  // The parser last given back is the one taken next, if it was kept at all.
  if (GetParam() == Engine::kExpat) {
    // A parser that grew past kKeptParserBytes while reading must not have gone back to the pool,
    // so whatever is taken next is within that size.
    xml::XmlParserPtr p = xml::TakeXmlParser();
    EXPECT_LE(p->memory.used, xml::kKeptParserBytes);
    xml::GiveXmlParser(std::move(p));
  }
}

}  // namespace
}  // namespace marlquist::rtmpstat

namespace marlquist::rtmpstat {
namespace {

// Puts inner into the only stream of a live application, marked active.
std::string OneStream(const std::string& inner) {
  return Doc("<server><application><name>app</name><live><stream><name>s</name>" + inner +
             "<active/></stream></live></application></server>");
}

// A bad number in a field read only with details refuses the document then, and only then: by
// default those elements are not looked at.
TEST_P(Decoder, DetailFieldsAreStrict) {
  const struct {
    std::string field, body;
  } cases[] = {
      {"avsync", OneStream("<client><avsync>1e3</avsync></client>")},
      {"width", OneStream("<meta><video><width>x</width></video></meta>")},
      {"width", OneStream("<p:meta><q:video><r:width>x</r:width></q:video></p:meta>")},  // prefixed
      {"height", OneStream("<meta><video><height>-</height></video></meta>")},
      {"frame_rate", OneStream("<meta><video><frame_rate>29.97</frame_rate></video></meta>")},
      {"channels", OneStream("<meta><audio><channels> 2</channels></audio></meta>")},
      {"sample_rate",
       OneStream("<meta><audio><sample_rate>99999999999999999999</sample_rate></audio></meta>")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(DecodeStat(c.body, Detail::kBasic, GetParam()).ok()) << c.field;
    Result<RtmpStat> r = DecodeStat(c.body, Detail::kStreams, GetParam());
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_NE(r.error().message().find("<" + c.field + ">: invalid integer"), std::string::npos)
        << r.error().message();
  }
  // The fields checked by default stay checked with details.
  for (const char* body : {"<time>x</time>", "<bytes_in>x</bytes_in>", "<bytes_out>x</bytes_out>",
                           "<client><dropped>x</dropped></client>"}) {
    EXPECT_FALSE(DecodeStat(OneStream(body), Detail::kStreams, GetParam()).ok()) << body;
  }
}

// Dropped sums across clients (3 + 4 = 7), and MaxAvsyncMs is the largest absolute avsync of 250,
// 40 and the empty avsync. Video level 3.0 is kept apart from the integer checks, as the document
// still decodes. LiveClients comes from live's nclients only, never from play's.
TEST_P(Decoder, StreamDetails) {
  const std::string body =
      Doc("<server><application><name>app</name><live>"
          "<stream><name>s</name><time>61500</time><bytes_in>10</bytes_in><bytes_out>20</bytes_out>"
          "<client><dropped>3</dropped><avsync>-250</avsync></client>"
          "<client><dropped>4</dropped><avsync>40</avsync><publishing/></client>"
          "<client><avsync></avsync></client>"
          "<meta><video><width>320</width><codec>H264</codec><level>3.0</level></video></meta>"
          "<publishing/><active/></stream>"
          "<stream><name>bare</name><active/></stream>"
          "<nclients>3</nclients></live></application>"
          "<application><name>vod</name><play><nclients>2</nclients></play></application>"
          "</server>");
  Result<RtmpStat> r = DecodeStat(body, Detail::kStreams, GetParam());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ApplicationStat& app = r->Servers[0].Applications[0];
  ASSERT_EQ(app.Live.size(), 2u);
  const StreamDetails& d = *app.Live[0].Details;
  EXPECT_EQ(d.TimeMs, 61500);
  EXPECT_EQ(d.BytesIn, 10);
  EXPECT_EQ(d.BytesOut, 20);
  EXPECT_EQ(d.Publishers, 1);
  EXPECT_EQ(d.Dropped, 7);
  EXPECT_EQ(d.MaxAvsyncMs, 250);  // absolute: the player behind by 250 ms
  ASSERT_TRUE(d.Media.has_value());
  EXPECT_EQ(d.Media->VideoCodec, "H264");
  EXPECT_EQ(d.Media->Width, 320);
  EXPECT_FALSE(d.Media->Height.has_value());  // not in the document: not sent
  EXPECT_EQ(d.Media->AudioCodec, "");
  // A stream without clients or meta has zero details and no media.
  EXPECT_EQ(app.Live[1].Details->Publishers, 0);
  EXPECT_FALSE(app.Live[1].Details->Media.has_value());
  EXPECT_EQ(app.LiveClients, 3);
  EXPECT_FALSE(r->Servers[0].Applications[1].LiveClients.has_value());  // play is not live

  // Without details nothing of that is kept.
  r = DecodeStat(body, Detail::kBasic, GetParam());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Servers[0].Applications[0].Live[0].Details, nullptr);
  EXPECT_FALSE(r->Servers[0].Applications[0].LiveClients.has_value());
}

// Sums and absolute values clamp instead of wrapping. INT64_MAX dropped plus 1 stays INT64_MAX,
// and the absolute value of INT64_MIN, which does not fit in int64, becomes INT64_MAX.
TEST_P(Decoder, DetailSumsSaturate) {
  Result<RtmpStat> r = DecodeStat(OneStream("<client><dropped>9223372036854775807</dropped>"
                                            "<avsync>-9223372036854775808</avsync></client>"
                                            "<client><dropped>1</dropped></client>"),
                                  Detail::kStreams, GetParam());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const StreamDetails& d = *r->Servers[0].Applications[0].Live[0].Details;
  EXPECT_EQ(d.Dropped, INT64_MAX);
  EXPECT_EQ(d.MaxAvsyncMs, INT64_MAX);
}

// The lambda gives each instantiation a readable suffix, so failures are reported as Scanner or
// Expat rather than by parameter index.
INSTANTIATE_TEST_SUITE_P(Engines, Decoder, ::testing::Values(Engine::kScanner, Engine::kExpat),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return info.param == Engine::kScanner ? "Scanner" : "Expat";
                         });

}  // namespace
}  // namespace marlquist::rtmpstat
