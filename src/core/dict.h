// Dictionaries: the mutable keyed record that scripts make with `dict` and that extensions
// hand to scripts (directory entries, form fields, JSON objects).
//
// A dictionary is a native value with no handle whose method owns one concurrent map from
// keys to values. Scripts call it: (d) lists the keys, (d k) reads, (d k v) stores, and
// (d k nil) or (d k '()) removes. Keys are told apart by kind and payload: 1 and 1.0 are
// two keys, "k" and 'k are two keys, functions and macros are keys by identity, 0.0 and
// -0.0 are one key, a NaN key matches nothing (not even itself), and lists and natives
// cannot be keys at all. Every single read, store, removal and key listing is atomic with
// respect to the others, whichever tasks make them.
//
// Host code builds dictionaries through the same call protocol scripts use, so a stored
// empty list or nil removes, exactly as it would from a script.
#pragma once

#include <span>

#include "core/lisp.h"

namespace loam {

// The constructor behind the `dict` built-in: (dict (key value) ...). Each operand must be
// a literal two-element list; its key and value are evaluated in the caller's environment.
// A pair whose value is the empty list makes no entry. Fails with "invalid dict syntax" for
// a malformed operand, or with the error of an evaluation.
Result createDict(const Native& self, Args& args);

// Makes an empty dictionary. Never fails.
Token MakeDict();

// Whether a value is a dictionary.
bool IsDict(const Token& value);

// Stores value under key by calling the dictionary through `env` (NativeEval). Symbols and
// lists are quoted on the way, so any value is stored as given; nil or the empty list
// removes the entry instead. Returns what the call returns; fails for a list or native key.
Result DictSet(Lisp* env, const Token& dict, const Token& key, const Token& value);

// Reads the value under key: the empty list when there is none. Fails for a list or native
// key, or when `dict` is not callable.
Result DictGet(Lisp* env, const Token& dict, const Token& key);

// The keys of a dictionary as a new list, in no fixed order.
Result DictKeys(Lisp* env, const Token& dict);

// Appends a dictionary's entries to `out` as key, value, key, value, ..., in the order its
// key list would give the keys, all from one view of it (another task's change lands wholly
// before or after). Read-only. Returns false, appending nothing, when `value` is not a
// dictionary.
bool DictEntries(const Token& value, TokenVec& out);

// Builds a dictionary the way a script would write it: evaluates
// (dict (k1 (quote v1)) (k2 (quote v2)) ...) in `env`, so the `dict` visible there is used.
// `pairs` alternates keys and values. Unlike DictSet, a nil value is stored here (only an
// empty list makes no entry), which is how records keep keys whose value is nothing.
Result BuildDict(Lisp* env, std::span<const Token> pairs);

// The method of every dictionary value: (d) lists the keys, (d k) reads, (d k v) stores.
Result DictCall(const Native& self, Args& args);
// The same call from an analysed call node, the operands given as their nodes (run in env,
// in order): what DictCall gives, without the argument layer. Called inside the built-in
// boundary, which turns faults into errors.
Result DictCallNodes(const Native& self, Lisp* env, const Node* const* nodes, size_t n);

// Registers the `dict` built-in.
void registerDict();

}  // namespace loam
