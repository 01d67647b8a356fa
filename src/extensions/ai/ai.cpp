// AI response parsing: openai-response-parse.
#include "core/args.h"
#include "core/registry.h"
#include "extensions/ai/parser/openai_parser.h"

namespace loam {

// Reads pieces from the reader until it reports the end or a finish reason arrives, hands
// each piece's new message text to the callback at once, and returns the whole answer.
static Result openaiResponseParse(const Native&, Args& a) {
  Token reader = TRY(a.eval(0));
  Token callback = a.size() >= 2 ? TRY(a.eval(1)) : NilToken;
  ai::OpenAIParser parser;
  for (;;) {
    Token piece = TRY(a.env()->NativeEval({reader}));
    if (!piece.Bool()) break;
    if (piece.type != Type::String) return ErrFitType();
    ai::OpenAIParser::Piece got = parser.Response(piece.text());
    if (!got.added.empty() && callback.Bool()) TRY(a.env()->NativeEval({callback, got.added}));
    if (!got.finishReason.empty()) break;
  }
  json::Text out;
  ai::Write(parser.Result(), out);
  return Token::MakeString(out.view());
}

static const BuiltinDef kAi[] = {
    {"openai-response-parse", openaiResponseParse, AtLeast(1),
     "(openai-response-parse reader [callback]) -> the answer as chat.completion JSON text"},
};

void registerAi() { RegisterBuiltins(kAi); }

}  // namespace loam
