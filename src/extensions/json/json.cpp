// JSON built-ins: json-parse with its query values, and json-stringify.
//
// A query value is a native whose handle is the parsed Document. Each query converts the
// addressed part afresh into ordinary values; objects become dictionaries by evaluating
// (dict (name (quote value)) ...) in the caller's environment, so `dict` is whatever that
// environment binds.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/dict.h"
#include "core/registry.h"
#include "core/stack.h"
#include "core/text/format.h"
#include "extensions/json/document.h"
#include "extensions/json/writer.h"

namespace loam::json {

static constexpr std::string_view kParseError = "json parse error: ";
static constexpr std::string_view kOriginalData = ", original data: ";
static constexpr std::string_view kQueryArity = "json query expects 0 or 1 arguments, got ";
static constexpr std::string_view kPathType = "json query path must be string, got ";
static constexpr std::string_view kConvertFailed = "convert failed for type ";
static constexpr std::string_view kIndentType = "json-stringify: indent must be integer";
static constexpr std::string_view kKeysNotList = "dict keys should be a list";
static constexpr std::string_view kUnsupportedSymbol = "unsupported boolean value: ";
static constexpr std::string_view kTooDeep = "json-stringify: value nested too deeply";
static constexpr std::string_view kUnsupportedValue = "json: unsupported value: ";
static constexpr std::string_view kUnsupportedNative = "json: unsupported native value";
static constexpr std::string_view kDocumentTooDeep = "json: document nested too deeply";

static const Sym* const kTrue = Sym::Intern("true");
static const Sym* const kFalse = Sym::Intern("false");

// ---- Document to tokens ---------------------------------------------------------------

// A number's literal text as an int, or as a float when it holds ".", "e" or "E".
static Result numberToken(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  bool integer = std::none_of(first, last, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
  if (integer) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) {
      return Fail("json: number " + std::string(text) + " out of range for int");
    }
    return Token::MakeInt(v);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero (or the nearest subnormal); too large fails.
    d = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(d)) return Fail("json: number " + std::string(text) + " out of range for float");
  } else if (ec != std::errc() || end != last) {
    return Fail("json: invalid number " + std::string(text));
  }
  return Token::MakeFloat(d);
}

// Converts parts of one document into tokens, evaluating dictionaries in `env`.
class ToTokens {
 public:
  ToTokens(const Document& doc, Lisp* env) : doc_(doc), env_(env) {}

  Result convert(uint32_t index) {
    const Node& n = doc_.node(index);
    switch (n.kind) {
      case Kind::Null:
        return NilToken;
      case Kind::True:
        return Token::MakeSymbol(kTrue);
      case Kind::False:
        return Token::MakeSymbol(kFalse);
      case Kind::Number:
        return numberToken(doc_.text(n));
      case Kind::String:
        return Token::MakeString(doc_.text(n));
      case Kind::Array:
        return array(n);
      case Kind::Object:
        return object(n);
    }
    return NilToken;
  }

 private:
  Result array(const Node& n) {
    if (stackNearlyExhausted()) return Fail(kDocumentTooDeep);
    auto elements = doc_.elements(n);
    ListBuilder out(elements.size());
    for (uint32_t e : elements) out.push(TRY(convert(e)));
    return out.build();
  }

  // (dict (name (quote value)) ...), evaluated where the query was made.
  Result object(const Node& n) {
    if (stackNearlyExhausted()) return Fail(kDocumentTooDeep);
    auto members = doc_.members(n);
    Block<uint8_t> keep;
    doc_.keptMembers(n, keep);
    TokenVec pairs;
    pairs.reserve(members.size());
    for (size_t i = 0; i < members.size(); i += 2) {
      if (!keep[i / 2]) continue;
      pairs.push_back(Token::MakeString(doc_.text(doc_.node(members[i]))));
      pairs.push_back(TRY(convert(members[i + 1])));
    }
    return BuildDict(env_, pairs);
  }

  const Document& doc_;
  Lisp* env_;
};

// ---- json-parse and queries -----------------------------------------------------------

static Document* documentOf(const Token& t) {
  const Native* n = t.native();
  return n ? dynamic_cast<Document*>(n->Handle) : nullptr;
}

