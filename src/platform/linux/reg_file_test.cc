/*
 * Exercises the parser and the two lookups of RegFile on export texts held in the code, so no file
 * is read from disk. Tables pair a text with the values, key existence or exact error expected of
 * it; a last test parses thousands of damaged texts and checks only the form of the errors. Bytes
 * and Utf16LeFile build strings that hold zero bytes, and CheckValue compares one looked-up value.
 * The good and the malformed tables parse each text into a fresh RegFile, so keys of one case
 * can't answer for another; the test of repeated parsing reuses one object on purpose.
 */
#include "reg_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
namespace {

// The bytes of a string literal, inner zero bytes included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's own terminating zero, so N - 1 keeps just the bytes written:
  // Bytes("a\0b\0\0") has N = 6 and gives 5 bytes. A std::string made from the pointer alone would
  // stop at the first zero and hold "a". The zero bytes that end a text value must therefore be
  // spelled out in each expectation.
  return std::string(s, N - 1);
}

// A UTF-16LE file with its byte-order mark.
std::string Utf16LeFile(std::u16string_view text) {
  // The mark is written as the bytes FF FE, and each unit below low byte first to agree with it.
  // Units are not paired or checked: U+1F600 arrives as D83D DE00 and leaves as 3d d8 00 de.
  std::string out = "\xFF\xFE";
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// |text| with line ends and bytes outside printable ASCII escaped.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // Where char is signed, 0xFF is -1, and shifting it would give a negative index into kHex. As
    // an unsigned byte it splits into 15 and 15 and prints as \xff.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// What one lookup should give. The cases fill the fields by position, so their order matters, and
// |type| and |data| are not compared when |present| is false.
struct Expected {
  std::string key;
  std::string name;
  bool present = true;
  uint32_t type = 0;
  std::string data;
};

// Expects the value |name| of |key| as given, or its absence.
void CheckValue(const RegFile& reg, const Expected& e) {
  SCOPED_TRACE("key \"" + e.key + "\", value \"" + e.name + "\"");
  const RegFile::Value* value = reg.Find(e.key, e.name);
  // Find gives nullptr both for a key that is not there and for a value missing from a key that
  // is, so an absence expected here doesn't tell which of the two it was.
  if (!e.present) {
    EXPECT_EQ(value, nullptr);
    return;
  }
  // Stops before the null pointer is read below. ASSERT_NE returns from this function only, so the
  // caller goes on with its next value.
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->type, e.type);
  EXPECT_EQ(value->data, e.data);
}

// One text that must parse, with lookups to make in it. Values of the text that are not listed go
// unnoticed, so a value that must not be there needs an entry with |present| false.
struct GoodFile {
  std::string title;
  std::string text;
  std::vector<Expected> values;
};

