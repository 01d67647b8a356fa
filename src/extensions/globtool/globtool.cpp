// glob: files by pattern below a directory.
#include "core/args.h"
#include "core/registry.h"
#include "extensions/globtool/glob.h"

namespace loam {

static Result glob(const Native&, Args& a) {
  std::string_view base = ".";
  if (a.size() == 2) base = TRY(a.evalString(0));
  std::string_view pattern = TRY(a.evalString(a.size() - 1));
  fileglob::Found found = fileglob::Glob(base, pattern);
  if (!found.error.empty()) return Fail(found.error);
  ListBuilder out(found.paths.size());
  for (const std::string& p : found.paths) out.push(Token::MakeString(p));
  return out.build();
}

static const BuiltinDef kGlobtool[] = {
    {"glob", glob, Between(1, 2),
     "(glob [base] pattern) -> matching files (dirs for a trailing /), newest first"},
};

void registerGlobtool() { RegisterBuiltins(kGlobtool); }

}  // namespace loam