static Result query(const Native& self, Args& a) {
  if (a.size() > 1) return Fail(std::string(kQueryArity) + std::to_string(a.size()));
  auto* doc = static_cast<Document*>(self.Handle);
  uint32_t node = Document::kRoot;
  if (a.size() == 1) {
    Token path = TRY(a.eval(0));
    if (path.type != Type::String) {
      return Fail(std::string(kPathType) + std::string(TypeName(path.type)));
    }
    node = TRY(doc->Walk(path.text()));
  }
  return ToTokens(*doc, a.env()).convert(node);
}

static Result jsonParse(const Native&, Args& a) {
  std::string_view text = TRY(a.evalString(0));
  auto parsed = Document::Parse(text);
  if (!parsed) {
    std::string message(kParseError);
    message += parsed.err.text();
    message += kOriginalData;
    message += text;
    return Fail(message);
  }
  Document* doc = parsed.value;
  auto* n = gcNew<Native>();
  n->Handle = doc;
  n->Method = query;
  // A string document prints as its text.
  const Node& root = doc->node(Document::kRoot);
  if (root.kind == Kind::String) n->name = Str::Make(doc->text(root));
  return Token::MakeNative(n);
}

// ---- Tokens to JSON text --------------------------------------------------------------

// The default `format` "%v" form of a member name that is not a string.
static void appendPlain(std::string& out, const Token& t) {
  switch (t.type) {
    case Type::Nil:
      out += "<nil>";
      return;
    case Type::Float:
      out += text::ShortestFloat(t.f);
      return;
    case Type::String:
    case Type::Symbol:
      out += t.text();
      return;
    default:
      t.appendTo(out);
  }
}

// Writes tokens as compact JSON. Conversion failures are returned as errors; a float JSON
// cannot hold is remembered as the writer's error and reported after conversion.
class ToJson {
  // A recent member order: the names it was found for (in document order), the order, and
  // the names in that order as written ("name":), each ending at its entry in `ends`.
  struct Shape {
    const Document* doc = nullptr;
    uint64_t version = 0;  // changes whenever the shape is replaced
    size_t next = 0;       // in the first of a set of ways: the way to replace next
    Block<std::string_view> names;
    Block<uint32_t> order;
    Text written;
    Block<uint32_t> ends;
  };

 public:
  Text out;
  std::string writeError;

  Error value(const Token& t) {
    switch (t.type) {
      case Type::Nil:
        out << "null";
        return {};
      case Type::Int:
        AppendInt(out, t.i);
        return {};
      case Type::Float:
        if (!AppendFloat(out, t.f)) {
          if (writeError.empty()) {
            writeError = kUnsupportedValue;
            appendPlain(writeError, t);
          }
          out << "null";
        }
        return {};
      case Type::String:
        AppendString(out, t.text());
        return {};
      case Type::Symbol:
        if (t.sym == kTrue) {
          out << "true";
        } else if (t.sym == kFalse) {
          out << "false";
        } else {
          return Fail(std::string(kUnsupportedSymbol) + std::string(t.text()));
        }
        return {};
      case Type::List:
      case Type::Fold:
        return list(t.items());
      case Type::Native:
        return native(t);
      default:
        AppendString(out, t.String());
        return {};
    }
  }

 private:
  // One member written into `out` as "name":value, its name kept in `names_` for sorting.
  struct Member {
    size_t nameAt, nameSize;
    size_t from, to;
  };
  using Members = Block<Member>;

  static void enter() {
    if (stackNearlyExhausted()) throw Fault(std::string(kTooDeep));
  }

  Lisp* temp() {
    if (!temp_) temp_ = NewLisp("temp");
    return temp_;
  }

