/*
 * Writes JSON as compact escaped text and reads it back under fixed bounds. Reading goes by size
 * first, then a counting pass, then the real parse, and each stage runs only if the one before it
 * passed. The field readers all look a member up by name first and then check its type and range
 * before they touch the target, so a failed read leaves the target unchanged.
 */
#include "json.h"

#include <cmath>
#include <limits>
#include <vector>

namespace base::json {
namespace {

// Folds only A to Z, independent of the locale; bytes of multi-byte characters must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The dump already holds every string escaped as JSON requires; these five characters may only
// occur inside strings, so rewriting them everywhere is safe.
std::string escapeHtml(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, so the third byte decides
      // which escape is written.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own increment skips the other.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A first pass over the text that builds nothing and gives up at the first value beyond the
// limits; only a text that passes is parsed into a Value.
class Meter final : public nlohmann::json_sax<Value> {
 public:
  explicit Meter(const Limits& limits) : limits_(limits) {}
  // Stays null when the text is malformed rather than beyond a limit, which is how parse picks its
  // error text.
  const char* failure() const { return failure_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(size_t) override { return open(); }
  bool key(string_t&) override {
    // Counts against the innermost open object. A key can only arrive inside an object, so
    // members_ is not empty here. The member's value is counted separately when it arrives.
    return ++members_.back() <= limits_.maxMembers || fail("too many members");
  }
  bool end_object() override { return close(); }
  bool start_array(size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool fail(const char* why) {
    failure_ = why;
    return false;
  }
  bool value() { return ++values_ <= limits_.maxValues || fail("too many values"); }
  bool open() {
    // An object or array is itself one value: "[[1]]" counts as three.
    if (!value()) return false;
    // Checked before the push, so with maxDepth 3 the fourth nested bracket finds three entries
    // and fails.
    if (members_.size() >= limits_.maxDepth) return fail("too deep");
    members_.push_back(0);
    return true;
  }
  bool close() {
    members_.pop_back();
    return true;
  }

  // Held by reference, so the limits must outlive the meter.
  const Limits& limits_;
  const char* failure_ = nullptr;
  size_t values_ = 0;
  std::vector<size_t> members_;  // per open object or array (arrays keep 0)
};

template <class J>
std::string compactImpl(const J& v) {
  // Indent -1 gives the compact form. Leaving ASCII-only output off keeps U+2028 and U+2029 as raw
  // bytes for escapeHtml to find, and the replace handler prevents an exception on invalid UTF-8.
  return escapeHtml(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string compact(const Object& v) { return compactImpl(v); }
std::string compact(const Record& v) { return compactImpl(v); }

Result<Value> parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) return Error("does not decode: too large");
  Meter meter(limits);
  if (!Value::sax_parse(text.begin(), text.end(), &meter, Value::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false)) {
    if (meter.failure()) return Error(std::string("does not decode: ") + meter.failure());
    return Error("does not decode");
  }
  // With exceptions off, a failed parse yields a discarded value, which the next line turns into
  // an error.
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Error("does not decode");
  return v;
}

Result<Value> parseObject(std::string_view text, const Limits& limits) {
  auto v = parse(text, limits);
  if (!v) return v;
  if (!v->is_object()) return Error("does not decode: not an object");
  return v;
}

const Value* member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // There is no break, so a later match replaces an earlier one.
    if (equalFold(it.key(), name)) found = &it.value();
  }
  return found;
}

bool readString(const Value& obj, std::string_view name, std::string& out) {
  const Value* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool readBool(const Value& obj, std::string_view name, bool& out) {
  const Value* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool readInt64(const Value& obj, std::string_view name, int64_t& out) {
  const Value* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (m->is_number_integer()) {
    // Integers above the int64 maximum are held as unsigned. Without this check
    // 18446744073709551615 would convert to -1.
    if (m->is_number_unsigned() &&
        m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return false;
    out = m->get<int64_t>();
    return true;
  }
  return false;
}

bool readUint32(const Value& obj, std::string_view name, uint32_t& out) {
  const Value* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_number_integer()) return false;
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(u);
    return true;
  }
  // Signed storage can hold a negative number, so both ends of the range are checked: -1 and
  // 4294967296 are refused, 4294967295 is accepted.
  int64_t i = m->get<int64_t>();
  if (i < 0 || i > 0xFFFFFFFFll) return false;
  out = static_cast<uint32_t>(i);
  return true;
}

}  // namespace base::json