// The two kinds of deletion differ. "GONE"=- removes the "Gone" read before it, and a later line
// may set such a name again, as "Later" shows. A [-key] section removes nothing: it only causes
// the values under it to be dropped, so "Path" is still "kept" afterwards. A continued line loses
// its backslash and the next line's leading blanks, so the pieces of "Split" join to 12,34 ,56 and
// give the bytes 12 34 56.
TEST(RegFileTest, ReadsGoodFiles) {
  // Under the version 5 header, hex types 1, 2 and 7 hold UTF-16LE and come out as UTF-8: in
  // "Expand" the pair e9,00 is U+00E9 and becomes c3 a9. Under REGEDIT4 the same types keep their
  // bytes. Neither adds a terminator to hex data, so "Lone" and the REGEDIT4 "Sz" end without one.
  // The expected data of "Lone" is two literals because an A straight after \xbd would be read as
  // one more hex digit of the escape.
  const GoodFile kCases[] = {
      {"version 5, each value type",
       "Windows Registry Editor Version 5.00\r\n"
       "\r\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
       "\"Path\"=\"C:\\\\Program Files\\\\Pkg\"\r\n"
       "\"Quoted\"=\"say \\\"hi\\\"\"\r\n"
       "\"Empty\"=\"\"\r\n"
       "@=\"default\"\r\n"
       "\"Count\"=dword:0000002a\r\n"
       "\"Big\"=dword:FFFFFFFE\r\n"
       "\"Short\"=dword:7\r\n"
       "\"Blob\"=hex:00,ff,7A\r\n"
       "\"NoBytes\"=hex:\r\n"
       "\"Expand\"=hex(2):25,00,41,00,25,00,5c,00,e9,00,00,00\r\n"
       "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\r\n"
       "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"
       "\"None\"=hex(0):\r\n"
       "\"Odd\"=hex(1a2b):0,f\r\n"
       "\"Sz\"=hex(1):41,00,3d,d8,00,de,00,00\r\n"
       "\"Lone\"=hex(2):00,d8,41,00,00,dc,3d,d8\r\n",
       {
           {"Software\\Pkg", "Path", true, 1,
            Bytes("C:\\Program Files\\Pkg\0")},
           {"Software\\Pkg", "Quoted", true, 1, Bytes("say \"hi\"\0")},
           {"Software\\Pkg", "Empty", true, 1, Bytes("\0")},
           {"Software\\Pkg", "", true, 1, Bytes("default\0")},
           {"Software\\Pkg", "Count", true, 4, Bytes("\x2a\0\0\0")},
           {"Software\\Pkg", "Big", true, 4, "\xfe\xff\xff\xff"},
           {"Software\\Pkg", "Short", true, 4, Bytes("\x07\0\0\0")},
           {"Software\\Pkg", "Blob", true, 3, Bytes("\0\xff\x7a")},
           {"Software\\Pkg", "NoBytes", true, 3, ""},
           {"Software\\Pkg", "Expand", true, 2, Bytes("%A%\\\xc3\xa9\0")},
           {"Software\\Pkg", "Multi", true, 7, Bytes("a\0bc\0\0")},
           {"Software\\Pkg", "Qword", true, 0xb,
            "\x01\x02\x03\x04\x05\x06\x07\x08"},
           {"Software\\Pkg", "None", true, 0, ""},
           {"Software\\Pkg", "Odd", true, 0x1a2b, Bytes("\0\x0f")},
           {"Software\\Pkg", "Sz", true, 1, Bytes("A\xf0\x9f\x98\x80\0")},
           // Unpaired surrogates become U+FFFD.
           {"Software\\Pkg", "Lone", true, 2,
            "\xef\xbf\xbd"
            "A\xef\xbf\xbd\xef\xbf\xbd"},
       }},
      {"REGEDIT4 keeps text bytes as written",
       "REGEDIT4\n"
       "\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
       "\"Path\"=\"D:\\\\Pkg\"\n"
       "\"Expand\"=hex(2):25,41,25,00\n"
       "\"Multi\"=hex(7):61,00,62,00,00\n"
       "\"Sz\"=hex(1):41,00,42\n",
       {
           {"Software\\Pkg", "Path", true, 1, Bytes("D:\\Pkg\0")},
           {"Software\\Pkg", "Expand", true, 2, Bytes("%A%\0")},
           {"Software\\Pkg", "Multi", true, 7, Bytes("a\0b\0\0")},
           {"Software\\Pkg", "Sz", true, 1, Bytes("A\0B")},
       }},
      {"continued hex lines",
       "Windows Registry Editor Version 5.00\r\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
       "\"Blob\"=hex:01,02,\\\r\n"
       "  03,04,\\\r\n"
       "\t05\r\n"
       "\"Multi\"=hex(7):61,00,\\\r\n"
       "  00,00,00,00\r\n"
       "\"Early\"=hex:\\\n"
       "  0a,0b\n"
       "\"Split\"=hex:1\\\n"
       "  2,34 \\\n"
       "  ,56\n"
       "\"After\"=\"x\"\n",
       {
           {"Software\\Pkg", "Blob", true, 3, "\x01\x02\x03\x04\x05"},
           {"Software\\Pkg", "Multi", true, 7, Bytes("a\0\0")},
           {"Software\\Pkg", "Early", true, 3, "\x0a\x0b"},
           {"Software\\Pkg", "Split", true, 3, "\x12\x34\x56"},
           {"Software\\Pkg", "After", true, 1, Bytes("x\0")},
       }},
      {"CR line ends, UTF-8 byte-order mark, comments and blanks",
       "\xEF\xBB\xBF\r  \rREGEDIT4  \r; a comment\r  ; another\r\t\r"
       "  [HKLM\\Software\\Pkg]  \r  \"Path\" = \"E:\\\\x\"  \r",
       {
           {"Software\\Pkg", "Path", true, 1, Bytes("E:\\x\0")},
       }},
      {"names and keys ignore ASCII letter case",
       "REGEDIT4\n"
       "[hkey_local_machine\\SOFTWARE\\pkg]\n"
       "\"PATH\"=\"one\"\n"
       "\"Name \\\"in\\\" \\\\quotes\"=\"two\"\n"
       "\"\xc3\x89t\xc3\xa9\"=\"three\"\n",
       {
           {"software\\Pkg", "path", true, 1, Bytes("one\0")},
           {"Software\\PKG", "Path", true, 1, Bytes("one\0")},
           {"SOFTWARE\\PKG", "name \"IN\" \\QUOTES", true, 1, Bytes("two\0")},
           {"Software\\Pkg", "\xc3\x89t\xc3\xa9", true, 1, Bytes("three\0")},
           // Only ASCII letters fold.
           {"Software\\Pkg", "\xc3\xa9t\xc3\xa9", false, 0, ""},
           {"Software\\Pkg", "Path ", false, 0, ""},
           // A trailing backslash names the same key.
           {"Software\\Pkg\\", "Path", true, 1, Bytes("one\0")},
           {"Software\\Pkg\\\\", "Path", false, 0, ""},
           {"\\Software\\Pkg", "Path", false, 0, ""},
           {"Software", "Path", false, 0, ""},
       }},
      {"sections merge and later values replace earlier ones",
       "REGEDIT4\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
       "\"Path\"=\"first\"\n"
       "\"Keep\"=dword:1\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
       "\"Path\"=\"other\"\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PKG]\n"
       "\"PATH\"=hex:01\n"
       "\"Added\"=\"new\"\n",
       {
           {"Software\\Pkg", "Path", true, 3, "\x01"},
           {"Software\\Pkg", "Keep", true, 4, Bytes("\x01\0\0\0")},
           {"Software\\Pkg", "Added", true, 1, Bytes("new\0")},
           {"Software\\Other", "Path", true, 1, Bytes("other\0")},
       }},
      {"deletions",
       "Windows Registry Editor Version 5.00\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
       "\"Path\"=\"kept\"\n"
       "\"Gone\"=\"x\"\n"
       "\"GONE\"=-\n"
       "\"Later\"=-\n"
       "\"Later\"=\"back\"\n"
       "@=\"d\"\n"
       "@= - \n"
       "[-HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
       "\"Path\"=\"from a deleted key\"\n"
       "\"Other\"=\"from a deleted key\"\n"
       "[-HKEY_LOCAL_MACHINE\\Software\\Dropped]\n"
       "\"Path\"=\"from a deleted key\"\n",
       {
           {"Software\\Pkg", "Path", true, 1, Bytes("kept\0")},
           {"Software\\Pkg", "Gone", false, 0, ""},
           {"Software\\Pkg", "Later", true, 1, Bytes("back\0")},
           {"Software\\Pkg", "", false, 0, ""},
           {"Software\\Pkg", "Other", false, 0, ""},
           {"Software\\Dropped", "Path", false, 0, ""},
       }},
      {"other roots are read but not kept",
       "REGEDIT4\n"
       "[HKEY_CURRENT_USER\\Software\\Pkg]\n"
       "\"Path\"=\"user\"\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
       "\"Path\"=\"machine\"\n"
       "[HKCU\\Software\\Pkg]\n"
       "\"Path\"=\"user again\"\n"
       "[HKEY_USERS\\.DEFAULT\\Software\\Pkg]\n"
       "\"Path\"=\"users\"\n"
       "[HKEY_CLASSES_ROOT\\Pkg]\n"
       "\"Path\"=\"classes\"\n",
       {
           {"Software\\Pkg", "Path", true, 1, Bytes("machine\0")},
           {".DEFAULT\\Software\\Pkg", "Path", false, 0, ""},
           {"Pkg", "Path", false, 0, ""},
       }},
  };
  for (const GoodFile& c : kCases) {
    SCOPED_TRACE(c.title);
    RegFile reg;
    std::string err;
    // A text that fails to parse ends the whole test, since its lookups would mean nothing; the
    // cases after it are then not run. A wrong value, in contrast, lets the loop go on.
    ASSERT_TRUE(reg.Parse(c.text, "pkg.reg", &err)) << err;
    for (const Expected& e : c.values) CheckValue(reg, e);
  }
}

