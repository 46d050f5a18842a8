#include "value.hpp"

#include <gtest/gtest.h>

namespace brelm {
namespace {

// A chain far deeper than any native stack could unwind one frame per level.
Value deep_chain(int levels, bool objects) {
  Value v{Array{}};
  for (int i = 0; i < levels; ++i) {
    if (objects) {
      Object pairs;
      pairs.emplace_back("k", std::move(v));
      pairs.emplace_back("n", Value(std::uint64_t{1}));
      v = Value(std::move(pairs));
    } else {
      // Not a braced list: its elements would be copied, level by level.
      Array elements;
      elements.push_back(std::move(v));
      elements.push_back(Value(true));
      v = Value(std::move(elements));
    }
  }
  return v;
}

TEST(Value, DeepTreesAreDestroyedWithoutDeepRecursion) {
  for (bool objects : {false, true}) {
    Value v = deep_chain(1'000'000, objects);
    EXPECT_EQ(v.kind(), objects ? Kind::Object : Kind::Array);
  }
}

TEST(Value, KindsFollowDeclarationOrder) {
  EXPECT_EQ(Value().kind(), Kind::Null);
  EXPECT_EQ(Value(false).kind(), Kind::Bool);
  EXPECT_EQ(Value(std::uint64_t{1}).kind(), Kind::UInt);
  EXPECT_EQ(Value(std::int64_t{-1}).kind(), Kind::Int);
  EXPECT_EQ(Value(1.5).kind(), Kind::Float);
  EXPECT_EQ(Value(std::string("s")).kind(), Kind::Str);
  EXPECT_EQ(Value(Bytes{1}).kind(), Kind::Bytes);
  EXPECT_EQ(Value(Array{}).kind(), Kind::Array);
  EXPECT_EQ(Value(Object{}).kind(), Kind::Object);
  // Empty string, bytes, array and object are four different values.
  EXPECT_NE(Value(std::string()), Value(Bytes{}));
  EXPECT_NE(Value(Array{}), Value(Object{}));
}

} // namespace
} // namespace brelm