  Error list(std::span<const Token> items) {
    enter();
    out << '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out << ',';
      TRY(value(items[i]));
    }
    out << ']';
    return {};
  }

  // Only dictionaries and query values answer the key protocol. Calling any other native
  // could act on it (receive from a channel, kill a process, close a pipe), so it is
  // refused without a call.
  Error native(const Token& t) {
    enter();
    Document* doc = documentOf(t);
    if (doc && doc->node(Document::kRoot).kind == Kind::Object) return document(*doc);
    if (!doc && !IsDict(t)) return Fail(kUnsupportedNative);
    return callProtocol(t);
  }

  // Starts a member: its name, then the value is written by the caller.
  void beginMember(Members& members, std::string_view name) {
    members.push(Member{names_.size(), name.size(), out.size(), 0});
    names_ << name;
    AppendString(out, name);
    out << ':';
  }

  // A query value over an object. Its members are written as their conversion into
  // values would be: numbers through their int or float value, and objects below the
  // root as the dictionaries a query makes, where a member holding an empty array has no
  // entry. The dictionaries need not be built: `dict` in a fresh environment is always
  // the built-in, so the text is known without them.
  Error document(const Document& doc) { return documentPart(doc, Document::kRoot, true); }

  Error documentPart(const Document& doc, uint32_t index, bool root) {
    const Node& n = doc.node(index);
    switch (n.kind) {
      case Kind::Number: {
        std::string_view literal = doc.text(n);
        if (WritesAsItself(literal)) {
          out << literal;
          return {};
        }
        return value(TRY(numberToken(literal)));
      }
      case Kind::String:
        AppendString(out, doc.text(n));
        return {};
      case Kind::Array: {
        enter();
        out << '[';
        auto elements = doc.elements(n);
        for (size_t i = 0; i < elements.size(); ++i) {
          if (i) out << ',';
          TRY(documentPart(doc, elements[i], false));
        }
        out << ']';
        return {};
      }
      case Kind::Object:
        return documentObject(doc, n, root);
      default:
        out << (n.kind == Kind::Null ? "null" : n.kind == Kind::True ? "true" : "false");
        return {};
    }
  }

  // The members are put in order before any is written, so each is written once, in place.
  // The order lives on orders_, above that of the enclosing objects, while the members are
  // written; their names come written out from the shape, unless a nested object has
  // replaced it meanwhile.
  Error documentObject(const Document& doc, const Node& n, bool root) {
    enter();
    auto pairs = doc.members(n);
    size_t base = orders_.size();
    const Shape* shape = memberOrder(doc, n);
    uint64_t version = shape ? shape->version : 0;
    size_t end = orders_.size();
    out << '{';
    bool first = true;
    for (size_t k = base; k < end; ++k) {
      uint32_t m = orders_[k];
      const Node& v = doc.node(pairs[2 * m + 1]);
      if (!root && v.kind == Kind::Array && v.count == 0) continue;
      if (!first) out << ',';
      first = false;
      if (shape && shape->version == version) {
        uint32_t from = k == base ? 0 : shape->ends[k - base - 1];
        out.append(shape->written.data() + from, shape->ends[k - base] - from);
      } else {
        AppendString(out, doc.text(doc.node(pairs[2 * m])));
        out << ':';
      }
      TRY(documentPart(doc, pairs[2 * m + 1], false));
    }
    out << '}';
    orders_.truncate(base);
    return {};
  }

  // Appends to orders_ the order an object's members are written in (Document::
  // MemberOrder). Documents tend to repeat the same members object after object, so the
  // last few orders found for each member count are kept as shapes, with the names as found
  // and as written: an object with the same names in the same order takes its shape after
  // one comparison per name, without sorting. Returns that shape (none for fewer than two
  // members).
  const Shape* memberOrder(const Document& doc, const Node& n) {
    auto pairs = doc.members(n);
    auto name = [&](size_t m) { return doc.text(doc.node(pairs[2 * m])); };
    if (n.count < 2) {
      if (n.count == 1) orders_.push(0);
      return nullptr;
    }
    Shape* ways = shapes_[n.count % kShapes];
    for (size_t w = 0; w < kWays; ++w) {
      Shape& shape = ways[w];
      if (shape.doc != &doc || shape.names.size() != n.count) continue;
      bool same = true;
      for (size_t m = 0; m < n.count && same; ++m) same = shape.names[m] == name(m);
      if (same) {
        orders_.append(shape.order.data(), shape.order.size());
        return &shape;
      }
    }
    Shape& shape = ways[ways[0].next++ % kWays];
    size_t base = orders_.size();
    doc.MemberOrder(n, orders_);
    shape.doc = &doc;
    ++shape.version;
    shape.names.truncate(0);
    for (size_t m = 0; m < n.count; ++m) shape.names.push(name(m));
    shape.order.truncate(0);
    shape.order.append(orders_.data() + base, orders_.size() - base);
    shape.written.truncate(0);
    shape.ends.truncate(0);
    for (uint32_t m : std::span(shape.order.data(), shape.order.size())) {
      AppendString(shape.written, name(m));
      shape.written << ':';
      shape.ends.push(static_cast<uint32_t>(shape.written.size()));
    }
    return &shape;
  }

  // A dictionary or a query value over anything but an object: its key list, then one
  // call per key, in a fresh environment. A dictionary is read directly instead, all its
  // entries from one view, unless a key is a symbol: the call would look that up as an
  // operand rather than take it as it is.
  Error callProtocol(const Token& t) {
    size_t base = entries_.size();
    if (DictEntries(t, entries_)) {
      size_t count = (entries_.size() - base) / 2;
      bool symbolKey = false;
      for (size_t i = base; i < entries_.size(); i += 2) {
        symbolKey |= entries_[i].type == Type::Symbol;
      }
      Error e;
      if (!symbolKey) {
        e = writeMembers(
            count, [&](size_t i) { return entries_[base + 2 * i]; },
            [&](size_t i) -> Result { return entries_[base + 2 * i + 1]; });
      }
      entries_.resize(base);
      if (!symbolKey) return e;
    }
    Lisp* env = temp();
    Token keys = TRY(evalNative(env, t, {}));
    if (keys.type != Type::List) return Fail(kKeysNotList);
    auto items = keys.items();
    return writeMembers(
        items.size(), [&](size_t i) { return items[i]; },
        [&](size_t i) { return evalNative(env, t, items.subspan(i, 1)); });
  }

  // Writes `count` members, the i-th with the key keyAt(i) and the value valueAt(i), as
  // one object.
  template <class KeyAt, class ValueAt>
  Error writeMembers(size_t count, KeyAt keyAt, ValueAt valueAt) {
    Members members;
    members.reserve(count);
    size_t base = out.size();
    std::string name;
    for (size_t i = 0; i < count; ++i) {
      Token key = keyAt(i);
      // A key is written like any value, only to find out whether it converts; strings
      // and ints always do.
      if (key.type != Type::String && key.type != Type::Int) {
        size_t mark = out.size();
        TRY(value(key));
        out.truncate(mark);
      }
      name.clear();
      if (key.type == Type::String) {
        name = key.text();
      } else {
        appendPlain(name, key);
      }
      Token v = TRY(valueAt(i));
      beginMember(members, name);
      TRY(value(v));
      members[members.size() - 1].to = out.size();
    }
    writeObject(base, members);
    return {};
  }

  // Rewrites the members written from `base` on as one object: names in byte order, a
  // name given twice keeping its last value.
  void writeObject(size_t base, Members& members) {
    auto name = [this](const Member& m) {
      return std::string_view(names_.data() + m.nameAt, m.nameSize);
    };
    size_t namesBase = members.size() != 0 ? members[0].nameAt : names_.size();
    std::stable_sort(members.data(), members.data() + members.size(),
                     [&](const Member& x, const Member& y) { return name(x) < name(y); });
    object_.truncate(0);
    object_ << '{';
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && name(members[i + 1]) == name(members[i])) continue;
      if (!first) object_ << ',';
      first = false;
      object_.append(out.data() + members[i].from, members[i].to - members[i].from);
    }
    object_ << '}';
    out.truncate(base);
    out.append(object_.data(), object_.size());
    names_.truncate(namesBase);
  }

  static constexpr size_t kShapes = 16;
  static constexpr size_t kWays = 4;

  Lisp* temp_ = nullptr;
  Block<uint32_t> orders_;        // member orders of the document objects being written
  TokenVec entries_;              // entries of the dictionaries being written
  Shape shapes_[kShapes][kWays];  // by member count, a few shapes for each
  Text names_;                    // member names of the objects being written
  Text object_;                   // scratch for writeObject
};

