/*
 * Pins the text form, hash, JSON rules and path lookup that index keys and stored documents rest
 * on. The first tests compare StrHash and NumberText with fixed vectors, and the next ones build
 * on them, since an index key is the hash of a value's text. The decode tests then check that text
 * survives the way in and out, and that reading a single member gives what reading the whole
 * document gives. The tests share no state, so they can run in any order.
 */
#include "docstore/db/doc.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace docstore::db {
namespace {

// Vectors from doc_vectors.py.
TEST(Doc, StrHashOverCodePoints) {
  struct Case {
    // Built with an explicit byte length. Adjacent literals keep a hex escape from absorbing
    // letters or digits that follow it.
    std::string text;
    // For "abc" this is (97 * 65599 + 98) * 65599 + 99 = 417419622498. The cut-off sequence in
    // "a\xe2\x82" counts as two separate U+FFFD, one for each stray byte, not as one.
    int64_t want;
  } cases[] = {
      {std::string("", 0), 0LL},
      {std::string("a", 1), 97LL},
      {std::string("abc", 3), 417419622498LL},
      {std::string("5", 1), 53LL},
      {std::string("1e+06", 5), 3509179185430737213LL},
      {std::string("true", 4), 32745841285307182LL},
      {std::string("map[a:1]", 8), 6606916851783108132LL},
      {std::string("6ba7b810-9dad-41d1-80b4-00c04fd430c8", 36), 6431886590197455626LL},
      {std::string("h\xc3" "\xa9" "llo", 6), 7453313618500991918LL},
      {std::string("\xe6" "\x97" "\xa5" "\xe6" "\x9c" "\xac" "", 6), 1711176327LL},
      {std::string("\xf0" "\x9f" "\x98" "\x80" "", 4), 128512LL},
      {std::string("\xff" "", 1), 65533LL},
      {std::string("a\xe2" "\x82" "", 3), 421712158497LL},
      {std::string("\xed" "\xa0" "\x80" "", 3), 282007791980733LL},
      {std::string("\xc0" "\xaf" "", 2), 4298964800LL},
      {std::string("\xf4" "\x90" "\x80" "\x80" "", 4), 52685072434617984LL},
      {std::string("the quick brown fox jumps over the lazy dogthe quick brown fox jumps over the lazy dogthe quick "
                   "brown fox jumps over the lazy dog",
                   129),
       -1952222698753608365LL},
  };
  for (const auto& c : cases) EXPECT_EQ(StrHash(c.text), c.want) << c.text;
  EXPECT_EQ(AbsHash(-1952222698753608365LL), 1952222698753608365LL);
  // The lowest int64 has no positive counterpart, so a key can still be negative after AbsHash.
  // That is why PartOf has to cope with negative input.
  EXPECT_EQ(AbsHash(INT64_MIN), INT64_MIN);
  EXPECT_EQ(AbsHash(5), 5);
  EXPECT_EQ(PartOf(INT64_MIN, 3), 1);  // -9223372036854775808 = -3074457345618258603 * 3 + 1
  // The % operator would give -1 here, which could not serve as a part number.
  EXPECT_EQ(PartOf(-1, 2), 1);
  EXPECT_EQ(PartOf(7, 2), 1);
}

// Vectors from doc_vectors.py.
TEST(Doc, NumberTexts) {
  // The pairs 0.0001 and 1e-05, and 999999 and 1e+06, sit on either side of the switch between
  // plain and exponent form. A change in either limit would move existing values to other index
  // keys.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {5.0, "5"},
      {0.25, "0.25"},
      {250000.0, "250000"},
      {0.0001, "0.0001"},
      {1000000.0, "1e+06"},
      {1500000.0, "1.5e+06"},
      {1e-05, "1e-05"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e+21, "1e+21"},
      {1e-07, "1e-07"},
      {3.14159, "3.14159"},
      {100000.0, "100000"},
      {999999.0, "999999"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {-2.5e-05, "-2.5e-05"},
      {12345.678, "12345.678"},
      {-42.0, "-42"},
      {1e+100, "1e+100"},
      {0.000123, "0.000123"},
      // Not finite: the usual names, with the sign of an infinity.
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.v), c.want) << c.v;
}

