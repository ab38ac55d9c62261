/*
 * Pins what the error type shows and compares: display and debug text, cause, equality, the
 * operating system code it keeps, and its use as the failure side of a result.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

using kr::Error;
using kr::ErrorKind;

TEST(Error, DisplayPrefixesPerKind) {
  struct Case {
    Error e;
    const char* text;
  };
  const Case cases[] = {
      {Error::validation("bad"), "Validation error: bad"},
      {Error::computation("nan"), "Computation error: nan"},
      {Error::not_implemented("x"), "Not implemented: x"},
      {Error::root_file("y"), "ROOT file error: y"},
      {Error::xml("z"), "XML error: z"},
      {Error::json("EOF while parsing at line 1 column 3", {1, 3}), "JSON error: EOF while parsing at line 1 column 3"},
      {Error::io_message("No such file or directory"), "I/O error: No such file or directory"},
      {Error::validation(""), "Validation error: "},
  };
  // The prefix ends in a space even when the message is empty.
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(Error, CauseOnlyForWrappedKinds) {
  EXPECT_TRUE(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).has_cause());
  EXPECT_TRUE(Error::json("m").has_cause());
  EXPECT_FALSE(Error::xml("m").has_cause());
  EXPECT_FALSE(Error::validation("m").has_cause());
}

TEST(Error, ResultCarriesValueOrError) {
  // An even number yields its half; an odd one goes through kr::fail, which turns the error into a
  // failed result.
  auto half = [](int x) -> kr::Result<int> {
    if (x % 2) return kr::fail(Error::validation("odd: " + std::to_string(x)));
    return x / 2;
  };
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  // Fatal, because error() below is meaningful only on a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(r.error().debug(), "Validation(\"odd: 3\")");
}

TEST(Error, EqualityComparesKindAndPayload) {
  EXPECT_EQ(Error::validation("a"), Error::validation("a"));
  EXPECT_NE(Error::validation("a"), Error::computation("a"));
  // The payload includes the position: same message and line, but column 2 against 3.
  EXPECT_NE(Error::json("m", {1, 2}), Error::json("m", {1, 3}));
}

TEST(Error, IoKeepsTheOperatingSystemError) {
  const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
  const Error e = Error::io(code);
  EXPECT_EQ(e.io_code(), code);
  EXPECT_EQ(e.display(), "I/O error: " + code.message());
  // The text is built from the code itself, so it does not depend on the platform's number or
  // wording.
  EXPECT_EQ(e.debug(), "Io(generic:" + std::to_string(code.value()) + ", \"" + code.message() + "\")");
  EXPECT_FALSE(Error::validation("x").io_code());
}
