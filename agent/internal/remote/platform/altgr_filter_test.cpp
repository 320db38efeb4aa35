/*
 * Runs short key sequences through a fresh filter and compares what comes out, written in the same
 * notation as the input. parse() turns a token into an event, run() feeds the events in order and
 * collects the output, and name() turns passed-on events back into tokens. A case is therefore one
 * line of input and one line of expected text.
 */
#include "remote/platform/altgr_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace remote {
namespace {

// Events written as "+C" (press) or "-C" (release) with C one of: L left Ctrl, R right Ctrl,
// G right Alt (AltGr's second half), A left Alt, q a letter key; "click" is a mouse press.
KeyEvent parse(const std::string& s) {
  const bool pressed = s[0] == '+';
  switch (s[1]) {
    case 'L':
      return {pressed, 0x1D, false, 0};
    case 'R':
      return {pressed, 0x1D, true, 0};
    case 'G':
      return {pressed, 0x38, true, 0};
    case 'A':
      return {pressed, 0x38, false, 0};
    default:
      return {pressed, 0x10, false, 0};
  }
}

// The reverse of parse() for the keys used here; extended alone tells R from L and G from A.
std::string name(const KeyEvent& k) {
  const char c = k.scan == 0x1D   ? (k.extended ? 'R' : 'L')
                 : k.scan == 0x38 ? (k.extended ? 'G' : 'A')
                                  : 'q';
  return std::string(k.pressed ? "+" : "-") + c;
}

std::string run(const std::vector<std::string>& in) {
  AltGrFilter f;
  std::string out;
  const auto add = [&](const KeyEvent& k) { out += (out.empty() ? "" : " ") + name(k); };
  for (const auto& s : in) {
    if (s == "click") {
      // A press handed back by pointer() is written before the click, because a backend has to
      // post it first for Ctrl+click to work.
      if (auto k = f.pointer()) add(*k);
      out += out.empty() ? "click" : " click";
    } else if (s == "reset") {
      f.reset();
    } else {
      for (const KeyEvent& k : f.key(parse(s))) add(k);
    }
  }
  return out;
}

// In the repeat case the second +L finds neither pending_ nor ctrlDown_ set, so it is held back
// anew and clears altGr_. The second +G sets altGr_ again, and the final -L is dropped: the output
// is +G +G -G.
TEST(AltGrFilter, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {"AltGr: Ctrl dropped both ways", {"+L", "+G", "+q", "-q", "-G", "-L"}, "+G +q -q -G"},
      {"AltGr with Ctrl released first", {"+L", "+G", "-L", "-G"}, "+G -G"},
      {"AltGr repeats", {"+L", "+G", "+L", "+G", "-G", "-L"}, "+G +G -G"},
      {"Ctrl+letter", {"+L", "+q", "-q", "-L"}, "+L +q -q -L"},
      {"Ctrl alone", {"+L", "-L"}, "+L -L"},
      {"Ctrl repeat while held back", {"+L", "+L", "+L", "+q", "-L"}, "+L +q -L"},
      {"Ctrl repeat after passing on", {"+L", "+q", "+L", "+q", "-L"}, "+L +q +q -L"},
      {"Ctrl then left Alt", {"+L", "+A", "-A", "-L"}, "+L +A -A -L"},
      {"Ctrl then AltGr release is no AltGr", {"+L", "-G", "-L"}, "+L -G -L"},
      {"right Ctrl passes at once", {"+R", "+G", "-G", "-R"}, "+R +G -G -R"},
      {"Ctrl after AltGr is a new Ctrl",
       {"+L", "+G", "-G", "-L", "+L", "+q", "-L"},
       "+G -G +L +q -L"},
      {"Ctrl+click", {"+L", "click", "-L"}, "+L click -L"},
      {"click without Ctrl", {"click", "+q"}, "click +q"},
      {"stray Ctrl release", {"-L"}, "-L"},
      {"reset forgets a held-back Ctrl", {"+L", "reset", "+q"}, "+q"},
      {"reset forgets AltGr", {"+L", "+G", "reset", "-L"}, "+G -L"},
  };
  // The case's description is printed on failure, as the sequences alone are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace remote
