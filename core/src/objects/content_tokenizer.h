// The one reader of content streams (pages, forms, appearances, Type 3
// glyphs): their tokens, and the operations those make. Every part of the
// core that reads content goes through it, so that all of them agree on
// where a token ends, what an inline image's data is and what counts as
// damage.
//
// The lexer is qpdf's (QPDFTokenizer): it splits content written without
// blanks as strict readers do ("Td(text)Tj" is three tokens, "12Tf" one
// keyword), and it finds the end of an inline image's data by looking for
// an "EI" that the following tokens confirm. This module drives it once:
// the byte after "ID", the image data, the offsets of each token in the
// content, and the operations built from the tokens.
//
// Pure functions of their inputs: no engine lock, any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <string>
#include <string_view>
#include <vector>

class Buffer;
class InputSource;

namespace folvane::content_tokenizer {

enum class Kind {
  Integer,
  Real,
  Name,
  String,
  Bool,
  Null,
  // An operator, or any other run of regular characters ("12Tf").
  Keyword,
  ArrayOpen,
  ArrayClose,
  DictOpen,
  DictClose,
  BraceOpen,
  BraceClose,
  // White space and comments: only from a tokenizer asked for them.
  Blank,
  Comment,
  // The data of an inline image, the token after the keyword ID.
  InlineImage,
  // What cannot be read: an unbalanced ')' or '>', a broken hexadecimal
  // string, a string or an inline image the content ends inside.
  Bad,
};

class Token {
 public:
  Kind kind() const { return kind_; }
  // A name with its slash and its # escapes undone ("/A B" for "/A#20B"),
  // a string's bytes, a number or keyword as written, an inline image's
  // data.
  const std::string& value() const { return token_.getValue(); }
  // The bytes of the content the token covers; for an inline image the
  // byte after ID, which ends that keyword, and the data up to "EI".
  std::string_view raw() const { return raw_; }
  std::size_t start() const { return start_; }
  std::size_t end() const { return start_ + raw_.size(); }
  // Why the token is bad, or dubious although read (a name with a '#'
  // that escapes nothing); empty otherwise.
  const std::string& problem() const { return token_.getErrorMessage(); }
  // Whether the token is what follows ID: the image data, or Bad when the
  // content ends before "EI".
  bool image_data() const { return image_data_; }
  bool is_keyword(std::string_view k) const {
    return kind_ == Kind::Keyword && token_.getValue() == k;
  }

 private:
  friend class Tokenizer;
  QPDFTokenizer::Token token_;
  Kind kind_ = Kind::Bad;
  std::string_view raw_;
  std::size_t start_ = 0;
  bool image_data_ = false;
};

// Reads `content` in place (it must outlive the tokenizer): every byte
// belongs to one token when `blanks` is set, so that writing each token's
// raw() gives the content back.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view content, bool blanks = false);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token; false at the end of the content.
  bool next(Token& t);
  // The keyword ID just read stands inside an array or a dictionary, where
  // it starts no inline image: what follows is read as tokens.
  void no_image_after_id() { image_next_ = false; }

 private:
  std::string_view content_;
  std::unique_ptr<Buffer> view_;
  std::shared_ptr<InputSource> input_;
  QPDFTokenizer lexer_;
  bool image_next_ = false;
};

// One operation: its operands and operator, and the bytes [start, end) it
// covers (its first operand to the end of the operator). An inline image
// is three: BI, ID with the image dictionary's keys and values as
// operands, and EI with the image data as its operand.
struct Operation {
  std::string op;
  std::vector<QPDFObjectHandle> operands;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The operations of `content`; throws Edit "Content-Stream nicht
// auswertbar: {}" at the first thing it cannot read for certain: a bad
// token, a name with a stray '#', an unbalanced delimiter, an array,
// dictionary or inline image the content ends inside, an integer past 64
// bits, nesting deeper than 500.
std::vector<Operation> read_operations(std::string_view content);

// Calls `visit` with each operation of `content`, reading past damage as
// qpdf's content parser does (a bad token or an unbalanced closing
// delimiter is a null operand, a dictionary key without a value left out)
// and stopping where nothing more can be read (inside an array, a
// dictionary or an inline image at the end, an integer past 64 bits,
// nesting deeper than 500).
void for_each_operation(std::string_view content,
                        const std::function<void(Operation&)>& visit);
// The same over decoded(stream_or_array); a content that cannot be decoded
// has no operations.
void for_each_operation(QPDFObjectHandle stream_or_array,
                        const std::function<void(Operation&)>& visit);

// The decoded content of a stream or an array of content streams, joined by
// line feeds so that the last token of one never merges with the first of
// the next: the filters undone as qpdf's content parser undoes them, within
// the content bound (content_too_large() past it). Throws
// std::runtime_error when an entry is no stream or cannot be decoded.
std::string decoded(QPDFObjectHandle stream_or_array);

// Whether the content holds the inline-image operator BI.
bool has_inline_image(std::string_view content);

}  // namespace folvane::content_tokenizer
