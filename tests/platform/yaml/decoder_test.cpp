/*
 * Decodes short YAML texts into records that already hold values, then compares the whole record,
 * so a field that changed without being named shows up as well as one that failed to change. A
 * YamlSchema function ties the keys to the fields of each record type. The larger group covers a
 * lenient record with a nested mapping: nulls, merge keys, scalar forms and errors. The smaller
 * one, in its own namespace, covers a strict record with a text map. Throughout, a failed decode
 * must leave the record as it was.
 */
#include "platform/yaml/decoder.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "support/result_matchers.h"

namespace {

using namespace std::chrono_literals;
using platform::yaml::Content;
using platform::yaml::Decode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One field of every kind the decoder knows, plus a nested mapping.
struct Inner {
  std::string Text;
  platform::Duration Age{};
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Record {
  Inner Nested;
  std::string Text;
  int64_t Number = 0;
  bool Flag = false;
  platform::Duration Age{};
  // Being defaulted, this compares every member, so a field added to the record is covered by the
  // existing checks at once.
  friend bool operator==(const Record&, const Record&) = default;
};

// Ties each key to the field of r that receives its value, so the schema is of use only while r
// lives. The nested mapping gets a schema of its own, which is moved into the outer one under its
// key.
platform::yaml::Schema YamlSchema(Record& r) {
  platform::yaml::Schema nested;
  nested.Field("text", r.Nested.Text).Field("age", r.Nested.Age);
  platform::yaml::Schema schema;
  schema.Field("nested", std::move(nested))
      .Field("text", r.Text)
      .Field("number", r.Number)
      .Field("flag", r.Flag)
      .Field("age", r.Age);
  return schema;
}

// Every field set, so that keeping and emptying are both visible.
const Record kStart{
    .Nested = {.Text = "inner", .Age = 1h}, .Text = "old", .Number = 7, .Flag = true, .Age = 5s};

struct Case {
  const char* yaml;
  // A plain function pointer is enough because the lambdas capture nothing; each works on its
  // argument alone.
  void (*change)(Record&);  // what the document does to kStart
};

// Decodes each text over a fresh copy of kStart and expects exactly the fields touched by change
// to differ. An empty change therefore states that the document alters nothing.
void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Record record = kStart;
    Record want = kStart;
    c.change(want);
    auto decoded = Decode(c.yaml, record);
    // Stops the whole list at the first failed decode, since the result is dereferenced next.
    ASSERT_THAT(decoded, platform::testing::IsOk());
    EXPECT_EQ(*decoded, Content::kDocument);
    EXPECT_EQ(record, want);
  }
}

TEST(DecodeTest, KeysMatchExactlyAndAbsentKeysKeepTheirValue) {
  // Unknown keys are skipped, at the top and inside nested, and a longer or differently cased name
  // counts as unknown. Giving only nested.text leaves nested.age at its 1h, so a nested mapping is
  // laid over the old one rather than replacing it.
  RunCases({
      {"other: 1\nText: x\nTEXT: y\nnumbers: 3", [](Record&) {}},
      {"nested:\n  text: x", [](Record& r) { r.Nested.Text = "x"; }},
      {"\"text\": quoted key", [](Record& r) { r.Text = "quoted key"; }},
      {"text: new\nnested: {unknown: 1}", [](Record& r) { r.Text = "new"; }},
  });
}

TEST(DecodeTest, NullEmptiesTheFieldNotResetsIt) {
  // A null differs from an absent key: number goes from 7 to 0, while an absent number would stay
  // 7. A null in place of a mapping empties all fields below it, and a null document, written as
  // "~" or as a bare "---", empties the whole record.
  RunCases({
      {"text:\nnumber: ~\nflag: null\nage: NULL",
       [](Record& r) {
         r.Text = "";
         r.Number = 0;
         r.Flag = false;
         r.Age = {};
       }},
      {"nested: ~", [](Record& r) { r.Nested = {}; }},
      {"nested:\n  age:\n", [](Record& r) { r.Nested.Age = {}; }},
      {"~", [](Record& r) { r = {}; }},
      {"---\n", [](Record& r) { r = {}; }},
      {"text: ''", [](Record& r) { r.Text = ""; }},
  });
}

