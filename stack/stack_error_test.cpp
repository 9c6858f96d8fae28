/*
 * Tests the error codes with their text form, the macros that pass errors on, and the parsing and
 * type rules of ObjId. Valid ids are made by encoding known bytes and must come back as the same
 * text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/base58.h"
#include "stack/obj_id.h"
#include "stack/stack_error.h"

namespace stack {
namespace {

TEST(StackError, NamesNumbersAndText) {
  EXPECT_EQ(code_name(StackErrorCode::NotFound), "NotFound");
  EXPECT_EQ(code_name(StackErrorCode::OutOfLimit), "OutOfLimit");
  EXPECT_EQ(code_from_number(4), StackErrorCode::NotFound);
  EXPECT_EQ(code_from_number(6), StackErrorCode::NotSupport);
  EXPECT_EQ(code_from_number(39), StackErrorCode::Unknown);
  EXPECT_EQ(code_from_number(40), StackErrorCode::Unknown);
  EXPECT_EQ(code_from_number(0xFFFFFFFF), StackErrorCode::Unknown);
  // The enumeration has a fixed 16-bit base, so 500 is a legal value of it without being a named
  // code.
  EXPECT_EQ(code_name(static_cast<StackErrorCode>(500)), "Unknown");
  // Every number maps back to the same code.
  for (std::uint32_t n = 0; n <= 39; ++n)
    EXPECT_EQ(static_cast<std::uint32_t>(code_from_number(n)), n);
  EXPECT_EQ(StackError(StackErrorCode::NotFound, "no such object").to_string(),
            "err: (NotFound, no such object)");
}

// On success the macro yields 7 and outer() adds 1; on failure outer() returns inner()'s error
// before the addition.
TEST(StackError, TryMacrosPropagate) {
  auto inner = [](bool fail) -> StackResult<int> {
    if (fail) return common::unexpected(StackError(StackErrorCode::Timeout, "t"));
    return 7;
  };
  auto outer = [&](bool fail) -> StackResult<int> {
    STACK_TRY_ASSIGN(int v, inner(fail));
    return v + 1;
  };
  EXPECT_EQ(outer(false).value(), 8);
  EXPECT_EQ(outer(true).error().code(), StackErrorCode::Timeout);
}

std::string b58(std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> v(n, fill);
  return common::base58_encode(v);
}

// Refusals come from different checks. 33 bytes of 0xAB need 45 digits and fail the limit of 44
// characters before decoding, while 33 times '1' passes that limit, decodes to 33 zero bytes and
// fails the length check. The cases with '0' and 'l' replace one character instead of adding one,
// so the text keeps its length and the alphabet is what gets tested.
TEST(ObjId, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {b58(32, 0xAB), true},
      {std::string(32, '1'), true},  // 32 zero bytes
      {b58(32, 0xFF), true},
      {"", false},
      {b58(31, 0xAB), false},
      {b58(33, 0xAB), false},
      {std::string(33, '1'), false},
      {"0" + b58(32, 0xAB).substr(1), false},  // '0' is outside the alphabet
      {b58(32, 0xAB).substr(1) + "l", false},  // so is 'l'
      {b58(32, 0xAB) + " ", false},
      {std::string(200, 'z'), false},
  };
  for (const auto& c : cases) {
    auto id = ObjId::from_base58(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id->to_base58(), c.text);
    } else {
      EXPECT_EQ(id.error().code(), StackErrorCode::InvalidFormat) << c.text;
    }
  }
}

TEST(ObjId, TypeCodeFromIdRules) {
  std::array<std::uint8_t, 32> digest;
  // Every digest byte is different, so a byte copied to the wrong position would be noticed.
  for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);

  auto custom = ObjId::from_digest(digest, 32771);
  EXPECT_EQ(custom.bytes()[0], 0xC0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(custom.bytes()[i], 0) << i;
  for (int i = 5; i < 32; ++i) EXPECT_EQ(custom.bytes()[i], digest[i]) << i;
  EXPECT_TRUE(custom.is_custom());
  EXPECT_EQ(custom.obj_type_code(), obj_type::kCustomRange);
  EXPECT_EQ(ObjId::from_digest(digest, 50002), custom);  // the exact custom code is not in the id

  // 300 is 0x012C and fills both type bytes, which checks their order; the named codes here fit in
  // the low byte.
  for (std::uint16_t t : {obj_type::kDevice, obj_type::kPeople, obj_type::kApplication,
                          obj_type::kFile, obj_type::kObjectMap, std::uint16_t{300}}) {
    auto id = ObjId::from_digest(digest, t);
    EXPECT_TRUE(id.is_standard());
    EXPECT_EQ(id.obj_type_code(), t);
    for (int i = 3; i < 32; ++i) EXPECT_EQ(id.bytes()[i], digest[i]);
  }
  // A default id is all zeros, and its first byte matches neither the standard nor the custom
  // marker.
  EXPECT_EQ(ObjId().obj_type_code(), obj_type::kUnknown);
}

}  // namespace
}  // namespace stack
