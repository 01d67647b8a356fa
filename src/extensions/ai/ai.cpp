// AI response parsing: openai-response-parse.
#include "core/args.h"
#include "core/registry.h"
#include "extensions/ai/parser/openai_parser.h"

namespace loam {

// Reads pieces from the reader until it reports the end or a finish reason arrives, hands
// each piece's new message text to the callback at once, and returns the whole answer.
static Result openaiResponseParse(const Native&, Args& a) {
  // The reader is evaluated once, as a value. Each piece then comes from calling that value with
  // no arguments through NativeEval.
  Token reader = TRY(a.eval(0));
  // Without a second argument the callback is nil. Nil's Bool is false, so the call below is
  // skipped for every piece.
  Token callback = a.size() >= 2 ? TRY(a.eval(1)) : NilToken;
  ai::OpenAIParser parser;
  for (;;) {
    Token piece = TRY(a.env()->NativeEval({reader}));
    // Any false token ends the stream: nil, the empty list, 0, 0.0 or "".
    if (!piece.Bool()) break;
    if (piece.type != Type::String) return ErrFitType();
    // Response keeps its own pending text, so a piece may end in the middle of a line or object
    // and the next piece completes it.
    ai::OpenAIParser::Piece got = parser.Response(piece.text());
    if (!got.added.empty() && callback.Bool()) TRY(a.env()->NativeEval({callback, got.added}));
    // The finish reason sticks once seen, so reading stops here even if the reader could give
    // more. Text after the reason in the same piece has already been applied.
    if (!got.finishReason.empty()) break;
  }
  // Result gives either the plain answer as received or an object built from the chunks; Write
  // serialises it into `out`.
  json::Text out;
  ai::Write(parser.Result(), out);
  return Token::MakeString(out.view());
}

static const BuiltinDef kAi[] = {
    {"openai-response-parse", openaiResponseParse, AtLeast(1),
     "(openai-response-parse reader [callback]) -> the answer as chat.completion JSON text",
     Doc{.args = "reader: a function of no arguments giving the next piece of the answer, or \"\" "
                 "(any false value) at its end, such as an HTTP response's read\n"
                 "callback: optional function of one argument, called with each new piece of "
                 "message text as it arrives",
         .returns =
             "The whole answer as the JSON text of one \"chat.completion\" object, whether it\n"
             "came as server-sent events or whole; tool-call fragments are merged and their\n"
             "arguments decoded as \"arguments_parsed\". Reading stops at the first finish\n"
             "reason.",
         .errors = "Errors of the reader and the callback; \"Param type wrong\" for a piece that\n"
                   "is not a string.",
         .example =
             "(define pieces (chan 2))\n"
             "(pieces (replace \"{`object`:`chat.completion`,`choices`:[{`index`:0,\n"
             "  `message`:{`role`:`assistant`,`content`:`Hello`},`finish_reason`:`stop`}]}\" \"`\" "
             "(rune 34)))\n"
             "(pieces \"\")\n"
             "(define answer (json-parse (openai-response-parse (lambda () (pieces))\n"
             "  (lambda (text) (println \"got\" text)))))\n"
             "(answer \"choices.[0].message.content\")",
         .shows = "got Hello\n=> \"Hello\""}},
};

// Adds the table above to the built-ins.
void registerAi() { RegisterBuiltins(kAi); }

}  // namespace loam