// Writing a large text touches every page of its buffer, and fresh pages cost the kernel
// more time than the writing itself costs (about half the CPU time of writing a 20 MB
// document, measured). So the process keeps one spare output buffer of up to 64 MiB, and
// each call starts from it: repeated large writes reuse pages already in place. The spare
// is never destroyed, so a task still writing while the process exits cannot meet it
// freed.
class SpareText {
 public:
  explicit SpareText(Text& text) : text_(text) {
    std::lock_guard<std::mutex> hold(lock());
    text_.swap(spare());
  }
  ~SpareText() {
    if (text_.capacity() > kMostKept) return;
    text_.truncate(0);
    std::lock_guard<std::mutex> hold(lock());
    if (spare().capacity() < text_.capacity()) spare().swap(text_);
  }
  SpareText(const SpareText&) = delete;
  SpareText& operator=(const SpareText&) = delete;

 private:
  static constexpr size_t kMostKept = size_t{64} << 20;
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static Text& spare() {
    // In malloc'ed memory, where leak checkers see it held by this static pointer.
    static Text* kept = new (std::malloc(sizeof(Text))) Text();
    return *kept;
  }
  Text& text_;
};

static Result jsonStringify(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  ToJson writer;
  SpareText reuse(writer.out);
  if (Error e = writer.value(v)) {
    std::string text(kConvertFailed);
    text += TypeName(v.type);
    text += ": ";
    text += e.text();
    return Token::MakeString(text);
  }
  int64_t indent = 0;
  if (a.size() == 2) {
    Token n = TRY(a.eval(1));
    if (n.type != Type::Int) return Fail(kIndentType);
    indent = n.i;
  }
  if (!writer.writeError.empty()) return Fail(writer.writeError);
  if (indent < 1) return Token::MakeString(writer.out.view());
  Text indented;
  Indent(writer.out.view(), static_cast<size_t>(indent), indented);
  return Token::MakeString(indented.view());
}

