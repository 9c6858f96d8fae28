#include "engine/query_s.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using Keys = std::vector<std::string>;

TEST(QueryS, AbsentKeysTakeTheirDefaults) {
  for (std::string_view query : {"", "a=1&b=2", "&&", "unknown[x][y]=1&z"}) {
    auto q = decode_query(query);
    ASSERT_TRUE(q) << query;
    EXPECT_EQ(q->id, "");
    EXPECT_EQ(q->file_id, "");
    EXPECT_EQ(q->bucket, "");
    EXPECT_EQ(q->new_w, 0u);
    ASSERT_TRUE(q->keys);
    EXPECT_EQ(*q->keys, Keys{""});
  }
}

TEST(QueryS, FillsEveryField) {
  auto q = decode_query(
      "id=7&file_id=f&pubkey=Qm&scroll=s&key=k&bucket=photos%2F2024&st_type=t&new_w=42"
      "&delimiter=d&marker=m&prefix=p&hash_prefix=h&forward=fw");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, "7");
  EXPECT_EQ(q->file_id, "f");
  EXPECT_EQ(q->pubkey, "Qm");
  EXPECT_EQ(q->scroll, "s");
  EXPECT_EQ(q->key, "k");
  EXPECT_EQ(q->bucket, "photos/2024");
  EXPECT_EQ(q->st_type, "t");
  EXPECT_EQ(q->new_w, 42u);
  EXPECT_EQ(q->delimiter, "d");
  EXPECT_EQ(q->marker, "m");
  EXPECT_EQ(q->prefix, "p");
  EXPECT_EQ(q->hash_prefix, "h");
  EXPECT_EQ(q->forward, "fw");
}

TEST(QueryS, DecodesFormValues) {
  auto q = decode_query("id=a+b%2Bc&bucket=&file_id=x%zz&key");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, "a b+c");
  EXPECT_EQ(q->bucket, "");
  EXPECT_EQ(q->file_id, "x%zz");
  EXPECT_EQ(q->key, "");
}

TEST(QueryS, BuildsTheKeysList) {
  struct Case {
    std::string_view query;
    Keys keys;
  };
  const Case cases[] = {
      {"keys[0]=a&keys[1]=b", {"a", "b"}},
      {"keys[1]=b&keys[0]=a", {"a", "b"}},
      {"keys[]=a&keys[]=b", {"a", "b"}},
      {"keys=a&keys=b", {"a", "b"}},
      {"keys[5]=x&keys[2]=y", {"y", "x"}},
      {"keys[]=z&keys[0]=a", {"a", "z"}},
      {"keys[0]=a+b%21", {"a b!"}},
      {"keys%5B0%5D=a", {""}},  // encoded brackets are part of the name: an unknown key
  };
  for (const auto& c : cases) {
    auto q = decode_query(c.query);
    ASSERT_TRUE(q) << c.query;
    EXPECT_EQ(*q->keys, c.keys) << c.query;
  }
}

TEST(QueryS, RefusesMalformedQueries) {
  for (std::string_view query : {
           "id=1&id=2",                   // single-valued key twice
           "id=1&id=",                    // even when the second is empty
           "scroll=a&scroll=b",           // unread fields are checked too
           "new_w=abc",                   // not a number
           "new_w=-1",                    // negative
           "new_w=",                      // empty
           "new_w=+1",                    // "+" is a space in a form
           "new_w=18446744073709551616",  // too large
           "new_w=1&new_w=2",
           "id[x]=1",  // nesting on a text field
           "id[]=1",
           "keys[0][a]=1",         // nested too deep for a list of text
           "keys[a]=1",            // a list index must be a number
           "keys[0]=a&keys[0]=b",  // index twice
           "keys[0=a",             // unbalanced brackets
           "keys]=a",
           "x[a]b=1",  // text after a bracket
           "x[a[b]]=1",
           "[a]=1",   // brackets without a name
           "id=%FF",  // a text field that is not UTF-8
       }) {
    EXPECT_FALSE(decode_query(query)) << query;
  }
}

TEST(QueryS, LargestNewW) {
  auto q = decode_query("new_w=18446744073709551615");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->new_w, 18446744073709551615u);
}

}  // namespace
}  // namespace engine