TEST(DecodeTest, RepeatedKeyTakesTheLaterValue) {
  RunCases({
      {"number: 1\nnumber: 2", [](Record& r) { r.Number = 2; }},
      {"text: a\ntext: ~", [](Record& r) { r.Text = ""; }},
      {"nested: {text: a}\nnested: {text: b}", [](Record& r) { r.Nested.Text = "b"; }},
  });
}

TEST(DecodeTest, MergeKeysBringInTheKeysTheMappingDoesNotGive) {
  RunCases({
      {"base: &b {text: from base, number: 1}\n<<: *b\nnumber: 2",
       [](Record& r) {
         // The key base matches no field and serves only to carry the anchor. The merge offers
         // text and number 1, and the mapping's own number 2 wins over the merged one.
         r.Text = "from base";
         r.Number = 2;
       }},
      // Own keys win wherever they stand, before or after the merge key.
      {"base: &b {number: 1}\nnumber: 2\n<<: *b", [](Record& r) { r.Number = 2; }},
      // In a sequence the first mapping that holds a key wins.
      {"a: &a {number: 1}\nb: &b {number: 2, text: b}\n<<: [*a, *b]",
       [](Record& r) {
         // Both mappings hold number, so the 1 from the first alias stands; text is found only in
         // the second and still comes through.
         r.Number = 1;
         r.Text = "b";
       }},
      {"<<: {flag: off, age: 3s}",
       [](Record& r) {
         r.Flag = false;
         r.Age = 3s;
       }},
      // A merge inside a nested mapping, and merges of merges.
      {"d: &d {age: 2h}\nnested:\n  <<: *d\n  text: t",
       [](Record& r) {
         r.Nested.Age = 2h;
         r.Nested.Text = "t";
       }},
      {"a: &a {text: deep}\nb: &b {<<: *a, number: 4}\n<<: *b",
       [](Record& r) {
         // The text travels through two merges, from a into b and from b into the document.
         r.Text = "deep";
         r.Number = 4;
       }},
      // A merged nested mapping is taken whole, not key by key with the own one.
      {"n: &n {nested: {text: merged}}\n<<: *n\nnested: {age: 1s}",
       [](Record& r) { r.Nested.Age = 1s; }},
      // Null values from a merge empty the field, as their own would.
      {"b: &b {text: ~}\n<<: *b", [](Record& r) { r.Text = ""; }},
      // Only the last of repeated merge keys counts.
      {"a: &a {number: 1}\nb: &b {text: x}\n<<: *a\n<<: *b", [](Record& r) { r.Text = "x"; }},
      // A quoted "<<" is an ordinary key, which no field takes.
      {"\"<<\": {number: 1}", [](Record&) {}},
  });
}

// Each level merges the one before ten times: expanded alias by alias, 8
// levels are 10^8 mappings and 12 levels (under a kilobyte) 10^12. Each
// merged mapping is resolved once, so both decode at once.
std::string MergeBomb(int levels) {
  std::string yaml = "l0: &l0 {number: 42, text: bottom}\n";
  for (int level = 1; level <= levels; ++level) {
    std::string refs;
    // Writes ten aliases to the level before, so level 1 reads "l1: &l1 {<<: [*l0, *l0, ...]}".
    // The doubled braces in the next format string stand for single ones in the YAML.
    for (int i = 0; i < 10; ++i) refs += fmt::format("{}*l{}", i == 0 ? "" : ", ", level - 1);
    yaml += fmt::format("l{0}: &l{0} {{<<: [{1}]}}\n", level, refs);
  }
  // The top level is merged twice, into the document and into nested, so a resolved mapping is
  // also reused at another depth. The number it brings to nested matches no field there and is
  // skipped.
  yaml += fmt::format("<<: *l{}\nnested: {{<<: *l{}}}\n", levels, levels);
  return yaml;
}

