// messagebox: a modal box with a message and buttons; the answer is the pressed button.
#include <string_view>

#include "core/args.h"
#include "core/registry.h"
#include "platform/messagebox.h"

namespace loam {

// A text with a zero byte cannot be handed to the system.
static constexpr std::string_view kZeroByte = "invalid argument";

// The style: an int as given (buttons, icon and other flags), or a button set's name. Any
// other value is the plain OK box.
static uint32_t styleOf(const Token& v) {
  static constexpr std::pair<std::string_view, uint32_t> kNames[] = {
      {"ok", 0},          {"okcancel", 1}, {"abortretryignore", 2},
      {"yesnocancel", 3}, {"yesno", 4},    {"retrycancel", 5},
  };
  if (v.type == Type::Int) return static_cast<uint32_t>(v.i);
  if (v.type == Type::String)
    for (const auto& [name, style] : kNames)
      if (v.text() == name) return style;
  return 0;
}

static Result messagebox(const Native&, Args& a) {
  Token text = TRY(a.eval(0));
  Token caption = TRY(a.eval(1));
  Token style = TRY(a.eval(2));
  std::string_view message = TRY(requireString(text));
  std::string_view title = TRY(requireString(caption));
  if (message.find('\0') != std::string_view::npos || title.find('\0') != std::string_view::npos)
    return Fail(kZeroByte);
  return Token::MakeInt(platform::ShowMessageBox(message, title, styleOf(style)));
}

static const BuiltinDef kMessagebox[] = {
    {"messagebox", messagebox, Exactly(3),
     "(messagebox text caption style) -> the pressed button: 1 OK 2 Cancel ... 6 Yes 7 No; 0 when "
     "no box can be shown",
     Doc{.args = "text: string, the message\ncaption: string, the title\n"
                 "style: \"ok\", \"okcancel\", \"abortretryignore\", \"yesnocancel\", \"yesno\", "
                 "\"retrycancel\", or an int of MessageBox style flags; anything else shows OK",
         .returns = "The button pressed: 1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No;\n"
                    "0 when no box can be shown. On Linux a zenity dialog, else a numbered choice\n"
                    "on the terminal, else 0 at once (README: message boxes).",
         .errors = "A text holding a zero byte fails.",
         .example = "(messagebox \"Quit?\" \"Editor\" \"yesno\")",
         .shows = "=> 6",
         .notRun = "shows a dialog: here Yes was pressed"}},
};

void registerMessagebox() { RegisterBuiltins(kMessagebox); }

}  // namespace loam
