/*
 * Pins the channel's wire format from both sides. Decoder tests feed hand-written bytes or JSON
 * text, often from a table of cases, and check the decoded fields or the failure; builder tests
 * compare the output with the expected bytes, so a changed order, width or byte order shows up.
 * Where a result points back into its input, the input is a named variable that outlives it.
 * ASSERT checks come before a result is dereferenced, because a failed decode holds no value to
 * read.
 */
#include "remote/protocol/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace remote {
namespace {

using V = std::vector<uint8_t>;

// Borrows the characters, so the string behind `s` must live as long as the returned span is used.
Bytes bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ViewMessage, KindFirstPayloadBorrowedAndEmptyHasNoKind) {
  auto none = viewMessage({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "too short");

  // The shortest valid message: a kind and nothing after it.
  V only{19};
  auto ping = viewMessage(only);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, 19);
  EXPECT_TRUE(ping->payload.empty());

  // 255 is not one of the defined kinds, yet it is split like any other; viewMessage does not
  // judge the kind.
  V msg{255, 1, 2};
  auto view = viewMessage(msg);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, 255);
  EXPECT_EQ(V(view->payload.begin(), view->payload.end()), (V{1, 2}));
  // Equal addresses prove that the payload is a view into the message and not a copy.
  EXPECT_EQ(view->payload.data(), msg.data() + 1);
}

