// glob: files by pattern below a directory.
#include "core/args.h"
#include "core/registry.h"
#include "extensions/globtool/glob.h"

namespace loam {

static Result glob(const Native&, Args& a) {
  std::string_view base = ".";
  // With two arguments the first is the base directory; with one, base stays "." and that single
  // argument is the pattern, because the pattern is always read from the last argument (index
  // size() - 1).
  if (a.size() == 2) base = TRY(a.evalString(0));
  std::string_view pattern = TRY(a.evalString(a.size() - 1));
  std::vector<std::string> paths = TRY(fileglob::Glob(base, pattern));
  // The list is sized for every path up front, and the loop pushes the paths in the order
  // fileglob::Glob returned them.
  ListBuilder out(paths.size());
  for (const std::string& p : paths) out.push(Token::MakeString(p));
  return out.build();
}

static const BuiltinDef kGlobtool[] = {
    {"glob", glob, Between(1, 2),
     "(glob [base] pattern) -> matching files (dirs for a trailing /), newest first",
     Doc{.args = "base: optional string, the directory to search below (the current one without "
                 "it)\n"
                 "pattern: string: * and ? within a name, [a-z] classes, {a,b} alternatives, ** "
                 "for any depth; a trailing / matches directories instead of files",
         .returns = "The absolute paths of the matches below base, newest first.",
         .errors = "\"pattern required\" for \"\"; \"glob timed out\" after 30 seconds; the\n"
                   "matcher's message for an invalid pattern.",
         .example = "(close (open \"report.txt\" \"c\"))\n"
                    "(map (lambda (p) (find p \"[^/]+$\")) (glob \"*.txt\"))",
         .shows = "=> (\"report.txt\")"}},
};

void registerGlobtool() { RegisterBuiltins(kGlobtool); }

}  // namespace loam
