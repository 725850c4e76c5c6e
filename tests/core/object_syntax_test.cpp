// Reading stored object text: where a value ends and what it refers to.
#include "objects/object_syntax.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace folvane {
namespace {

using object_syntax::read_stored;
using object_syntax::read_value;

// Keeps only object numbers, dropping generations, so "5 1 R" is listed as 5 and the cases compare
// numbers in the order the references are met.
std::vector<int> numbers(const std::vector<QPDFObjGen>& refs) {
  std::vector<int> out;
  for (const QPDFObjGen& og : refs) out.push_back(og.getObj());
  return out;
}

// A reference is "n g R" wherever it stands, and nowhere else: not inside
// strings, comments or names, not across the numbers of an array.
TEST(ObjectSyntaxTest, ValuesEndWhereTheyEndAndReferOnlyWhereTheyRefer) {
  // One input and what read_value must give: end is the offset just past the value, and nullopt
  // means the text is refused.
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::size_t> end;  // nullopt: refused
    std::vector<int> refs;
    // A direct /Length integer of the outermost dictionary; length_ref is the object number when
    // /Length is a reference instead.
    std::optional<long long> length{};
    std::optional<int> length_ref{};
  };
  // 600 nested arrays must be refused as a whole rather than read partway.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const Case cases[] = {
      {"page",
       "<< /Type /Page /Parent 3 0 R /Contents [4 0 R 5 1 R] >> x",
       55,
       {3, 4, 5}},
      {"numbers before a reference", "[1 2 3 4 0 R]", 13, {4}},
      {"string with escaped parenthesis and nesting",
       "(a \\) 6 0 R (b) c) 7 0 R",
       18,
       {}},
      {"string, hex string, comment, then a reference",
       "<< /A (7 0 R) /B <37 20 30> % 8 0 R >>\n /C 9 0 R >>",
       51,
       {9}},
      {"/Length with an escaped name",
       "<< /Len#67th 10 0 R >>",
       22,
       {10},
       std::nullopt,
       10},
      {"/Length of a nested dictionary is not the stream's",
       "<< /DecodeParms << /Length 3 >> /Length 12 >>",
       45,
       {},
       12},
      {"scalars", "-7", 2, {}},
      {"reference as the value", " 12 0 R", 7, {12}},
      {"unterminated dictionary", "<< /A 1 0 R", std::nullopt, {}},
      {"unknown keyword", "<< /A 1 0 X >>", std::nullopt, {}},
      {"key that is not a name", "<< 5 0 R /A 1 >>", std::nullopt, {}},
      {"unterminated string", "(abc", std::nullopt, {}},
      {"nested deeper than qpdf reads", deep, std::nullopt, {}},
      {"reference to object 0", "[0 0 R]", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<QPDFObjGen> refs;
    const auto v = read_value(c.text, 0, refs);
    // Checked with ASSERT so the dereferences below run only when both sides agree that a value
    // was read.
    ASSERT_EQ(v.has_value(), c.end.has_value());
    if (!v) continue;
    EXPECT_EQ(v->end, *c.end);
    EXPECT_EQ(numbers(refs), c.refs);
    EXPECT_EQ(v->length, c.length);
    EXPECT_EQ(v->length_reference.has_value(), c.length_ref.has_value());
    if (c.length_ref) {
      EXPECT_EQ(v->length_reference->getObj(), *c.length_ref);
    }
  }
}

// Two stored objects back to back; the first is a stream whose data starts after "stream\r\n".
TEST(ObjectSyntaxTest, StoredObjectsAndStreamsEndAtEndobj) {
  const std::string text =
      "12 0 obj\n<< /Length 5 >>\nstream\r\nabcde\nendstream\nendobj\n"
      "13 2 obj\n(endobj) endobj";
  std::vector<QPDFObjGen> refs;
  const auto s = read_stored(text, 0, refs);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->stream);
  EXPECT_EQ(text.substr(s->data, 5), "abcde");
  // Given the data offset and the /Length of 5, stream_end returns the offset just past "endobj";
  // lengths of 4 and 5000 miss "endstream" and are refused.
  const auto end = object_syntax::stream_end(text, s->data, 5);
  ASSERT_TRUE(end);
  EXPECT_EQ(text.substr(*end - 6, 6), "endobj");
  // A /Length that does not meet "endstream".
  EXPECT_FALSE(object_syntax::stream_end(text, s->data, 4));
  EXPECT_FALSE(object_syntax::stream_end(text, s->data, 5000));

  // Reading resumes at the first object's end; "(endobj)" is a string, so only the final keyword
  // ends object 13.
  const auto t = read_stored(text, *end, refs);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, QPDFObjGen(13, 2));
  EXPECT_FALSE(t->stream);
  EXPECT_EQ(t->end, text.size());
  // Not an object header.
  EXPECT_FALSE(read_stored("12 0 R", 0, refs));
  // A second header before any endobj makes the first object refused.
  EXPECT_FALSE(read_stored("12 0 obj << >> 13 0 obj", 0, refs));

  // Reads 2 pairs of object number and offset, so "3 0 4 12" gives (3, 0) and (4, 12); asking for
  // 3 pairs runs out of text and is refused.
  const auto head = object_syntax::object_stream_head("3 0 4 12 <<>>", 2);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[1], (std::pair<int, std::size_t>(4, 12)));
  EXPECT_FALSE(object_syntax::object_stream_head("3 0 4 12", 3));
}

}  // namespace
}  // namespace folvane
