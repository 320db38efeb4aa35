// JSON in and out, on nlohmann::json, with the agent's wire conventions:
// - out: compact; '<', '>', '&', U+2028 and U+2029 as \u003c \u003e \u0026 \u2028 \u2029; invalid
//   UTF-8 in strings becomes U+FFFD. `Object` (std::map) keeps keys in ascending byte order for
//   key/value messages; `Record` (insertion-ordered) keeps members in declaration order.
// - in: member names match without regard to ASCII letter case (when several match, the last one
//   in the text wins), unknown members are ignored, a missing or null member leaves the target
//   as it was, and a wrong type is a decode failure. Nothing throws out of these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace base::json {

using Object = nlohmann::json;          // keys sorted by byte order
using Record = nlohmann::ordered_json;  // members in insertion order
using Value = nlohmann::ordered_json;   // parsed input keeps the text's member order

std::string compact(const Object& v);
std::string compact(const Record& v);

// Parses any JSON value. The error text is "does not decode: <parser message>".
Result<Value> parse(std::string_view text);
// Parses and requires an object.
Result<Value> parseObject(std::string_view text);

// The member named `name` (ASCII case-insensitive; last match wins), or nullptr.
const Value* member(const Value& obj, std::string_view name);

// Field readers for decoding into a struct. Each returns false on a type mismatch and leaves
// `out` untouched when the member is missing or null.
bool readString(const Value& obj, std::string_view name, std::string& out);
bool readBool(const Value& obj, std::string_view name, bool& out);
// Integers only: a fractional number or one outside the type's range is a mismatch.
bool readInt64(const Value& obj, std::string_view name, int64_t& out);
bool readUint32(const Value& obj, std::string_view name, uint32_t& out);

}  // namespace base::json