// Covers the conversion of a whole UTF-16 file, where key names and quoted text turn into UTF-8 as
// well. The hex data is decoded a second time: its digits are characters of the file, and the
// bytes they spell are again UTF-16LE, so e5,00 gives c3 a5.
TEST(RegFileTest, ReadsUtf16LeFile) {
  std::string text = Utf16LeFile(
      u"Windows Registry Editor Version 5.00\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\P\u00e5kke\\\u4e2d]\r\n"
      u"\"Path\"=\"C:\\\\\u00c5r\\\\\U0001F600\"\r\n"
      u"\"Expand\"=hex(2):25,00,e5,00,25,00,00,00\r\n"
      u"\"Count\"=dword:00000010\r\n");
  RegFile reg;
  std::string err;
  ASSERT_TRUE(reg.Parse(text, "pkg.reg", &err)) << err;
  // The lookup key is UTF-8 whatever the file's encoding was: U+00E5 is c3 a5 and U+4E2D is e4 b8
  // ad. "SOFTWARE" is in capitals to show that ASCII letters still fold beside other characters.
  const char* key = "SOFTWARE\\P\xc3\xa5kke\\\xe4\xb8\xad";
  // No section names this key; it exists only as the parent of the one that the file does name.
  EXPECT_TRUE(reg.HasKey("Software\\P\xc3\xa5kke"));
  CheckValue(
      reg, {key, "path", true, 1, Bytes("C:\\\xc3\x85r\\\xf0\x9f\x98\x80\0")});
  CheckValue(reg, {key, "Expand", true, 2, Bytes("%\xc3\xa5%\0")});
  CheckValue(reg, {key, "Count", true, 4, Bytes("\x10\0\0\0")});
  CheckValue(reg,
             {std::string(key) + "\\", "Count", true, 4, Bytes("\x10\0\0\0")});
}

