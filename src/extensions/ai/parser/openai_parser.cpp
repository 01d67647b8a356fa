// Reassembling chat-completion answers.
#include "extensions/ai/parser/openai_parser.h"

#include <algorithm>
#include <cmath>

namespace loam::ai {

static constexpr std::string_view kCompletion = "chat.completion";
static constexpr std::string_view kChunk = "chat.completion.chunk";
// Event lines must start with exactly these six bytes, space included. kDone is compared against
// the whole trimmed line.
static constexpr std::string_view kDataPrefix = "data: ";
static constexpr std::string_view kDone = "data: [DONE]";
// The members of a chunk that describe the whole answer.
static constexpr std::string_view kMetaMembers[] = {"id", "object", "created", "model",
                                                    "system_fingerprint"};

// A member of the wrong kind reads as absent, so callers never need to check kinds again.
static const Value* memberOf(const Object& o, std::string_view name, Value::Kind kind) {
  const Value* v = o.find(name);
  return v && v->kind() == kind ? v : nullptr;
}

// A member that is a non-empty string, or nullptr.
static const String* nonEmptyString(const Object& o, std::string_view name) {
  const Value* v = memberOf(o, name, Value::Kind::String);
  return v && !v->string().empty() ? &v->string() : nullptr;
}

static bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Strips both ends; for example "data: {...}\r" from a CRLF stream loses its "\r" before the
// prefix and decode checks.
static std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The integer part of a tool call's "index", kept within the int64 range.
static int64_t indexFrom(double d) {
  // Written as negated comparisons so that NaN fails both and yields INT64_MIN. The bounds stay
  // below 2^63, so the cast cannot overflow. Examples: 2.7 gives 2 and -1.5 gives -1.
  if (!(d > -9.2e18)) return INT64_MIN;
  if (!(d < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(std::trunc(d));
}

// Appends the piece and runs steps until one reports it needs more text. Then it erases the
// consumed prefix and shifts the absolute offsets. For example, head_=10 and noNewlineTo_=25 give
// 0 and 15; a lastBrace_ below head_ lies in erased text and becomes npos.
OpenAIParser::Piece OpenAIParser::Response(std::string_view piece) {
  pending_.append(piece);
  Piece out;
  String added;
  while (step(added)) {
  }
  out.added.assign(added);
  if (head_ > 0) {
    pending_.erase(0, head_);
    noNewlineTo_ = noNewlineTo_ > head_ ? noNewlineTo_ - head_ : 0;
    braceScanned_ = braceScanned_ > head_ ? braceScanned_ - head_ : 0;
    lastBrace_ =
        lastBrace_ != String::npos && lastBrace_ >= head_ ? lastBrace_ - head_ : String::npos;
    head_ = 0;
  }
  // finishReason_ is never cleared, so every Piece after the first reason repeats it.
  out.finishReason = finishReason_;
  return out;
}

// A unit starting with "{" is taken as a plain object; anything else, including leading
// whitespace, is read as an event line.
bool OpenAIParser::step(String& added) {
  if (head_ == pending_.size()) return false;
  return pending_[head_] == '{' ? plainObject(added) : eventLine(added);
}

// The object scan and the failure mark describe the object that started at the old head_, so both
// restart. noNewlineTo_ and the brace fields stay, since they are offsets into pending_ that
// remain true.
void OpenAIParser::consume(size_t bytes) {
  head_ += bytes;
  objectScan_ = CompletionScan();
  failedObjectEnd_ = String::npos;
}

// A plain answer: everything through the last "}" must decode as one object. The scan finds
// where the first object closes; unless that is the last "}", the decode cannot succeed.
// Both the scan and the search for the last "}" look only at the bytes that arrived since
// the last piece, so an answer costs time in proportion to its length however it is cut.
bool OpenAIParser::plainObject(String& added) {
  std::string_view rest(pending_);
  rest.remove_prefix(head_);
  // The scan resumes after the bytes it has already seen from head_, so each byte is scanned once
  // while the object stays incomplete.
  objectScan_.feed(rest.substr(objectScan_.scanned()));
  // Clamping to head_ keeps the "}" search off bytes that are already consumed.
  braceScanned_ = std::max(braceScanned_, head_);
  size_t found = std::string_view(pending_).substr(braceScanned_).rfind('}');
  if (found != std::string_view::npos) lastBrace_ = braceScanned_ + found;
  braceScanned_ = pending_.size();
  if (lastBrace_ == String::npos || lastBrace_ < head_) return false;
  size_t last = lastBrace_ - head_;
  // failedObjectEnd_ stops the same undecodable span from being decoded again on every piece.
  if (objectScan_.containerEnd() != last || failedObjectEnd_ == last) return false;
  Value v;
  if (!Decode(rest.substr(0, last + 1), v) || v.kind() != Value::Kind::Object) {
    failedObjectEnd_ = last;  // stays undecodable until more text moves the last "}"
    return false;
  }
  consume(last + 1);
  // Only a chunk lets stepping continue. A full answer or an unrecognised object ends the steps
  // for this piece; the rest of the pending text waits for the next call.
  return apply(v.object(), added) == Applied::Chunk;
}

bool OpenAIParser::eventLine(String& added) {
  // The search starts at noNewlineTo_ when that is further on, so bytes already known to hold no
  // "\n" are not searched again.
  size_t nl = pending_.find('\n', std::max(head_, noNewlineTo_));
  if (nl == String::npos) {
    noNewlineTo_ = pending_.size();
    return false;
  }
  std::string_view line(pending_.data() + head_, nl - head_);
  consume(nl + 1 - head_);  // the view stays valid: consuming only moves head_
  line = trim(line);
  // Blank lines, the [DONE] line and lines without the data prefix are consumed and skipped.
  // Returning true keeps stepping through the piece.
  if (line.empty() || line == kDone || !line.starts_with(kDataPrefix)) return true;
  Value v;
  // A data line that does not decode to an object is dropped without error.
  if (!Decode(line.substr(kDataPrefix.size()), v) || v.kind() != Value::Kind::Object) return true;
  return apply(v.object(), added) != Applied::Full;
}

// Dispatches on the "object" member. A chunk merges its deltas and metadata; a completion replaces
// the metadata and reports its first message text. A missing or other kind is ignored.
OpenAIParser::Applied OpenAIParser::apply(const std::shared_ptr<Object>& object, String& added) {
  const Value* kind = memberOf(*object, "object", Value::Kind::String);
  if (!kind) return Applied::Other;
  if (kind->string() == kChunk) {
    parseDelta(*object, added);
    mergeMeta(*object);
    return Applied::Chunk;
  }
  if (kind->string() != kCompletion) return Applied::Other;
  parseFullResponse(object);
  const Value* choices = memberOf(*object, "choices", Value::Kind::Array);
  if (choices && !choices->array()->empty()) {
    const Value& first = choices->array()->front();
    const Value* message =
        first.object() ? memberOf(*first.object(), "message", Value::Kind::Object) : nullptr;
    const Value* text =
        message ? memberOf(*message->object(), "content", Value::Kind::String) : nullptr;
    // Only the first choice's content is reported as added text.
    if (text) added += text->string();
  }
  return Applied::Full;
}

// Content from every choice is appended to content_ in arrival order. The last non-empty
// finish_reason wins.
void OpenAIParser::parseDelta(const Object& chunk, String& added) {
  const Value* choices = memberOf(chunk, "choices", Value::Kind::Array);
  if (!choices) return;
  for (const Value& c : *choices->array()) {
    if (c.kind() != Value::Kind::Object) continue;
    const Object& choice = *c.object();
    if (const String* reason = nonEmptyString(choice, "finish_reason")) {
      finishReason_.assign(*reason);
    }
    const Value* delta = memberOf(choice, "delta", Value::Kind::Object);
    if (!delta) continue;
    if (const String* text = nonEmptyString(*delta->object(), "content")) {
      content_ += *text;
      added += *text;
    }
    if (const Value* calls = memberOf(*delta->object(), "tool_calls", Value::Kind::Array)) {
      // Streamed fragments carry an index; one without an index goes to slot 0.
      mergeToolCalls(*calls->array(), false);
    }
  }
}

// Each listed member overwrites meta_, so the values of the latest chunk win. Usage is replaced
// only when the chunk's usage is an object.
void OpenAIParser::mergeMeta(const Object& chunk) {
  for (std::string_view name : kMetaMembers) {
    if (const Value* v = chunk.find(name)) meta_->set(name, *v);
  }
  if (const Value* usage = memberOf(chunk, "usage", Value::Kind::Object)) usage_ = usage->object();
}

void OpenAIParser::parseFullResponse(const std::shared_ptr<Object>& full) {
  // meta_ shares the decoded object, so Result returns it together with the arguments_parsed
  // members that parseArguments adds to its tool calls.
  meta_ = full;
  if (const Value* choices = memberOf(*full, "choices", Value::Kind::Array)) {
    for (const Value& c : *choices->array()) {
      if (c.kind() != Value::Kind::Object) continue;
      const Object& choice = *c.object();
      if (const String* reason = nonEmptyString(choice, "finish_reason")) {
        finishReason_.assign(*reason);
      }
      const Value* message = memberOf(choice, "message", Value::Kind::Object);
      if (!message) continue;
      if (const String* text = nonEmptyString(*message->object(), "content")) {
        // Replaced rather than appended, so with several choices content_ holds the last non-empty
        // one.
        content_ = *text;
      }
      if (const Value* calls = memberOf(*message->object(), "tool_calls", Value::Kind::Array)) {
        mergeToolCalls(*calls->array(), true);
      }
    }
  }
  if (const Value* usage = memberOf(*full, "usage", Value::Kind::Object)) usage_ = usage->object();
}

// The first fragment for an index becomes the stored call. Later fragments only extend
// function.arguments and replace function.name. For example, "{\"a\"" and then ":1}" at index 0
// leave the arguments as "{\"a\":1}".
void OpenAIParser::mergeToolCalls(const Array& calls, bool positional) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const Value& element = calls[i];
    if (element.kind() != Value::Kind::Object) continue;
    const Object& fragment = *element.object();
    int64_t index = positional ? static_cast<int64_t>(i) : 0;
    if (const Value* n = memberOf(fragment, "index", Value::Kind::Number)) {
      index = indexFrom(n->number());
    }
    auto [at, added] = toolCalls_.try_emplace(index);
    if (added) {
      at->second.call = element.object();  // stored by reference: later fragments change it
      continue;
    }
    const Value* f = memberOf(fragment, "function", Value::Kind::Object);
    const Value* g = memberOf(*at->second.call, "function", Value::Kind::Object);
    if (!f || !g) continue;
    Object& stored = *g->object();
    if (const Value* more = memberOf(*f->object(), "arguments", Value::Kind::String)) {
      Value* arguments = stored.find("arguments");
      // A missing or non-string "arguments" is replaced by the new text rather than appended to.
      if (arguments && arguments->isString()) {
        arguments->string() += more->string();
      } else {
        stored.set("arguments", Value::Text(more->string()));
      }
    }
    if (const String* name = nonEmptyString(*f->object(), "name")) {
      stored.set("name", Value::Text(*name));
    }
  }
  // Every call is revisited after each merge; unchanged ones stop early at the size check in
  // parseArguments.
  for (auto& entry : toolCalls_) parseArguments(entry.second);
}

// Arguments only ever grow, so the scan follows them piece by piece and the full decode
// runs only when the text may have become one complete value.
void OpenAIParser::parseArguments(ToolCall& slot) {
  const Value* fn = memberOf(*slot.call, "function", Value::Kind::Object);
  if (!fn) return;
  Object& function = *fn->object();
  const Value* arguments = memberOf(function, "arguments", Value::Kind::String);
  if (!arguments) return;
  std::string_view text = arguments->string();
  // A new function object at this slot, or text shorter than what was scanned, means the earlier
  // scan no longer applies, so it restarts.
  if (slot.scannedFunction != &function || text.size() < slot.scan.scanned()) {
    slot.scan = CompletionScan();
    slot.scannedFunction = &function;
    slot.decodedSize = SIZE_MAX;
  }
  slot.scan.feed(text.substr(slot.scan.scanned()));
  // Decodes only when the scan says the text may be one complete value, and at most once per
  // length. The 7-byte "{\"a\":1}" decodes; "{\"a\"" does not.
  if (!slot.scan.mayBeComplete() || slot.decodedSize == text.size()) return;
  slot.decodedSize = text.size();
  Value parsed;
  // A failed decode leaves any earlier arguments_parsed in place.
  if (Decode(text, parsed)) function.set("arguments_parsed", std::move(parsed));
}

Value OpenAIParser::Result() const {
  const Value* kind = memberOf(*meta_, "object", Value::Kind::String);
  // A plain answer is returned as received.
  if (kind && kind->string() == kCompletion) return Value::Of(meta_);

  auto message = MakeShared<Object>();
  message->set("role", Value::Text("assistant"));
  message->set("content", Value::Text(content_));
  auto calls = MakeShared<Array>();
  // Calls are emitted in index order starting from 0, one lookup per index.
  for (int64_t i = 0; i < static_cast<int64_t>(toolCalls_.size()); ++i) {
    auto found = toolCalls_.find(i);
    if (found != toolCalls_.end()) calls->push_back(Value::Of(found->second.call));
  }
  // No tool calls gives a default Value rather than an empty array.
  message->set("tool_calls", calls->empty() ? Value() : Value::Of(std::move(calls)));

  auto choice = MakeShared<Object>();
  choice->set("index", Value::Number(0));
  choice->set("finish_reason", Value::Text(finishReason_));
  choice->set("message", Value::Of(std::move(message)));

  // A new object copied from meta_, so the set calls below leave meta_ unchanged. The streamed
  // "chat.completion.chunk" kind is overwritten with "chat.completion".
  auto result = MakeShared<Object>(*meta_);
  result->set("object", Value::Text(kCompletion));
  auto choices = MakeShared<Array>();
  choices->push_back(Value::Of(std::move(choice)));
  result->set("choices", Value::Of(std::move(choices)));
  if (usage_ && !usage_->empty()) result->set("usage", Value::Of(usage_));
  return Value::Of(std::move(result));
}

}  // namespace loam::ai