TEST(Doc, ValueTexts) {
  // The last case shows that kept digits play no part: "1.0" was the number's text, yet its index
  // text is "1".
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value("5"), "5"},
      {Value(5), "5"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(nullptr), "<nil>"},
      {Value(List{1, "a", List{2, 3}}), "[1 a [2 3]]"},
      {Value(Object{{"b", 1000000}, {"a", "x"}}), "map[a:x b:1e+06]"},
      {Value(Number{1, "1.0"}), "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v), c.want);
  // A document value and a query value meet under one key.
  EXPECT_EQ(IndexKey(Value(1000000)), IndexKey(Value(1e6)));
  // The number 5 and the text "5" have the same text form as well as the same key, so a lookup for
  // one also finds the other.
  EXPECT_EQ(IndexKey(Value(5)), IndexKey(Value("5")));
  EXPECT_EQ(IndexKey(Value("5")), 53);
}

TEST(Doc, EncodeSortsKeysAndKeepsDigits) {
  // "B" is 0x42, "a" is 0x61 and the first byte of "é" is 0xc3, so byte order puts the capital
  // first and the accented key last.
  Object doc{{"b", 1}, {"a", List{true, nullptr, 0.5}}, {"\xc3\xa9", "<x>"}, {"B", Object{{"z", 1e21}}}};
  // The angle brackets come out as six-character escapes; the raw literal holds the backslashes as
  // they are.
  EXPECT_EQ(*Encode(doc), R"({"B":{"z":1e+21},"a":[true,null,0.5],"b":1,"é":"\u003cx\u003e"})");
  EXPECT_EQ(*Encode(Object{{"n", Number{12, "12.50"}}}), R"({"n":12.50})");
  EXPECT_FALSE(Encode(Object{{"n", std::nan("")}}).has_value());
  EXPECT_EQ(*Encode(Object{}), "{}");
}

