#include "objects/content_tokenizer.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QUtil.hh>
#include <stdexcept>
#include <utility>

#include "folvane/base/error.h"
#include "objects/decode_limits.h"

namespace folvane::content_tokenizer {

namespace {

Kind kind_of(QPDFTokenizer::token_type_e type) {
  switch (type) {
    case QPDFTokenizer::tt_integer:
      return Kind::Integer;
    case QPDFTokenizer::tt_real:
      return Kind::Real;
    case QPDFTokenizer::tt_name:
      return Kind::Name;
    case QPDFTokenizer::tt_string:
      return Kind::String;
    case QPDFTokenizer::tt_bool:
      return Kind::Bool;
    case QPDFTokenizer::tt_null:
      return Kind::Null;
    case QPDFTokenizer::tt_word:
      return Kind::Keyword;
    case QPDFTokenizer::tt_array_open:
      return Kind::ArrayOpen;
    case QPDFTokenizer::tt_array_close:
      return Kind::ArrayClose;
    case QPDFTokenizer::tt_dict_open:
      return Kind::DictOpen;
    case QPDFTokenizer::tt_dict_close:
      return Kind::DictClose;
    case QPDFTokenizer::tt_brace_open:
      return Kind::BraceOpen;
    case QPDFTokenizer::tt_brace_close:
      return Kind::BraceClose;
    case QPDFTokenizer::tt_space:
      return Kind::Blank;
    case QPDFTokenizer::tt_comment:
      return Kind::Comment;
    case QPDFTokenizer::tt_inline_image:
      return Kind::InlineImage;
    default:
      return Kind::Bad;
  }
}

}  // namespace

Tokenizer::Tokenizer(std::string_view content, bool blanks)
    : content_(content),
      // Read in place: a Buffer over memory it does not own.
      view_(std::make_unique<Buffer>(
          reinterpret_cast<unsigned char*>(const_cast<char*>(content.data())),
          content.size())),
      input_(std::make_shared<BufferInputSource>("content", view_.get())) {
  lexer_.allowEOF();
  if (blanks) lexer_.includeIgnorable();
}

Tokenizer::~Tokenizer() = default;

bool Tokenizer::next(Token& t) {
  std::size_t start = 0;
  const bool start_is_image = image_next_;
  if (image_next_) {
    image_next_ = false;
    // The byte that ended the keyword ID belongs to neither the keyword nor
    // the data.
    start = static_cast<std::size_t>(input_->tell());
    char separator = 0;
    input_->read(&separator, 1);
    lexer_.expectInlineImage(input_);
    t.token_ = lexer_.readToken(input_, "content", true);
  } else {
    t.token_ = lexer_.readToken(input_, "content", true);
    if (t.token_.getType() == QPDFTokenizer::tt_eof) return false;
    start = static_cast<std::size_t>(input_->getLastOffset());
  }
  t.kind_ = kind_of(t.token_.getType());
  t.image_data_ = start_is_image;
  const auto end = static_cast<std::size_t>(input_->tell());
  t.start_ = start;
  t.raw_ = content_.substr(start, end - start);
  if (t.kind_ == Kind::Keyword && t.token_.getValue() == "ID")
    image_next_ = true;
  return true;
}

namespace {

// qpdf's content parser reads no deeper.
constexpr std::size_t kMaxDepth = 500;

// Builds operations from the tokens. Strict: throws at the first thing it
// cannot read for certain. Otherwise: reads past damage as qpdf's content
// parser does, and stops where nothing more can be read.
class Reader {
 public:
  Reader(std::string_view content, bool strict)
      : tokens_(content), strict_(strict) {}

  // The next operation; false at the end (operands without an operator
  // there are dropped).
  bool next(Operation& out) {
    Operation op;
    bool started = false;
    Token t;
    while (tokens_.next(t)) {
      if (!started) {
        // The data of an inline image starts after the byte that ends ID.
        op.start = t.kind() == Kind::InlineImage ? t.end() - t.value().size()
                                                 : t.start();
        started = true;
      }
      if (t.kind() == Kind::Keyword && frames_.empty()) {
        op.op = t.value();
        op.end = t.end();
        out = std::move(op);
        return true;
      }
      QPDFObjectHandle value;
      if (!value_of(t, value)) return false;
      if (value.isInitialized()) add(op, value);
    }
    if (!frames_.empty()) damage("EOF while reading object", true);
    return false;
  }

 private:
  struct Frame {
    bool array = true;
    std::vector<QPDFObjectHandle> items;
  };

  // Throws when strict; otherwise says whether reading goes on.
  bool damage(const std::string& what, bool fatal) {
    if (strict_) throw std::runtime_error(what);
    return !fatal;
  }

  void add(Operation& op, QPDFObjectHandle value) {
    if (frames_.empty())
      op.operands.push_back(std::move(value));
    else
      frames_.back().items.push_back(std::move(value));
  }

