// The checks of a token, in order, and the user record written as JSON.
#include "extensions/gateway/firebaseauth/verify.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "extensions/crypto/crypt/codec.h"
#include "extensions/gateway/firebaseauth/settings.h"
#include "extensions/gateway/firebaseauth/signing_keys.h"
#include "extensions/json/writer.h"
#include "platform/clock.h"

namespace loam::firebase {

namespace {

// Compared exactly, letter case included, with the header's "alg".
constexpr std::string_view kAlgorithm = "RS256";

// A field of the token header or claims and where its value goes.
struct Field {
  std::string_view key;
  enum class Type : uint8_t { String, Int, Bool } type;
  // Points to a std::string, int64_t or bool, as `type` says; leaf() and its callers cast it on
  // that basis.
  void* target;
};

// Folds only ASCII letters, so "KID" matches "kid", while other bytes must be equal as they stand.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view typeName(Field::Type t) {
  switch (t) {
    case Field::Type::String:
      return "string";
    case Field::Type::Int:
      return "int64";
    case Field::Type::Bool:
      return "bool";
  }
  return "value";
}

// Reads one JSON object into fields, matching keys without regard to letter case. Members
// not listed are skipped, null leaves a field as it is, and a value of another JSON type
// is an error. The text must hold exactly one value; null stands for an empty object.
class FieldReader {
 public:
  using Json = nlohmann::json;

  explicit FieldReader(std::span<const Field> fields) : fields_(fields) {}

  // The strict parse fails on anything after the one value. A syntax error is reported before a
  // type error. Handlers keep returning true after a type error, so parsing goes on and only the
  // first mismatch is kept.
  Error read(std::string_view text) {
    if (!Json::sax_parse(text.begin(), text.end(), this, Json::input_format_t::json, true)) {
      return Fail(syntaxError_.empty() ? "unexpected end of JSON input" : syntaxError_);
    }
    return typeError_.empty() ? Error() : Fail(typeError_);
  }

  // Null at any depth writes nothing: "exp": null leaves Exp at 0, and a top-level null raises no
  // mismatch.
  bool null() { return true; }
  bool boolean(bool b) {
    if (const Field* f = leaf("bool", Field::Type::Bool)) *static_cast<bool*>(f->target) = b;
    return true;
  }
  bool number_integer(Json::number_integer_t v) {
    if (const Field* f = leaf("number", Field::Type::Int)) *static_cast<int64_t*>(f->target) = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    // A value above INT64_MAX goes the way of a fraction, so it reports "cannot unmarshal number
    // into int64 ..." instead of wrapping to a negative number.
    if (v > static_cast<Json::number_unsigned_t>(INT64_MAX)) return number_float(0, "");
    return number_integer(static_cast<Json::number_integer_t>(v));
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    // 0xff matches no Field::Type, so a listed key, or the top level, records a mismatch; an
    // unlisted key stays silent.
    leaf("number", static_cast<Field::Type>(0xff));  // no field takes a fraction
    return true;
  }
  bool string(Json::string_t& s) {
    if (const Field* f = leaf("string", Field::Type::String)) {
      *static_cast<std::string*>(f->target) = std::move(s);
    }
    return true;
  }
  // Returning false ends the parse.
  bool binary(Json::binary_t&) { return false; }
  // Nested objects and arrays raise the depth, so their contents never reach a field.
  bool start_object(size_t) { return open("object"); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) { return open("array"); }
  bool end_array() {
    --depth_;
    return true;
  }
  // Only top-level keys are tracked; inside a nested value, key_ keeps the member that holds it,
  // and leaf() ignores anything below depth 1.
  bool key(Json::string_t& name) {
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  // Keeps the text after the library's bracketed id prefix, so errors read as plain sentences.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    size_t bracket = what.find("] ");
    syntaxError_ = bracket == std::string_view::npos ? what : what.substr(bracket + 2);
    return false;
  }