TEST(Doc, DecodeHoldsNumbersAsDoubles) {
  auto doc = DecodeObject(R"({"a": 5, "b": -7, "c": 18446744073709551615, "d": 1.5e3, "e": [1, {"f": null}]}   )");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_TRUE(doc->has_value());
  const Object& o = **doc;
  EXPECT_EQ(o.at("a").number()->value, 5.0);
  EXPECT_TRUE(o.at("a").number()->digits.empty());
  // This is 2^64 - 1, which a double cannot hold. Both the decoder and the literal here round it
  // to 2^64, so they compare equal.
  EXPECT_EQ(o.at("c").number()->value, 18446744073709551615.0);
  EXPECT_EQ(o.at("d").number()->value, 1500.0);
  // The rounded number is taken out before the exact text is compared; the check after it covers
  // only that its value survives a round trip.
  Object rest = o;
  rest.erase("c");
  EXPECT_EQ(*Encode(rest), R"({"a":5,"b":-7,"d":1500,"e":[1,{"f":null}]})");
  EXPECT_EQ((**DecodeObject(*Encode(o))).at("c").number()->value, 18446744073709551615.0);
  auto kept = DecodeObject(R"({"a": 5, "d": 1.50e3})", true);
  EXPECT_EQ((**kept).at("d").number()->digits, "1.50e3");
  EXPECT_EQ(*Encode(**kept), R"({"a":5,"d":1.50e3})");
  // With digits kept, Encode writes 1.50e3 but the index text is still 1500, so keeping digits
  // does not change a document's keys.
  EXPECT_EQ(ValueText((**kept).at("d")), "1500");

  // A repeated key keeps its last value; null decodes to nothing.
  EXPECT_EQ((**DecodeObject(R"({"a":1,"a":2})")).at("a").number()->value, 2.0);
  auto null = DecodeObject("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(null->has_value());
  // "[1]", "5" and "\"x\"" are valid JSON but not objects; the others are broken, empty or
  // followed by further text.
  for (const char* bad : {"[1]", "5", "\"x\"", "{", "{\"a\":}", "", "{} {}", "{\"a\":1}x"}) {
    EXPECT_FALSE(DecodeObject(bad).has_value()) << bad;
  }
  std::string deep(kMaxDepth + 1, '[');
  // The brackets balance, so depth is the one reason to refuse this text.
  EXPECT_FALSE(DecodeValue(deep + std::string(kMaxDepth + 1, ']')).has_value());
}

TEST(Doc, GetInFollowsPathsThroughLists) {
  // The object is taken out of the temporary result into doc, which must outlive the pointers
  // GetIn returns.
  auto doc = **DecodeObject(R"({"a": [{"b": 1}, {"b": 2}, 3], "m": {"n": {"o": "deep"}}, "l": [[1, 2], 3]})");
  const Value whole(doc);
  auto texts = [&](std::vector<std::string> path) {
    std::vector<std::string> out;
    for (const Value* v : GetIn(whole, path)) out.push_back(ValueText(*v));
    // Both overloads of GetIn must find the same number of values for the path.
    EXPECT_EQ(out.size(), GetIn(doc, path).size());
    return out;
  };
  // A list on the way is followed into its elements; the plain 3 has no member "b" and adds
  // nothing.
  EXPECT_EQ(texts({"a", "b"}), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(texts({"a"}), (std::vector<std::string>{"map[b:1]", "map[b:2]", "3"}));
  // A key missing at the path's last step yields one null, while one missing earlier yields no
  // value, as the next check shows.
  EXPECT_EQ(texts({"c"}), (std::vector<std::string>{"<nil>"}));
  EXPECT_EQ(texts({"c", "d"}), (std::vector<std::string>{}));
  EXPECT_EQ(texts({"m", "n", "o"}), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(texts({"m", "n", "o", "p"}), (std::vector<std::string>{}));
  // A list at the end of a path is opened one level: [[1, 2], 3] gives the inner list as a single
  // value.
  EXPECT_EQ(texts({"l"}), (std::vector<std::string>{"[1 2]", "3"}));
  const Value list(List{whole});
  // The outermost value must be an object. A list is not opened there, even though its element has
  // an "a".
  EXPECT_TRUE(GetIn(list, {"a"}).empty());
}

TEST(Doc, NewIdsFromVersionFourUUIDs) {
  std::set<int64_t> ids;
  for (int i = 0; i < 200; ++i) {
    auto u = NewUUID();
    ASSERT_TRUE(u.has_value());
    ASSERT_EQ(u->size(), 36u);
    // In the 8-4-4-4-12 layout, position 14 holds the version digit and position 19 the variant,
    // whose top two bits 10 leave 8, 9, a or b.
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ((*u)[pos], '-');
    EXPECT_EQ(*u, [&] {
      std::string l = *u;
      for (char& c : l) c = static_cast<char>(std::tolower(c));
      return l;
    }());
    auto id = NewDocID();
    ASSERT_TRUE(id.has_value());
    EXPECT_GE(*id, 0);
    ids.insert(*id);
  }
  // With 200 ids spread over about 63 bits, a repeat by chance is practically ruled out.
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace docstore::db

namespace docstore::db {
namespace {

// Keeping one member gives that member exactly as the whole decode does,
// and fails (or gives null) where the whole decode does.
TEST(Doc, DecodeOneMemberAgreesWithTheWholeDecode) {
  // Exactly kMaxDepth levels; as a member of an object it lies one level deeper, past the limit.
  // It is tried both under "b", which is skipped, and under "a", which is built.
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  std::vector<std::string> texts{
      R"({"a":1,"b":{"c":[1,{"a":2}]},"a":"last"})",
      R"({"x":{"a":[true,null,1.5e300]},"a":{"y":[1,2,{"z":"w"}]}})",
      R"({"b":[[[]]],"c":{}})",
      R"({"a":18446744073709551615,"b":"x"})",
      R"({"b":1,)",
      R"({"b":1}x)",
      R"([{"a":1}])",
      "null",
      "5",
      R"({"b":)" + deep + "}",
      R"({"a":)" + deep + "}",
  };
  for (const std::string& t : texts) {
    for (bool digits : {false, true}) {
      auto whole = DecodeObject(t, digits);
      auto one = DecodeObjectMember(t, "a", digits);
      ASSERT_EQ(whole.has_value(), one.has_value()) << t;
      if (!whole) {
        EXPECT_EQ(whole.error().message(), one.error().message()) << t;
        continue;
      }
      ASSERT_EQ(whole->has_value(), one->has_value()) << t;
      if (!*whole) continue;
      // When the document has no "a", want stays an empty object: the member decode must then give
      // an empty object, not the nothing that stands for null.
      Object want;
      if (auto it = (*whole)->find("a"); it != (*whole)->end()) want.emplace("a", it->second);
      EXPECT_EQ(**one, want) << t;
      // Number equality compares the doubles alone, so the comparison above would miss lost
      // digits.
      if (digits && want.contains("a") && want.at("a").number()) {
        EXPECT_EQ(one->value().at("a").number()->digits, want.at("a").number()->digits);
      }
    }
  }
}

}  // namespace
}  // namespace docstore::db
