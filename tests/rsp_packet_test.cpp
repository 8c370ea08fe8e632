// The remote protocol's framing and packet arguments, as gdb sends them and as a broken or
// hostile client might.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/debug/RspPacket.h"

namespace {

using sim::rsp::Event;
using Kind = sim::rsp::Event::Kind;

// Every event a byte stream gives, fed in pieces of `chunk` bytes.
std::vector<Event> Events(const std::string& bytes, size_t chunk) {
  // One reader lives through the whole stream because a packet may be split across pieces.
  sim::rsp::Reader reader;
  std::vector<Event> events;
  // The chunk must not be zero, or the loop would never advance. The last piece may be shorter, as
  // substr stops at the end of the string. One piece can complete several events, so the reader is
  // drained after every feed.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    reader.Feed(std::string_view(bytes).substr(at, chunk));
    while (std::optional<Event> e = reader.Next()) events.push_back(*e);
  }
  return events;
}

TEST(RspReader, CutsTheStreamIntoEventsWhateverTheChunks) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> events;
  };
  // The two digits after # are the sum of the payload bytes modulo 256: m0,4 adds up to 0x6D +
  // 0x30 + 0x2C + 0x34 = 0xFD. The stray x bytes give no event, and a packet without its end gives
  // none either.
  const std::vector<Case> cases = {
      {"a packet", "$g#67", {{Kind::kPacket, "g"}}},
      {"acks, an interrupt and noise around packets",
       "+\x03xx$m0,4#fd-$?#3f",
       {{Kind::kAck, ""},
        {Kind::kInterrupt, ""},
        {Kind::kPacket, "m0,4"},
        {Kind::kNak, ""},
        {Kind::kPacket, "?"}}},
      {"a wrong checksum", "$g#00$g#67", {{Kind::kBadPacket, ""}, {Kind::kPacket, "g"}}},
      {"checksum digits that are not hex", "$g#zz", {{Kind::kBadPacket, ""}}},
      {"an empty packet", "$#00", {{Kind::kPacket, ""}}},
      {"a packet cut off at the end", "$m5300", {}},
  };
  for (const Case& c : cases) {
    // Single bytes split every packet at each possible place, and the full size delivers
    // everything at once.
    for (size_t chunk : {size_t{1}, size_t{3}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      const std::vector<Event> events = Events(c.bytes, chunk);
      ASSERT_EQ(events.size(), c.events.size());
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, c.events[i].first) << i;
        EXPECT_EQ(events[i].payload, c.events[i].second) << i;
      }
    }
  }
}

TEST(RspReader, APacketPastTheLimitIsRefusedAndTheStreamGoesOn) {
  const std::string endless = "$" + std::string(sim::rsp::kMaxPayload + 10, 'a');
  std::vector<Event> events = Events(endless + "#00$g#67", 4096);
  // The number of events for the overlong packet is left open; what counts is that it starts with
  // a refusal and that the packet behind it still arrives.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().kind, Kind::kBadPacket);
  EXPECT_EQ(events.back().kind, Kind::kPacket);
  EXPECT_EQ(events.back().payload, "g");
}

TEST(RspFrame, EscapesWhatFramingUsesAndReadsBackTheSame) {
  EXPECT_EQ(sim::rsp::Frame("OK"), "$OK#9a");
  // The # becomes } followed by 0x23 ^ 0x20 = 0x03, and the checksum covers the escaped bytes:
  // 0x61 + 0x7D + 0x03 + 0x62 = 0x143, sent as 43. The literal is split because \x03b would be
  // read as a single escape.
  EXPECT_EQ(sim::rsp::Frame("a#b"),
            "$a}\x03"
            "b#43");
  // The explicit length keeps the zero byte and the y after it, which a plain C string would lose.
  const std::string binary = std::string("x$#}*\x00y", 7);
  const std::string framed = sim::rsp::Frame(binary);
  const std::vector<Event> events = Events(framed, framed.size());
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, Kind::kPacket);
  // The reader hands out the payload still escaped, so undoing the escapes is the caller's step.
  EXPECT_EQ(sim::rsp::Unescape(events[0].payload), binary);
  EXPECT_EQ(sim::rsp::Unescape("ab}"), std::nullopt);  // an escape with nothing after it
}

TEST(RspArguments, ParsesWhatGdbSendsAndRefusesTheRest) {
  using sim::rsp::ParseRange;
  ASSERT_TRUE(ParseRange("53000b90,4"));
  EXPECT_EQ(ParseRange("53000b90,4")->address, 0x53000B90u);
  EXPECT_EQ(ParseRange("53000b90,4")->length, 4u);
  // Numbers are hex without a prefix. Nine digits do not fit a 32-bit address, and 4001 is well
  // formed but refused as a length.
  for (const char* bad : {"", ",", "1,", ",4", "123456789,1", "g,1", "1,4001", "1;4"}) {
    EXPECT_FALSE(ParseRange(bad)) << bad;
  }

  using sim::rsp::ParsePoint;
  ASSERT_TRUE(ParsePoint("2,50200010,8"));
  EXPECT_EQ(ParsePoint("2,50200010,8")->type, 2u);
  EXPECT_EQ(ParsePoint("2,50200010,8")->address, 0x50200010u);
  EXPECT_EQ(ParsePoint("2,50200010,8")->kind, 8u);
  EXPECT_TRUE(ParsePoint("0,53000b90,1;X1,0"));  // conditions are ignored
  // The type must be 0 to 4, and each of the three fields needs a value.
  for (const char* bad : {"5,0,1", "0,1", "0,,1", "x,0,1", "0,0,"}) {
    EXPECT_FALSE(ParsePoint(bad)) << bad;
  }

  using sim::rsp::ParseXfer;
  ASSERT_TRUE(ParseXfer("target.xml:0,ffb"));
  EXPECT_EQ(ParseXfer("target.xml:0,ffb")->annex, "target.xml");
  EXPECT_EQ(ParseXfer("target.xml:0,ffb")->length, 0xFFBu);
  for (const char* bad : {"target.xml", "target.xml:0", "target.xml:q,1"}) {
    EXPECT_FALSE(ParseXfer(bad)) << bad;
  }

  using sim::rsp::ParseVCont;
  // The first action decides, so a step for thread 1 followed by a continue for the rest counts as
  // a step.
  EXPECT_EQ(ParseVCont(";c"), 'c');
  EXPECT_EQ(ParseVCont(";s:1;c"), 's');
  for (const char* bad : {"", ";", ";t", ";cx", "c"}) EXPECT_FALSE(ParseVCont(bad)) << bad;

  EXPECT_EQ(sim::rsp::FromHex("00ff7A"), (std::vector<uint8_t>{0x00, 0xFF, 0x7A}));
  // Two digits make a byte, so an odd count is refused as a whole rather than padded.
  EXPECT_FALSE(sim::rsp::FromHex("0"));
  EXPECT_FALSE(sim::rsp::FromHex("0g"));
}

}  // namespace