// No clock is read here; a decoder that expanded every alias would show itself by not finishing.
TEST(DecodeTest, MergeBombsDecodeInLinearTime) {
  for (int levels : {8, 12}) {
    SCOPED_TRACE(levels);
    Record record = kStart;
    ASSERT_THAT(Decode(MergeBomb(levels), record), platform::testing::IsOk());
    EXPECT_EQ(record.Number, 42);
    EXPECT_EQ(record.Text, "bottom");
    EXPECT_EQ(record.Nested.Text, "bottom");
  }
}

// Even resolved once each, merges can be made to bring ever more pairs: each
// level adds a key of its own and merges every level before it, so the pairs
// looked at grow with the cube of the levels. Past a bound the document is
// refused, and nothing applies.
TEST(DecodeTest, MergesThatBringTooManyPairsAreRefused) {
  std::string yaml = "m0: &m0 {k0: 0}\n";
  // Level n merges levels 0 to n-1, which hold 1 to n keys once resolved, so it looks at n(n+1)/2
  // pairs. Summed over 250 levels that is 250*251*252/6 = 2635500, well past the bound of 1048576.
  // With far fewer levels the document would stay within the bound.
  const int levels = 250;
  for (int level = 1; level <= levels; ++level) {
    std::string refs;
    for (int i = 0; i < level; ++i) refs += fmt::format("{}*m{}", i == 0 ? "" : ", ", i);
    yaml += fmt::format("m{0}: &m{0} {{k{0}: {0}, <<: [{1}]}}\n", level, refs);
  }
  yaml += fmt::format("<<: *m{}\nnumber: 1\n", levels);
  Record record = kStart;
  EXPECT_THAT(Decode(yaml, record),
              platform::testing::HasError(HasSubstr("merge keys bring more than 1048576 pairs")));
  EXPECT_EQ(record, kStart);
}

TEST(DecodeTest, MergedValuesFollowTheFieldRules) {
  const struct {
    const char* yaml;
    const char* error;
  } failures[] = {
      {"b: &b {number: \"9100\"}\n<<: *b",
       "yaml: line 1: cannot decode quoted \"9100\" into number (an integer)"},
      {"<<: 5", "yaml: line 1: cannot decode \"5\" into the document (a mapping to merge)"},
      {"<<: [{number: 1}, text]", "cannot decode \"text\" into the document (a mapping to merge)"},
      {"nested:\n  <<: ~",
       "yaml: line 2: cannot decode a null value into nested (a mapping to merge)"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.yaml);
    Record record = kStart;
    auto decoded = Decode(f.yaml, record);
    EXPECT_THAT(decoded, platform::testing::HasError(HasSubstr(f.error)));
    EXPECT_EQ(record, kStart);
  }
}

TEST(DecodeTest, TextFieldTakesAnyScalarAsWritten) {
  // The spelling is kept and only quotes are dropped, so yes does not turn into a boolean nor 0x1F
  // into 31. The block scalar keeps its inner and final line breaks.
  RunCases({
      {"text: 512", [](Record& r) { r.Text = "512"; }},
      {"text: yes", [](Record& r) { r.Text = "yes"; }},
      {"text: 0x1F", [](Record& r) { r.Text = "0x1F"; }},
      {"text: '512'", [](Record& r) { r.Text = "512"; }},
      {"text: |\n  two\n  lines\n", [](Record& r) { r.Text = "two\nlines\n"; }},
  });
}

TEST(DecodeTest, IntegerFieldTakesPlainIntegersAndTruncatedFloats) {
  // Fractions are cut towards zero, so -2.9 gives -2 and not -3. A leading zero means octal, so
  // 010 is 8. The two extremes of int64_t must arrive exactly, which rules out a detour through
  // double: it would round 9223372036854775807 up to 2^63.
  RunCases({
      {"number: 9100", [](Record& r) { r.Number = 9100; }},
      {"number: 70000", [](Record& r) { r.Number = 70000; }},
      {"number: -12", [](Record& r) { r.Number = -12; }},
      {"number: 2.9", [](Record& r) { r.Number = 2; }},
      {"number: -2.9", [](Record& r) { r.Number = -2; }},
      {"number: 1e3", [](Record& r) { r.Number = 1000; }},
      {"number: 0x1F", [](Record& r) { r.Number = 31; }},
      {"number: 0b101", [](Record& r) { r.Number = 5; }},
      {"number: 010", [](Record& r) { r.Number = 8; }},
      {"number: 1_000", [](Record& r) { r.Number = 1000; }},
      {"number: 9223372036854775807", [](Record& r) { r.Number = INT64_MAX; }},
      {"number: -9223372036854775808", [](Record& r) { r.Number = INT64_MIN; }},
      {"number: !!int 12", [](Record& r) { r.Number = 12; }},
  });
}