static const BuiltinDef kJson[] = {
    {"json-parse", jsonParse, Exactly(1),
     "(json-parse text) -> a query value: (q) or (q \"a.[0].b\")",
     Doc{.args = "text: string of JSON (text after the first value is ignored)",
         .returns =
             "A query value q over the parsed document: (q) gives the whole document, (q\n"
             "path) the part a path addresses: member names and [index] steps joined with\n"
             "\".\" (\"items.[0].name\"). Objects become dictionaries, arrays lists, true and\n"
             "false the symbols true and false, null nil; numbers with \".\" or an exponent\n"
             "become floats, others ints.",
         .errors =
             "\"json parse error: WHY, original data: TEXT\"; for queries: \"property 'NAME'\n"
             "not found\", \"array index I out of bounds [0, N)\", \"cannot access property\n"
             "'NAME' on non-object type T\" and the like. Strings have no escapes, so a JSON\n"
             "text in a script is easiest read from a file, or written with another quote\n"
             "replaced, as in the example.",
         .example = "(define q (json-parse (replace \"{`a`: [1, 2.5, `x`, true], `b`: {`c`: 3}}\" "
                    "\"`\" (rune 34))))\n"
                    "(list (q \"a\") (q \"a.[1]\") (q \"b.c\"))",
         .shows = "=> ((1 2.500000 \"x\" true) 2.500000 3)"}},
    {"json-stringify", jsonStringify, Between(1, 2), "(json-stringify value [indent]) -> JSON text",
     Doc{.args = "value: nil, number, string, the symbols true and false, list, dictionary or "
                 "query value\n"
                 "indent: optional int, spaces per level; 0 or less writes compact text",
         .returns = "The JSON text: dictionaries become objects with their members in byte order\n"
                    "of the names, lists arrays, nil null; <, > and & are escaped.",
         .errors = "\"json-stringify: indent must be integer\"; a value JSON cannot hold (another\n"
                   "symbol) gives, as its result, the text \"convert failed for type T: WHY\".",
         .example = "(json-stringify (dict (\"b\" 1) (\"a\" (list 1 2.0 \"<&>\" (nil)))))",
         .shows = "=> \"{\"a\":[1,2,\"\\u003c\\u0026\\u003e\",null],\"b\":1}\""}},
};

}  // namespace loam::json

namespace loam {
void registerJson() { RegisterBuiltins(json::kJson); }
}  // namespace loam