// The names are chosen for the byte order of a sorted map. '2' (0x32) sorts before the backslash
// (0x5c) and '_' (0x5f) after it, so Pkg2\X comes before Pkg\Sub\Leaf and Pkg_2 after it. Pkg has
// no section of its own and must be found between these neighbours, by a match that ends at a
// backslash.
TEST(RegFileTest, SubkeysMakeTheirParentsExist) {
  RegFile reg;
  std::string err;
  ASSERT_TRUE(
      reg.Parse("REGEDIT4\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Pkg\\Sub\\Leaf]\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Pkg_2]\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Pkg2\\X]\n"
                "[HKEY_LOCAL_MACHINE\\Hardware]\n"
                "[HKEY_CURRENT_USER\\Software\\User]\n"
                "[-HKEY_LOCAL_MACHINE\\Software\\Deleted\\Sub]\n"
                "[-HKEY_LOCAL_MACHINE\\Hardware]\n",
                "pkg.reg", &err))
      << err;
  // "Software\Pk" and "Softwar" begin the text of real keys but end inside a part, so they must
  // not exist. Just one trailing backslash is forgiven; a second one, or a leading or doubled one,
  // makes a name that matches nothing. Sections of another root and deletion sections add no keys,
  // not even parents.
  const struct {
    const char* key;
    bool exists;
  } kCases[] = {
      {"Software", true},
      {"software\\PKG", true},
      {"Software\\Pkg\\Sub", true},
      {"Software\\Pkg\\Sub\\Leaf", true},
      {"Software\\Pkg_2", true},
      {"Software\\Pkg2", true},
      {"Hardware", true},  // a deletion removes nothing
      {"Software\\Pkg\\Sub\\Leaf\\More", false},
      // A trailing backslash names the same key, as in the registry.
      {"Software\\Pkg\\", true},
      {"Software\\Pkg\\Sub\\Leaf\\", true},
      {"Software\\Pkg\\\\", false},
      {"\\", false},
      {"\\Software", false},
      {"Software\\\\Pkg", false},
      {"Software\\Pk", false},
      {"Softwar", false},
      {"Software\\User", false},
      {"Software\\Deleted", false},
      {"Software\\Deleted\\Sub", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(reg.HasKey(c.key), c.exists);
  }
  // A key that exists only through its subkeys holds no values, so Find must cope with a path that
  // HasKey accepts but no section names.
  EXPECT_EQ(reg.Find("Software\\Pkg", ""), nullptr);
}

// The errors are compared word for word, so a change to a message in the parser must be made here
// too. Several cases depend on where a quote ends: in "Path\"="x" the escaped quote belongs to the
// name, which runs on to the quote before x, so the error is the missing '=' and not a missing
// quote.
TEST(RegFileTest, ReportsMalformedFiles) {
  const std::string kKey = "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n";
  const std::string k4 = "REGEDIT4\n" + kKey;
  const std::string k5 = "Windows Registry Editor Version 5.00\n" + kKey;
  const struct {
    std::string text;
    std::string err;
  } kCases[] = {
      {"", "line 1: empty file"},
      {" \n\t\r\n\r", "line 1: empty file"},
      {"REGEDIT5\n", "line 1: not a registry export file"},
      {"\n\nregedit4\n", "line 3: not a registry export file"},
      {"Windows Registry Editor Version 5.0\n",
       "line 1: not a registry export file"},
      {"; comment\nREGEDIT4\n", "line 1: not a registry export file"},
      {"\xFE\xFFREGEDIT4\n", "line 1: not a registry export file"},
      {"REGEDIT4\n\"Path\"=\"x\"\n", "line 2: value before the first key"},
      {"REGEDIT4\n\n@=\"x\"\n", "line 3: value before the first key"},
      {"REGEDIT4\nPath=x\n", "line 2: not a key or a value"},
      {k4 + "Path=\"x\"\n", "line 3: not a key or a value"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\n",
       "line 2: missing ']' after the key"},
      {"REGEDIT4\n[\n", "line 2: missing ']' after the key"},
      {"REGEDIT4\n[HKLM\\Software] x\n", "line 2: missing ']' after the key"},
      {"REGEDIT4\n[]\n", "line 2: unknown root key"},
      {"REGEDIT4\n[-]\n", "line 2: unknown root key"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHIN\\Software]\n", "line 2: unknown root key"},
      {"REGEDIT4\n[\\HKLM\\Software]\n", "line 2: unknown root key"},
      {"REGEDIT4\n[HKLM\\]\n", "line 2: empty part in the key name"},
      {"REGEDIT4\n[HKLM\\Software\\]\n", "line 2: empty part in the key name"},
      {"REGEDIT4\n[HKLM\\\\Software]\n", "line 2: empty part in the key name"},
      {"REGEDIT4\n[HKLM\\a\\\\b]\n", "line 2: empty part in the key name"},
      {k4 + "\"Path=\"x\"\n", "line 3: missing '=' after the value name"},
      {k4 + "\"Path\n", "line 3: missing closing quote"},
      {k4 + "\"Path\\\"=\"x\"\n", "line 3: missing '=' after the value name"},
      {k4 + "\"Path\\\"\n", "line 3: missing closing quote"},
      {k4 + "\"Path\"=\"x\n", "line 3: missing closing quote"},
      {k4 + "\"Path\"=\"x\\\n", "line 3: missing closing quote"},
      {k4 + "\"Path\"=\"x\\\"\n", "line 3: missing closing quote"},
      {k4 + "\"Pa\\th\"=\"x\"\n",
       "line 3: unknown escape sequence in quoted text"},
      {k4 + "\"Path\"=\"C:\\Pkg\"\n",
       "line 3: unknown escape sequence in quoted text"},
      {k4 + "\"Path\"=\"x\\n\"\n",
       "line 3: unknown escape sequence in quoted text"},
      {k4 + "\"Path\"\n", "line 3: missing '=' after the value name"},
      {k4 + "\"Path\":\"x\"\n", "line 3: missing '=' after the value name"},
      {k4 + "@\n", "line 3: missing '=' after the value name"},
      {k4 + "@x=\"x\"\n", "line 3: missing '=' after the value name"},
      {k4 + "\"Path\"=\n", "line 3: unknown value type"},
      {k4 + "\"Path\"=x\n", "line 3: unknown value type"},
      {k4 + "\"Path\"=str:x\n", "line 3: unknown value type"},
      {k4 + "\"Path\"=dword\n", "line 3: unknown value type"},
      {k4 + "\"Path\"=hexa:00\n", "line 3: unknown value type"},
      {k4 + "\"Path\"=\"x\" y\n", "line 3: unexpected text after the value"},
      {k4 + "\"Path\"=\"x\";\n", "line 3: unexpected text after the value"},
      {k4 + "\"Path\"=-1\n", "line 3: unexpected text after the value"},
      {k4 + "\"N\"=dword:\n", "line 3: bad dword value"},
      {k4 + "\"N\"=dword:123456789\n", "line 3: bad dword value"},
      {k4 + "\"N\"=dword:12g\n", "line 3: bad dword value"},
      {k4 + "\"N\"=dword: 12\n", "line 3: bad dword value"},
      {k4 + "\"N\"=dword:-1\n", "line 3: bad dword value"},
      {k4 + "\"N\"=dword:0x12\n", "line 3: bad dword value"},
      {k4 + "\"N\"=hex:1g\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:123\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:aa,,bb\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:aa,\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:,aa\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:a a\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:aa;bb\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex(:aa\n", "line 3: bad value type"},
      {k4 + "\"N\"=hex():aa\n", "line 3: bad value type"},
      {k4 + "\"N\"=hex(2)aa\n", "line 3: bad value type"},
      {k4 + "\"N\"=hex(2)\n", "line 3: bad value type"},
      {k4 + "\"N\"=hex(2:aa\n", "line 3: bad value type"},
      {k4 + "\"N\"=hex(x):aa\n", "line 3: bad value type"},
      {k4 + "\"N\"=hex(100000000):aa\n", "line 3: bad value type"},
      // A continued value is reported at the line it starts on.
      {k4 + "\"N\"=hex:01,\\\n  02,\\\n  0x\n\"M\"=dword:1\n",
       "line 3: bad hex data"},
      {k4 + "\n\"N\"=hex:01,\\\n  02,\\\n\n", "line 4: bad hex data"},
      {k4 + "\"N\"=hex:01,\\\n  02,\\",
       "line 3: missing continued line at the end of the file"},
      {k4 + "\"N\"=hex:01,\\\n[HKLM\\Next]\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:1 \\\n2\n", "line 3: bad hex data"},
      {k4 + "\"N\"=hex:01,\\\n  02\n  03\n", "line 5: not a key or a value"},
      {k5 + "\"N\"=hex(2):41,00,00\n",
       "line 3: odd number of bytes in UTF-16 text"},
      {k5 + "\"N\"=hex(7):41\n", "line 3: odd number of bytes in UTF-16 text"},
      // Values of keys that are not kept are still read.
      {"REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"N\"=dword:x\n",
       "line 3: bad dword value"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\Software]\n\"N\"=\"x\n",
       "line 3: missing closing quote"},
      // Each kind of line end counts one line.
      {"REGEDIT4\r\r\n[HKLM\\a]\r\n\r\rjunk\r\n",
       "line 6: not a key or a value"},
      {"REGEDIT4\n\r\n\r[HKLM\\a]\n\n\rjunk", "line 7: not a key or a value"},
      {Utf16LeFile(u"REGEDIT4\r\n[HKLM\\a]\r\n\r\n\"a\"=\"b\"\r\nx\r\n"),
       "line 5: not a key or a value"},
      {Utf16LeFile(u"Windows Registry Editor Version 5.00\r\n[\u00e9]\r\n"),
       "line 2: unknown root key"},
      {std::string("REGEDIT4\n[HKLM\\a]\n\"a\"=\"b\"\0\n", 27),
       "line 3: unexpected text after the value"},
  };
  for (const auto& c : kCases) {
    // The texts hold line ends, zero bytes and byte-order marks, which would break up or garble
    // the trace if printed raw.
    SCOPED_TRACE(Printable(c.text));
    RegFile reg;
    std::string err;
    EXPECT_FALSE(reg.Parse(c.text, "conf.reg", &err));
    // The file name passed to Parse has to come back at the front of the message, and the table
    // leaves it out.
    EXPECT_EQ(err, "conf.reg, " + c.err);
  }
}

