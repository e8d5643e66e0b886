#include "network/multipart.hpp"

#include <gtest/gtest.h>

namespace localstack {
namespace {

const std::string kBoundary = "----selka42";

std::string body_of(std::initializer_list<std::string> parts) {
  std::string body;
  for (const auto& p : parts) {
    body.append("--").append(kBoundary).append("\r\n").append(p).append("\r\n");
  }
  body.append("--").append(kBoundary).append("--\r\n");
  return body;
}

TEST(Multipart, KeepsPartsInOrderWithFileNamesTypesAndBinaryData) {
  std::string jpeg("\xff\xd8\r\n--not-a-boundary\0\xff\xd9", 22);
  std::string body = body_of({
      "Content-Disposition: form-data; name=\"screenImage\"; filename=\"screen-0.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
          jpeg,
      "Content-Disposition: form-data; name=\"screenImage\"; filename=\"screen-1.jpg\"\r\nContent-Type: IMAGE/JPEG; q=1\r\n\r\nB",
      "Content-Disposition: form-data; name=\"text\"\r\n\r\n",
      "content-disposition: form-data; name=synthesizeAudio\r\n\r\ntrue",
  });
  auto r = parse_multipart(body, kBoundary);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[0].name, "screenImage");
  EXPECT_EQ(r.parts[0].filename, "screen-0.jpg");
  EXPECT_EQ(r.parts[0].content_type, "image/jpeg");
  EXPECT_EQ(r.parts[0].data, jpeg);
  EXPECT_EQ(r.parts[1].filename, "screen-1.jpg");
  EXPECT_EQ(r.parts[1].content_type, "image/jpeg");
  EXPECT_EQ(r.parts[2].name, "text");
  EXPECT_FALSE(r.parts[2].filename.has_value());
  EXPECT_EQ(r.parts[2].data, "");
  EXPECT_EQ(r.parts[3].name, "synthesizeAudio");
  EXPECT_EQ(r.parts[3].data, "true");
}

TEST(Multipart, AcceptsPreambleEpilogueAndEscapedQuotes) {
  std::string body = "preamble\r\n--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"a\\\"b\"; filename=\"x;y.jpg\"\r\n\r\nv\r\n--" + kBoundary +
                     "--\r\nepilogue";
  auto r = parse_multipart(body, kBoundary);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].name, "a\"b");
  EXPECT_EQ(r.parts[0].filename, "x;y.jpg");
}

TEST(Multipart, RefusesMalformedBodies) {
  const std::string d = "--" + kBoundary;
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"no boundary at all", "hello"},
      {"unterminated last part", d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"headers never end", d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"no disposition", d + "\r\nContent-Type: text/plain\r\n\r\nx\r\n" + d + "--"},
      {"no field name", d + "\r\nContent-Disposition: form-data\r\n\r\nx\r\n" + d + "--"},
      {"not form-data", d + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n" + d + "--"},
      {"header without colon", d + "\r\nContent-Disposition form-data\r\n\r\nx\r\n" + d + "--"},
      {"unclosed quote", d + "\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n" + d + "--"},
      {"garbage after delimiter", d + "XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n" + d + "--"},
  };
  for (const auto& c : cases) {
    auto r = parse_multipart(c.body, kBoundary);
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.parts.empty()) << c.what;
  }
}

TEST(Multipart, LimitsPartCountAndHeaderSize) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  many += "--" + kBoundary + "--";
  EXPECT_TRUE(parse_multipart(many, kBoundary, {5, 8192}).ok());
  EXPECT_FALSE(parse_multipart(many, kBoundary, {4, 8192}).ok());
  std::string big = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"p\"\r\nX-Pad: " + std::string(9000, 'a') +
                    "\r\n\r\nx\r\n--" + kBoundary + "--";
  EXPECT_FALSE(parse_multipart(big, kBoundary).ok());
}

TEST(Multipart, ExtractsBoundaryOnlyFromFormData) {
  std::string error;
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc", error), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"", error), "a b:c");
  EXPECT_FALSE(multipart_boundary("application/json", error));
  EXPECT_FALSE(multipart_boundary("multipart/form-data", error));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x'), error));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=", error));
}

}  // namespace
}  // namespace localstack
