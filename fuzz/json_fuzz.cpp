// Fuzzes json-parse, queries and json-stringify with arbitrary text.
//
// The input is split at its first NUL byte: the text before it is parsed as JSON, the
// rest is a query path. The quick reader must never take a text the full reader refuses,
// and must build the same tree when it takes one. Every successful parse is queried (whole
// document and the path), written compact and indented, and the written text must read
// back and write again to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/gc.h"
#include "core/lisp.h"
#include "core/registry.h"
#include "extensions/json/document.h"

namespace {

loam::Lisp* setUp() {
  loam::InitCollector();
  loam::RegisterAllBuiltins();
  return loam::NewLisp("fuzz");
}

loam::Result run(loam::Lisp* env, std::string_view source) { return env->Eval(source); }

// Runs a stringify expression; false when it fails or reports a failed conversion.
bool rewrite(loam::Lisp* env, std::string_view source, std::string& out) {
  loam::Result r = run(env, source);
  if (r.err || r.value.type != loam::Type::String) return false;
  out = r.value.text();
  return out.rfind("convert failed", 0) != 0;
}

bool sameTree(const loam::json::Document& a, const loam::json::Document& b) {
  using loam::json::Kind;
  if (a.nodeCount() != b.nodeCount()) return false;
  for (uint32_t i = 0; i < a.nodeCount(); ++i) {
    const loam::json::Node& x = a.node(i);
    const loam::json::Node& y = b.node(i);
    if (x.kind != y.kind || x.count != y.count) return false;
    if (x.kind == Kind::String || x.kind == Kind::Number) {
      if (a.text(x) != b.text(y)) return false;
    } else if (x.kind == Kind::Array) {
      if (!std::ranges::equal(a.elements(x), b.elements(y))) return false;
    } else if (x.kind == Kind::Object) {
      if (!std::ranges::equal(a.members(x), b.members(y))) return false;
    }
  }
  return true;
}

// Both readers on the same text: the quick one may leave a text to the full one, but it
// must never take one the full reader refuses, nor build a different tree.
void compareReaders(std::string_view text) {
  auto quick = loam::json::Document::Parse(text, true);
  auto full = loam::json::Document::Parse(text, false);
  if (!quick != !full) std::abort();
  if (!quick) {
    if (quick.err.text() != full.err.text()) std::abort();
    return;
  }
  if (!sameTree(*quick.value, *full.value)) std::abort();
}

void bind(loam::Lisp* env, const char* name, std::string_view text) {
  env->bind(loam::Sym::Intern(name), loam::Token::MakeString(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static loam::Lisp* env = setUp();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view json = input.substr(0, nul);
  std::string_view path = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  compareReaders(json);
  bind(env, "text", json);
  bind(env, "path", path);

  loam::Result q = run(env, "(json-parse text)");
  if (q.err) return 0;
  env->bind(loam::Sym::Intern("q"), q.value);
  (void)run(env, "(q)");
  (void)run(env, "(q path)");
  (void)run(env, "(json-stringify (q) 2)");
  (void)run(env, "(json-stringify (q path))");
  (void)run(env, "(json-stringify q)");
  std::string first;
  if (!rewrite(env, "(json-stringify (q))", first)) return 0;
  bind(env, "text", first);

  // What the writer writes must read back and write again to the same text. One round
  // may still change it (the float -0.0 is written -0 and reads back as the int 0), so
  // the check starts from the second round.
  if (run(env, "(json-parse text)").err) std::abort();
  std::string second;
  if (!rewrite(env, "(json-stringify ((json-parse text)))", second)) return 0;
  bind(env, "text", second);
  std::string third, indented;
  if (!rewrite(env, "(json-stringify ((json-parse text)))", third) || third != second) {
    std::abort();
  }
  if (!rewrite(env, "(json-stringify ((json-parse (json-stringify ((json-parse text)) 3))))",
               indented) ||
      indented != second) {
    std::abort();
  }
  return 0;
}