// Parse starts from nothing each time, whether it succeeds or fails: it neither adds to the keys
// of an earlier file nor leaves them in place after an error.
TEST(RegFileTest, EachParseReplacesTheKeysBefore) {
  RegFile reg;
  std::string err;
  ASSERT_TRUE(reg.Parse("REGEDIT4\n[HKLM\\Software\\A]\n\"Path\"=\"a\"\n",
                        "a.reg", &err))
      << err;
  ASSERT_TRUE(reg.Parse("REGEDIT4\n[HKLM\\Software\\B]\n\"Path\"=\"b\"\n",
                        "b.reg", &err))
      << err;
  // Both files use the same root and parent, so a merge of the two would leave A to be found here.
  EXPECT_FALSE(reg.HasKey("Software\\A"));
  EXPECT_EQ(reg.Find("Software\\A", "Path"), nullptr);
  CheckValue(reg, {"Software\\B", "Path", true, 1, Bytes("b\0")});

  // Values read before the error are not kept.
  EXPECT_FALSE(reg.Parse("REGEDIT4\n[HKLM\\Software\\C]\n\"Path\"=\"c\"\nx\n",
                         "c.reg", &err));
  EXPECT_EQ(err, "c.reg, line 4: not a key or a value");
  // One check covers two leftovers: "Software" would exist if either B from the parse before or C
  // from the failed one were still held.
  EXPECT_FALSE(reg.HasKey("Software"));
  EXPECT_EQ(reg.Find("Software\\B", "Path"), nullptr);
  EXPECT_EQ(reg.Find("Software\\C", "Path"), nullptr);
}

