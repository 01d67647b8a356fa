// OpenAIParser: reassembles a chat-completion answer from pieces of text.
//
// The answer is either a stream of server-sent events ("data: " lines carrying
// "chat.completion.chunk" objects) or one plain "chat.completion" object. Pieces may be cut
// anywhere: an incomplete line, or a plain object whose last "}" has not arrived, waits in
// the pending text for the next piece. Malformed input is never an error: lines that do
// not decode are skipped and the result is built from what was assembled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "extensions/ai/parser/value.h"

namespace loam::ai {

class OpenAIParser {
 public:
  // What one piece brought: the message text it added, and the finish reason so far.
  struct Piece {
    std::string added;
    std::string finishReason;
  };

  // Feeds one piece of the answer. Never fails.
  Piece Response(std::string_view piece);
  // The last non-empty finish reason seen; empty until one arrives.
  const std::string& finishReason() const { return finishReason_; }
  // The complete answer as one "chat.completion" object: the plain answer as received, or
  // one built from the streamed chunks.
  Value Result() const;

 private:
  // A tool call assembled from fragments, with what is known about its arguments text.
  struct ToolCall {
    std::shared_ptr<Object> call;
    const Object* scannedFunction = nullptr;  // the function object `scan` followed
    CompletionScan scan;
    size_t decodedSize = SIZE_MAX;  // the arguments size last decoded, if any
  };

  // Takes the next complete unit (a plain object or a line) from the pending text. False
  // when the piece is used up for now.
  bool step(String& added);
  bool plainObject(String& added);
  bool eventLine(String& added);
  // Applies a decoded object by its "object" member and says what it was.
  enum class Applied : uint8_t { Chunk, Full, Other };
  Applied apply(const std::shared_ptr<Object>& object, String& added);
  void parseDelta(const Object& chunk, String& added);
  void mergeMeta(const Object& chunk);
  void parseFullResponse(const std::shared_ptr<Object>& full);
  // `positional`: an element without a numeric "index" takes its place in the array
  // rather than 0 (the tool calls of a plain answer, which carry no index).
  void mergeToolCalls(const Array& calls, bool positional);
  void parseArguments(ToolCall& slot);
  void consume(size_t bytes);

  String pending_;
  size_t head_ = 0;                             // bytes of pending_ already consumed
  size_t noNewlineTo_ = 0;                      // pending_ holds no "\n" between head_ and here
  CompletionScan objectScan_;                   // over the plain object at head_
  size_t failedObjectEnd_ = std::string::npos;  // where that object last failed to decode
  size_t braceScanned_ = 0;                     // pending_ was searched for "}" up to here
  size_t lastBrace_ = std::string::npos;        // the last "}" in pending_ found so far

  String content_;
  std::string finishReason_;
  std::shared_ptr<Object> meta_ = MakeShared<Object>();
  std::map<int64_t, ToolCall> toolCalls_;
  std::shared_ptr<Object> usage_;
};

}  // namespace loam::ai
