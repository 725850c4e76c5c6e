// Reading the text of one PDF object as it is stored (ISO 32000-1, 7.2 to
// 7.3 and 7.5.7): where its value ends and which objects it refers to,
// without building it. A whole write that copies the objects of a file as
// they stand (copy_write) needs exactly that for every object of a document
// of tens of thousands, which qpdf's full object model costs seconds for.
// The text is found through qpdf's cross-reference data (an offset in the
// file, or a place in an object stream that qpdf decoded); nothing here
// searches the bytes for structure. Whatever is not well-formed syntax is
// refused (nullopt), so that the caller can go the object model's way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <qpdf/QPDFObjGen.hh>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::object_syntax {

// PDF's white-space characters (NUL, tab, line feed, form feed, carriage
// return, space) and its delimiters, which end a token.
bool is_white(unsigned char c);
bool is_delimiter(unsigned char c);

// One value read: where it ends (the first byte after it), and the
// /Length entry when the value is a dictionary that has one (a number or
// a reference).
struct Value {
  std::size_t start = 0;  // its first byte
  std::size_t end = 0;
  std::optional<long long> length;
  std::optional<QPDFObjGen> length_reference;
  // The value itself when it is a bare integer (a stream's length kept
  // apart from its dictionary).
  std::optional<long long> integer;
  bool dictionary = false;
};

// Reads one value starting at `at` (white space and comments before it
// skipped) and adds every indirect reference in it ("n g R", at any depth)
// to `references`. nullopt when no complete value stands there, or it
// nests deeper than qpdf reads.
std::optional<Value> read_value(std::string_view text, std::size_t at,
                                std::vector<QPDFObjGen>& references);

// An indirect object stored at `at` of a file: "n g obj", its value, and
// "endobj", or a stream's dictionary, "stream" and its data.
struct Stored {
  std::size_t start = 0;  // of "n g obj"
  QPDFObjGen id;
  Value value;
  bool stream = false;
  // For a stream: the first byte of its data (after the end of line that
  // follows "stream").
  std::size_t data = 0;
  // For any other object: the first byte after "endobj".
  std::size_t end = 0;
};
// Generations past 65535 are refused unless `any_generation` (PDFium reads
// them; the standard and qpdf do not).
std::optional<Stored> read_stored(std::string_view text, std::size_t at,
                                  std::vector<QPDFObjGen>& references,
                                  bool any_generation = false);

// The identity "n g obj" at `at` names (white space and comments before it
// skipped, any generation) and where it starts, without reading the value
// after it: nullopt where no such head stands there.
struct Head {
  QPDFObjGen id;
  std::size_t start = 0;
};
std::optional<Head> read_head(std::string_view text, std::size_t at);

// For a stream whose data of `length` bytes starts at `data`: the first
// byte after its "endstream" and "endobj"; nullopt when they do not follow
// the data (a wrong /Length).
std::optional<std::size_t> stream_end(std::string_view text, std::size_t data,
                                      std::uint64_t length);

// The text of the value of `key` (such as "Kids", without the slash) in
// the dictionary `text`, at its top level; nullopt when `text` is no
// well-formed dictionary or has no such entry.
std::optional<std::string_view> dictionary_entry(std::string_view text,
                                                 std::string_view key);

// The entries of the dictionary `text` at its top level: each key (its
// name with the slash, #xx escapes undone) and the text of its value;
// nullopt for anything but a well-formed dictionary.
std::optional<std::vector<std::pair<std::string, std::string_view>>>
dictionary_entries(std::string_view text);

// The texts of the items of the array `text`; nullopt for anything but a
// well-formed array.
std::optional<std::vector<std::string_view>> array_items(std::string_view text);

// Whether `text` is an array ("[" first).
bool is_array(std::string_view text);

// Whether `text` is a dictionary ("<<" first).
bool is_dictionary(std::string_view text);

// The value `text` when it is one reference ("n g R").
std::optional<QPDFObjGen> reference(std::string_view text);

// The references of an array that holds references and nothing else;
// nullopt for any other value.
std::optional<std::vector<QPDFObjGen>> reference_array(std::string_view text);

// The value `text` when it is one integer, one name (without its slash,
// #xx escapes undone), or an array of integers and nothing else.
std::optional<long long> integer(std::string_view text);
std::optional<std::string> name(std::string_view text);
std::optional<std::vector<long long>> integer_array(std::string_view text);
// The bytes of the value `text` when it is one string, literal or
// hexadecimal (escapes undone, each end of line in a literal string one
// line feed, as 7.3.4 reads them).
std::optional<std::string> string_bytes(std::string_view text);

// The pairs "object number, offset" at the head of an object stream's
// decoded data, `count` of them; nullopt when they are not there.
std::optional<std::vector<std::pair<int, std::size_t>>> object_stream_head(
    std::string_view data, std::size_t count);

}  // namespace folvane::object_syntax