  // The value a token makes, when it completes one (left uninitialised for
  // an opening delimiter); false where reading stops.
  bool value_of(const Token& t, QPDFObjectHandle& value) {
    switch (t.kind()) {
      case Kind::Integer:
        try {
          value = QPDFObjectHandle::newInteger(
              QUtil::string_to_ll(t.value().c_str()));
        } catch (const std::exception& e) {
          return damage(e.what(), true);
        }
        return true;
      case Kind::Real:
        value = QPDFObjectHandle::newReal(t.value());
        return true;
      case Kind::Name:
        if (!t.problem().empty() && !damage(t.problem(), false)) return false;
        value = QPDFObjectHandle::newName(t.value());
        return true;
      case Kind::String:
        value = QPDFObjectHandle::newString(t.value());
        return true;
      case Kind::Bool:
        value = QPDFObjectHandle::newBool(t.value() == "true");
        return true;
      case Kind::Null:
        value = QPDFObjectHandle::newNull();
        return true;
      case Kind::Keyword:  // inside an array or a dictionary
        if (t.value() == "ID") tokens_.no_image_after_id();
        value = QPDFObjectHandle::newOperator(t.value());
        return true;
      case Kind::InlineImage:
        value = QPDFObjectHandle::newInlineImage(t.value());
        return true;
      case Kind::ArrayOpen:
      case Kind::DictOpen:
        if (frames_.size() >= kMaxDepth)
          return damage("excessively deeply nested data structure", true);
        frames_.push_back({t.kind() == Kind::ArrayOpen, {}});
        return true;
      case Kind::ArrayClose:
        if (frames_.empty() || !frames_.back().array)
          return stray(value, "unexpected array close token");
        value = QPDFObjectHandle::newArray(frames_.back().items);
        frames_.pop_back();
        return true;
      case Kind::DictClose:
        if (frames_.empty() || frames_.back().array)
          return stray(value, "unexpected dictionary close token");
        return dictionary(value);
      case Kind::BraceOpen:
      case Kind::BraceClose:
        return stray(value, "unexpected brace token");
      case Kind::Bad:
        // An inline image without its end leaves nothing to read after it.
        if (t.image_data())
          return damage("EOF found while reading inline image", true);
        return stray(value, t.problem());
      case Kind::Blank:
      case Kind::Comment:
        return true;
    }
    return true;
  }

  // A token that stands for nothing: a null where strictness allows.
  bool stray(QPDFObjectHandle& value, const std::string& what) {
    if (!damage(what, false)) return false;
    value = QPDFObjectHandle::newNull();
    return true;
  }

  // The dictionary of the innermost frame: a name followed by its value;
  // a value without a name before it gets a made-up key, as qpdf gives it.
  bool dictionary(QPDFObjectHandle& value) {
    std::vector<QPDFObjectHandle> items = std::move(frames_.back().items);
    frames_.pop_back();
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    int made_up = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].isName()) {
        if (!damage("expected dictionary key but found non-name object", false))
          return false;
        dict.replaceKey("/QPDFFake" + std::to_string(++made_up), items[i]);
        continue;
      }
      if (i + 1 == items.size()) {
        if (!damage("dictionary ended prematurely", false)) return false;
        break;
      }
      dict.replaceKey(items[i].getName(), items[i + 1]);
      ++i;
    }
    value = dict;
    return true;
  }

  Tokenizer tokens_;
  bool strict_;
  std::vector<Frame> frames_;
};

}  // namespace

std::vector<Operation> read_operations(std::string_view content) {
  std::vector<Operation> ops;
  try {
    Reader reader(content, true);
    Operation op;
    while (reader.next(op)) ops.push_back(std::move(op));
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Content-Stream nicht auswertbar: ") +
                             e.what());
  }
  return ops;
}

void for_each_operation(std::string_view content,
                        const std::function<void(Operation&)>& visit) {
  Reader reader(content, false);
  Operation op;
  while (reader.next(op)) visit(op);
}

void for_each_operation(QPDFObjectHandle stream_or_array,
                        const std::function<void(Operation&)>& visit) {
  std::string content;
  try {
    content = decoded(stream_or_array);
  } catch (const std::runtime_error&) {
    return;
  }
  for_each_operation(content, visit);
}

std::string decoded(QPDFObjectHandle stream_or_array) {
  std::vector<QPDFObjectHandle> streams;
  if (stream_or_array.isArray())
    streams = stream_or_array.getArrayAsVector();
  else
    streams.push_back(stream_or_array);
  const std::uint64_t most = limits::bounds().content_bytes;
  std::string out;
  for (QPDFObjectHandle s : streams) {
    if (!s.isStream())
      throw std::runtime_error("Eintrag des Inhalts ist kein Stream");
    if (!limits::decode_stream(s, out, most - out.size(), qpdf_dl_specialized))
      throw std::runtime_error("Content-Stream nicht entpackbar");
    if (out.size() >= most) throw limits::content_too_large();
    out += '\n';
  }
  return out;
}

bool has_inline_image(std::string_view content) {
  Tokenizer tokens(content);
  Token t;
  while (tokens.next(t))
    if (t.is_keyword("BI")) return true;
  return false;
}

}  // namespace folvane::content_tokenizer