TEST(DecodeTest, BooleanFieldTakesYaml11Forms) {
  for (const char* word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    SCOPED_TRACE(word);
    // A new record has Flag false and kStart has it true, so in both loops the word must really
    // change the flag to pass.
    Record record;
    ASSERT_TRUE(Decode(std::string("flag: ") + word, record).has_value());
    EXPECT_TRUE(record.Flag);
  }
  for (const char* word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    SCOPED_TRACE(word);
    Record record = kStart;
    ASSERT_TRUE(Decode(std::string("flag: ") + word, record).has_value());
    EXPECT_FALSE(record.Flag);
  }
}

TEST(DecodeTest, DurationFieldTakesDurationTextOrNanoseconds) {
  // A bare number counts nanoseconds, so 600 is 600ns. A quoted value is read as duration text and
  // needs a unit, which is why '600' stands among the failures further down.
  RunCases({
      {"age: 24h", [](Record& r) { r.Age = 24h; }},
      {"age: \"1m30s\"", [](Record& r) { r.Age = 90s; }},
      {"age: 600", [](Record& r) { r.Age = 600ns; }},
      {"age: 0", [](Record& r) { r.Age = {}; }},
      {"nested:\n  age: 168h", [](Record& r) { r.Nested.Age = 168h; }},
  });
}

TEST(DecodeTest, OnlyTheFirstDocumentIsRead) {
  // The second document in the last case has an unclosed bracket, yet decoding succeeds, so a
  // syntax error after the first document goes unnoticed.
  RunCases({
      {"number: 1\n---\nnumber: 2\n", [](Record& r) { r.Number = 1; }},
      {"number: 1\n---\nnumber: [\n", [](Record& r) { r.Number = 1; }},
  });
}

TEST(DecodeTest, NoDocumentIsReportedAndChangesNothing) {
  // Blank text or comments alone hold no document at all, unlike a bare "---", which is a null
  // document and empties the record. The returned Content lets a caller tell the two apart.
  for (const char* yaml : {"", "# only a comment\n", "\n\n"}) {
    SCOPED_TRACE(yaml);
    Record record = kStart;
    auto decoded = Decode(yaml, record);
    ASSERT_THAT(decoded, platform::testing::IsOk());
    EXPECT_EQ(*decoded, Content::kEmpty);
    EXPECT_EQ(record, kStart);
  }
}