// True when |err| is "t.reg, line <n>: <reason>" with 1 <= n <= |lines|.
bool IsErrorText(const std::string& err, size_t lines) {
  const std::string prefix = "t.reg, line ";
  // compare cuts the range to the length of |err|, so a message shorter than the prefix, even an
  // empty one, just compares unequal.
  if (err.compare(0, prefix.size(), prefix) != 0) return false;
  size_t i = prefix.size();
  // Stays 0 when no digit follows the prefix, which the lower bound in the result then rejects.
  size_t n = 0;
  while (i < err.size() && err[i] >= '0' && err[i] <= '9') {
    n = n * 10 + static_cast<size_t>(err[i] - '0');
    ++i;
  }
  return n >= 1 && n <= lines && err.compare(i, 2, ": ") == 0 &&
         err.size() > i + 2;
}

// Damaged files either parse or give an error in the usual form.
TEST(RegFileTest, DamagedFilesGiveWellFormedErrors) {
  // Has a piece of each syntax that damage can cut in two: escaped backslashes and quotes, a
  // dword, UTF-16 text with a surrogate pair, a continued line, a deleted value and a deleted key.
  const std::string good =
      "Windows Registry Editor Version 5.00\r\n"
      "; comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
      "\"Path\"=\"C:\\\\Pkg \\\"x\\\"\"\r\n"
      "@=dword:0000002a\r\n"
      "\"Multi\"=hex(7):61,00,3d,d8,00,de,00,00,\\\r\n"
      "  00,00\r\n"
      "\"Gone\"=-\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Pkg]\r\n";
  // In the UTF-16 file one inserted byte shifts all units after it, and a cut at an odd length
  // leaves half a unit at the end.
  const std::string files[] = {good, Utf16LeFile(u"REGEDIT4\r\n[HKLM\\a]\r\n"
                                                 u"\"a\"=hex(2):00,\\\r\n"
                                                 u" 01\r\n")};
  // Mostly bytes with a meaning in the syntax, so that a single one can open, close, split or
  // continue something. The zero byte and 0xFF add values that plain text wouldn't hold.
  const char kBytes[] = {'\\', '"', '\n', '\r', '\0', '\xff', '[', ',', ' '};
  for (const std::string& file : files) {
    std::vector<std::string> damaged;
    for (size_t i = 0; i < file.size(); ++i) {
      // Cuts run from the empty file to one byte short of the whole. With 9 bytes put in place of
      // each byte and 9 put before it, a file of n bytes gives 19n texts.
      damaged.push_back(file.substr(0, i));
      for (char b : kBytes) {
        damaged.push_back(file);
        damaged.back()[i] = b;
        damaged.push_back(file.substr(0, i) + b + file.substr(i));
      }
    }
    for (const std::string& text : damaged) {
      RegFile reg;
      std::string err;
      // Much damage leaves a valid file, such as a changed letter in the comment, so success is
      // accepted and the values read are not looked at.
      if (reg.Parse(text, "t.reg", &err)) continue;
      // No line number beyond the count of line ends in any reading.
      size_t lines = 1;
      // Each comparison adds 0 or 1. A CRLF adds 2 though the parser counts one line, so this is
      // an upper bound: "a\r\nb" gives 3 for its 2 lines. It also holds for UTF-16, where a line
      // end still contains its 0x0A or 0x0D byte.
      for (char c : text) lines += c == '\n' || c == '\r';
      EXPECT_TRUE(IsErrorText(err, lines)) << err;
    }
  }
}

}  // namespace
}  // namespace korvane
