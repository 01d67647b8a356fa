// Makes the reference of the built-ins from the entries beside their registrations, and
// checks it:
//
//   loam-reference scdoc FILE   the scdoc source of the manual page loam-builtins(7)
//   loam-reference html FILE    the reference as one HTML page
//   loam-reference check LOAM   runs every example through the executable LOAM and compares
//                               what it shows with the entry
//
// Every mode first checks that each name bound in the root has a complete entry and lists
// on standard error those that have not; the pages are still made (without the missing
// parts), and the check fails, so a built-in added without its entry fails the tests.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/gc.h"
#include "core/registry.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/reference.h"

namespace loam {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const char* kIntro =
    "Every built-in of the loam language, group by group: how it is called, its arguments\n"
    "and their kinds, what it returns, the errors it reports, and an example with what the\n"
    "example shows (its output, then => and the printed value of its last expression).\n"
    "The examples are run by the test suite, in a folder of their own and with the time zone\n"
    "set to UTC. The same entries are shown by loam --doc NAME.";
const char* kCommonErrors =
    "Every built-in checks its argument count first and fails with \"Param number wrong @\n"
    "FILE:LINE\" when it is wrong; an argument of the wrong kind fails with \"Param type\n"
    "wrong @ FILE:LINE\". An error raised while evaluating an argument is passed on unchanged.\n"
    "Errors are values that catch can stop; the texts below are the messages themselves.\n"
    "A usage line shows optional arguments in brackets and repeated ones with ...";

// ---- scdoc ----

// Text with scdoc's formatting characters taken literally (headings are taken as they
// stand, and an escape there would reach the page).
std::string scdocText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool lineStart = i == 0;
    if (c == '\\' || c == '*' || c == '_' || c == '`' ||
        (lineStart && (c == '-' || c == '.' || c == ';' || c == '|' || c == ':' || c == '[' ||
                       c == '#' || c == '\''))) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// Prose as indented paragraphs.
std::string scdocParagraphs(std::string_view text) {
  std::string out;
  std::string flowing = Reflowed(text);
  for (std::string_view paragraph : LinesOf(flowing)) {
    out += "\t" + scdocText(paragraph) + "\n\n";
  }
  return out;
}

std::string scdocPage() {
  std::string out =
      "loam-builtins(7)\n\n# NAME\n\nloam-builtins - every built-in of the loam "
      "language\n\n# DESCRIPTION\n\n";
  out += scdocText(Reflowed(kIntro)) + "\n\n" + scdocText(Reflowed(kCommonErrors)) +
         "\n\n# GROUPS\n\n";
  for (const BuiltinGroup& g : BuiltinGroups()) {
    std::string names;
    for (const BuiltinDef* def : g.entries)
      names += (names.empty() ? "" : " ") + std::string(def->name);
    out += "*" + scdocText(GroupTitle(g.file)) + "*: " + scdocText(names) + "\n\n";
  }
  for (const BuiltinGroup& g : BuiltinGroups()) {
    out +=
        "# " + upper(GroupTitle(g.file)) + "\n\nFrom " + scdocText(GroupSource(g.file)) + ".\n\n";
    for (const BuiltinDef* def : g.entries) {
      const Doc& doc = def->doc;
      out += "## " + std::string(def->name) + "\n\n";
      out += "*" + scdocText(UsageSignature(def->usage)) + "*";
      std::string_view summary = UsageSummary(def->usage);
      if (!summary.empty()) out += " -> " + scdocText(summary);
      out += "\n\n";
      if (doc.args && *doc.args) {
        out += "Arguments:\n\n";
        std::vector<ArgumentLine> args = ArgumentLines(doc.args);
        // One indented block: only its first line carries the tab, the others follow
        // a line break.
        for (size_t i = 0; i < args.size(); ++i) {
          if (i == 0) out += "\t";
          if (!args[i].name.empty()) out += "_" + scdocText(args[i].name) + "_: ";
          out += scdocText(args[i].text);
          out += i + 1 < args.size() ? "++\n" : "\n";
        }
        out += "\n";
      }
      if (doc.returns) out += "Returns:\n\n" + scdocParagraphs(doc.returns);
      if (doc.errors) {
        out += "Errors:\n\n" + scdocParagraphs(*doc.errors ? doc.errors : "None of its own.");
      }
      if (!doc.example || !doc.shows) continue;
      out += doc.notRun ? "Example (" + scdocText(doc.notRun) + "):\n\n" : "Example:\n\n";
      out += "```\n";
      std::string block =
          std::string(doc.example) + (*doc.shows ? "\n" + std::string(doc.shows) : "");
      for (std::string_view line : LinesOf(block)) {
        std::string escaped;
        for (char c : line) {
          if (c == '\\') escaped += '\\';
          escaped += c;
        }
        out += escaped + "\n";
      }
      out += "```\n\n";
    }
  }
  out += "# SEE ALSO\n\n*loam*(1)\n";
  return out;
}

// ---- HTML ----

std::string html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An id for an anchor: letters, digits and "-" stay, every other byte becomes _XX.
std::string anchor(std::string_view name) {
  static const char* hex = "0123456789abcdef";
  std::string out = "b-";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string htmlParagraphs(std::string_view text) {
  std::string out;
  std::string flowing = Reflowed(text);
  for (std::string_view paragraph : LinesOf(flowing)) {
    out += "<p>" + html(paragraph) + "</p>\n";
  }
  return out;
}

std::string htmlPage() {
  std::string out = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>loam built-ins</title>
<style>
body { font-family: sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em; line-height: 1.45; }
code, pre { font-family: monospace; }
pre { background: #f4f4f4; padding: .6em .8em; overflow-x: auto; }
section.entry { border-top: 1px solid #ddd; margin-top: 1.5em; }
h3 code { font-size: 1.1em; }
dl.args dt { font-family: monospace; font-weight: bold; }
dl.args dd { margin: 0 0 .3em 2em; }
nav p { margin: .3em 0; }
.note { color: #555; font-style: italic; }
</style>
</head>
<body>
<h1>loam built-ins</h1>
)";
  out += htmlParagraphs(kIntro) + htmlParagraphs(kCommonErrors) + "<nav>\n";
  for (const BuiltinGroup& g : BuiltinGroups()) {
    out += "<p><a href=\"#" + anchor("group-" + GroupTitle(g.file)) + "\"><b>" +
           html(GroupTitle(g.file)) + "</b></a>:";
    for (const BuiltinDef* def : g.entries) {
      out += " <a href=\"#" + anchor(def->name) + "\"><code>" + html(def->name) + "</code></a>";
    }
    out += "</p>\n";
  }
  out += "</nav>\n";
  for (const BuiltinGroup& g : BuiltinGroups()) {
    out += "<h2 id=\"" + anchor("group-" + GroupTitle(g.file)) + "\">" + html(GroupTitle(g.file)) +
           "</h2>\n<p class=\"note\">From <code>" + html(GroupSource(g.file)) + "</code>.</p>\n";
    for (const BuiltinDef* def : g.entries) {
      const Doc& doc = def->doc;
      out += "<section class=\"entry\" id=\"" + anchor(def->name) + "\">\n<h3><code>" +
             html(def->name) + "</code></h3>\n<p><code>" + html(UsageSignature(def->usage)) +
             "</code>";
      std::string_view summary = UsageSummary(def->usage);
      if (!summary.empty()) out += " &rarr; " + html(summary);
      out += "</p>\n";
      if (doc.args && *doc.args) {
        out += "<h4>Arguments</h4>\n<dl class=\"args\">\n";
        for (const ArgumentLine& a : ArgumentLines(doc.args)) {
          out += "<dt>" + html(a.name) + "</dt><dd>" + html(a.text) + "</dd>\n";
        }
        out += "</dl>\n";
      }
      if (doc.returns) out += "<h4>Returns</h4>\n" + htmlParagraphs(doc.returns);
      if (doc.errors) {
        out += "<h4>Errors</h4>\n" + htmlParagraphs(*doc.errors ? doc.errors : "None of its own.");
      }
      if (!doc.example || !doc.shows) {
        out += "</section>\n";
        continue;
      }
      out += "<h4>Example</h4>\n";
      if (doc.notRun) out += "<p class=\"note\">" + html(doc.notRun) + "</p>\n";
      out += "<pre>" + html(doc.example) + (*doc.shows ? "\n" + html(doc.shows) : "") +
             "</pre>\n</section>\n";
    }
  }
  out += "</body>\n</html>\n";
  return out;
}

// ---- examples ----

constexpr std::string_view kValueMark = "\n<<reference-example-value>>\n";

// The script that runs an example and then prints the kind and the printed form of its last
// value after a mark, so that what it wrote and what it returned can be told apart.
std::string exampleScript(std::string_view example) {
  return "(define reference-example-value (begin\n" + std::string(example) + "\n))\n(print \"" +
         std::string(kValueMark) +
         "\")\n(print (type reference-example-value))\n(print \"\n\")\n"
         "(print (dump reference-example-value))\n";
}

// What an example shows, from the standard output of its script: the output with its last
// line feed dropped, then "=> value" unless the value is nil.
std::string shownBy(const std::string& output) {
  size_t mark = output.find(kValueMark);
  if (mark == std::string::npos) return output;  // the example failed: show its report
  std::string shown = output.substr(0, mark);
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  std::string rest = output.substr(mark + kValueMark.size());
  size_t eol = rest.find('\n');
  std::string type = rest.substr(0, eol);
  if (type != "nil") {
    if (!shown.empty()) shown += "\n";
    shown += "=> " + rest.substr(eol + 1);
  }
  return shown;
}

int checkExamples(const std::string& program) {
  namespace fs = std::filesystem;
  std::string loam = fs::absolute(program).string();
  fs::path scratch =
      fs::temp_directory_path() / ("loam-reference-" + std::to_string(platform::ProcessId()));
  fs::create_directories(scratch);
  fs::current_path(scratch);
  int failed = 0;
  int run = 0;
  int skipped = 0;
  for (const BuiltinGroup& g : BuiltinGroups()) {
    for (const BuiltinDef* def : g.entries) {
      const Doc& doc = def->doc;
      if (!doc.example || !doc.shows) continue;
      if (doc.notRun) {
        ++skipped;
        continue;
      }
      // Each example runs in a folder of its own, so files it makes do not meet another's.
      fs::path dir = scratch / anchor(def->name);
      fs::create_directories(dir);
      fs::current_path(dir);
      {
        std::ofstream script(dir / "example.lsp", std::ios::binary);
        script << exampleScript(doc.example);
      }
      platform::SpawnRequest request;
      request.program = loam;
      request.args = {(dir / "example.lsp").string()};
      // Times are shown in UTC wherever the test runs, and the registry, URI-scheme and
      // desktop files an example writes stay in its folder.
      const std::string_view replaced[] = {
          "TZ=", "LOAM_REGISTRY_FILE=", "LOAM_MACHINE_REGISTRY_FILE=", "XDG_DATA_HOME=",
          "XDG_CONFIG_HOME="};
      std::vector<std::string> environment;
      for (std::string& entry : platform::Environment()) {
        bool keep =
            std::none_of(std::begin(replaced), std::end(replaced),
                         [&entry](std::string_view name) { return entry.starts_with(name); });
        if (keep) environment.push_back(std::move(entry));
      }
      environment.push_back("TZ=UTC");
      environment.push_back("LOAM_REGISTRY_FILE=" + (dir / "registry.db").string());
      environment.push_back("LOAM_MACHINE_REGISTRY_FILE=" + (dir / "machine.db").string());
      environment.push_back("XDG_DATA_HOME=" + (dir / "data").string());
      environment.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
      request.environment = std::move(environment);
      auto ran = platform::RunCollecting(request);
      ++run;
      std::string shown = ran ? shownBy(ran->out) : "cannot run: " + ran.error().Message();
      if (shown != doc.shows) {
        ++failed;
        std::cerr << "FAIL " << def->name << " (" << GroupSource(g.file) << ")\n  example:\n"
                  << doc.example << "\n  shows in the entry:\n"
                  << doc.shows << "\n  shows when run:\n"
                  << shown << "\n";
        if (ran && !ran->err.empty()) std::cerr << "  standard error:\n" << ran->err << "\n";
      }
    }
  }
  fs::current_path(fs::temp_directory_path());
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  std::cout << run << " examples run, " << failed << " failed, " << skipped
            << " not run (they need a server, a network or a display)\n";
  return failed ? 1 : 0;
}

int writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "loam-reference: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace loam

int main(int argc, char** argv) {
  loam::platform::PrepareProcess();
  loam::InitCollector();
  loam::RegisterAllBuiltins();
  if (argc != 3) {
    std::cerr << "usage: loam-reference scdoc FILE | html FILE | check LOAM\n";
    return 2;
  }
  std::string_view mode = argv[1];
  if (mode != "scdoc" && mode != "html" && mode != "check") {
    std::cerr << "loam-reference: unknown mode " << mode << "\n";
    return 2;
  }
  // An incomplete reference is still made, so that the build goes on; the check fails.
  std::vector<std::string> problems = loam::ReferenceProblems();
  if (mode != "check") {
    if (!problems.empty()) {
      std::cerr << "loam-reference: " << problems.size()
                << " problems in the reference of the built-ins (the test reference/examples "
                   "lists them)\n";
    }
    return loam::writeFile(argv[2], mode == "scdoc" ? loam::scdocPage() : loam::htmlPage());
  }
  if (!problems.empty()) {
    std::cerr << "loam-reference: the reference of the built-ins is incomplete:\n";
    for (const std::string& p : problems) std::cerr << "  " << p << "\n";
  }
  int failed = loam::checkExamples(argv[2]);
  return problems.empty() ? failed : 1;
}
