// JSON in and out, on nlohmann::json, with the agent's wire conventions:
// - out: compact; '<', '>', '&', U+2028 and U+2029 as \u003c \u003e \u0026 \u2028 \u2029; invalid
//   UTF-8 in strings becomes U+FFFD. `Object` (std::map) keeps keys in ascending byte order for
//   key/value messages; `Record` (insertion-ordered) keeps members in declaration order.
// - in: member names match without regard to ASCII letter case (when several match, the last one
//   in the text wins), unknown members are ignored, a missing or null member leaves the target
//   as it was, and a wrong type is a decode failure. Nothing throws out of these functions.
// - in, cost: every text is measured against `Limits` before anything is built, so a peer's
//   message costs time and memory in proportion to what the limits allow, never to its length.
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

// Bounds on one parsed text. Inserting a member into a `Value` object compares its name with
// every earlier one, so members per object and values per text together bound the work; depth
// and size bound the memory. The defaults hold every message any peer of this system sends
// (at most a dozen members, three levels) with room to grow, and keep the worst text within
// them to a fraction of a millisecond.
struct Limits {
  size_t maxBytes = 64 * 1024;  // the whole text
  size_t maxDepth = 16;         // objects and arrays nested in each other
  size_t maxMembers = 64;       // in any one object
  size_t maxValues = 1024;      // in the whole text: every member, element and the top value
};

// Parses any JSON value. Error texts: "does not decode" for malformed JSON; "does not decode:
// too large", "... too deep", "... too many members", "... too many values" for a text beyond
// `limits`. A text beyond a limit is given up at the first byte that shows it.
Result<Value> parse(std::string_view text, const Limits& limits = {});
// Parses and requires an object.
Result<Value> parseObject(std::string_view text, const Limits& limits = {});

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
