#!/usr/bin/env python3
"""The chat-completion parser's benchmark peer, and the maker of its input.

  ai_stream.py make FILE CHUNKS   writes an event stream of CHUNKS chunks (content and
                                  tool-call fragments, then a finish reason)
  ai_stream.py parse FILE         parses FILE in 64 KiB pieces with the same algorithm as
                                  openai-response-parse, using the json module; prints the
                                  answer's JSON text
"""
import json
import sys

# The last character of any complete JSON text.
COMPLETE_END = set('}]"0123456789el')


def make(path, chunks):
    """Content in every chunk; every fourth also carries a fragment of one of four tool
    calls, whose arguments grow to an object of about 60 KB each."""
    words = ["alpha ", "beta ", "gamma <x> ", "delta & ", "épsilon ", "zeta\n", "eta\t", "theta "]
    with open(path, "w", encoding="utf-8") as out:
        for i in range(chunks):
            delta = {"content": words[i % len(words)] * 3}
            if i % 4 == 0:
                k = (i // 4) % 4
                if i // 4 < 4:
                    call = {"index": k, "id": "call_%d" % k, "type": "function",
                            "function": {"name": "tool_%d" % k, "arguments": "{"}}
                else:
                    call = {"index": k, "function": {"arguments": "\"k%d\": %d, " % (i, i)}}
                delta["tool_calls"] = [call]
            obj = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
                   "model": "bench-model", "system_fingerprint": "fp_1",
                   "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": None}]}
            out.write("data: " + json.dumps(obj, separators=(",", ":")) + "\n\n")
        for k in range(4):
            obj = {"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"tool_calls": [
                {"index": k, "function": {"arguments": "\"end\": true}"}}]}}]}
            out.write("data: " + json.dumps(obj) + "\n\n")
        obj = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
               "model": "bench-model", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
               "usage": {"prompt_tokens": 10, "completion_tokens": chunks, "total_tokens": chunks + 10}}
        out.write("data: " + json.dumps(obj) + "\n\ndata: [DONE]\n\n")


class Parser:
    def __init__(self):
        self.pending = ""
        self.content = []
        self.finish = ""
        self.meta = {}
        self.tools = {}
        self.usage = None
        self.decoded = {}

    def response(self, piece):
        # Consumed text is skipped by an offset and dropped once per piece, as the parser
        # under test does, so long pieces holding many lines are not copied line by line.
        self.pending += piece
        pending, pos, added = self.pending, 0, []
        while pos < len(pending):
            if pending[pos] == "{":
                end = pending.rfind("}", pos)
                if end < 0:
                    break
                try:
                    obj = json.loads(pending[pos:end + 1])
                except ValueError:
                    break
                pos = end + 1
                kind = obj.get("object") if isinstance(obj, dict) else None
                if kind == "chat.completion":
                    self.full(obj, added)
                    break
                if kind == "chat.completion.chunk":
                    self.chunk(obj, added)
                    continue
                break
            nl = pending.find("\n", pos)
            if nl < 0:
                break
            line = pending[pos:nl].strip()
            pos = nl + 1
            if not line or line == "data: [DONE]" or not line.startswith("data: "):
                continue
            try:
                obj = json.loads(line[6:])
            except ValueError:
                continue
            if not isinstance(obj, dict):
                continue
            kind = obj.get("object")
            if kind == "chat.completion.chunk":
                self.chunk(obj, added)
            elif kind == "chat.completion":
                self.full(obj, added)
                break
        self.pending = pending[pos:]
        return "".join(added)

    def chunk(self, obj, added):
        choices = obj.get("choices")
        if isinstance(choices, list):
            for c in choices:
                if not isinstance(c, dict):
                    continue
                fr = c.get("finish_reason")
                if isinstance(fr, str) and fr:
                    self.finish = fr
                d = c.get("delta")
                if isinstance(d, dict):
                    t = d.get("content")
                    if isinstance(t, str) and t:
                        self.content.append(t)
                        added.append(t)
                    tc = d.get("tool_calls")
                    if isinstance(tc, list):
                        self.merge(tc)
        for k in ("id", "object", "created", "model", "system_fingerprint"):
            if k in obj:
                self.meta[k] = obj[k]
        if isinstance(obj.get("usage"), dict):
            self.usage = obj["usage"]

    def full(self, obj, added):
        self.meta = obj
        for c in obj.get("choices") or []:
            if not isinstance(c, dict):
                continue
            fr = c.get("finish_reason")
            if isinstance(fr, str) and fr:
                self.finish = fr
            m = c.get("message")
            if isinstance(m, dict):
                t = m.get("content")
                if isinstance(t, str) and t:
                    self.content = [t]
                if isinstance(m.get("tool_calls"), list):
                    self.merge(m["tool_calls"])
        if isinstance(obj.get("usage"), dict):
            self.usage = obj["usage"]
        first = (obj.get("choices") or [None])[0]
        if isinstance(first, dict) and isinstance(first.get("message"), dict):
            t = first["message"].get("content")
            if isinstance(t, str):
                added.append(t)

    def merge(self, calls):
        for e in calls:
            if not isinstance(e, dict):
                continue
            ix = e.get("index")
            ix = int(ix) if isinstance(ix, (int, float)) and not isinstance(ix, bool) else 0
            if ix not in self.tools:
                self.tools[ix] = e
                continue
            f, g = e.get("function"), self.tools[ix].get("function")
            if isinstance(f, dict) and isinstance(g, dict):
                if isinstance(f.get("arguments"), str):
                    old = g.get("arguments")
                    g["arguments"] = (old if isinstance(old, str) else "") + f["arguments"]
                if isinstance(f.get("name"), str) and f["name"]:
                    g["name"] = f["name"]
        for s in self.tools.values():
            g = s.get("function")
            if isinstance(g, dict) and isinstance(g.get("arguments"), str):
                # Decoded again only when the text has changed and may be complete (the
                # parser under test keeps a scan of the text for the same purpose).
                text = g["arguments"]
                if self.decoded.get(id(g)) == len(text) or text.rstrip()[-1:] not in COMPLETE_END:
                    continue
                self.decoded[id(g)] = len(text)
                try:
                    g["arguments_parsed"] = json.loads(text)
                except ValueError:
                    pass

    def result(self):
        if self.meta.get("object") == "chat.completion":
            return self.meta
        out = dict(self.meta)
        out["object"] = "chat.completion"
        calls = [self.tools[i] for i in range(len(self.tools)) if i in self.tools]
        out["choices"] = [{"index": 0, "finish_reason": self.finish, "message": {
            "role": "assistant", "content": "".join(self.content), "tool_calls": calls or None}}]
        if self.usage:
            out["usage"] = self.usage
        return out


def parse(path):
    parser = Parser()
    with open(path, encoding="utf-8") as f:
        while True:
            piece = f.read(65536)
            if not piece:
                break
            parser.response(piece)
            if parser.finish:
                break
    text = json.dumps(parser.result(), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    else:
        parse(sys.argv[2])