TEST(FrameNumber, OnlyFromFrameMessagesLongEnoughToCarryIt) {
  // Five bytes is the smallest message that carries a number, and four is one too few. The last
  // row is long enough, so only its kind can be the reason for the refusal.
  const struct Case {
    const char* name;
    V msg;
    std::optional<uint32_t> want;
  } cases[] = {
      {"header alone", {kind::kFrame, 0x78, 0x56, 0x34, 0x12, 0x40, 0, 0x40, 0, 0, 0}, 0x12345678u},
      {"number and nothing else", {kind::kFrame, 1, 0, 0, 0}, 1u},
      {"number cut short", {kind::kFrame, 1, 0, 0}, std::nullopt},
      {"kind alone", {kind::kFrame}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"other kind", {kind::kFrameAck, 1, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(frameNumber(c.msg), c.want) << c.name;
}

TEST(DecodeFrameAck, UsesFirstFourBytesAndRejectsShorter) {
  EXPECT_EQ(decodeFrameAck(V{1, 2, 3}).error().message(), "too short");
  EXPECT_EQ(*decodeFrameAck(V{0x78, 0x56, 0x34, 0x12}), 0x12345678u);
  // The two trailing 9s must not leak into the number.
  EXPECT_EQ(*decodeFrameAck(V{1, 0, 0, 0, 9, 9}), 1u);
  EXPECT_EQ(*decodeFrameAck(V{0xff, 0xff, 0xff, 0xff}), 0xffffffffu);
}

TEST(DecodeMouse, FieldsSignedLittleEndianButtonModuloThree) {
  // Parentheses make this eleven zero bytes, one short of the layout; braces would make a two-byte
  // vector.
  EXPECT_EQ(decodeMouse(V(11, 0)).error().message(), "too short");

  // press, button 4, x = -2, y = 70000, wheel = -120, one trailing byte
  V p{1, 4, 0xfe, 0xff, 0xff, 0xff, 0x70, 0x11, 0x01, 0x00, 0x88, 0xff, 0x42};
  // Bytes 70 11 01 00 are 0x00011170, or 70000, and the wheel's 88 ff is 0xff88, which is -120 as
  // a signed 16-bit value. The trailing 0x42 is ignored.
  auto ev = decodeMouse(p);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->action, 1);
  EXPECT_EQ(ev->button, 1);
  EXPECT_EQ(ev->x, -2);
  EXPECT_EQ(ev->y, 70000);
  EXPECT_EQ(ev->wheel, -120);

  V other{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decodeMouse(other)->button, 2);
  // 3 is the first value that wraps, back to 0.
  other[1] = 3;
  EXPECT_EQ(decodeMouse(other)->button, 0);
}

TEST(DecodeKey, FlagsAreOneOnly) {
  EXPECT_EQ(decodeKey(V(5, 0)).error().message(), "too short");
  // The second row sends 2 as the pressed byte and the third sends 2 as the extended byte; both
  // must read as false. The third also shows that the scan code keeps its high byte, 0xe010, and
  // that a seventh byte is ignored.
  struct Case {
    V payload;
    KeyEvent want;
  } cases[] = {
      {{1, 0x1d, 0x00, 0, 0x34, 0x12}, {true, 0x1d, false, 0x1234}},
      {{2, 0x38, 0x00, 1, 0, 0}, {false, 0x38, true, 0}},
      {{0, 0x10, 0xe0, 2, 0, 0, 7}, {false, 0xe010, false, 0}},
  };
  for (const auto& c : cases) {
    auto ev = decodeKey(c.payload);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->pressed, c.want.pressed);
    EXPECT_EQ(ev->scan, c.want.scan);
    EXPECT_EQ(ev->extended, c.want.extended);
    EXPECT_EQ(ev->extra, c.want.extra);
  }
}

TEST(DecodeControl, Table) {
  // Covers member names in mixed case, unknown members, and null, which leaves the default just as
  // a missing member does. A string, fraction or boolean where a whole number belongs fails the
  // entire object, even if `cmd` was fine.
  struct Case {
    std::string text;
    bool ok;
    ControlMsg want;
  } cases[] = {
      {R"({"cmd":"quality","value":95})", true, {"quality", 95, 0, 0}},
      {R"({"CMD":"resolution","W":1920,"h":1080,"extra":[1]})",
       true,
       {"resolution", 0, 1920, 1080}},
      {R"({"Cmd":"monitor","VALUE":-1})", true, {"monitor", -1, 0, 0}},
      {R"({"cmd":null})", true, {}},
      {R"({})", true, {}},
      {R"({"cmd":5})", false, {}},
      {R"({"cmd":"quality","value":"95"})", false, {}},
      {R"({"cmd":"quality","value":9.5})", false, {}},
      {R"({"cmd":"resolution","w":true})", false, {}},
      {R"(["cmd"])", false, {}},
      {R"({"cmd":"refresh")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeControl(bytesOf(c.text));
    ASSERT_EQ(bool(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the text may vary with the cause.
      EXPECT_EQ(got.error().message().rfind("does not decode", 0), 0u) << got.error().message();
    }
  }
}

TEST(DecodeUploadChunk, IdThenBytes) {
  EXPECT_EQ(decodeUploadChunk(V{1, 0, 0}).error().message(), "too short");
  // Kept in a variable because the decoded chunk points into it; a temporary would be gone before
  // the checks below.
  V empty{7, 0, 0, 0};
  auto e = decodeUploadChunk(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, 7u);
  EXPECT_TRUE(e->data.empty());
  // The id bytes 1, 1, 0, 0 give 1 + 256 = 257, which a reader of only the first byte would miss.
  V some{1, 1, 0, 0, 'a', 'b'};
  auto s = decodeUploadChunk(some);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, 257u);
  EXPECT_EQ(V(s->data.begin(), s->data.end()), (V{'a', 'b'}));
}

TEST(FileReq, Decoding) {
  // The defaults let a failing row stop after `ok`, since its id and op are not compared.
  struct Case {
    const char* text;
    bool ok;
    uint32_t id = 0;
    const char* op = "";
  };
  // The limits are tested on both sides: 4294967295 is the largest id and one more fails, while
  // 9223372036854775808 is one above the signed 64-bit maximum. The last row holds a byte that is
  // not valid UTF-8, which fails the parse.
  const Case cases[] = {
      {R"({"op":"ack","id":7,"bytes":5})", true, 7, "ack"},
      {R"({"OP":"list","Path":"/"})", true, 0, "list"},
      {R"({"op":"ack","id":4294967295})", true, 4294967295u, "ack"},
      {R"({"op":"ack","unknown":[1,2]})", true, 0, "ack"},
      {R"({"op":"ack","id":null})", true, 0, "ack"},
      {R"({"op":"ack","id":-1})", false},
      {R"({"op":"ack","id":1.5})", false},
      {R"({"op":"ack","id":4294967296})", false},
      {R"({"op":"ack","id":"1"})", false},
      {R"({"op":"put","size":"10"})", false},
      {R"({"op":"ack","bytes":9223372036854775808})", false},
      {R"({"op":7})", false},
      {R"([{"op":"list"}])", false},
      {R"({"op":"list")", false},
      {"", false},
      {"{\"op\":\"list\",\"path\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto r = decodeFileReq(bytesOf(c.text));
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->op, c.op) << c.text;
  }
  // Checks the members the table leaves out, again in mixed case. The negative `bytes` decodes, as
  // no range is enforced at this level.
  auto r =
      decodeFileReq(bytesOf(R"({"oP":"put","ID":3,"DIR":"~","Name":"a","SIZE":9,"bytes":-4})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir, "~");
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->size, 9);
  EXPECT_EQ(r->bytes, -4);
}

TEST(DecodeSessionText, Table) {
  // Member names ignore letter case but the value of `type` does not: "Session" decodes and still
  // does not count as joined. A missing technician is accepted and stays empty.
  struct Case {
    std::string text;
    bool ok;
    bool joined;
    std::string technician;
  } cases[] = {
      {R"({"type":"session","technician":"Max Muster"})", true, true, "Max Muster"},
      {R"({"Type":"session","TECHNICIAN":"Eva"})", true, true, "Eva"},
      {R"({"type":"Session","technician":"Eva"})", true, false, "Eva"},
      {R"({"type":"session"})", true, true, ""},
      {R"({"type":"other","technician":"x","more":1})", true, false, "x"},
      {R"({"type":1,"technician":"x"})", false, false, ""},
      {R"({"type":"session","technician":{}})", false, false, ""},
      {R"("session")", false, false, ""},
      {"not json", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeSessionText(c.text);
    ASSERT_EQ(bool(got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->joined(), c.joined);
    EXPECT_EQ(got->technician, c.technician);
  }
}

TEST(MakeInfo, MembersInOrderModesLeftOutWhenEmpty) {
  // The second monitor lies to the left of the first, so its x must go out as a negative number.
  Info info;
  info.monitors = {{0, 0, 2880, 1800, true, "Bildschirm <1> & co"},
                   {-1440, 0, 1440, 900, false, "B"}};
  info.selected = 1;
  info.width = 1440;
  info.height = 900;
  info.original = {1440, 900};
  std::string want = R"({"monitors":[{"x":0,"y":0,"w":2880,"h":1800,"primary":true,)"
                     R"("name":"Bildschirm \u003c1\u003e \u0026 co"},)"
                     R"({"x":-1440,"y":0,"w":1440,"h":900,"primary":false,"name":"B"}],)"
                     R"("selected":1,"width":1440,"height":900,"desktop":"Default",)"
                     R"("original":{"w":1440,"h":900},"changed":false})";
  // No modes are set yet, so "original" must directly follow "desktop".
  Message m = makeInfo(info);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0], kind::kInfo);
  EXPECT_EQ(std::string(m.begin() + 1, m.end()), want);

  // The same info with modes added; the searched fragment spans both neighbours to fix the
  // position of the new member.
  info.modes = {{1440, 900}, {1280, 800}};
  EXPECT_NE(
      infoJson(info).find(
          R"("desktop":"Default","modes":[{"w":1440,"h":900},{"w":1280,"h":800}],"original")"),
      std::string::npos);
}

TEST(Builders, KindFirstThenPayload) {
  // An empty ping still gets a reply, made of the kind byte alone.
  EXPECT_EQ(makePong({}), V{5});
  EXPECT_EQ(makePong(V{0, 1, 2}), (V{5, 0, 1, 2}));
  // The umlaut takes two bytes in UTF-8, so the payload is three bytes for two characters.
  EXPECT_EQ(makeClipboard("hä"), (V{3, 'h', 0xc3, 0xa4}));
  EXPECT_EQ(makeFileReply(R"({"a":1})"), (V{6, '{', '"', 'a', '"', ':', '1', '}'}));
  EXPECT_EQ(makeDownloadChunk(0x01020304, V{9, 8}), (V{7, 4, 3, 2, 1, 9, 8}));

  // Ten bytes over the limit are dropped; the extra 1 in the expected size is the kind byte, which
  // the limit does not include.
  std::string big(kMaxClipboardText + 10, 'x');
  Message clip = makeClipboard(big);
  EXPECT_EQ(clip.size(), kMaxClipboardText + 1);
}

TEST(FrameFields, HeaderAndRecordBytesLowSixteenBits) {
  uint8_t h[kFrameHeaderSize];
  // 1920 is 0x0780 and goes out as 80 07; 1080 is 0x0438 and goes out as 38 04.
  writeFrameHeader(h, 1, 1920, 1080, 1);
  EXPECT_EQ(V(h, h + sizeof h),
            (V{0x02, 0x01, 0x00, 0x00, 0x00, 0x80, 0x07, 0x38, 0x04, 0x01, 0x00}));
  // 65541 keeps only its low 16 bits and becomes 5, 65537 tiles become 1, and 65535 just fits. The
  // frame number keeps all 32 bits.
  writeFrameHeader(h, 0xdeadbeef, 65536 + 5, 65535, 65537);
  EXPECT_EQ(V(h, h + sizeof h),
            (V{0x02, 0xef, 0xbe, 0xad, 0xde, 0x05, 0x00, 0xff, 0xff, 0x01, 0x00}));

  uint8_t r[kTileRecordSize];
  // Each 64 is 40 00 on the wire, and the length 0x00010203 goes out as 03 02 01 00.
  writeTileRecord(r, 64, 64, 64, 64, 0x00010203);
  EXPECT_EQ(V(r, r + sizeof r), (V{0x40, 0, 0x40, 0, 0x40, 0, 0x40, 0, 0x03, 0x02, 0x01, 0x00}));
}

}  // namespace
}  // namespace remote