 private:
  // The field a top-level scalar goes to when its JSON type fits; records the type error
  // otherwise.
  const Field* leaf(std::string_view jsonType, Field::Type type) {
    // A scalar at depth 0 is the whole document: the text "5" gives "cannot unmarshal number into
    // object".
    if (depth_ == 0) {
      mismatch(jsonType, "object");
      return nullptr;
    }
    if (depth_ != 1) return nullptr;
    const Field* field = find();
    if (!field) return nullptr;
    if (field->type == type) return field;
    mismatch(jsonType, std::string(typeName(field->type)) + " \"" + std::string(field->key) + "\"");
    return nullptr;
  }
  bool open(std::string_view jsonType) {
    if (depth_ == 0 && jsonType != "object") mismatch(jsonType, "object");
    // A nested value under a listed key is a type error: {"aud":["a"]} gives "cannot unmarshal
    // array into string \"aud\"".
    if (depth_ == 1 && find()) leaf(jsonType, static_cast<Field::Type>(0xff));
    ++depth_;
    return true;
  }
  const Field* find() const {
    const Field* found = nullptr;
    for (const Field& f : fields_) {
      // No break, so the last matching entry wins; a key repeated in the JSON is written each
      // time, and the later value stays.
      if (sameKey(f.key, key_)) found = &f;
    }
    return found;
  }
  void mismatch(std::string_view jsonType, const std::string& into) {
    // Only the first type error is kept.
    if (typeError_.empty()) {
      typeError_ = "cannot unmarshal " + std::string(jsonType) + " into " + into;
    }
  }

  std::span<const Field> fields_;
  size_t depth_ = 0;
  std::string key_;
  std::string syntaxError_;
  std::string typeError_;
};

struct TokenHeader {
  std::string alg;
  std::string kid;
  std::string typ;
};

// Missing claims keep their defaults: without "exp", Exp stays 0 and the token fails as expired.
struct TokenClaims {
  std::string Iss;
  std::string Aud;
  std::string Sub;
  int64_t Iat = 0;
  int64_t Exp = 0;
  int64_t AuthTime = 0;
  std::string UserID;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string Picture;
};

Error readHeader(std::string_view text, TokenHeader& h) {
  using T = Field::Type;
  const Field fields[] = {
      {"alg", T::String, &h.alg}, {"kid", T::String, &h.kid}, {"typ", T::String, &h.typ}};
  // The reader keeps a span over `fields`, which must outlive the read; here both end with the
  // statement.
  return FieldReader(fields).read(text);
}

Error readClaims(std::string_view text, TokenClaims& c) {
  using T = Field::Type;
  const Field fields[] = {
      {"iss", T::String, &c.Iss},
      {"aud", T::String, &c.Aud},
      {"sub", T::String, &c.Sub},
      {"iat", T::Int, &c.Iat},
      {"exp", T::Int, &c.Exp},
      {"auth_time", T::Int, &c.AuthTime},
      {"user_id", T::String, &c.UserID},
      {"email", T::String, &c.Email},
      {"email_verified", T::Bool, &c.EmailVerified},
      {"name", T::String, &c.Name},
      {"picture", T::String, &c.Picture},
  };
  return FieldReader(fields).read(text);
}

// A token part: base64url, padded with "=" to a multiple of 4 before decoding.
Outcome<std::string> decodePart(std::string_view part) {
  // The standard alphabet's '+' and '/' are refused before the URL-safe '-' and '_' are mapped
  // onto them, so only one alphabet passes.
  std::string text(part);
  for (size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    if (c == '+' || c == '/') return Fail("illegal base64 data at input byte " + std::to_string(i));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return crypt::Base64Decode(text);
}

// The signature part, decoded strictly: the URL-safe alphabet only, no padding, and no bits
// set beyond the last whole byte. Any other spelling of the same bytes is refused, so a
// token's text has exactly one form that verifies.
Outcome<std::string> decodeSignature(std::string_view part) {
  // Maps the URL-safe alphabet to 0..63 and anything else to -1.
  auto valueOf = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  // A length of the form 4n+1 leaves 6 bits, never a whole byte, so it is refused at its last
  // character.
  if (part.size() % 4 == 1) return illegal(part.size() - 1);
  std::string out;
  out.reserve(part.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    int v = valueOf(part[i]);
    if (v < 0) return illegal(i);
    // Only the low `count` bits matter, so older bits shifted out of the top do no harm.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Leftover bits must be zero: 2 characters give 12 bits, one byte and 4 spare bits, which must
  // be 0.
  if ((bits & ((1u << count) - 1)) != 0) return illegal(part.size() - 1);
  return out;
}

// Yields one part more than there are dots: "" gives one empty part and "a..b" gives three.
std::vector<std::string_view> splitParts(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t dot = token.find('.', from);
    if (dot == std::string_view::npos) break;
    parts.push_back(token.substr(from, dot - from));
    from = dot + 1;
  }
  parts.push_back(token.substr(from));
  return parts;
}

// Puts the step in front, e.g. "error parsing header: unexpected end of JSON input".
Error fail(std::string_view step, const Error& e) {
  return Fail(std::string(step) + ": " + std::string(e.text()));
}

}  // namespace

int64_t NowSeconds() {
  int64_t nanos = platform::NowNanos();
  // Rounds toward negative infinity, so -1 ns gives -1 s, not 0.
  return nanos / 1'000'000'000 - (nanos % 1'000'000'000 < 0 ? 1 : 0);
}

