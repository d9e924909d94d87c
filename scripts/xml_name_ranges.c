/* Prints src/xml/name_ranges.h: the code points beyond ASCII that expat accepts as the
 * first character of a name and as a later one, asked of the installed expat itself one code
 * point at a time, so that our scanner's names are expat's.
 *
 *   cc -O2 scripts/xml_name_ranges.c -lexpat -o /tmp/xml_name_ranges
 *   /tmp/xml_name_ranges > src/xml/name_ranges.h && clang-format -i src/xml/name_ranges.h
 */
#include <expat.h>
#include <stdio.h>
#include <string.h>

static int Accepted(const char* s, size_t n) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  int ok = XML_Parse(p, s, (int)n, 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

static int Encode(unsigned c, unsigned char* b) {
  if (c < 0x800) {
    b[0] = (unsigned char)(0xC0 | (c >> 6));
    b[1] = (unsigned char)(0x80 | (c & 63));
    return 2;
  }
  if (c < 0x10000) {
    b[0] = (unsigned char)(0xE0 | (c >> 12));
    b[1] = (unsigned char)(0x80 | ((c >> 6) & 63));
    b[2] = (unsigned char)(0x80 | (c & 63));
    return 3;
  }
  b[0] = (unsigned char)(0xF0 | (c >> 18));
  b[1] = (unsigned char)(0x80 | ((c >> 12) & 63));
  b[2] = (unsigned char)(0x80 | ((c >> 6) & 63));
  b[3] = (unsigned char)(0x80 | (c & 63));
  return 4;
}

static void Ranges(const char* array, int later) {
  printf("inline constexpr CodeRange %s[] = {\n", array);
  int in = 0;
  unsigned lo = 0;
  for (unsigned c = 0x80; c <= 0x110000; ++c) {
    int ok = 0;
    if (c < 0x110000 && !(c >= 0xD800 && c < 0xE000)) {
      unsigned char doc[16];
      int n = 0;
      doc[n++] = '<';
      if (later) doc[n++] = 'a';
      n += Encode(c, doc + n);
      doc[n++] = '/';
      doc[n++] = '>';
      ok = Accepted((const char*)doc, (size_t)n);
    }
    if (ok && !in) {
      in = 1;
      lo = c;
    } else if (!ok && in) {
      in = 0;
      printf("{0x%X, 0x%X},\n", lo, c - 1);
    }
  }
  printf("};\n\n");
}

int main(void) {
  printf("#pragma once\n// Printed by scripts/xml_name_ranges.c from expat %d.%d.%d: the code points beyond ASCII\n"
         "// that may start a name, and those that may follow in one, as closed ranges in order.\n\n"
         "#include <cstdint>\n\nnamespace marlquist::xml {\n\n"
         "struct CodeRange {\n  uint32_t lo, hi;\n};\n\n",
         XML_MAJOR_VERSION, XML_MINOR_VERSION, XML_MICRO_VERSION);
  Ranges("kNameStartRanges", 0);
  Ranges("kNameRanges", 1);
  printf("}  // namespace marlquist::xml\n");
  return 0;
}
