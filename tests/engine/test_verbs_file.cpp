/*
 * Checks how the engine library turns YAML text into a VerbList and back, and how it reads, seeds
 * and saves the verbs file on disk. Most tests build Values by hand or parse a short document,
 * write the list with write_verbs_document, parse the result again and expect an equal list, so
 * parser and writer check each other. Fixed expected texts and values stand beside these round
 * trips, because a mistake shared by both directions would otherwise cancel out. Other tests feed
 * documents that must be refused, and the fixture-based ones work on a pair of paths, the user's
 * file and the shipped default, inside a temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/verbs_file.h"
#include "platform/file_system.h"
#include "platform/hotkey_grammar.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_system.h"

namespace fs = std::filesystem;
using engine::Value;
using engine::VerbList;
using engine::VerbsFileError;

namespace {

const auto slurp = qm_test::read_file;
const auto spit = qm_test::write_file;

// Hand-built values give the tests an expected result that hasn't passed through the parser they
// check.
Value seq(std::vector<Value> items) {
  Value v;
  v.kind = Value::Kind::Sequence;
  v.items = std::move(items);
  return v;
}

// Members stay in the order given, and nothing here stops a key from appearing twice; the caller
// must keep keys distinct if the list is to be written and parsed again.
Value map(std::vector<engine::Member> members) {
  Value v;
  v.kind = Value::Kind::Mapping;
  v.members = std::move(members);
  return v;
}

// Takes the spelling as it stands in the file, not a converted value: an Int of 31 written in hex
// is scalar(Kind::Int, "0x1F"). Nothing checks that the spelling fits the kind.
Value scalar(Value::Kind kind, std::string s) {
  Value v;
  v.kind = kind;
  v.scalar = std::move(s);
  return v;
}

// Texts that a careless writer would turn into another type, another text or
// a broken file.
const std::vector<std::string> kTexts = {
    "",
    "plain words",
    "123",
    "-7",
    "+1",
    "0x1F",
    "0o17",
    "017",
    "0b101",
    "1_000",
    "1:20",
    "1e3",
    "1_000.5",
    ".5",
    "1.",
    ".inf",
    "-.Inf",
    ".NaN",
    "yes",
    "No",
    "ON",
    "off",
    "y",
    "N",
    "true",
    "False",
    "~",
    "null",
    "NULL",
    "Null",
    "<<",
    "=",
    "2024-01-01",
    "-",
    "- a",
    "--- x",
    "...",
    "?",
    "? x",
    ":",
    "a: b",
    "a:",
    "#x",
    "x #y",
    "x#y",
    " lead",
    "trail ",
    "  ",
    "multi\nline",
    "\nlead blank",
    "trail\n",
    "trail\n\n",
    "trail\n\n\n",
    "\n",
    "\n\n",
    "  indented\nblock",
    "\tTab first\nline",
    "line\n\ttab second",
    "tab\tinside",
    "quote \" and '",
    "'single'",
    "\"double\"",
    "back\\slash",
    "é ü 日本 🎉",
    "{{CLIP}}",
    "Summarize:\n\n{{CLIP}}",
    "\r\n inside",
    "cr\ronly",
    "\x01 control",
    std::string("nul\0byte", 8),
    "del\x7f",
    "nel\xc2\x85",
    "ls\xe2\x80\xa8",
    "bom\xef\xbb\xbf",
    "nbsp\xc2\xa0",
    "|",
    "|-",
    ">",
    "@",
    "`",
    "%",
    "!",
    "!!str",
    "&a",
    "*a",
    "[x]",
    "{x}",
    ",",
    "a, b",
    "a,b",
    "[",
    "}",
    "a [b] {c}",
    "line with trailing space \nnext",
    "   \n  \n",
    "x\n   \ny",
    "end spaces\n  ",
    "--- \ndoc",
    "...\n...",
    "# not a comment\nreally",
    "key: value\n- item",
    std::string(1500, 'k'),
};

// Makes a text fit for a failure message: control bytes and DEL become \xNN, so a newline shows as
// \x0a and the message stays on one line. The cut at 80 counts bytes after escaping, so the text
// of 1500 k's gives 80 of them and "...", and a multi-byte character at the edge may be split.
std::string display(const std::string& s) {
  std::string out;
  // The unsigned type matters: as a signed char, a byte of 0x80 or more would be negative, pass
  // the test for < 0x20 and be escaped, so "é" would no longer show as itself.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

}  // namespace

// The text in every position a verb can hold it: a field, a list element, a
// key and a nested mapping value, written with both kinds of line end.
TEST(VerbsRoundTrip, EveryTextReadsBackUnchanged) {
  for (const std::string& t : kTexts) {
    // The text is also used as a key beside name, hotkey, tags and nested. A text added to kTexts
    // must not equal one of these, or the mapping holds a duplicate key, which the parser refuses.
    VerbList verbs = {
        map({{"name", Value::text(t)},
             {"hotkey", Value::text("ctrl+alt+1")},
             {"tags", seq({Value::text(t), seq({Value::text(t)})})},
             {t, Value::text("as a key")},
             {"nested", map({{"deep", Value::text(t)}})}}),
        Value::text(t),
    };
    // The list is the same for both line ends, and so is the expected result: the line end chosen
    // for the file must not leak into the texts. A text holding "multi\nline" comes back with a
    // bare \n even from a file written with \r\n.
    for (std::string_view nl : {"\n", "\r\n"}) {
      std::string file = engine::write_verbs_document(verbs, nl);
      SCOPED_TRACE("text: " + display(t) + "\nfile:\n" + display(file));
      VerbList back;
      ASSERT_NO_THROW(back = engine::parse_verbs_document(file));
      EXPECT_EQ(back, verbs);
      // The scan covers line breaks inside block texts as well as those between fields, so one
      // bare \n anywhere in the file fails. The test i > 0 keeps file[i - 1] in range when the
      // file starts with a newline.
      if (nl == "\r\n") {
        // Every line end of the layout follows the platform.
        for (size_t i = file.find('\n'); i != std::string::npos; i = file.find('\n', i + 1))
          EXPECT_TRUE(i > 0 && file[i - 1] == '\r');
      }
    }
  }
}

// Prompts stay pleasant to edit by hand; quoting happens only where needed.
TEST(VerbsRoundTrip, ChoosesReadableStyles) {
  struct Case {
    std::string text;
    std::string expected;  // how "user:" is written
  };
  // The block header follows the end of the text: |- for no final newline, | for exactly one, |+
  // when more must be kept. A first line that starts with spaces needs the indent spelt out: in
  // |2- the 2 counts from the key's column 4, so content starts at column 6 and "  indented"
  // stands after 8 spaces. A text with \r is quoted, since a YAML reader turns line breaks inside
  // a block into \n.
  const std::vector<Case> cases = {
      {"Fix the grammar of {{CLIP}}", "user: Fix the grammar of {{CLIP}}\n"},
      {"123", "user: \"123\"\n"},
      {"yes", "user: \"yes\"\n"},
      {"", "user: \"\"\n"},
      {"a: b", "user: \"a: b\"\n"},
      {"é 日本", "user: é 日本\n"},
      {"Text:\n\n{{CLIP}}", "user: |-\n      Text:\n\n      {{CLIP}}\n"},
      {"one\n", "user: |\n      one\n"},
      {"one\n\n", "user: |+\n      one\n\n"},
      {"  indented\nblock", "user: |2-\n        indented\n      block\n"},
      {"cr\r\nlf", "user: \"cr\\r\\nlf\"\n"},
  };
  for (const Case& c : cases) {
    std::string file = engine::write_verbs_document({map({{"user", Value::text(c.text)}})}, "\n");
    // The whole file is compared, so this also pins the layout around the field: the list indented
    // by two spaces and the first key on the same line as the dash.
    EXPECT_EQ(file, "verbs:\n  - " + c.expected) << display(c.text);
  }
}

// Untagged scalars follow YAML 1.1, where yes is a Bool, 017 an Int and 1:20 a base-60 Int. The
// kind is stored beside the original spelling, so a save doesn't turn 0x1F into 31. A !!str or a
// lone ! makes 123 a text.
TEST(VerbsRoundTrip, NonTextScalarsKeepTheirSpelling) {
  std::string file =
      "verbs:\n"
      "  - name: 0x1F\n"
      "    hotkey: ~\n"
      "    system: yes\n"
      "    user: 1_000.5\n"
      "    empty:\n"
      "    oct: 017\n"
      "    inf: -.inf\n"
      "    sexa: 1:20\n"
      "    tagged: !!int 12\n"
      "    forced: !!str 123\n"
      "    nonspecific: ! 123\n";
  VerbList verbs = engine::parse_verbs_document(file);
  ASSERT_EQ(verbs.size(), 1u);
  const Value& v = verbs[0];
  // The lookups are dereferenced without a check, so each key named here must be present in the
  // document above.
  EXPECT_EQ(*v.find("name"), scalar(Value::Kind::Int, "0x1F"));
  EXPECT_EQ(*v.find("hotkey"), scalar(Value::Kind::Null, "~"));
  EXPECT_EQ(*v.find("system"), scalar(Value::Kind::Bool, "yes"));
  EXPECT_EQ(*v.find("user"), scalar(Value::Kind::Float, "1_000.5"));
  // A value left out is Null with an empty spelling, which keeps it apart from the ~ of hotkey.
  EXPECT_EQ(*v.find("empty"), scalar(Value::Kind::Null, ""));
  EXPECT_EQ(*v.find("oct"), scalar(Value::Kind::Int, "017"));
  EXPECT_EQ(*v.find("inf"), scalar(Value::Kind::Float, "-.inf"));
  EXPECT_EQ(*v.find("sexa"), scalar(Value::Kind::Int, "1:20"));
  EXPECT_EQ(*v.find("tagged"), scalar(Value::Kind::Int, "12"));
  EXPECT_EQ(*v.find("forced"), Value::text("123"));
  EXPECT_EQ(*v.find("nonspecific"), Value::text("123"));
  // Here the writer has to tell the two kinds of digits apart: the Int 12 can stand bare, while
  // the Text 123 must come out in a form that doesn't read as a number.
  EXPECT_EQ(engine::parse_verbs_document(engine::write_verbs_document(verbs, "\n")), verbs);
}

// A verb may hold keys the program has no use for, and list elements need not be mappings at all.
// Both must survive a save, since otherwise saving would delete what a user added by hand.
TEST(VerbsRoundTrip, ExtraKeysAndKeyOrderSurvive) {
  std::string file =
      "verbs:\n"
      "  - user: \"{{CLIP}}\"\n"
      "    colour: blue\n"
      "    name: Echo\n"
      "    weights: {a: 1, b: [x, y]}\n"
      "    hotkey: ctrl+alt+9\n"
      "    system: ''\n"
      "  - plain element\n"
      "  - [a, list]\n"
      "other: ignored\n";
  VerbList verbs = engine::parse_verbs_document(file);
  ASSERT_EQ(verbs.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& m : verbs[0].members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "colour", "name", "weights", "hotkey", "system"}));
  EXPECT_EQ(verbs[1], Value::text("plain element"));
  EXPECT_EQ(verbs[2], seq({Value::text("a"), Value::text("list")}));

  std::string saved = engine::write_verbs_document(verbs, "\n");
  // Only the list under "verbs" is held in a VerbList, so other top-level keys are gone after a
  // save. The search works because no key or text inside the verbs contains "other".
  EXPECT_EQ(saved.find("other"), std::string::npos);
  EXPECT_EQ(engine::parse_verbs_document(saved), verbs);
  // A second save of what was read back is byte-for-byte the first.
  EXPECT_EQ(engine::write_verbs_document(engine::parse_verbs_document(saved), "\n"), saved);
}

// Another program reads the saved file as the one the user wrote: keys that
// are not text, untagged timestamps and the other typed scalars keep their
// type for a YAML 1.1 safe loader, the reference here.
TEST(VerbsRoundTrip, AReferenceLoaderReadsTheSavedFileAsTheOriginal) {
  if (qm_test::running_under_wine())
    GTEST_SKIP() << "the reference loader is the build machine's python3, which Wine's programs can't start";
  // Nearly every key here would be a non-text under YAML 1.1, and the near misses stand beside
  // them: "no" in quotes and !!str 12 are texts, !!float 3 is a float though a bare 3 would be an
  // int. If the writer quoted or unquoted one of them wrongly, its type would change for the other
  // program.
  const std::string written =
      "verbs:\n"
      "  - name: Typed\n"
      "    hotkey: ctrl+alt+1\n"
      "    yes: yes\n"
      "    ~: x\n"
      "    0x1F: y\n"
      "    1_000: z\n"
      "    2.5: f\n"
      "    -.inf: g\n"
      "    1:20: sexagesimal\n"
      "    \"no\": quoted key\n"
      "    !!str 12: text key\n"
      "    !!float 3: float key\n"
      "    2024-01-01: date key\n"
      "    2024-01-02 10:00:00: time key\n"
      "    !!timestamp 2024-01-03: tagged date key\n"
      "    !!binary aGVsbG8=: bytes key\n"
      "    created: 2024-01-01\n"
      "    at: 2024-01-01 10:00:00\n"
      "    zoned: 2001-12-14t21:59:43.10-05:00\n"
      "    spaced: 2001-12-14 21:59:43.10 -5\n"
      "    tagged: !!timestamp 2001-12-14\n"
      "    quoted date: '2024-01-01'\n"
      "    values: [yes, ~, 0o17, 017, 1e3, .NaN, 2024-01-01, '1_000']\n"
      "    nested: {On: 1, 2001-12-14: {Null: ~}}\n"
      "    set: !!set {yes, 2024-01-01, 7}\n"
      "    omap: !!omap [2024-01-01: a, off: b]\n"
      "  - {NO: 0b101, 2024-12-31T23:59:59Z: end, !!null '': null key}\n";
  const VerbList verbs = engine::parse_verbs_document(written);
  const std::string saved = engine::write_verbs_document(verbs, "\n");
  EXPECT_EQ(engine::parse_verbs_document(saved), verbs) << saved;

  qm_test::TempDir dir("qm-yaml-reference");
  // Writes the text to a file, runs the loader script on it and returns what the script prints. If
  // the process can't be started the result is empty, which the checks on "before" then catch; a
  // non-zero exit is reported but the output is still returned.
  const auto reference = [&](const std::string& name, const std::string& text) {
    spit(dir.path / name, text);
    const std::string command = "python3 " + std::string(QM_SOURCE_DIR) +
                                "/tests/engine/reference_yaml_load.py " + (dir.path / name).string();
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buf[4096];
      // Reads until the pipe is at its end before pclose waits for the process, so a long output
      // can't leave the script blocked on a full pipe.
      for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
      EXPECT_EQ(pclose(pipe), 0) << command;
    }
    return out;
  };
  const std::string before = reference("written.yaml", written);
  // Shows that the loader really ran and prints types along with values. Without these two checks,
  // two equally empty or untyped outputs would compare equal and the test would prove nothing.
  ASSERT_NE(before.find("NoneType:None: str:'x'"), std::string::npos) << before;
  ASSERT_NE(before.find("date:datetime.date(2024, 1, 1): str:'date key'"), std::string::npos) << before;
  // Compares what the loader understood, not the bytes of the files, so the saved one is free to
  // use other quoting and layout.
  EXPECT_EQ(reference("saved.yaml", saved), before) << saved;
}

TEST(VerbsRead, CrLfFileGivesTheSameTexts) {
  std::string lf =
      "verbs:\n"
      "  - name: Multi\n"
      "    system: |\n"
      "      first\n"
      "\n"
      "      third\n"
      "    user: >-\n"
      "      folded\n"
      "      text\n"
      "    quoted: \"two\n"
      "      lines\"\n"
      "    kept: |+\n"
      "      x\n"
      "\n"
      "    plain: many\n"
      "      words\n";
  std::string crlf;
  // Both branches must be std::string for the conditional to have one type; a newline becomes two
  // characters and any other character stays single.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  VerbList a = engine::parse_verbs_document(lf);
  VerbList b = engine::parse_verbs_document(crlf);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 1u);
  // Equality alone would also hold if both files were read wrongly in the same way, so the texts
  // are spelt out too. The | style keeps the blank line and one final newline, >- joins lines with
  // a space and drops the end, and |+ keeps the blank line after x, giving "x\n\n".
  EXPECT_EQ(engine::field_text(a[0], "system"), "first\n\nthird\n");
  EXPECT_EQ(engine::field_text(a[0], "user"), "folded text");
  EXPECT_EQ(engine::field_text(a[0], "quoted"), "two lines");
  EXPECT_EQ(engine::field_text(a[0], "kept"), "x\n\n");
  EXPECT_EQ(engine::field_text(a[0], "plain"), "many words");
}

// A mapping without "verbs", or with nothing under it, is an empty list and not an error. This
// differs from a file with no document at all, which RefusesBrokenDocuments expects to throw.
TEST(VerbsRead, TopLevelShapes) {
  EXPECT_TRUE(engine::parse_verbs_document("other: 1\n").empty());
  EXPECT_TRUE(engine::parse_verbs_document("verbs:\n").empty());
  EXPECT_TRUE(engine::parse_verbs_document("verbs: []\n").empty());
  EXPECT_TRUE(engine::parse_verbs_document("{}").empty());
  EXPECT_EQ(engine::parse_verbs_document("\xEF\xBB\xBFverbs: [a]\n").size(), 1u);  // a BOM is allowed
  // The directive and the --- and ... markers belong to one document, so they must not trip the
  // refusal of a second one.
  EXPECT_EQ(engine::parse_verbs_document("%YAML 1.1\n---\nverbs: [a]\n...\n").size(), 1u);
  // An alias is replaced by the value of its anchor, so the list holds two equal texts and no
  // trace of the sharing.
  EXPECT_EQ(engine::parse_verbs_document("verbs: [&x a, *x]\n"),
            (VerbList{Value::text("a"), Value::text("a")}));
}

// Each of these leaves the former list in place, so each must be refused.
TEST(VerbsRead, RefusesBrokenDocuments) {
  std::string deep_flow(10000, '[');
  std::string deep_block;
  // Level i is indented by 2 * i spaces, which nests 100 mappings in otherwise valid YAML. The
  // missing "verbs" key wouldn't be refused by itself, so the depth is what has to cause the
  // throw.
  for (int i = 0; i < 100; ++i) deep_block += std::string(2 * static_cast<size_t>(i), ' ') + "k:\n";
  // Ten elements here, and each following line holds ten aliases of the line before: b expands to
  // 100 texts, c to 1000, and j to 10^10, from a document of a few hundred bytes. It has to be
  // refused before it is expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [" + std::string("*") + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  // Each node alone fits the depth bound; the alias stacks one on the other.
  std::string tall = "a: &a " + std::string(40, '[') + "x" + std::string(40, ']') +
                     "\nb: " + std::string(40, '[') + "*a" + std::string(40, ']') + "\n";
  // A text of 1 MiB held by 60 nested anchors: few aliases, yet 60 copies.
  std::string nested_anchors = "s: &s " + std::string(1 << 20, 'z') + "\nv: ";
  for (int i = 0; i < 60; ++i) nested_anchors += "&n" + std::to_string(i) + " [";
  // The single alias stands innermost, so each of the 60 anchored lists around it contains the
  // text. Keeping a separate copy for each anchor would take about 60 MiB.
  nested_anchors += "*s";
  nested_anchors += std::string(60, ']') + "\n";
  // Each label is printed when its case fails. Many cases sit just past a rule: aGVsbG8 has 7
  // characters where base64 needs groups of four, and 2001 has no February 30. The UTF-16 text
  // passes its length of 20, 2 bytes of byte order mark and 9 characters of 2 bytes, because it
  // holds zero bytes at which a plain literal would end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"only comments", "# nothing here\n\n   # still nothing\n"},
      {"empty explicit document", "---\n"},
      {"top-level sequence", "- name: x\n"},
      {"top-level scalar", "verbs\n"},
      {"verbs is text", "verbs: none\n"},
      {"verbs is a mapping", "verbs: {name: x}\n"},
      {"two documents", "verbs: []\n---\nverbs: []\n"},
      {"second empty document", "verbs: []\n---\n"},
      {"python object", "verbs: !!python/object:os.system [x]\n"},
      {"custom tag", "verbs:\n  - !foo {name: x}\n"},
      {"custom scalar tag", "verbs: [!foo x]\n"},
      {"local tag handle", "%TAG !e! tag:example.com,2000:\n---\nverbs: [!e!x y]\n"},
      {"verbatim custom tag", "verbs: [!<tag:example.com,2000:x> y]\n"},
      {"binary tag on what is not base64", "verbs: [!!binary a*b=]\n"},
      {"binary tag with padding inside", "verbs: [!!binary aG=sbG8=]\n"},
      {"binary tag cut short", "verbs: [!!binary aGVsbG8]\n"},
      {"timestamp tag on a word", "verbs: [!!timestamp yesterday]\n"},
      {"timestamp tag on month 13", "verbs: [!!timestamp 2001-13-01]\n"},
      {"timestamp tag on February 30", "verbs: [!!timestamp 2001-02-30]\n"},
      {"timestamp tag on hour 24", "verbs: [!!timestamp 2001-12-14 24:00:00]\n"},
      {"timestamp tag on a one-digit month alone", "verbs: [!!timestamp 2001-1-14]\n"},
      {"timestamp tag on a mapping", "verbs: [!!timestamp {a: b}]\n"},
      {"int tag on text", "verbs: [!!int abc]\n"},
      {"int tag on float", "verbs: [!!int 1.5]\n"},
      {"float tag on text", "verbs: [!!float abc]\n"},
      {"bool tag on int", "verbs: [!!bool 1]\n"},
      {"null tag on text", "verbs: [!!null x]\n"},
      {"map tag on scalar", "verbs: [!!map x]\n"},
      {"seq tag on mapping", "verbs: !!seq {a: b}\n"},
      {"set tag on sequence", "verbs: [!!set [a]]\n"},
      {"omap tag on mapping", "verbs: [!!omap {a: 1}]\n"},
      {"omap entry not a pair", "verbs: [!!omap [a, b]]\n"},
      {"omap entry of two pairs", "verbs: [!!omap [{a: 1, b: 2}]]\n"},
      {"merge of a scalar", "verbs:\n  - <<: x\n    name: n\n"},
      {"merge of a list holding a scalar", "d: &d {a: 1}\nverbs:\n  - <<: [*d, x]\n"},
      {"merge of a list of lists", "verbs:\n  - <<: [[a]]\n"},
      {"two merge keys", "d: &d {a: 1}\nverbs:\n  - <<: *d\n    <<: *d\n"},
      {"merge tag on a value", "verbs:\n  - a: !!merge <<\n"},
      {"merge tag on another text", "verbs:\n  - !!merge x: y\n"},
      {"duplicate key", "verbs: []\nverbs: []\n"},
      {"duplicate key in verb", "verbs:\n  - {name: a, name: b}\n"},
      {"complex key", "? [a, b]\n: c\nverbs: []\n"},
      {"alias of a mapping as key", "x: &m {a: 1}\n*m : 2\n"},
      {"unknown alias", "verbs: [*nope]\n"},
      {"self alias", "verbs: &a [*a]\n"},
      {"alias bomb", bomb},
      {"alias grows too tall", tall},
      {"nested anchors", nested_anchors},
      {"deep flow nesting", deep_flow},
      {"deep block nesting", deep_block},
      {"not YAML", "verbs: [unclosed\n"},
      {"bad indentation", "verbs:\n  - a\n - b\n"},
      {"control character", "verbs: [\x01]\n"},
      {"invalid byte", "verbs: [\xff]\n"},
      {"truncated sequence", "verbs: [caf\xc3]\n"},
      {"overlong slash", "verbs: [\xc0\xaf]\n"},
      {"overlong three bytes", "verbs: [\xe0\x80\xaf]\n"},
      {"surrogate", "verbs: [\xed\xa0\x80]\n"},
      {"past U+10FFFF", "verbs: [\xf4\x90\x80\x80]\n"},
      {"UTF-16", std::string("\xff\xfe"
                             "v\0e\0r\0b\0s\0:\0 \0[\0]\0",
                             20)},
  };
  // The exact exception type counts: a document that fails with anything else, such as running out
  // of memory, is a failure here.
  for (const auto& [what, text] : cases)
    EXPECT_THROW(engine::parse_verbs_document(text), VerbsFileError) << what;
}

// A merge key brings in the members of the mappings it names: keys of the
// mapping's own win wherever they stand, of several mappings the earlier
// wins, and the merged members take the merge key's place.
TEST(VerbsRead, MergeKeysMerge) {
  // The mapping mid merges base in turn, so a verb that merges mid must receive user from base as
  // well, placed before mid's own system.
  const std::string defaults =
      "defaults: &d {system: Be brief., user: \"{{CLIP}}\"}\n"
      "other: &o {system: Be long., hotkey: alt+9, colour: red}\n"
      "base: &base {user: base user}\n"
      "mid: &mid {<<: *base, system: mid system}\n";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string verbs;
    Fields expected;
  };
  // Traced for an own key after the merge: *d offers system and user, but the verb has its own
  // system, so only user takes the merge key's place and system stays where the verb wrote it. For
  // [*d, *o], d gives system and user, and o adds just hotkey and colour. The quoted << case must
  // stay last, as the check after the loop fetches it with cases.back().
  const std::vector<Case> cases = {
      {"one alias",
       "  - <<: *d\n    name: N\n    hotkey: alt+1\n",
       {{"system", "Be brief."}, {"user", "{{CLIP}}"}, {"name", "N"}, {"hotkey", "alt+1"}}},
      {"an own key after the merge wins",
       "  - <<: *d\n    system: Mine\n    name: N\n    hotkey: alt+1\n",
       {{"user", "{{CLIP}}"}, {"system", "Mine"}, {"name", "N"}, {"hotkey", "alt+1"}}},
      {"an own key before the merge wins",
       "  - name: N\n    user: Mine\n    <<: *d\n    hotkey: alt+1\n",
       {{"name", "N"}, {"user", "Mine"}, {"system", "Be brief."}, {"hotkey", "alt+1"}}},
      {"a list: the earlier mapping wins",
       "  - name: N\n    <<: [*d, *o]\n",
       {{"name", "N"},
        {"system", "Be brief."},
        {"user", "{{CLIP}}"},
        {"hotkey", "alt+9"},
        {"colour", "red"}}},
      {"a list the other way round",
       "  - name: N\n    <<: [*o, *d]\n",
       {{"name", "N"}, {"system", "Be long."}, {"hotkey", "alt+9"}, {"colour", "red"}, {"user", "{{CLIP}}"}}},
      {"an inline mapping",
       "  - <<: {system: S, user: U}\n    name: N\n    hotkey: alt+1\n",
       {{"system", "S"}, {"user", "U"}, {"name", "N"}, {"hotkey", "alt+1"}}},
      {"a mapping that merged itself",
       "  - <<: *mid\n    name: N\n    hotkey: alt+1\n",
       {{"user", "base user"}, {"system", "mid system"}, {"name", "N"}, {"hotkey", "alt+1"}}},
      {"flow style",
       "  - {<<: *d, name: N, hotkey: alt+1}\n",
       {{"system", "Be brief."}, {"user", "{{CLIP}}"}, {"name", "N"}, {"hotkey", "alt+1"}}},
      {"the merge tag spelt out",
       "  - !!merge <<: *d\n    name: N\n    hotkey: alt+1\n",
       {{"system", "Be brief."}, {"user", "{{CLIP}}"}, {"name", "N"}, {"hotkey", "alt+1"}}},
      {"an empty list merges nothing", "  - <<: []\n    name: N\n", {{"name", "N"}}},
      {"a quoted << is an ordinary key", "  - \"<<\": *base\n    name: N\n", {{"<<", ""}, {"name", "N"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VerbList verbs;
    ASSERT_NO_THROW(verbs = engine::parse_verbs_document(defaults + "verbs:\n" + c.verbs));
    ASSERT_EQ(verbs.size(), 1u);
    Fields got;
    // Values that aren't scalars are flattened to an empty string, which is why the quoted << case
    // expects "" in the table; its real value is compared after the loop.
    for (const engine::Member& m : verbs[0].members)
      got.emplace_back(m.key, m.value.is_scalar() ? m.value.scalar : "");
    EXPECT_EQ(got, c.expected);
    // What was merged is saved as plain members and reads back the same.
    for (std::string_view nl : {"\n", "\r\n"}) {
      const std::string saved = engine::write_verbs_document(verbs, nl);
      EXPECT_EQ(engine::parse_verbs_document(saved), verbs) << saved;
    }
  }
  // The quoted "<<" kept the aliased mapping as its value, not merged.
  const VerbList quoted = engine::parse_verbs_document(defaults + "verbs:\n" + cases.back().verbs);
  EXPECT_EQ(*quoted[0].find("<<"), map({{"user", Value::text("base user")}}));
}

// Standard tags stand for plain values; the types the list doesn't model
// keep their tag, so a save writes back what was read.
TEST(VerbsRead, StandardTagsAreTheirPlainValues) {
  // The tag is stored by its short name, without !! or the tag:yaml.org,2002: prefix, so the long
  // and the short form of a tag give equal values.
  auto tagged = [](Value v, std::string tag) {
    v.tag = std::move(tag);
    return v;
  };
  const Value null_empty = scalar(Value::Kind::Null, "");
  struct Case {
    std::string written;
    Value expected;
  };
  // Tags for kinds the list knows are absorbed: !!float 1 becomes a Float spelt "1" with no tag.
  // The writer must then mark it again, because a bare 1 would read back as an Int. Timestamp,
  // binary, set, omap and pairs are kept as a tag on a text, mapping or sequence. An omap is a
  // sequence of one-member mappings, and pairs has the same shape but may repeat a key, as with
  // the two a's.
  const std::vector<Case> cases = {
      {"!!timestamp 2001-12-14", tagged(Value::text("2001-12-14"), "timestamp")},
      {"!!timestamp 2001-12-14t21:59:43.10-05:00",
       tagged(Value::text("2001-12-14t21:59:43.10-05:00"), "timestamp")},
      {"!!timestamp 2001-12-14T21:59:43Z", tagged(Value::text("2001-12-14T21:59:43Z"), "timestamp")},
      {"!!timestamp \"2001-12-14 21:59:43.10 -5\"",
       tagged(Value::text("2001-12-14 21:59:43.10 -5"), "timestamp")},
      {"!!timestamp 2001-12-15 2:59:43.10", tagged(Value::text("2001-12-15 2:59:43.10"), "timestamp")},
      {"!!timestamp 2000-02-29", tagged(Value::text("2000-02-29"), "timestamp")},
      {"!<tag:yaml.org,2002:timestamp> 2002-12-14", tagged(Value::text("2002-12-14"), "timestamp")},
      {"!!binary aGVsbG8=", tagged(Value::text("aGVsbG8="), "binary")},
      {"!!binary |\n      R0lGODlhDAAM\n      AIQAAP//9/X1\n",
       tagged(Value::text("R0lGODlhDAAM\nAIQAAP//9/X1\n"), "binary")},
      {"!!binary \"\"", tagged(Value::text(""), "binary")},
      {"!!float 1", scalar(Value::Kind::Float, "1")},
      {"!!float -1_000", scalar(Value::Kind::Float, "-1_000")},
      {"!!float .5", scalar(Value::Kind::Float, ".5")},
      {"!!int 0x1F", scalar(Value::Kind::Int, "0x1F")},
      {"!!int \"12\"", scalar(Value::Kind::Int, "12")},
      {"!!bool yes", scalar(Value::Kind::Bool, "yes")},
      {"!!null ~", scalar(Value::Kind::Null, "~")},
      {"!!null ''", null_empty},
      {"!!str 2001-12-14", Value::text("2001-12-14")},
      {"2001-12-14", scalar(Value::Kind::Timestamp, "2001-12-14")},  // untagged, still a timestamp
      {"2001-12-14 21:59:43.10 -5", scalar(Value::Kind::Timestamp, "2001-12-14 21:59:43.10 -5")},
      {"2001-02-30", Value::text("2001-02-30")},  // no such day: not a timestamp
      {"!!seq [a]", seq({Value::text("a")})},
      {"!!map {a: b}", map({{"a", Value::text("b")}})},
      {"!!set {a, b}", tagged(map({{"a", null_empty}, {"b", null_empty}}), "set")},
      {"!!set\n      ? a\n      ? b\n", tagged(map({{"a", null_empty}, {"b", null_empty}}), "set")},
      {"!!set {}", tagged(map({}), "set")},
      {"!!omap [a: 1, b: 2]",
       tagged(seq({map({{"a", scalar(Value::Kind::Int, "1")}}), map({{"b", scalar(Value::Kind::Int, "2")}})}),
              "omap")},
      {"!!pairs\n      - a: x\n      - a: z\n",
       tagged(seq({map({{"a", Value::text("x")}}), map({{"a", Value::text("z")}})}), "pairs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // The value stands between two ordinary fields, so a value that swallowed too much or too
    // little would disturb the hotkey after it. Cases of several lines indent by 6 spaces to lie
    // deeper than the key at column 4.
    const std::string file = "verbs:\n  - name: Stamp\n    created: " + c.written + "\n    hotkey: alt+1\n";
    VerbList verbs;
    ASSERT_NO_THROW(verbs = engine::parse_verbs_document(file));
    ASSERT_EQ(verbs.size(), 1u);
    ASSERT_NE(verbs[0].find("created"), nullptr);
    EXPECT_EQ(*verbs[0].find("created"), c.expected);
    EXPECT_EQ(engine::field_text(verbs[0], "hotkey"), "alt+1");  // the rest of the verb is read as usual

    // Written back in every position a value can take, it reads back the
    // same, and a second save gives the same bytes.
    const VerbList positions = {map({{"field", c.expected}, {"list", seq({c.expected, c.expected})}}),
                                c.expected, seq({c.expected})};
    for (std::string_view nl : {"\n", "\r\n"}) {
      const std::string saved = engine::write_verbs_document(positions, nl);
      VerbList again;
      ASSERT_NO_THROW(again = engine::parse_verbs_document(saved)) << saved;
      EXPECT_EQ(again, positions) << saved;
      // Catches a writer that alternates between two equivalent spellings, which the comparison of
      // values alone would let through.
      EXPECT_EQ(engine::write_verbs_document(again, nl), saved);
    }
  }
}

TEST(VerbsList, RemoveVerbsNamed) {
  // Only elements 0 and 5 are mappings whose name is exactly "Fix". The others look close but must
  // stay: another case, a bare text, a mapping without a name and a name that is a list.
  VerbList verbs = {
      engine::make_verb("Fix", "ctrl+alt+1", "s", "u"),
      engine::make_verb("fix", "ctrl+alt+2", "s", "u"),
      Value::text("Fix"),
      map({{"hotkey", Value::text("ctrl+alt+3")}}),
      map({{"name", seq({Value::text("Fix")})}}),
      engine::make_verb("Fix", "ctrl+alt+4", "s", "u"),
      map({{"name", scalar(Value::Kind::Int, "2024")}}),
      engine::make_verb("", "ctrl+alt+5", "s", "u"),
      map({{"name", scalar(Value::Kind::Null, "")}}),
  };
  VerbList expected = verbs;
  // The higher index goes first; erasing element 0 before it would shift the second match from 5
  // to 4.
  expected.erase(expected.begin() + 5);
  expected.erase(expected.begin());
  VerbList got = verbs;
  engine::remove_verbs_named(got, "Fix");
  EXPECT_EQ(got, expected);

  // The name is compared by its spelling, so the unquoted 2024, an Int in the file, matches the
  // text "2024".
  engine::remove_verbs_named(got, "2024");
  EXPECT_EQ(got.size(), expected.size() - 1);
  // The empty name also matches a name left empty in the file.
  engine::remove_verbs_named(got, "");
  // Two more go, the name "" and the null name. The mapping with no name key at all isn't taken
  // for an empty name, or the count would be lower still.
  EXPECT_EQ(got.size(), expected.size() - 3);
  engine::remove_verbs_named(got, "nobody");
  EXPECT_EQ(got.size(), expected.size() - 3);
}

// Gives each test a fresh temporary folder with a user and a res folder in it. SetUp creates the
// folders but neither file, so a test starts from the state of no files and writes just those it
// needs.
class VerbsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = {dir_ / "user" / "verbs.yaml", dir_ / "res" / "verbs.yaml"};
    fs::create_directories(paths_.config_file.parent_path());
    fs::create_directories(paths_.default_file.parent_path());
  }
  // Lists whatever a folder holds, so a test can show that no extra file was left beside the
  // expected one.
  std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }

  qm_test::TempDir tmp_{"qm-verbs"};
  // Refers into tmp_, so it must be declared after it: members are initialised in the order of
  // their declaration.
  const fs::path& dir_ = tmp_.path;
  engine::VerbFilePaths paths_;
};

// With nothing to read and nothing to copy, the result is nullopt and not an exception, and the
// attempt must not leave an empty file behind.
TEST_F(VerbsFiles, NoFilesAtAll) {
  EXPECT_EQ(engine::read_verbs_file(paths_), std::nullopt);
  EXPECT_TRUE(names_in(paths_.config_file.parent_path()).empty());
}

TEST_F(VerbsFiles, SeedsFromTheDefaultByteForByte) {
  // Odd spelling on purpose: the copy must not be a re-encoding.
  std::string bytes = "# shipped\r\nverbs:\r\n- {name: A, hotkey: 'ctrl+alt+1', system: s, user: u}\r\n";
  spit(paths_.default_file, bytes);
  fs::permissions(paths_.default_file,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto verbs = engine::read_verbs_file(paths_);
  ASSERT_TRUE(verbs);
  ASSERT_EQ(verbs->size(), 1u);
  EXPECT_EQ(engine::field_text((*verbs)[0], "hotkey"), "ctrl+alt+1");
  EXPECT_EQ(slurp(paths_.config_file), bytes);
  // The user's copy is theirs to change, whatever the shipped file's mode.
  EXPECT_NE(fs::status(paths_.config_file).permissions() & fs::perms::owner_write, fs::perms::none);
  // The name set would also show a temporary file left over from the copying.
  EXPECT_EQ(names_in(paths_.config_file.parent_path()), std::set<std::string>{"verbs.yaml"});
}

// The two files carry different names, so the result tells which one was read.
TEST_F(VerbsFiles, ExistingFileIsNotReseeded) {
  spit(paths_.default_file, "verbs: [{name: Default}]\n");
  spit(paths_.config_file, "verbs: [{name: Mine}]\n");
  auto verbs = engine::read_verbs_file(paths_);
  ASSERT_TRUE(verbs);
  EXPECT_EQ(engine::field_text((*verbs)[0], "name"), "Mine");
}

// A default that would parse is present on purpose: a broken user file must neither fall back to
// it nor be overwritten by it, as that would hide or destroy the user's own text.
TEST_F(VerbsFiles, UnparsableFilesGiveNothing) {
  spit(paths_.default_file, "verbs: [{name: Default}]\n");
  for (std::string_view bad : {"", "# only a comment\n", "- a\n", "verbs: [\xff]\n", "a: 1\n---\nb: 2\n"}) {
    spit(paths_.config_file, bad);
    EXPECT_EQ(engine::read_verbs_file(paths_), std::nullopt) << display(std::string(bad));
    EXPECT_EQ(slurp(paths_.config_file), bad);  // and the user's file is left alone
  }
}

// Why a file gave nothing, where a user can find it in an editor: line and
// column counted from 1, characters not bytes. No file is no problem.
TEST_F(VerbsFiles, AFileThatGivesNothingSaysWhereAndWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"verbs:\n  - name: a\n   hotkey: b\n",
       "line 3, column 4: did not find expected '-' indicator (while parsing a block collection)"},
      {"verbs:\n  - !foo {name: x}\n", "line 2, column 5: Unsupported tag !foo"},
      {"verbs: [\"\xc3\xa9t\xc3\xa9\",\n  caf\xc3]\n", "line 2, column 6: not valid UTF-8 (byte 22)"},
      {"verbs: {a: 1}\n", "\"verbs\" does not hold a list"},
      {"", "The file holds no YAML document"},
  };
  for (const auto& [text, problem] : cases) {
    spit(paths_.config_file, text);
    // The starting text makes a message that was never filled in show up as a mismatch.
    std::string said = "not set";
    EXPECT_EQ(engine::read_verbs_file(paths_, &said), std::nullopt);
    EXPECT_EQ(said, problem) << display(text);
  }
  // The default file was never written in this test, so now neither file exists; that case gives
  // no list but also no complaint.
  fs::remove(paths_.config_file);
  std::string said;
  EXPECT_EQ(engine::read_verbs_file(paths_, &said), std::nullopt);
  EXPECT_EQ(said, "");
}

// Failing to create the user's copy is an error to report, unlike a file that can't be parsed,
// which gives nullopt. The missing folder isn't created along the way.
TEST_F(VerbsFiles, FailedSeedCopyThrows) {
  spit(paths_.default_file, "verbs: []\n");
  engine::VerbFilePaths nowhere = {dir_ / "missing" / "verbs.yaml", paths_.default_file};
  EXPECT_THROW(engine::read_verbs_file(nowhere), std::runtime_error);
  EXPECT_FALSE(fs::exists(nowhere.config_file.parent_path()));
}

TEST_F(VerbsFiles, SaveThenReadBack) {
  // The name "123" and the system text "yes" would come back as an Int and a Bool if saved without
  // quotes.
  VerbList verbs = {engine::make_verb("123", "ctrl+alt+1", "yes", "Line one\n\n{{CLIP}}\n")};
  engine::save_verbs_file(paths_.config_file, verbs);
  EXPECT_EQ(engine::read_verbs_file(paths_), verbs);
  engine::save_verbs_file(paths_.config_file, {});
  // A saved empty list reads back as an empty list and not as nullopt, so a user who removed every
  // verb isn't treated like one whose file can't be read.
  EXPECT_EQ(engine::read_verbs_file(paths_), VerbList{});
  EXPECT_EQ(slurp(paths_.config_file), std::string("verbs: []") + platform::kLineEnd)
      << "the system's line end";
}

// Holds the shipped verbs.yaml to the program's own rules: every verb is a mapping of non-empty
// texts with the same four keys in the same order, a prompt that uses the clipboard placeholder
// and a hotkey that parses.
TEST(DefaultVerbs, ParsesAndSavesUnchanged) {
  std::string bytes = slurp(fs::path(QM_SOURCE_DIR) / "verbs.yaml");
  VerbList verbs = engine::parse_verbs_document(bytes);
  ASSERT_GE(verbs.size(), 5u);
  std::set<std::string> names, hotkeys;
  for (const Value& v : verbs) {
    ASSERT_EQ(v.kind, Value::Kind::Mapping);
    std::vector<std::string> keys;
    for (const auto& m : v.members) {
      keys.push_back(m.key);
      EXPECT_EQ(m.value.kind, Value::Kind::Text) << m.key;
      EXPECT_FALSE(m.value.scalar.empty()) << m.key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "hotkey", "system", "user"}));
    std::string user = *engine::field_text(v, "user");
    EXPECT_NE(user.find("{{CLIP}}"), std::string::npos);
    names.insert(*engine::field_text(v, "name"));
    std::string hotkey = *engine::field_text(v, "hotkey");
    EXPECT_NO_THROW(platform::parse_hotkey(hotkey)) << hotkey;
    hotkeys.insert(hotkey);
  }
  // Sets drop repeats, so equal sizes mean that no two verbs share a name or a hotkey. Hotkeys are
  // compared as spelt, so the same combination written in another order would count as different.
  EXPECT_EQ(names.size(), verbs.size());
  EXPECT_EQ(hotkeys.size(), verbs.size());
  // The shipped file must stay in exactly the form the writer produces, with \n line ends. A
  // comment or a needless pair of quotes added to it by hand makes this fail.
  EXPECT_EQ(engine::write_verbs_document(verbs, "\n"), bytes);
}