Outcome<UserInfo> VerifyFirebaseToken(std::string_view token, std::string_view projectId,
                                      const VerifyContext& context) {
  std::vector<std::string_view> parts = splitParts(token);
  // "not-a-token" has no dot, so it reports 1 part.
  if (parts.size() != 3) {
    return Fail("invalid token format: expected 3 parts, got " + std::to_string(parts.size()));
  }
  auto headerJson = decodePart(parts[0]);
  if (!headerJson) return fail("error decoding header", headerJson.err);
  TokenHeader header;
  // The header is decoded and parsed before the claims, so a broken header is reported first.
  if (Error e = readHeader(headerJson.value, header)) return fail("error parsing header", e);

  auto claimsJson = decodePart(parts[1]);
  if (!claimsJson) return fail("error decoding payload", claimsJson.err);
  TokenClaims claims;
  if (Error e = readClaims(claimsJson.value, claims)) return fail("error parsing claims", e);

  // Issuer and audience must match exactly, without case folding.
  std::string issuer = std::string(context.issuerPrefix) + std::string(projectId);
  if (claims.Iss != issuer) {
    return Fail("invalid issuer: expected " + issuer + ", got " + claims.Iss);
  }
  if (claims.Aud != projectId) {
    return Fail("invalid audience: expected " + std::string(projectId) + ", got " + claims.Aud);
  }
  // Strict comparisons: a token still passes in the second equal to exp, and when iat is exactly
  // now.
  if (claims.Exp < context.now()) return Fail("token is expired");
  if (claims.Iat > context.now()) return Fail("token is not yet valid");

  // Only RS256: "none" or an HMAC keyed with the public key must never pass.
  if (header.alg != kAlgorithm) {
    return Fail("invalid signature: algorithm \"" + header.alg + "\" is not " +
                std::string(kAlgorithm));
  }
  // The signature is decoded only after the claims and the algorithm pass, so those errors come
  // first.
  auto signature = decodeSignature(parts[2]);
  if (!signature) return fail("invalid signature", signature.err);
  // The signed bytes are the header and payload text as sent, with their dot; parts of 36 and 120
  // characters give 157 bytes.
  size_t signedSize = parts[0].size() + 1 + parts[1].size();
  // The key is looked up by the header's kid; a failed lookup, expiry or signature check is
  // returned as it stands.
  TRY(context.keys->Verify(header.kid, token.substr(0, signedSize), signature.value));

  // The uid is the subject claim, which also fills sub.
  return UserInfo{claims.Sub,     claims.Email, claims.EmailVerified, claims.Name,
                  claims.Picture, claims.Iss,   claims.Aud,           claims.AuthTime,
                  claims.UserID,  claims.Sub,   claims.Iat,           claims.Exp};
}

Outcome<UserInfo> VerifyFirebaseToken(std::string_view token, std::string_view projectId) {
  const Settings& settings = FirebaseSettings();
  // Uses the configured issuer prefix, the process-wide signing keys and the real clock.
  VerifyContext context{settings.issuerPrefix, &SharedSigningKeys(), NowSeconds};
  return VerifyFirebaseToken(token, projectId, context);
}

std::string UserInfoJson(const UserInfo& user) {
  json::Text out;
  auto text = [&](std::string_view key, std::string_view value, bool first = false) {
    // The first member opens the object and each later one is preceded by a comma.
    out << (first ? "{\"" : ",\"") << key << "\":";
    json::AppendString(out, value);
  };
  auto integer = [&](std::string_view key, int64_t value) {
    out << ",\"" << key << "\":";
    json::AppendInt(out, value);
  };
  text("uid", user.UID, true);
  text("email", user.Email);
  // A bare JSON literal, not a string.
  out << ",\"emailVerified\":" << (user.EmailVerified ? "true" : "false");
  text("name", user.Name);
  text("picture", user.Picture);
  text("iss", user.Iss);
  text("aud", user.Aud);
  integer("auth_time", user.AuthTime);
  text("user_id", user.UserID);
  text("sub", user.Sub);
  integer("iat", user.Iat);
  integer("exp", user.Exp);
  out << '}';
  // Members always come out in this fixed order.
  return std::string(out.view());
}

}  // namespace loam::firebase