// Each failure names the line and the key, and leaves the record untouched
// even where earlier keys of the document were fine.
TEST(DecodeTest, FailureNamesTheLineAndAppliesNothing) {
  struct Failure {
    const char* yaml;
    const char* error;
  };
  // The refused integer is one above the largest int64_t. Quoted numbers and booleans are refused
  // although their plain forms would do, and 1 and tRUE are not among the accepted boolean words.
  // The last three cases fail on the YAML itself rather than on a field.
  const Failure failures[] = {
      {"text: new\nnumber: \"9100\"", "yaml: line 2: cannot decode quoted \"9100\" into number"},
      {"text: new\nnumber: '9100'", "yaml: line 2: cannot decode quoted \"9100\" into number"},
      {"number: abc", "yaml: line 1: cannot decode \"abc\" into number (an integer)"},
      {"number: true", "yaml: line 1: cannot decode \"true\" into number"},
      {"number: 9223372036854775808",
       "yaml: line 1: cannot decode \"9223372036854775808\" into "
       "number (an integer): out of range"},
      {"number: 1e30", "out of range"},
      {"number: [1]", "yaml: line 1: cannot decode a sequence into number"},
      {"text: {a: 1}", "yaml: line 1: cannot decode a mapping into text (text)"},
      {"flag: 'yes'", "yaml: line 1: cannot decode quoted \"yes\" into flag (a boolean)"},
      {"flag: 1", "into flag (a boolean)"},
      {"flag: tRUE", "into flag (a boolean)"},
      {"age: '600'",
       "yaml: line 1: cannot decode quoted \"600\" into age (a duration): "
       "invalid duration \"600\": missing unit"},
      {"text: a\nnested:\n  age: 5x", "yaml: line 3: cannot decode \"5x\" into nested.age"},
      {"nested: 5", "yaml: line 1: cannot decode \"5\" into nested (a mapping)"},
      {"- text", "yaml: line 1: cannot decode a sequence into the document (a mapping)"},
      {"hello", "cannot decode \"hello\" into the document"},
      {"text: a\nnumber: 1\n  flag: on\n", "yaml: line 3: "},
      {"text: [a\n", "yaml: line 2: "},
      {"text: *nowhere\n", "yaml: line 1: "},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.yaml);
    Record record = kStart;
    auto decoded = Decode(f.yaml, record);
    EXPECT_THAT(decoded, platform::testing::HasError(HasSubstr(f.error)));
    // Some cases check only a fragment, so the common prefix is checked for all of them, syntax
    // errors included.
    EXPECT_THAT(decoded.error().message(), StartsWith("yaml: "));
    EXPECT_EQ(record, kStart);
  }
}

}  // namespace

namespace strict {

// A strict record with a text map, as files use where a misspelt key must
// not pass unnoticed.
struct Users {
  std::string Realm;
  std::map<std::string, std::string> Names;
  struct {
    std::string Text;
  } Loose;
  // Written by hand because the unnamed struct of Loose has no comparison of its own, so a
  // defaulted one would be deleted. A new field must be added here too, or the checks will not see
  // it.
  friend bool operator==(const Users& a, const Users& b) {
    return a.Realm == b.Realm && a.Names == b.Names && a.Loose.Text == b.Loose.Text;
  }
};

// Strict applies to the outer schema alone: relam at the top is an error, while the unknown key
// other inside loose is still skipped.
platform::yaml::Schema YamlSchema(Users& u) {
  platform::yaml::Schema loose;
  loose.Field("text", u.Loose.Text);
  platform::yaml::Schema schema;
  schema.Field("realm", u.Realm).Field("names", u.Names).Field("loose", std::move(loose)).Strict();
  return schema;
}

TEST(DecodeStrictTest, MapsReplaceWholeAndUnknownKeysFailWithTheirPath) {
  Users users{.Realm = "r", .Names = {{"old", "1"}}, .Loose = {}};
  ASSERT_TRUE(Decode("names:\n  alice: 1\n  bob: \"x y\"\n  carol:\nloose: {other: 1}", users));
  // The old entry is gone, so a map is replaced and not merged with what was there. Values are
  // kept as text, 1 becoming "1", and the null of carol leaves the key with an empty string.
  EXPECT_EQ(users.Names,
            (std::map<std::string, std::string>{{"alice", "1"}, {"bob", "x y"}, {"carol", ""}}));
  EXPECT_EQ(users.Realm, "r");

  struct Failure {
    const char* yaml;
    const char* error;
  };
  const Failure failures[] = {
      {"realm: a\nrelam: b", "yaml: line 2: unknown key \"relam\""},
      {"names: [a, b]", "yaml: line 1: cannot decode a sequence into names (a mapping of text)"},
      {"names:\n  alice: [1]", "yaml: line 2: cannot decode a sequence into names.alice (text)"},
      {"names: {alice: {a: 1}}", "cannot decode a mapping into names.alice (text)"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.yaml);
    // The same record serves all cases, so each is compared with a copy taken just before. The
    // failure inside names shows that a half-read map does not replace the old one.
    Users before = users;
    auto decoded = Decode(f.yaml, users);
    EXPECT_THAT(decoded, platform::testing::HasError(HasSubstr(f.error)));
    EXPECT_EQ(users, before);
  }
}

}  // namespace strict
